// The Chain page's logic, kept apart from its markup so it can be tested: device
// options, the one-write-per-path parameter writer, the hold-to-hear-raw button and the
// page's texts.
import { deviceLabeler, friendlyName, isMicFeed, isOwnDevice } from './devices';
import { cutDb, signed } from './format';
import { osText } from './platform';

export const NONE = '__none__';

export type Device = { name: string; direction: 'capture' | 'render' | string; isDefault?: boolean };
export type Option = { value: string; label: string };

/**
 * Which devices a select offers: `real` (the input and the monitor) leaves Brannock's own
 * devices out, recording or playing into one would feed the chain its own sound; `voice`
 * (where the processed voice goes) keeps the Brannock Mic's feed among them, but not
 * Brannock Speakers or the other mics' feeds, which Brannock itself plays into.
 */
export type DeviceChoice = 'real' | 'voice';

/**
 * The options of a device select: "None" first, a current value that is not in the list
 * next as "<name> (not found)", then the devices of the direction the choice allows under
 * their names, with " (default)" for the default one. A current value is always offered.
 */
export function deviceOptions(devices: Device[], direction: 'capture' | 'render', current: string | null | undefined,
  choice: DeviceChoice): Option[] {
  const opts: Option[] = [{ value: NONE, label: 'None' }];
  const mine = devices.filter((d) => d.direction === direction);
  if (current && !mine.some((d) => d.name === current)) opts.push({ value: current, label: `${current} (not found)` });
  const allowed = (name: string) => !isOwnDevice(name) || (choice === 'voice' && isMicFeed(name));
  const shown = mine.filter((d) => allowed(d.name) || d.name === current);
  const label = deviceLabeler(shown.map((d) => d.name));
  for (const d of shown) opts.push({ value: d.name, label: `${label(d.name)}${d.isDefault ? ' (default)' : ''}` });
  return opts;
}

/** The select's value for a device parameter, and the parameter for a select value. */
export const deviceValue = (v: string | null | undefined) => v ?? NONE;
export const deviceParam = (v: string) => (v === NONE ? null : v);

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

/**
 * Parameter writes: one write per path in flight. A change of a path whose write runs is
 * held (only the newest) and written when that write ends, if it differs from the value
 * just written. `send` writes one path and answers the new parameters.
 */
export class ParamWriter {
  private inflight = new Map<string, unknown>();
  private held = new Map<string, unknown>();

  constructor(
    private send: (path: string, value: unknown) => Promise<unknown>,
    private done: (answer: unknown, held: Map<string, unknown>) => void,
    private failed: (error: unknown) => void,
  ) {}

  /** Whether a write of the path is running. */
  busy(path: string) {
    return this.inflight.has(path);
  }

  /** Values not yet confirmed, the newest last: laid over parameters that arrive meanwhile. */
  pending(): [string, unknown][] {
    return [...this.inflight.entries(), ...this.held.entries()];
  }

  write(path: string, value: unknown) {
    if (this.inflight.has(path)) {
      this.held.set(path, value);
      return;
    }
    void this.run(path, value);
  }

  private async run(path: string, value: unknown) {
    this.inflight.set(path, value);
    try {
      const answer = await this.send(path, value);
      this.done(answer, this.held);
    } catch (e) {
      this.failed(e);
    } finally {
      this.inflight.delete(path);
    }
    if (this.held.has(path)) {
      const next = this.held.get(path);
      this.held.delete(path);
      if (!same(next, value)) await this.run(path, next);
    }
  }
}

/**
 * "Hold to hear it raw": a press sets raw on unless it is already on; the release (or
 * leaving) sets it off again only when this hold set it.
 */
export class RawHold {
  private setByHold = false;
  /** The value to write on press, or null for nothing. */
  press(currentlyRaw: boolean): boolean | null {
    if (this.setByHold || currentlyRaw) return null;
    this.setByHold = true;
    return true;
  }
  release(): boolean | null {
    if (!this.setByHold) return null;
    this.setByHold = false;
    return false;
  }
}

/** Noise-suppression strength as the slider shows it. */
export function strengthText(v: number): string {
  if (v >= 1) return '100 % · no limit';
  if (v <= 0) return '0 % · off';
  return `${Math.round(v * 100)} % · up to ${Math.round(v * 36)} dB`;
}

export const signed1 = (v: number) => signed(v);

/** A level in dB: "-inf" at -99 or below, else one decimal. */
export function levelText(db: number | null | undefined): string {
  if (typeof db !== 'number' || !Number.isFinite(db) || db <= -99) return '-inf';
  return db.toFixed(1);
}

