// The Meters page's pure parts: number texts, the verdict pill, the loudness and gain
// reduction bars, and the target options.
import { signed, signedDb } from './format';

export const TARGETS: { value: string; label: string }[] = [
  { value: 'podcastStereo', label: 'Podcast (stereo) -16' },
  { value: 'podcastMono', label: 'Podcast (mono) -19' },
  { value: 'stream', label: 'Stream (Twitch, Kick) -14' },
  { value: 'youtube', label: 'YouTube -14' },
  { value: 'apple', label: 'Apple Podcasts -16' },
  { value: 'custom', label: 'Custom' },
];

export const READOUTS: { value: string; label: string }[] = [
  { value: 'micOut', label: 'Virtual mic' },
  { value: 'micRaw', label: 'Mic (raw)' },
  { value: 'speakers', label: 'Speakers' },
  { value: 'recorder', label: 'Recorder' },
];

/** "–" for nothing or -99 and below, else one decimal. */
export function valueText(v: unknown): string {
  if (typeof v !== 'number' || !Number.isFinite(v) || v <= -99) return '–';
  return v.toFixed(1);
}

/** A true peak's figure: over full scale with its plus sign, as every level meter writes it. */
export function peakText(v: unknown): string {
  if (typeof v !== 'number' || !Number.isFinite(v) || v <= -99) return '–';
  return signed(v);
}

export type PillSpec = { tone: 'blue' | 'grey' | 'green' | 'red'; text: string; title: string };

/**
 * The verdict pills of one point: loudness against the target, then the true peak; each
 * with what it means, for its tooltip.
 */
export function verdictPills(point: any, truePeakCeiling: number, targetLufs: number): PillSpec[] {
  const t = point?.target ?? {};
  const out: PillSpec[] = [];
  const delta = Math.abs(Number(t.delta ?? 0)).toFixed(1);
  const target = `the ${targetLufs} LUFS target`;
  const basis = t.basis === 'integrated' ? 'integrated loudness' : 'short-term loudness';
  if (!t.verdict)
    out.push(point?.live
      ? { tone: 'grey', text: 'listening', title: 'Sound arrives; a verdict follows once there is enough of it' }
      : { tone: 'grey', text: 'quiet', title: 'Nothing to measure here right now' });
  else if (t.verdict === 'on') out.push({ tone: 'green', text: 'on target', title: `The ${basis} is within 1 LU of ${target}` });
  else if (t.verdict === 'over')
    out.push({ tone: 'red', text: `${delta} LU over`, title: `The ${basis} is ${delta} LU louder than ${target}: platforms turn it down to their target, so louder buys nothing` });
  else out.push({ tone: 'blue', text: `${delta} LU under`, title: `The ${basis} is ${delta} LU quieter than ${target}` });
  if (t.truePeakOver) {
    const ceiling = truePeakCeiling.toFixed(1);
    out.push({ tone: 'red', text: `over ${ceiling} dBTP`, title: `The true peak went over the ${ceiling} dBTP ceiling: it can distort after the platforms' encoder` });
  }
  return out;
}

/** Where a loudness sits on the -40..0 LUFS bar, in percent. */
export const lufsPercent = (v: unknown) =>
  typeof v === 'number' && Number.isFinite(v) ? Math.min(100, Math.max(0, ((v + 40) / 40) * 100)) : 0;

/** Green within 1 LU of the target, hot more than 1 LU above it. */
export function lufsTone(v: unknown, target: number): 'ok' | 'hot' | '' {
  if (typeof v !== 'number' || !Number.isFinite(v) || v <= -99) return '';
  if (v > target + 1) return 'hot';
  return Math.abs(v - target) <= 1 ? 'ok' : '';
}

/** Half-width of a bipolar gain-reduction bar: min(50 %, |value| / full scale × 50 %). */
export const grWidth = (v: number, fullScale: number) => Math.min(50, (Math.abs(v) / fullScale) * 50);

/** "<m> min <s> s measured", or "nothing measured yet". */
export function measuredText(seconds: unknown): string {
  const s = typeof seconds === 'number' && Number.isFinite(seconds) ? Math.floor(seconds) : 0;
  if (s <= 0) return 'nothing measured yet';
  return `${Math.floor(s / 60)} min ${s % 60} s measured`;
}

/** "+1.2 dB", "-0.5 dB", "±0.0 dB" or "…" while not measured. */
export const gainText = (v: unknown) =>
  typeof v === 'number' && Number.isFinite(v) ? `${Math.abs(v) < 0.05 ? '±' : ''}${signedDb(v)}` : '…';

/** Log position of a frequency between the first and last band edge, in percent. */
export function freqPercent(hz: number, edges: number[]): number {
  const lo = edges[0] ?? 20;
  const hi = edges[edges.length - 1] ?? 20000;
  if (!(lo > 0) || !(hi > lo)) return 0;
  return ((Math.log(hz) - Math.log(lo)) / (Math.log(hi) - Math.log(lo))) * 100;
}

/** Spectrum bar height for -96..0 dB, in percent. */
export const specPercent = (db: unknown) =>
  typeof db === 'number' && Number.isFinite(db) ? Math.min(100, Math.max(0, ((db + 96) / 96) * 100)) : 0;
