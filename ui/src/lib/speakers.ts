// The logic behind the speakers chain panel, kept apart from the markup so it can be
// tested: device options, the "edited" mark, the EQ graph, texts of the status and the
// meters, auto-switch rules, and the per-path write queue.
import { friendlyName, isInternalEndpoint, isOwnDevice } from './devices';
import { hostIsWindows } from './platform';

export type Source = { id?: string; name: string; kind: 'driver' | 'vbcable' | 'other' | string; isDefault?: boolean };
export type Option = { value: string | null; label: string };
export type Band = { enabled: boolean; kind: string; frequency: number; gain: number; q: number };
export type Rule = { exe: string; mode: string };

export const BAND_KINDS = ['bell', 'lowShelf', 'highShelf', 'lowPass', 'highPass', 'notch'] as const;
export const KIND_LABELS: Record<string, string> = {
  bell: 'Bell', lowShelf: 'Low shelf', highShelf: 'High shelf', lowPass: 'Low pass', highPass: 'High pass', notch: 'Notch',
};
export const GAIN_KINDS = new Set(['bell', 'lowShelf', 'highShelf']);
export const STAGE_NAMES = ['trim', 'eq', 'footsteps', 'clarity', 'stereo', 'voices', 'leveler', 'limiter', 'meters'];

/**
 * The options of one device select: "None" first where allowed, a stored device that is
 * not listed as "(not found)", then every source except the other select's choice and
 * internal endpoints (unless chosen here). Where the chain plays (`playback`), Brannock's own
 * devices are left out too (unless chosen here): the chain would hear its own output.
 */
export function deviceOptions(sources: Source[], current: string | null, other: string | null, allowNone: boolean,
  playback = false): Option[] {
  const out: Option[] = [];
  if (allowNone) out.push({ value: null, label: 'None' });
  if (current !== null && !sources.some((s) => s.name === current)) out.push({ value: current, label: `${current} (not found)` });
  for (const s of sources) {
    if (other !== null && s.name === other) continue;
    if (isInternalEndpoint(s.name) && s.name !== current) continue;
    if (playback && (s.kind === 'driver' || s.kind === 'vbcable' || isOwnDevice(s.name)) && s.name !== current) continue;
    let label = friendlyName(s.name);
    // Windows tells its driver from the cable; elsewhere the name alone says which device it is.
    if (s.kind === 'driver' && hostIsWindows()) label += ' (Brannock driver)';
    else if (s.kind === 'vbcable' && hostIsWindows()) label += ' (VB-CABLE A)';
    else if (s.isDefault) label += ' (default)';
    out.push({ value: s.name, label });
  }
  return out;
}

/** The chain differs from the saved mode's chain (both in their JSON form). */
export function modeEdited(chain: unknown, modes: { name: string; chain: unknown }[], mode: string | null | undefined): boolean {
  if (!mode) return false;
  const saved = modes.find((m) => m.name === mode);
  if (!saved) return false;
  return JSON.stringify(chain) !== JSON.stringify(saved.chain);
}

// ---- EQ graph ----------------------------------------------------------------------

export const EQ_W = 800;
export const EQ_H = 160;
export const EQ_DB = 18;

type Coeffs = { b0: number; b1: number; b2: number; a0: number; a1: number; a2: number };

/** Audio EQ Cookbook at 48 kHz, frequency clamped to 20–20000 Hz. */
export function bandCoeffs(b: Band, rate = 48000): Coeffs {
  const f = Math.min(20000, Math.max(20, b.frequency));
  const A = Math.pow(10, b.gain / 40);
  const w = (2 * Math.PI * f) / rate;
  const cw = Math.cos(w);
  const alpha = Math.sin(w) / (2 * Math.max(b.q, 0.05));
  const sA = 2 * Math.sqrt(A) * alpha;
  switch (b.kind) {
    case 'lowShelf':
      return { b0: A * (A + 1 - (A - 1) * cw + sA), b1: 2 * A * (A - 1 - (A + 1) * cw), b2: A * (A + 1 - (A - 1) * cw - sA),
        a0: A + 1 + (A - 1) * cw + sA, a1: -2 * (A - 1 + (A + 1) * cw), a2: A + 1 + (A - 1) * cw - sA };
    case 'highShelf':
      return { b0: A * (A + 1 + (A - 1) * cw + sA), b1: -2 * A * (A - 1 + (A + 1) * cw), b2: A * (A + 1 + (A - 1) * cw - sA),
        a0: A + 1 - (A - 1) * cw + sA, a1: 2 * (A - 1 - (A + 1) * cw), a2: A + 1 - (A - 1) * cw - sA };
    case 'lowPass':
      return { b0: (1 - cw) / 2, b1: 1 - cw, b2: (1 - cw) / 2, a0: 1 + alpha, a1: -2 * cw, a2: 1 - alpha };
    case 'highPass':
      return { b0: (1 + cw) / 2, b1: -(1 + cw), b2: (1 + cw) / 2, a0: 1 + alpha, a1: -2 * cw, a2: 1 - alpha };
    case 'notch':
      return { b0: 1, b1: -2 * cw, b2: 1, a0: 1 + alpha, a1: -2 * cw, a2: 1 - alpha };
    default:
      return { b0: 1 + alpha * A, b1: -2 * cw, b2: 1 - alpha * A, a0: 1 + alpha / A, a1: -2 * cw, a2: 1 - alpha / A };
  }
}