/** A number with one decimal, or "–" when missing. */
export const num1 = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(1) : '–');
export const num0 = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? String(Math.round(v)) : '–');

/** What the chain's latency runs to: the cable on Windows, Brannock's own mic elsewhere. */
export const micToMic = () => osText('mic-to-cable', 'mic-to-Brannock Mic');

/** The mic-to-cable latency as the status tells it: 0 until the sound server has told the streams' timing. */
export function micToCableText(latencyMs: unknown): string {
  const ms = Number(latencyMs);
  return Number.isFinite(ms) && ms > 0 ? `~${Math.round(ms)} ms ${micToMic()}` : `${micToMic()} latency not known yet`;
}

const hourMinute = (ms: number) => new Date(ms).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });

/**
 * The safety buffer beside a latency figure it is part of: its size, why it has it, and
 * when the auto-tune brings it down (null at 0 ms). `status` is the engine's.
 */
export function safetyLine(status: any, clock: (ms: number) => string = hourMinute): string | null {
  const ms = Math.round(Number(status?.safetyMs ?? 0));
  if (!(ms > 0)) return null;
  let text = `Safety buffer ${ms} ms`;
  if (typeof status?.safetyReason === 'string' && status.safetyReason) text += ` (${status.safetyReason})`;
  const down = Number(status?.safetyDownAtMs);
  if (status?.safetyDownAtMs != null && Number.isFinite(down)) text += `: comes down to ${Math.max(0, ms - 10)} ms at ${clock(down)} if no dropout comes before`;
  return `${text}.`;
}

/**
 * A hear-myself figure in ms: while the chain runs, 0 means the sound server has not told
 * the monitor's timing yet.
 */
export function sidetoneMsText(v: unknown, running: boolean): string {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '–';
  return v <= 0 && running ? 'not known yet' : `${v.toFixed(1)} ms`;
}

/** The running status row: rate, block, latency and xruns. */
export function statusLine(s: any): string {
  const rate = Number(s?.sampleRate ?? 48000);
  const block = Number(s?.blockSize ?? 480);
  const ms = (block / rate) * 1000;
  const n = Number(s?.xruns ?? 0);
  return `${rate / 1000} kHz · ${block}-sample blocks (${Number.isInteger(ms) ? ms : ms.toFixed(1)} ms) · ${micToCableText(s?.latencyMs)} · ${n} xrun${n === 1 ? '' : 's'}`;
}

export type PillSpec = { tone: 'blue' | 'grey' | 'green' | 'red'; text: string };

/** "Hear myself": off, no monitor, or the latency (red above 30 ms). */
export function sidetonePill(params: any, status: any): PillSpec {
  if (params?.sidetone?.mode === 'off') return { tone: 'grey', text: 'off' };
  if (!params?.monitorDevice) return { tone: 'grey', text: 'no monitor' };
  const st = status?.sidetone;
  const ms = Number(st?.latencyMs);
  if (!Number.isFinite(ms)) return { tone: 'grey', text: '–' };
  if (ms <= 0 && status?.running) return { tone: 'grey', text: 'not known yet' };
  return { tone: ms > 30 ? 'red' : 'green', text: `${st?.estimated ? '≈' : ''}${Math.round(ms)} ms` };
}

const MODE_WORDS: Record<string, string> = { shared: 'Shared', lowLatency: 'Low latency', exclusive: 'Exclusive' };

/**
 * Whether the monitor is the program's own node in the sound server's graph, played at the
 * graph's cycle (the engine's word, from the last monitor that opened): there Low latency
 * is that node played right after the microphone's cycle, Shared a node a cycle later, and
 * Exclusive cannot open.
 */
export function monitorOnGraph(status: any): boolean {
  return status?.sidetone?.graphCycle === true;
}

/** The mode a monitor chosen as `chosen` opens in: on a graph Exclusive opens as Low latency. */
function modeThatOpens(chosen: string, status: any): string {
  return monitorOnGraph(status) && chosen === 'exclusive' ? 'lowLatency' : chosen;
}

/**
 * The monitor device mode to show: the one the running monitor opened in, with a word
 * when that is not the one chosen; while nothing runs the chosen one, or the one it will
 * open in where the chosen one cannot.
 */
export function monitorModeShown(params: any, status: any, running: boolean): { value: string; note: string | null } {
  const chosen = String(params?.sidetone?.deviceMode ?? 'lowLatency');
  const inUse = running && !status?.sidetone?.estimated ? status?.sidetone?.deviceMode : null;
  if (typeof inUse === 'string' && MODE_WORDS[inUse]) {
    if (inUse === chosen) return { value: chosen, note: null };
    return { value: inUse, note: `${MODE_WORDS[inUse]} is in use: ${MODE_WORDS[chosen] ?? chosen} was chosen, but the monitor did not open that way.` };
  }
  const opens = modeThatOpens(chosen, status);
  if (opens === chosen) return { value: chosen, note: null };
  return {
    value: opens,
    note: `${MODE_WORDS[opens]} is what opens: ${MODE_WORDS[chosen] ?? chosen} was chosen, but on this sound server the monitor is a node of its graph, shared with the other apps.`,
  };
}

