import { count } from './format';
// Texts and list rules of the Producer page: the status pills, the slow loop's line, the
// automatic rules' values and the action log as events arrive.

export type Tone = 'blue' | 'grey' | 'green' | 'red';

export const LOG_LIMIT = 200;

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const signed = (v: number, digits = 1) => `${v >= 0 ? '+' : ''}${v.toFixed(digits)}`;
/** A level at -99 or below reads "-inf". */
export const levelText = (v: unknown, digits = 0) => {
  const n = num(v);
  if (n === null || n <= -99) return '-inf';
  return n.toFixed(digits);
};

export function fastPill(status: any): { tone: Tone; text: string } {
  if (status?.fastRunning) return { tone: 'green', text: 'Fast loop running' };
  if (status?.engineRunning) return { tone: 'grey', text: 'Fast loop waiting for meters' };
  return { tone: 'grey', text: 'Engine stopped' };
}

// No key is how the producer starts, and its fast rules run without one: neutral, as off.
export function slowPill(slow: any): { tone: Tone; text: string } {
  const state = String(slow?.state ?? 'off');
  const tone: Tone =
    state === 'waiting' || state === 'calling' ? 'green' : state === 'error' ? 'red' : state === 'off' || state === 'no-key' ? 'grey' : 'blue';
  // Off and without a key the status's own detail would say "Slow loop" or "disabled" twice.
  const text = state === 'off' ? 'off' : state === 'no-key' ? 'off (no API key)' : slow?.detail || state;
  return { tone, text: `Slow loop: ${text}` };
}

/** The hardware mic's pill, or null without one: nothing names hardware that is not there. */
export function hardwarePill(status: any): { tone: Tone; text: string } | null {
  if (!status?.micConnected) return null;
  return status.hwWritesEnabled ? { tone: 'green', text: 'Hardware writes on' } : { tone: 'grey', text: 'Hardware read-only' };
}

const thousands = (n: number) => `${(n / 1000).toFixed(1)}k`;

/** "next call in 12 s · 3 calls this hour (cap 240) · 1.2k in / 0.3k out tokens · …" */
export function slowFacts(status: any): string {
  const slow = status?.slow ?? {};
  let out = '';
  if (status?.settings?.slowEnabled && slow.state === 'waiting' && slow.nextCallInS != null) out += `next call in ${slow.nextCallInS} s · `;
  out += `${count(slow.callsThisHour ?? 0, 'call')} this hour (cap ${status?.settings?.callsPerHourCap ?? '?'})`;
  if (slow.tokensIn || slow.tokensOut) out += ` · ${thousands(slow.tokensIn ?? 0)} in / ${thousands(slow.tokensOut ?? 0)} out tokens`;
  if (slow.tokensCacheRead) out += ` · ${thousands(slow.tokensCacheRead)} cached`;
  if (slow.pendingReverts) out += ` · watching ${count(slow.pendingReverts, 'change')} for 30 s`;
  return out;
}

export function keyLine(source: string): string {
  if (source === 'env') return 'Claude API key (present, from ANTHROPIC_API_KEY)';
  if (source === 'credential-manager') return 'Claude API key (present, from the system keyring)';
  return 'Claude API key (absent)';
}

/** The automatic rules, in the page's order: the desktop and the phone name them so. */
export const AUTO_RULES: { path: string; label: string }[] = [
  { path: 'auto.gain', label: 'Gain' },
  { path: 'auto.noise', label: 'Noise floor → gate' },
  { path: 'auto.sibilance', label: 'Sibilance → de-esser' },
  { path: 'auto.plosives', label: 'Plosives → high-pass' },
  { path: 'auto.proximity', label: 'Proximity → low shelf' },
  { path: 'auto.headroom', label: 'Headroom → mic gain' },
];

/** Whether a rule is on, as the producer's status holds it ("auto.gain" is the chain's own mode). */
export function ruleOn(status: any, path: string): boolean {
  if (path === 'auto.gain') return !!status?.autoGain;
  return status?.settings?.auto?.[path.slice('auto.'.length)] !== false;
}

/**
 * The rules shown: every one, but the headroom rule only while a hardware mic is connected
 * (it moves that mic's own gain, and nothing else).
 */
export function shownRules(status: any): { path: string; label: string }[] {
  return AUTO_RULES.filter((r) => r.path !== 'auto.headroom' || !!status?.micConnected);
}

/**
 * The automatic rules: what each shows from the live values, the engine and the status.
 * The de-esser and high-pass rules judge the voice after the chain, which only the
 * producer's own live values carry (the engine's meters give the voice as captured).
 */