export function coeffsDb(c: Coeffs, hz: number, rate = 48000): number {
  const w = (2 * Math.PI * hz) / rate;
  const cr = Math.cos(w), ci = -Math.sin(w), c2r = Math.cos(2 * w), c2i = -Math.sin(2 * w);
  const nr = c.b0 + c.b1 * cr + c.b2 * c2r, ni = c.b1 * ci + c.b2 * c2i;
  const dr = c.a0 + c.a1 * cr + c.a2 * c2r, di = c.a1 * ci + c.a2 * c2i;
  return 10 * Math.log10((nr * nr + ni * ni) / Math.max(dr * dr + di * di, 1e-30));
}

/** 160 points from 20 Hz to 20 kHz: [Hz, dB]; flat while the EQ is off. */
export function eqCurve(enabled: boolean, bands: Band[]): [number, number][] {
  const active = enabled ? bands.filter((b) => b.enabled).map((b) => bandCoeffs(b)) : [];
  const out: [number, number][] = [];
  for (let i = 0; i < 160; i++) {
    const hz = 20 * Math.pow(1000, i / 159);
    let db = 0;
    for (const c of active) db += coeffsDb(c, hz);
    out.push([hz, Number.isFinite(db) ? db : -EQ_DB]);
  }
  return out;
}

export const eqX = (hz: number) => (Math.log10(Math.min(20000, Math.max(20, hz)) / 20) / 3) * EQ_W;
/** Values beyond ±18 dB are drawn at the edge. */
export const eqY = (db: number) => ((EQ_DB - Math.max(-EQ_DB, Math.min(EQ_DB, db))) / (2 * EQ_DB)) * EQ_H;

export function eqPath(points: [number, number][]): string {
  return points.map(([hz, db], i) => `${i ? 'L' : 'M'}${eqX(hz).toFixed(1)},${eqY(db).toFixed(1)}`).join(' ');
}

export const EQ_GRID_DB = [-12, -6, 0, 6, 12];
export const EQ_GRID_HZ = [50, 100, 200, 500, 1000, 2000, 5000, 10000];

/** "k" with one decimal from 1000 Hz, none from 10 kHz. */
export function bandFrequencyText(hz: number): string {
  if (hz >= 10000) return `${Math.round(hz / 1000)}k`;
  if (hz >= 1000) return `${(hz / 1000).toFixed(1)}k`;
  return String(Math.round(hz));
}

export function signed(v: number, digits = 1): string {
  return `${v > 0 ? '+' : ''}${v.toFixed(digits)}`;
}

/** A band chip: number, frequency, the signed gain of gain kinds, else "—". */
export function bandChip(index: number, b: Band): string {
  return `${index + 1} ${bandFrequencyText(b.frequency)} ${GAIN_KINDS.has(b.kind) ? signed(b.gain) : '—'}`;
}

// ---- texts of the status and the meters --------------------------------------------

const ms = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0).toFixed(1);

/** The running chain's latency: 0 until the sound server has told the streams' timing. */
export function latencyText(st: any): string {
  const n = Number(st?.xruns ?? 0);
  const xruns = `${n} xrun${n === 1 ? '' : 's'}`;
  if (!(Number(st?.latencyMs) > 0)) return `source-to-speaker latency not known yet · ${xruns}`;
  return `~${ms(st?.latencyMs)} ms source-to-speaker = ${ms(st?.capturePeriodMs)} ms capture + 5 ms block + ` +
    `${ms(st?.renderBufferMs)} ms render buffer + ${ms(st?.chainLatencyMs)} ms chain · ${xruns}`;
}