/** The monitor device mode's choices; on a graph Exclusive, which cannot open, says so. */
export function monitorModeOptions(status: any, sharedLabel: string): { value: string; label: string; hint?: string }[] {
  if (!monitorOnGraph(status))
    return [
      { value: 'lowLatency', label: 'Low latency (recommended)' },
      { value: 'shared', label: sharedLabel },
      { value: 'exclusive', label: 'Exclusive (only Brannock can use it)' },
    ];
  return [
    { value: 'lowLatency', label: 'Low latency (recommended)', hint: "Brannock's own node in the sound server's graph, played right after the microphone's cycle with no buffer on top" },
    { value: 'shared', label: sharedLabel, hint: 'On this sound server a node of its graph that plays a cycle later than Low latency' },
    { value: 'exclusive', label: 'Exclusive (not available on this sound server)', hint: 'The graph is shared with the other apps: the monitor opens in Low latency' },
  ];
}

/**
 * The estimate's line while the chain is stopped: the three figures and the mode the
 * monitor will be in, with its period where the engine told one (on a graph, the cycle
 * the last run played at).
 */
export function sidetoneEstimateText(params: any, status: any): string {
  const st = status?.sidetone ?? {};
  const key = modeThatOpens(String(st.deviceMode ?? params?.sidetone?.deviceMode ?? 'lowLatency'), status);
  const mode = `monitor in ${MODE_WORDS[key] ?? 'Low latency'} mode`;
  const period = typeof st.periodMs === 'number' && st.periodMs > 0 ? ` (${num1(st.periodMs)} ms period)` : '';
  return `Estimated (start the chain for measured buffers): raw ${num0(st.rawMs)} ms · processed ${num0(st.processedMs)} ms · skip slow stages ${num0(st.fastMs)} ms · ${mode}${period}`;
}

/**
 * Why hearing yourself is off when its monitor may be a speaker (the voice would come back
 * through the microphone), from the outputs as the audio set-up lists them (`kind`
 * "headphones", "speakers" or "unknown"). Null while it is on, without a monitor, or when
 * the monitor is headphones.
 */
export function hearMyselfOffNote(params: any, outputs: any[] | null | undefined): string | null {
  const monitor = params?.monitorDevice;
  if (params?.sidetone?.mode !== 'off' || !monitor) return null;
  const out = (outputs ?? []).find((o) => o?.name === monitor || o?.id === monitor);
  if (out?.kind === 'headphones') return null;
  const label = out?.label || friendlyName(monitor);
  const then = 'Wear headphones and pick them as the monitor under Routing, then turn it on.';
  if (out?.kind === 'speakers')
    return `Hearing yourself is off: "${label}" is a speaker, and your voice would come back through the microphone. ${then}`;
  const phones = (outputs ?? []).some((o) => o?.kind === 'headphones');
  return phones
    ? `Hearing yourself is off: if "${label}" is a speaker, your voice would come back through the microphone. ${then}`
    : `Hearing yourself is off: no headphones or headset is plugged in, and if "${label}" is a speaker your voice would come back through the microphone. ${then}`;
}

/**
 * A warning while hearing yourself is on and its monitor is not known to be headphones or
 * a headset, as the audio set-up lists the outputs: a speaker sends the voice back into the
 * microphone and round again, and an output of no known kind (a null sink, a USB device
 * that does not say) may be one. Null otherwise.
 */
export function hearMyselfFeedbackNote(params: any, outputs: any[] | null | undefined): string | null {
  const monitor = params?.monitorDevice;
  if (!monitor || params?.sidetone?.mode === 'off') return null;
  const out = (outputs ?? []).find((o) => o?.name === monitor || o?.id === monitor);
  if (out?.kind === 'headphones') return null;
  const label = out?.label || friendlyName(monitor);
  const loop = 'your voice comes out of it, back into the microphone and round again, and builds into a feedback howl. Pick your headphones as the monitor, or turn Hear myself off.';
  return out?.kind === 'speakers'
    ? `"${label}" is a speaker: with Hear myself on, ${loop}`
    : `"${label}" is not known to be headphones: if it is a speaker, then with Hear myself on ${loop}`;
}

