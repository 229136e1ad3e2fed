import { count, signed } from './format';
import { hostIsWindows } from './platform';
// The logic of the Mic page, apart from the markup: the shown state patched by path,
// the per-path write coalescing, rounding, the EQ response curve and the page's texts.

/** A copy of the state with one dotted path set; numeric parts index lists. */
export function setPath<T>(state: T, path: string, value: unknown): T {
  // A JSON copy: the shown state may be a reactive proxy, which structuredClone refuses.
  const copy = JSON.parse(JSON.stringify(state)) as T;
  assignPath(copy, path, value);
  return copy;
}

/** Sets one dotted path in place (on reactive state only the touched value updates). */
export function assignPath(state: unknown, path: string, value: unknown) {
  const keys = path.split('.');
  let o = state as any;
  for (const k of keys.slice(0, -1)) {
    const key: string | number = Array.isArray(o) ? Number(k) : k;
    if (o[key] === null || typeof o[key] !== 'object') o[key] = {};
    o = o[key];
  }
  const last = keys[keys.length - 1];
  o[Array.isArray(o) ? Number(last) : last] = value;
}

/** Firmware below 1.3: major below 1, or 1 with minor below 3; unreadable parts count as 0. */
export function isLegacy(firmware: string | null | undefined): boolean {
  const parts = String(firmware ?? '').split('.');
  const num = (s: string | undefined) => (s !== undefined && /^\+?\d+$/.test(s) ? Number(s) : 0);
  const major = num(parts[0]);
  const minor = num(parts[1]);
  return major < 1 || (major === 1 && minor < 3);
}

export const roundWhole = (v: number) => Math.round(v);
export const roundTenth = (v: number) => Math.round(v * 10) / 10;

/** "#rrggbb" from {r, g, b}, components clamped to 0–255. */
export function colourHex(c: { r?: number; g?: number; b?: number } | null | undefined): string {
  const part = (v: unknown) => {
    const n = Math.max(0, Math.min(255, Math.round(Number(v) || 0)));
    return n.toString(16).padStart(2, '0');
  };
  return `#${part(c?.r)}${part(c?.g)}${part(c?.b)}`;
}

export type WriterOptions = {
  send: (path: string, value: unknown) => Promise<any>;
  /** The answer of the newest write. */
  onState: (state: any) => void;
  onError: (error: unknown) => void;
  /** Called when the last window has closed and no write waits for its answer. */
  onIdle?: () => void;
  windowMs?: number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (t: unknown) => void;
};

/**
 * Hardware writes, coalesced per path: the first change is written at once; later changes
 * of the same path are held and the newest is written every 50 ms; the window closes 50 ms
 * after a write with nothing held. Only the newest write's answer replaces the state.
 */
export class PathWriter {
  private windows = new Map<string, { timer: unknown; held: { value: unknown } | null }>();
  private seq = 0;
  private inFlight = 0;
  private readonly ms: number;
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (t: unknown) => void;

  constructor(private readonly opts: WriterOptions) {
    this.ms = opts.windowMs ?? 50;
    this.setTimer = opts.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = opts.clearTimer ?? ((t) => clearTimeout(t as any));
  }

  /** True while any write waits for its answer. */
  get busy(): boolean {
    return this.inFlight > 0;
  }

  /** Counts the writes sent: a read started before a write must not replace its answer. */
  get writes(): number {
    return this.seq;
  }

  /** True when no write waits for its answer and no path holds a change. */
  get idle(): boolean {
    return this.inFlight === 0 && this.windows.size === 0;
  }

  change(path: string, value: unknown) {
    const w = this.windows.get(path);
    if (w) {
      w.held = { value };
      return;
    }
    this.write(path, value);
    this.open(path);
  }

  /** Drops held values and closes every window. */
  dispose() {
    for (const w of this.windows.values()) this.clearTimer(w.timer);
    this.windows.clear();
  }

