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
  return { tone, text: `Slow loop: ${slow?.detail || state}` };
}

export function hardwarePill(status: any): { tone: Tone; text: string } {
  if (!status?.micConnected) return { tone: 'grey', text: 'BEACN Mic not connected' };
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

/** The six automatic rules: what each shows from the live values, the engine and the status. */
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
  const autoFlags = status?.settings?.auto ?? {};
  const suppressor = num(live.suppressorSensitivity);
  return [
    {
      path: 'auto.gain', label: 'Gain', on: !!status?.autoGain, value: `${signed(gainDb)} dB`,
      detail: bypass ? 'chain bypassed' : speech !== null && speech > -99 ? `speech ${speech.toFixed(1)} dBFS → target ${target} dBFS` : 'waiting for speech',
    },
    {
      path: 'auto.noise', label: 'Noise floor → gate', on: autoFlags.noise !== false, value: `${gate.toFixed(0)} dB`,
      detail: `floor ${levelText(floor)} dBFS${suppressor !== null ? ` · mic suppressor ${suppressor.toFixed(0)} dB` : ''}`,
    },
    {
      path: 'auto.sibilance', label: 'Sibilance → de-esser', on: autoFlags.sibilance !== false, value: `${(deesser * 100).toFixed(0)} %`,
      detail: `index ${(pick('sibilance') ?? 0).toFixed(2)} (target 0.12)`,
    },
    {
      path: 'auto.plosives', label: 'Plosives → high-pass', on: autoFlags.plosives !== false, value: `${hpf.toFixed(0)} Hz`,
      detail: `${(pick('plosivesPerS') ?? 0).toFixed(1)} plosives/s`,
    },
    {
      path: 'auto.proximity', label: 'Proximity → low shelf', on: autoFlags.proximity !== false,
      value: shelfOn ? `${signed(shelfGain)} dB` : 'shelf off', detail: `distance drift ${signed(pick('proximityDb') ?? 0)} dB`,
    },
    {
      path: 'auto.headroom', label: 'Headroom → mic gain', on: autoFlags.headroom !== false,
      value: live.micGain != null ? `${live.micGain} / 20` : 'no mic',
      detail: status?.hwWritesEnabled ? 'one step per 5 s' : 'writes disabled: logged only',
    },
  ];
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