/** The wet monitor's pill. */
export function wetPill(params: any, status: any): PillSpec {
  const fx = params?.monitorFx;
  if (!fx?.enabled) return { tone: 'grey', text: 'off' };
  if (status?.monitorFx && status.monitorFx.audible === false) return { tone: 'grey', text: 'paused' };
  const to = fx.wetTo ?? 'monitor';
  return { tone: 'blue', text: to === 'record' ? 'record wet' : to === 'everything' ? 'everything wet' : 'stream dry' };
}

/** Echo cancellation's pill. */
export function aecPill(aec: any, running: boolean): PillSpec {
  if (aec?.active) {
    const erle = Number(aec.erleDb);
    return { tone: 'green', text: `on${Number.isFinite(erle) && erle > 0.5 ? ` · ${cutDb(erle, 0)} echo` : ''}` };
  }
  if (aec?.wanted && !running) return { tone: 'grey', text: 'starts with the chain' };
  return { tone: 'grey', text: 'off' };
}

/** The level match of the raw comparison. */
export function matchText(db: number | null | undefined): string {
  if (typeof db !== 'number' || !Number.isFinite(db)) return '–';
  return Math.abs(db) < 0.5 ? 'already as loud' : `${signed1(db)} dB`;
}

/** Where the wet monitor is heard. */
export function heardOnText(list: string[] | null | undefined): string {
  const names: Record<string, string> = { monitor: 'your headphones', record: 'the recorder', vmics: 'the virtual mics' };
  const parts = (list ?? []).map((x) => names[x] ?? x);
  return parts.length ? `Heard on ${parts.join(', ')}.` : '';
}

/** The noise suppressor the chain runs: game mode's light-denoise override swaps RNNoise for
 *  the light one while game mode is on (from the "perf:state" record; null before it came). */
export function suppressorInUse(perfState: any): 'RNNoise' | 'light' {
  return perfState?.gameMode?.active === true && perfState?.settings?.gameLightDenoise === true ? 'light' : 'RNNoise';
}

/** The stage's label on the costs card, with the suppressor in use for noise suppression. */
export const stageLabel = (name: string, perfState: any) =>
  name === 'Noise suppression' ? `${name} (${suppressorInUse(perfState)})` : name;

/** The mic chain's fifteen stage slots, in the order of the meter record. */
export const STAGES = ['High-pass', 'Noise suppression', 'Gate', 'Gain', 'EQ', 'Compressor', 'De-esser', 'Limiter',
  'Voice FX', 'Echo cancellation', 'Co-hosts', 'Live Tune / harmony', 'Wet monitor', 'Tone / match EQ', 'Exciter / bass'];

export const SPEAKER_STAGES = ['Trim', 'EQ', 'Footsteps', 'Clarity', 'Stereo', 'Level voices', 'Leveler', 'Limiter', 'Meters', 'Unmask'];

/** Width of a stage's cost bar: 4 × µs of a 10 ms block, at most the whole bar. */
export const stageWidth = (us: number) => Math.min(100, ((4 * Math.max(0, us)) / 10000) * 100);
export const usText = (us: number) => (us < 1 ? '—' : `${Math.round(us)} µs`);

/** When to ask for the costs again after an answer. */
export const costPollMs = (gameModeActive: boolean) => (gameModeActive ? 5000 : 1500);

/** Spectrum bar height in percent on the −80…0 dB scale. */
export const spectrumHeight = (db: number) => (Number.isFinite(db) ? Math.min(100, Math.max(0, ((db + 80) / 80) * 100)) : 0);

/** A bipolar bar: the filled part from zero to the value, as left and width in percent. */
export function bipolar(v: number, min: number, max: number): { left: number; width: number } {
  const c = Math.min(max, Math.max(min, Number.isFinite(v) ? v : 0));
  const zero = ((0 - min) / (max - min)) * 100;
  const at = ((c - min) / (max - min)) * 100;
  return { left: Math.min(zero, at), width: Math.abs(at - zero) };
}

/** The before/after recorder's main button. */
export function abButton(ab: any, running: boolean): { text: string; stop: boolean; disabled: boolean } {
  const busy = ab?.phase === 'recording' || ab?.phase === 'playing';
  if (busy) return { text: 'Stop', stop: true, disabled: false };
  return { text: ab?.hasTake ? 'Record a new take' : 'Record before / after', stop: false, disabled: !running };
}

/** "<names> also suppress noise on your voice: …", or nothing without names. */
export function stackedText(names: string[] | null | undefined): string {
  const n = names ?? [];
  if (!n.length) return '';
  return `${n.join(' and ')} also ${n.length === 1 ? 'suppresses' : 'suppress'} noise on your voice: see Health › Other apps on your mic.`;
}