  private open(path: string) {
    const entry = { timer: null as unknown, held: null as { value: unknown } | null };
    const tick = () => {
      if (entry.held) {
        const v = entry.held.value;
        entry.held = null;
        this.write(path, v);
        entry.timer = this.setTimer(tick, this.ms);
      } else {
        this.windows.delete(path);
        this.settled();
      }
    };
    entry.timer = this.setTimer(tick, this.ms);
    this.windows.set(path, entry);
  }

  private write(path: string, value: unknown) {
    const n = ++this.seq;
    this.inFlight++;
    this.opts
      .send(path, value)
      .then((state) => {
        this.inFlight--;
        if (n === this.seq) this.opts.onState(state);
        this.settled();
      })
      .catch((e) => {
        this.inFlight--;
        this.opts.onError(e);
        this.settled();
      });
  }

  private settled() {
    if (this.idle) this.opts.onIdle?.();
  }
}

// ---- EQ response ----

export const EQ_W = 800;
export const EQ_H = 180;
const FS = 48000;

export const GAIN_KINDS = new Set(['bellBand', 'lowShelf', 'highShelf']);

type Band = { enabled?: boolean; kind?: string; frequency?: number; gain?: number; q?: number };

function coefficients(b: Band): number[] | null {
  if (!b?.enabled || !b.kind || b.kind === 'notSet') return null;
  const f = Math.min(20000, Math.max(20, Number(b.frequency) || 1000));
  const w = (2 * Math.PI * f) / FS;
  const cos = Math.cos(w);
  const alpha = Math.sin(w) / (2 * Math.max(Number(b.q) || 0, 0.05));
  const A = 10 ** ((Number(b.gain) || 0) / 40);
  const sq = 2 * Math.sqrt(A) * alpha;
  switch (b.kind) {
    case 'bellBand': return [1 + alpha * A, -2 * cos, 1 - alpha * A, 1 + alpha / A, -2 * cos, 1 - alpha / A];
    case 'lowShelf':
      return [A * (A + 1 - (A - 1) * cos + sq), 2 * A * (A - 1 - (A + 1) * cos), A * (A + 1 - (A - 1) * cos - sq),
        A + 1 + (A - 1) * cos + sq, -2 * (A - 1 + (A + 1) * cos), A + 1 + (A - 1) * cos - sq];
    case 'highShelf':
      return [A * (A + 1 + (A - 1) * cos + sq), -2 * A * (A - 1 + (A + 1) * cos), A * (A + 1 + (A - 1) * cos - sq),
        A + 1 - (A - 1) * cos + sq, 2 * (A - 1 - (A + 1) * cos), A + 1 - (A - 1) * cos - sq];
    case 'lowPassFilter': return [(1 - cos) / 2, 1 - cos, (1 - cos) / 2, 1 + alpha, -2 * cos, 1 - alpha];
    case 'highPassFilter': return [(1 + cos) / 2, -(1 + cos), (1 + cos) / 2, 1 + alpha, -2 * cos, 1 - alpha];
    case 'notchFilter': return [1, -2 * cos, 1, 1 + alpha, -2 * cos, 1 - alpha];
    default: return null;
  }
}

/** The magnitude in dB of one band at frequency `f`, or 0 for a band that does nothing. */
export function bandDb(b: Band, f: number): number {
  const c = coefficients(b);
  if (!c) return 0;
  const [b0, b1, b2, a0, a1, a2] = c;
  const w = (2 * Math.PI * f) / FS;
  const re = (x0: number, x1: number, x2: number) => x0 + x1 * Math.cos(w) + x2 * Math.cos(2 * w);
  const im = (x1: number, x2: number) => -(x1 * Math.sin(w) + x2 * Math.sin(2 * w));
  const num = re(b0, b1, b2) ** 2 + im(b1, b2) ** 2;
  const den = Math.max(re(a0, a1, a2) ** 2 + im(a1, a2) ** 2, 1e-30);
  return 10 * Math.log10(Math.max(num / den, 1e-12));
}

