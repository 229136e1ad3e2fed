import { count } from './format';
// The plug-in rack panel's rules: pills, labels, the add list, the late-block warning,
// the parameter list's limit and the value text of a parameter.

export const MAX_SLOTS = 8;
export const MAX_PARAMS_SHOWN = 200;

export const RACK_DESCRIPTIONS: Record<string, string> = {
  micPre: 'Your plug-ins on your voice right after the de-esser (and the co-host mix), before Live Tune and the voice changer.',
  micPost: 'After the voice changer, right before the limiter (the limiter still keeps the ceiling).',
  speakers: 'On everything the speakers chain plays, after the loudness leveler and before the true-peak limiter.',
};

export const COMPARE_BLOCKS: Record<string, string> = {
  micPre: 'pluginsMicPre',
  micPost: 'pluginsMicPost',
  speakers: 'pluginsSpeakers',
};

export type Tone = 'blue' | 'grey' | 'green' | 'red';

export function rackPill(rack: any): { text: string; tone: Tone } {
  if (rack?.bypass) return { text: 'bypassed', tone: 'grey' };
  switch (rack?.status) {
    case 'starting': return { text: 'starting…', tone: 'blue' };
    case 'running': return { text: 'running', tone: 'green' };
    case 'restarting': return { text: 'restarting after a crash', tone: 'red' };
    case 'failed': return { text: 'host failed', tone: 'red' };
    default: return { text: 'no plug-ins', tone: 'grey' };
  }
}

// A rack whose host supervision gave up on starts again through the Retry of one of its
// plug-ins that may run; null while there is nothing to retry.
export function rackRetryKey(rack: any): number | null {
  if (!rack?.gaveUp) return null;
  const slot = (rack.slots ?? []).find((s: any) => !s?.disabled);
  return slot ? Number(slot.key) : null;
}

export function kindLabel(kind: string): string {
  return kind === 'clap' ? 'CLAP' : kind === 'vst3' ? 'VST3' : kind;
}

export function ms(v: number): string {
  return (Number(v) || 0).toFixed(1);
}

// The add list: every scanned effect that is not one of the host's own test plug-ins.
export function addOptions(catalog: any[]): { value: number; label: string }[] {
  const out: { value: number; label: string }[] = [];
  (catalog ?? []).forEach((c, i) => {
    if (c?.kind === 'internal') return;
    const latency = Number(c?.latency) > 0 ? `, ${(Number(c.latency) / 48).toFixed(1)} ms` : '';
    out.push({ value: i, label: `${c?.name} (${c?.vendor || 'unknown'}, ${kindLabel(c?.kind)}${latency})` });
  });
  return out;
}

// Late blocks above 1 % of all blocks.
export function tooLate(meter: any): boolean {
  const blocks = Number(meter?.blocks) || 0;
  const misses = Number(meter?.misses) || 0;
  return blocks > 0 && misses * 100 > blocks;
}

export function meterLine(meter: any, mode: string): string {
  if (!meter) return '';
  let s = `${meter.misses ?? 0} late of ${meter.blocks ?? 0} blocks`;
  if (mode === 'same') s += ` · round trip ${meter.waitUs ?? 0} µs`;
  s += ` · rack ${meter.rackUs ?? 0} µs`;
  return s;
}

export function latencyLine(rack: any): string {
  let s = `Adds ${ms(rack?.latencyMs)} ms to the chain`;
  if (Number(rack?.pluginLatencyMs) > 0) s += ` (plug-ins ${ms(rack.pluginLatencyMs)} ms)`;
  s += '.';
  // Past what the rack's delay lines hold, the rest is late against the raw track.
  if (Number(rack?.uncompensatedMs) > 0) s += ` ${ms(rack.uncompensatedMs)} ms of it cannot be made up for.`;
  return s;
}

export function slotDetail(slot: any, us: number | undefined): string {
  if (!slot?.loaded) return slot?.disabled || slot?.error ? '' : 'not loaded';
  let s = Number(slot.latencyMs) > 0 ? `${ms(slot.latencyMs)} ms latency` : 'no latency';
  if (us !== undefined) s += ` · ${us} µs per block`;
  if (slot.adapt && slot.adapt !== 'direct') s += ` · ${slot.adapt}`;
  return s;
}

// A loaded stereo plug-in on a one-channel rack offers its fold.
export function needsFold(rack: any, slot: any): boolean {
  if (Number(rack?.channels) !== 1 || !slot?.loaded) return false;
  return Number(slot.outputs) >= 2 || String(slot.adapt ?? '').includes('out');
}

export function fileName(path: string): string {
  const parts = String(path ?? '').split(/[\\/]/);
  return parts[parts.length - 1] || String(path ?? '');
}

export function crashText(n: number): string {
  return `${n} crash${n === 1 ? '' : 'es'}`;
}

export function visibleParams(params: any[], filter: string): { shown: any[]; total: number } {
  const f = filter.trim().toLowerCase();
  const matching = f ? params.filter((p) => String(p?.name ?? '').toLowerCase().includes(f)) : params;
  return { shown: matching.slice(0, MAX_PARAMS_SHOWN), total: matching.length };
}

// The plug-in's own text while the value is the one it belongs to, else a percentage.
export function paramText(p: any): string {
  if (p?.text) return p.units ? `${p.text} ${p.units}` : p.text;
  return `${(Number(p?.value) * 100).toFixed(1)} %`;
}

export function scanSummary(state: any): string {
  const n = Number(state?.catalogCount) || 0;
  const when = state?.scannedAt ? `, last scan ${new Date(state.scannedAt).toLocaleString()}` : ', not scanned yet';
  return `${n} effect${n === 1 ? '' : 's'} found${when}. VST3 and CLAP only (no VST2). Each plug-in is tried in its own helper process, so one that crashes or freezes cannot take Brannock down.`;
}

export function lastRunLine(scan: any): string {
  let s = `Last run: ${count(Number(scan.total) || 0, 'file')}, ${scan.scanned} scanned (the rest unchanged), ${count(Number(scan.found) || 0, 'effect')}`;
  if (Number(scan.blocked) > 0) s += `, ${scan.blocked} put on the blocklist`;
  return s + '.';
}

// One write in flight per parameter; the newest value waits and goes next if it differs.
export class ParamWriter {
  private inFlight = new Set<number>();
  private waiting = new Map<number, number>();
  constructor(private write: (id: number, value: number) => Promise<void>) {}

  set(id: number, value: number) {
    if (this.inFlight.has(id)) {
      this.waiting.set(id, value);
      return;
    }
    this.run(id, value);
  }

  private async run(id: number, value: number) {
    this.inFlight.add(id);
    try {
      await this.write(id, value);
    } finally {
      this.inFlight.delete(id);
      const next = this.waiting.get(id);
      this.waiting.delete(id);
      if (next !== undefined && next !== value) this.run(id, next);
    }
  }
}
