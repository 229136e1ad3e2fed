// The Health page's words and numbers: rates and formats, durations, severity pills,
// glitch kinds, which stream rows show, and the chart's range.

export function rateText(hz: number): string {
  if (hz % 1000 === 0) return `${hz / 1000} kHz`;
  return `${(hz / 1000).toFixed(1)} kHz`;
}

export function formatText(format: any): string {
  if (!format || typeof format.sampleRate !== 'number') return 'unknown';
  const rate = rateText(format.sampleRate);
  const depth = format.float ? '32-bit float' : `${format.validBits ?? format.bits}-bit`;
  return `${rate} · ${depth} · ${format.channels} ch`;
}

/** Below 90 s in seconds, below 5400 s in minutes, else hours with one decimal. */
export function durationText(seconds: number): string {
  if (seconds < 90) return `${Math.round(seconds)} s`;
  if (seconds < 5400) return `${Math.round(seconds / 60)} min`;
  return `${(seconds / 3600).toFixed(1)} h`;
}

export type Tone = 'red' | 'blue' | 'grey' | 'green';

export function severityPill(severity: string): { tone: Tone; text: string } {
  switch (severity) {
    case 'high': return { tone: 'red', text: 'fix this' };
    case 'medium': return { tone: 'blue', text: 'worth fixing' };
    case 'low': return { tone: 'grey', text: 'tip' };
    default: return { tone: 'green', text: 'good' };
  }
}

/** A headset's pill: LE Audio does both at once; a Classic one is in call mode or in stereo. */
export function headsetPill(h: any): { tone: Tone; text: string } {
  if (h?.leAudio) return { tone: 'green', text: 'LE Audio' };
  return h?.callMode ? { tone: 'red', text: 'call mode' } : { tone: 'green', text: 'stereo' };
}

/** The headset's stereo and microphone device names, then its format: "16 kHz mono" or "48 kHz 2 ch". */
export function headsetFace(h: any): string {
  const parts = [h?.stereo, h?.mic?.name].filter((n): n is string => typeof n === 'string' && n !== '');
  const names = [...new Set(parts)].join(' · ');
  if (typeof h?.rate !== 'number') return names;
  const layout = h.channels === 1 ? 'mono' : `${h.channels ?? 2} ch`;
  return `${names}${names ? ' · ' : ''}${rateText(h.rate)} ${layout}`;
}

/** The Brannock driver counts as present when its state is known and not "notInstalled", or unknown but loaded. */
export function driverPresent(driver: { state?: string; loaded?: boolean } | null | undefined): boolean {
  if (!driver?.state) return false;
  if (driver.state === 'unknown') return !!driver.loaded;
  return driver.state !== 'notInstalled';
}

export const GLITCH_KINDS: { key: string; label: string }[] = [
  { key: 'discontinuity', label: 'sound server dropped' },
  { key: 'underrun', label: 'ran dry' },
  { key: 'overflow', label: 'trimmed' },
  { key: 'late', label: 'woke late' },
  { key: 'overrun', label: 'chain over time' },
  { key: 'pluginMiss', label: 'plug-in late (played dry)' },
];

export function kindLabel(kind: string): string {
  return GLITCH_KINDS.find((k) => k.key === kind)?.label ?? kind;
}

/** Rows that counted something, the mic and virtual mic while the chain runs, the
 *  speaker rows while the speakers chain runs. */
export function visibleSources(sources: any[], engineRunning: boolean, speakersRunning: boolean): any[] {
  return (sources ?? []).filter((s) => {
    if ((s?.total ?? 0) > 0) return true;
    if (engineRunning && (s.source === 'mic' || s.source === 'virtualMic')) return true;
    if (speakersRunning && (s.source === 'speakersIn' || s.source === 'speakersOut')) return true;
    return false;
  });
}

/** The chart's window and top: the timeline's first to last point (the last hour when
 *  empty), at least 4 at the top. */
export function chartRange(timeline: any[], nowS: number): { from: number; to: number; max: number } {
  const points = timeline ?? [];
  const top = points.reduce((m, p) => Math.max(m, Number(p?.glitches) || 0), 0);
  if (points.length === 0) return { from: nowS - 3600, to: nowS, max: 4 };
  return { from: points[0].t, to: points[points.length - 1].t, max: Math.max(4, top) };
}

/** The writes a size choice makes: pinned first while auto-tuning, then the size. */
export function safetyWrites(autoTune: boolean, ms: number): { path: string; value: unknown }[] {
  const out: { path: string; value: unknown }[] = [];
  if (autoTune) out.push({ path: 'buffer.autoTune', value: false });
  out.push({ path: 'buffer.safetyMs', value: ms });
  return out;
}

export { count as plural } from './format';

export const SAFETY_SIZES = [
  { value: '0', label: '0 ms (off)' },
  { value: '10', label: '10 ms' },
  { value: '20', label: '20 ms' },
  { value: '30', label: '30 ms' },
  { value: '40', label: '40 ms' },
];

export function timeOfDay(ms: number): string {
  const d = new Date(ms);
  return d.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

/** Where safe mode leaves Brannock Mic without a kernel driver, in the words of the card's
 * own table: its "Virtual mic" row says whether it stays or moves, and to what. */
export function safeMicLead(routing: { item: string; safe: string }[] | null | undefined): string {
  const row = (routing ?? []).find((r) => r.item === 'Virtual mic');
  const stays = !row || row.safe.startsWith('Stays') || row.safe.endsWith('(unchanged)') || row.safe === 'not set';
  return stays
    ? "With no driver to move off, safe mode leaves Brannock Mic on Brannock's own device; the table below shows all it changes."
    : `Safe mode moves Brannock Mic to ${row.safe} while it is on; the table below shows all it changes.`;
}