export const eqFrequencies = (): number[] => Array.from({ length: 160 }, (_, n) => 20 * 1000 ** (n / 159));
export const eqX = (f: number) => (Math.log10(f / 20) / 3) * EQ_W;
export const eqY = (db: number) => 90 - (db / 15) * 90;

/** The summed response as an SVG polyline's points. */
export function eqCurve(bands: Band[]): string {
  return eqFrequencies()
    .map((f) => {
      const db = bands.reduce((sum, b) => sum + bandDb(b, f), 0);
      return `${eqX(f).toFixed(1)},${eqY(db).toFixed(1)}`;
    })
    .join(' ');
}

export const EQ_DB_LINES = [-12, -6, 0, 6, 12];
export const EQ_HZ_LINES: [number, string][] = [[50, '50'], [100, '100'], [200, '200'], [500, '500'], [1000, '1k'],
  [2000, '2k'], [5000, '5k'], [10000, '10k']];
export const dbLabel = (db: number) => `${db > 0 ? '+' : ''}${db} dB`;

export const KIND_LABELS: { value: string; label: string }[] = [
  { value: 'notSet', label: 'Off (not set)' }, { value: 'bellBand', label: 'Bell' }, { value: 'lowShelf', label: 'Low shelf' },
  { value: 'highShelf', label: 'High shelf' }, { value: 'highPassFilter', label: 'High-pass' },
  { value: 'lowPassFilter', label: 'Low-pass' }, { value: 'notchFilter', label: 'Notch' },
];

/** 1.25k from 1000 Hz with two decimals, 12.5k from 10 kHz with one, else whole Hz. */
export function frequencyChip(f: number): string {
  if (f >= 10000) return `${(f / 1000).toFixed(1)}k`;
  if (f >= 1000) return `${(f / 1000).toFixed(2)}k`;
  return `${Math.round(f)}`;
}

export const signedDb = (g: number) => signed(g);

/** The chip of band `i`: its number and, when on, its frequency and gain (or "off"). */
export function bandChip(b: Band, i: number): string {
  if (!b?.enabled || b.kind === 'notSet') return `${i + 1} off`;
  const f = frequencyChip(Number(b.frequency) || 0);
  return GAIN_KINDS.has(String(b.kind)) ? `${i + 1} ${f} ${signedDb(Number(b.gain) || 0)}` : `${i + 1} ${f}`;
}

export function bandTooltip(b: Band, i: number): string {
  return `Band ${i + 1}: ${b?.kind ?? ''} ${Math.round(Number(b?.frequency) || 0)} Hz ${(Number(b?.gain) || 0).toFixed(1)} dB Q ${(Number(b?.q) || 0).toFixed(2)}`;
}

/** The log slider's position from a frequency and back (20 Hz to 20 kHz). */
export const freqToLog = (f: number) => Math.log10(Math.min(20000, Math.max(20, f)));
export const logToFreq = (x: number) => Math.round(10 ** x);

// ---- texts ----

export function balanceText(v: number): string {
  if (v === 0) return 'centre';
  return v < 0 ? `L ${-v}` : `R ${v}`;
}

/** The hardware mic gain's range: the slider, its value text and its note all read it. */
export const MIC_GAIN = { min: 3, max: 20 } as const;
export const MIC_GAIN_STEPS = MIC_GAIN.max - MIC_GAIN.min + 1;

/** "<g> (<g> of 20)"; "–" for a value the mic cannot hold (none read yet, no mic). */
export const micGainText = (g: unknown) =>
  typeof g === 'number' && Number.isInteger(g) && g >= MIC_GAIN.min && g <= MIC_GAIN.max ? `${g} (${g} of ${MIC_GAIN.max})` : '–';

/** The restore banner's sentence (without the buttons). */
export function restoreText(offer: { reason?: string; diff?: string[]; savedAt?: string } | null, localTime: (v: unknown) => string): string {
  if (!offer) return '';
  const diff = offer.diff ?? [];
  const head = offer.reason === 'unclean-shutdown' ? 'Brannock did not shut down cleanly last time' : 'The mic reconnected';
  const shown = diff.slice(0, 6).join(', ');
  const more = diff.length > 6 ? `, +${diff.length - 6} more` : '';
  return `${head} and ${count(diff.length, 'setting')} ${diff.length === 1 ? 'differs' : 'differ'} from the last known good state (saved ${localTime(offer.savedAt)}): ${shown}${more}`;
}