export function truePeakText(m: any): string {
  if (!m || typeof m.truePeakOut !== 'number') return 'true peak —';
  // Over full scale with its plus sign, as the level meters write an overload.
  return `true peak ${m.truePeakOut <= -99 ? '-inf' : signed(m.truePeakOut)} dBTP`;
}

export function stageTimesText(stageUs: unknown): string {
  const list = Array.isArray(stageUs) ? stageUs : [];
  return STAGE_NAMES.map((n, i) => `${n} ${Math.round(Number(list[i] ?? 0))}`).join(' · ') + ' µs';
}

/** The auto-switch hint with the pause (rounded up) and the last switch. */
export function autoSwitchText(st: any): string {
  let t = 'The foreground window is checked every 0.5 s; a rule fires after the app has stayed in front for 3 s. ' +
    'Picking a mode by hand pauses automatic switching for 60 s';
  const left = Number(st?.autoSwitchPausedS ?? 0);
  if (left > 0) t += ` (paused for another ${Math.ceil(left)} s)`;
  t += '.';
  if (st?.lastAutoSwitch && st?.lastAutoSwitchExe) t += ` Last: ${st.lastAutoSwitch} for ${st.lastAutoSwitchExe}.`;
  return t;
}

/** A rule added from the add row: the trimmed, lower-cased executable, replacing an earlier one. */
export function addRule(rules: Rule[], exe: string, mode: string): Rule[] | null {
  const e = exe.trim().toLowerCase();
  if (!e || !mode) return null;
  const at = rules.findIndex((r) => r.exe === e);
  if (at >= 0) return rules.map((r, i) => (i === at ? { exe: e, mode } : r));
  return [...rules, { exe: e, mode }];
}

export function levelerNow(m: any): string {
  return ` Now ${signed(Number(m?.levelerGainDb ?? 0))} dB${m?.levelerFrozen ? ' (frozen)' : ''}, hearing ${Number(m?.levelerLufs ?? -100).toFixed(1)} LUFS.`;
}

export function voicesNow(m: any): string {
  let t = `Now ${signed(Number(m?.voicesGainDb ?? 0))} dB${m?.voicesActive ? ' on the voice you hear' : ' (held: nobody is talking)'}`;
  const lufs = Number(m?.voicesLufs ?? -100);
  t += lufs > -99 ? `; callers have been at ${lufs.toFixed(1)} LUFS before levelling.` : '.';
  return t;
}

// ---- writes ------------------------------------------------------------------------

/**
 * One write per path in flight; the newest waiting value is written afterwards when it
 * differs from the one just written. `send` answers the new parameters or throws.
 */
export class PathWriter<P> {
  private inFlight = new Map<string, unknown>();
  private waiting = new Map<string, unknown>();

  constructor(
    private send: (path: string, value: unknown) => Promise<P>,
    private onAnswer: (params: P) => void,
    private onError: (error: unknown) => void,
  ) {}

  get busy(): boolean {
    return this.inFlight.size > 0;
  }

  write(path: string, value: unknown): void {
    if (this.inFlight.has(path)) {
      this.waiting.set(path, value);
      return;
    }
    this.start(path, value);
  }

  private async start(path: string, value: unknown) {
    this.inFlight.set(path, value);
    try {
      this.onAnswer(await this.send(path, value));
    } catch (e) {
      this.waiting.delete(path);
      this.onError(e);
    } finally {
      const sent = this.inFlight.get(path);
      this.inFlight.delete(path);
      if (this.waiting.has(path)) {
        const next = this.waiting.get(path);
        this.waiting.delete(path);
        if (JSON.stringify(next) !== JSON.stringify(sent)) this.start(path, next);
      }
    }
  }
}

/** The profile name a loaded file suggests: without ".txt" and a trailing " ParametricEQ". */
export function profileNameFromFile(file: string): string {
  return file.replace(/\.txt$/i, '').replace(/ ParametricEQ$/i, '').trim();
}

export type CurveBar = { hz: number; db: number; pct: number; title: string };

/** Bars of a correction curve: height |dB| over the largest |dB| × 50 %, up or down. */
export function curveBars(curve: [number, number][]): CurveBar[] {
  const ok = (curve ?? []).filter((p) => Array.isArray(p) && Number.isFinite(p[0]) && Number.isFinite(p[1]));
  const peak = Math.max(0, ...ok.map(([, db]) => Math.abs(db)));
  return ok.map(([hz, db]) => ({
    hz, db,
    pct: peak > 0 ? (Math.abs(db) / peak) * 50 : 0,
    title: `${Math.round(hz)} Hz: ${db >= 0 ? '+' : ''}${db.toFixed(1)} dB`,
  }));
}
