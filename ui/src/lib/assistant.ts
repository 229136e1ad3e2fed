// The logic of the Producer page's assistant cards, apart from the markup: the macro
// moves, the reference and voice lines, the apps to capture and the match curve.

/** A value as the "What it moves" list shows it. */
export function moveValue(v: unknown): string {
  if (v === null || v === undefined) return '—';
  if (typeof v === 'number') return String(Math.round(v * 100) / 100);
  if (typeof v === 'boolean') return v ? 'on' : 'off';
  return String(v);
}

/** Whether a move left its baseline (numbers compared to 0.001). */
export function moveChanged(m: { base?: unknown; now?: unknown }): boolean {
  if (typeof m.base === 'number' && typeof m.now === 'number') return Math.abs(m.base - m.now) > 0.001;
  return JSON.stringify(m.base ?? null) !== JSON.stringify(m.now ?? null);
}

/** "What it moves (k of n changed)", or "(n)" when nothing changed. */
export function movesTitle(moves: any[]): string {
  const k = moves.filter(moveChanged).length;
  return k > 0 ? `What it moves (${k} of ${moves.length} changed)` : `What it moves (${moves.length})`;
}

/** A macro position (−1..1) as the signed slider value −100..100, and back. */
export const toSlider = (v: number) => Math.round((Number(v) || 0) * 100);
export const fromSlider = (v: number) => Math.round(v) / 100;
export const signedText = (v: number) => (v > 0 ? `+${v}` : String(v));

/** The kind of a reference as the list names it. */
export function kindText(kind: string): string {
  if (kind === 'builtin') return 'target curve';
  if (kind === 'app') return 'from an app';
  return 'file';
}

/** " · <source> · <n> s" for the user's own references, nothing for built-in ones. */
export function referenceDetail(r: any): string {
  if (r?.builtin) return '';
  return ` · ${r?.source ?? ''} · ${Math.round(Number(r?.seconds ?? 0))} s`;
}

/** "Measured <time> from <where> (<n> s): <x.x> LUFS, crest <x.x> dB, range <x.x> LU." */
export function voiceLine(voice: any, time: (v: unknown) => string): string {
  if (!voice) return 'Not measured yet.';
  const a = voice.analysis ?? {};
  const from = voice.source === 'replay' ? 'the replay buffer' : 'a reading';
  const f = (v: unknown) => Number(v ?? 0).toFixed(1);
  return `Measured ${time(voice.at)} from ${from} (${Math.round(Number(a.seconds ?? 0))} s): ${f(a.loudness)} LUFS, crest ${f(a.crestDb)} dB, range ${f(a.lra)} LU.`;
}

/** Apps that can be captured: not system sounds, not closed; playing ones first. */
export function captureApps(apps: any[]): { exe: string; playing: boolean }[] {
  const list = (apps ?? [])
    .filter((a) => a && typeof a.exe === 'string' && a.exe !== '' && !a.systemSounds && a.state !== 'expired')
    .map((a) => ({ exe: String(a.exe), playing: a.state === 'active' }));
  const seen = new Set<string>();
  return list.filter((a) => (seen.has(a.exe) ? false : (seen.add(a.exe), true)));
}

/** The app picked at first: a playing one, else the first. */
export function firstApp(apps: { exe: string; playing: boolean }[]): string {
  return (apps.find((a) => a.playing) ?? apps[0])?.exe ?? '';
}

// ---- the match curve, 600 × 140 ----
export const CURVE_W = 600;
export const CURVE_H = 140;
const L20 = Math.log10(20);
const L20K = Math.log10(20000);
export function curveX(f: number): number {
  const c = Math.min(20000, Math.max(20, f));
  return 18 + ((Math.log10(c) - L20) / (L20K - L20)) * 564;
}
export function curveY(db: number): number {
  const c = Math.min(12, Math.max(-12, Number.isFinite(db) ? db : 0));
  return 70 - (c / 12) * 60;
}
export function curvePath(freqs: number[], values: (number | null)[]): string {
  let d = '';
  freqs.forEach((f, i) => {
    const v = values[i];
    if (v === null || v === undefined) return;
    d += `${d === '' ? 'M' : 'L'}${curveX(f).toFixed(1)},${curveY(v).toFixed(1)}`;
  });
  return d;
}

/** The largest section gain with its sign, "±x.x". */
export function largestSection(gains: number[]): string {
  let best = 0;
  for (const g of gains ?? []) if (Math.abs(g) > Math.abs(best)) best = g;
  return `${best >= 0 ? '+' : ''}${best.toFixed(1)}`;
}