/** Instances on USB without the registry value the Windows driver needs. */
export function repairCount(diag: any): number {
  return (diag?.instances ?? []).filter((i: any) => i?.present && !i?.guidPresent).length;
}

const HOLDER_NAMES = ['brannock', 'beacn'];

/** What the not-found banner says, from the diagnostics (or null when they failed). */
export function notFoundText(diag: any): { text: string; holders: string[]; tail: string } {
  if (!diag) {
    return { text: 'No BEACN Mic found. The software chain still works with any microphone: pick it as the input on the Chain page. Plug a BEACN Mic in (or wake it) and this page connects automatically.', holders: [], tail: '' };
  }
  if (!diag.micOnUsb) {
    const n = (diag.instances ?? []).length;
    // Windows keeps the instances in its registry; elsewhere only "seen before" holds.
    const where = hostIsWindows() ? ` (${count(n, 'interface instance')} in the registry)` : '';
    const seen = n > 0 ? ` A BEACN Mic has been seen on this PC before${where}; it is not present right now.` : '';
    return { text: `No BEACN Mic found. The software chain still works with any microphone: pick it as the input on the Chain page. Plug a BEACN Mic in (or wake it) and this page connects automatically.${seen}`, holders: [], tail: '' };
  }
  const holders = (diag.holders ?? [])
    .filter((h: any) => HOLDER_NAMES.some((n) => String(h?.exe ?? '').toLowerCase().includes(n)))
    .map((h: any) => `${h.exe} (pid ${h.pid})`);
  const text = `The BEACN Mic is on USB but Brannock does not hold it yet (last open attempt: ${diag.openResult ?? ''}).`;
  if (holders.length) {
    return { text: `${text} Only one program can hold the mic's control interface at a time; these may have it:`, holders, tail: '— close the BEACN app or the other Brannock and the mic connects on the next retry.' };
  }
  return { text: `${text} Retrying with backoff; unplugging and replugging the mic also works.`, holders: [], tail: '' };
}

// ---- level section ----

export const GAINCAL_DISMISSED_KEY = 'bnk-gaincal-offer-dismissed';

export function levelText(db: unknown): string {
  const v = Number(db);
  if (!Number.isFinite(v) || v <= -99) return '-inf';
  return `${v.toFixed(1)} dBFS`;
}

export function trimText(db: unknown): string {
  const v = Number(db) || 0;
  return `${v > 0 ? '+' : v < 0 ? '-' : ''}${Math.abs(v).toFixed(1)} dB`;
}

export function stepPill(step: string | null | undefined): { text: string; tone: 'green' | 'red' | 'blue' | 'grey' } {
  const s = String(step ?? '');
  if (s === 'done') return { text: 'done', tone: 'green' };
  if (s === 'failed') return { text: 'failed', tone: 'red' };
  if (s === 'analysing') return { text: 'working it out', tone: 'blue' };
  if (s === 'read' || s === 'loud') return { text: s, tone: 'blue' };
  return { text: s || 'ready', tone: 'grey' };
}

export const isRunningStep = (step: unknown) => step === 'read' || step === 'loud' || step === 'analysing';

/** The plan lines of a finished calibration. */
export function planLines(result: any): string[] {
  if (!result) return [];
  const out: string[] = [];
  const hw = result.hardware;
  if (hw && hw.current !== hw.proposed) out.push(`Mic gain (hardware): ${hw.current} → ${hw.proposed}`);
  const before = Number(result.trimBeforeDb) || 0;
  const after = Number(result.trimDb) || 0;
  if (Math.abs(after - before) >= 0.05) out.push(`Software trim: ${trimText(before)} → ${trimText(after)}`);
  if (!out.length) out.push('No change needed: your level is already right.');
  return out;
}