export function ruleRows(status: any, params: any, meters: any) {
  const live = status?.live ?? {};
  const pick = (m: string, l: string = m) => num(meters?.[m]) ?? num(live[l]);
  const bypass = !!params?.bypass;
  const gainDb = pick('gainDb') ?? 0;
  const speech = pick('speechRmsDb');
  const target = num(params?.gain?.targetDb) ?? num(status?.settings?.targetSpeechRmsDb) ?? -18;
  const gate = num(params?.gate?.threshold) ?? num(live.gateThreshold) ?? 0;
  const floor = pick('noiseFloorDb');
  const deesser = num(params?.deesser?.amount) ?? num(live.deesserAmount) ?? 0;
  const hpf = num(params?.hpf?.frequency) ?? num(live.hpfFrequency) ?? 0;
  const band = Array.isArray(params?.eq) ? params.eq[0] : undefined;
  const shelfOn = band ? !!band.enabled : !!live.lowShelfEnabled;
  const shelfGain = num(band?.gain) ?? num(live.lowShelfGain) ?? 0;
  const suppressor = num(live.suppressorSensitivity);
  const sibTarget = num(live.sibilanceTarget);
  const rows: Record<string, { value: string; detail: string }> = {
    'auto.gain': {
      value: `${signed(gainDb)} dB`,
      detail: bypass ? 'chain bypassed' : speech !== null && speech > -99 ? `speech ${speech.toFixed(1)} dBFS → target ${target} dBFS` : 'waiting for speech',
    },
    'auto.noise': {
      value: `${gate.toFixed(0)} dB`,
      detail: `floor ${levelText(floor)} dBFS${suppressor !== null ? ` · mic suppressor ${suppressor.toFixed(0)} dB` : ''}`,
    },
    'auto.sibilance': {
      value: `${(deesser * 100).toFixed(0)} %`,
      detail: `after the chain: index ${(num(live.sibilanceOut) ?? 0).toFixed(2)}${sibTarget !== null ? ` (target ${sibTarget.toFixed(2)})` : ''}`,
    },
    'auto.plosives': { value: `${hpf.toFixed(0)} Hz`, detail: `after the chain: ${(num(live.plosivesOutPerS) ?? 0).toFixed(1)} plosives/s` },
    'auto.proximity': { value: shelfOn ? `${signed(shelfGain)} dB` : 'shelf off', detail: `distance drift ${signed(pick('proximityDb') ?? 0)} dB` },
    'auto.headroom': {
      value: live.micGain != null ? `${live.micGain} / 20` : '–',
      detail: status?.hwWritesEnabled ? 'one step per 5 s' : 'writes disabled: logged only',
    },
  };
  return shownRules(status).map((r) => ({ ...r, on: ruleOn(status, r.path), ...rows[r.path] }));
}

/** The calibration's steps as the pages name them. */
export const CALIBRATION_STEPS = [
  { id: 'silence', text: '1 · Silence (5 s)' },
  { id: 'passage', text: '2 · Read a passage (20 s)' },
  { id: 'clap', text: '3 · Clap once' },
];

/** The running step's name, else the calibration's own message. */
export function calibrationLine(cal: any): string {
  return CALIBRATION_STEPS.find((x) => x.id === cal?.step)?.text ?? (typeof cal?.message === 'string' ? cal.message : '');
}

/** A status with one setting shown at once, before the back end answers. */
export function withSetting(status: any, path: string, value: unknown): any {
  if (!status) return status;
  // Shallow copies: the status may be a reactive proxy, which cannot be cloned.
  if (path === 'auto.gain') return { ...status, autoGain: value };
  const settings = status.settings ?? {};
  if (path.startsWith('auto.')) return { ...status, settings: { ...settings, auto: { ...settings.auto, [path.slice(5)]: value } } };
  return { ...status, settings: { ...settings, [path]: value } };
}

/** The log's "Why": the reason, and " (#n)" for an undo unless the reason already names the action it undid. */
export function whyText(action: { reason?: string; undoOf?: number | null }): string {
  const reason = action.reason ?? '';
  if (action.undoOf == null || reason.startsWith(`undo #${action.undoOf} `)) return reason;
  return `${reason} (#${action.undoOf})`;
}

/** The log after one "producer:action": the same id replaced, else put first; an undo marks what it undid. */
export function mergeAction(list: any[], action: any): any[] {
  if (!action || action.id == null) return list;
  let out = list.some((a) => a.id === action.id) ? list.map((a) => (a.id === action.id ? action : a)) : [action, ...list];
  if (action.applied && action.undoOf != null) out = out.map((a) => (a.id === action.undoOf ? { ...a, undone: true } : a));
  return out.slice(0, LOG_LIMIT);
}

/** What the producer's own loops last did to one parameter, while the chain still holds it. */
export interface ProducerMark {
  source: string;
  from: unknown;
  to: unknown;
  reason: string;
  /** Its run of changes, newest first: undone in this order, they give back the value before them. */
  ids: number[];
}

// The typed requests' strength is the strength (the change path reads it so).
const markPath = (p: string) => (p === 'denoise.userStrength' ? 'denoise.strength' : p);

function valueAt(params: any, path: string): unknown {
  let o = params;
  for (const k of path.split('.')) {
    if (o === null || typeof o !== 'object') return undefined;
    o = o[k];
  }
  return o;
}

function sameValue(a: unknown, b: unknown): boolean {
  if (typeof a === 'number' && typeof b === 'number') return Math.abs(a - b) <= 1e-3 * Math.max(1, Math.abs(b));
  return a === b;
}

/**
 * The mark beside a control: the newest run of the fast and slow loops' applied changes of
 * `path` (the log newest first), each starting where the one before it left the value, back
 * to a change of the user's own (logged, or set on a page, which breaks the chain of values)
 * or an undo; shown while the parameter still has the value the run left.
 */
export function producerMark(log: any[], params: any, path: string): ProducerMark | null {
  const run: any[] = [];
  for (const a of log) {
    if (markPath(String(a?.param)) !== path) continue;
    if (!a.applied) continue;  // a refused change moved nothing
    if ((a.source !== 'fast' && a.source !== 'slow') || a.undone) break;
    if (run.length && !sameValue(a.to, run[run.length - 1].from)) break;
    run.push(a);
  }
  if (!run.length || !sameValue(valueAt(params, path), run[0].to)) return null;
  const last = run[0];
  return { source: last.source, from: run[run.length - 1].from, to: last.to, reason: last.reason, ids: run.map((a) => a.id) };
}
