// The phone page's view state as plain data, and the pure rules that fill it from the
// `state` reply and from events, with writes still pending laid over what arrives.
import type { Json } from './net';

export type Conn = 'pairing' | 'connecting' | 'online' | 'offline';

export interface View {
  conn: Conn;
  detail: string;
  error: string;
  version: string;
  clientId: number | null;
  hwWritesEnabled: boolean;
  status: Json;
  params: Json;
  meters: Json;
  voice: Json;
  presets: Json[];
  device: Json;
  profiles: Json[];
  soundboard: Json;
  playing: string[];
  producer: Json;
  log: Json[];
  calibration: Json;
  mixer: Json;
  scenes: Json[];
  replay: Json;
  speak: Json;
  music: Json;
  plugins: Json;
  loudness: Json;
  compare: Json;
  assistant: Json;
  unmask: Json;
  midi: Json;
  looper: Json;
  karaoke: Json;
  dmca: Json;
  takes: Json[];
  sing: Json;
}

export const LOG_MAX = 20;

export function emptyView(): View {
  return {
    conn: 'pairing', detail: '', error: '', version: '', clientId: null, hwWritesEnabled: false,
    status: null, params: null, meters: null, voice: null, presets: [], device: null, profiles: [],
    soundboard: null, playing: [], producer: null, log: [], calibration: null, mixer: null, scenes: [],
    replay: null, speak: null, music: null, plugins: null, loudness: null, compare: null,
    assistant: null, unmask: null, midi: null, looper: null, karaoke: null, dmca: null, takes: [], sing: null,
  };
}

const arr = (v: unknown): Json[] => (Array.isArray(v) ? v : []);
const obj = (v: unknown): Json => (v && typeof v === 'object' ? v : null);

export const chainRunning = (status: Json): boolean => !!status?.running;

/** The `state` reply into the view (absent members empty their slices). */
export function applyState(v: View, s: Json): void {
  v.version = typeof s?.version === 'string' ? s.version : v.version;
  v.hwWritesEnabled = !!s?.hwWritesEnabled;
  v.status = obj(s?.engine?.status);
  v.params = obj(s?.engine?.params);
  v.voice = obj(s?.voice);
  v.presets = arr(s?.presets);
  v.device = obj(s?.device);
  v.profiles = arr(s?.profiles);
  v.soundboard = obj(s?.soundboard);
  v.playing = arr(s?.soundboard?.playing);
  v.producer = obj(s?.producer);
  v.log = arr(s?.producerLog).slice(0, LOG_MAX);
  v.calibration = obj(s?.calibration);
  v.mixer = obj(s?.mixer);
  v.scenes = arr(s?.scenes);
  for (const k of ['replay', 'speak', 'music', 'plugins', 'loudness', 'compare'] as const) v[k] = obj(s?.[k]);
  if (!chainRunning(v.status)) v.meters = null;
  v.conn = 'online';
}

/** A producer:action entry: replaces the one with its id or goes first; an undo marks its target. */
export function logAction(log: Json[], entry: Json): Json[] {
  if (!entry || typeof entry !== 'object') return log;
  let out = log.slice();
  if (entry.undoOf !== undefined && entry.undoOf !== null)
    out = out.map((e) => (e?.id === entry.undoOf ? { ...e, undone: true } : e));
  const at = out.findIndex((e) => e?.id === entry.id);
  if (at >= 0) out[at] = entry;
  else out.unshift(entry);
  return out.slice(0, LOG_MAX);
}

const SAME_NAME = ['replay', 'speak', 'plugins', 'music', 'compare', 'midi', 'looper', 'karaoke', 'dmca'] as const;

/**
 * One event into the view. `overlay(slice, value)` lays pending writes over the mixer and
 * assistant states that arrive while the user still drags.
 */
export function applyEvent(v: View, name: string, payload: Json, overlay: (slice: 'mixer' | 'assistant', value: Json) => Json = (_, x) => x): void {
  switch (name) {
    case 'engine:meters':
      v.meters = obj(payload);
      return;
    case 'engine:status':
      v.status = obj(payload);
      if (!chainRunning(v.status)) v.meters = null;
      return;
    case 'engine:params':
      v.params = obj(payload);
      return;
    case 'device:state':
      v.device = obj(payload);
      return;
    case 'device:presence':
      v.device = { ...(v.device ?? {}), connected: !!payload?.connected, serial: payload?.serial ?? null };
      return;
    case 'producer:state':
      v.producer = obj(payload);
      return;
    case 'producer:action':
      v.log = logAction(v.log, payload);
      return;
    case 'producer:calibration':
      v.calibration = obj(payload);
      return;
    case 'soundboard:playing':
      v.playing = arr(payload?.ids);
      return;
    case 'meters:loudness':
      v.loudness = obj(payload);
      return;
    case 'sing:state':
      v.sing = obj(payload);
      return;
    case 'takes:state':
      v.takes = arr(payload?.jobs);
      return;
    case 'output:params':
      if (payload && typeof payload === 'object' && 'unmask' in payload) v.unmask = obj(payload.unmask);
      return;
    case 'assistant:state':
      v.assistant = overlay('assistant', obj(payload));
      return;
    case 'mixer:state':
      v.mixer = overlay('mixer', obj(payload));
      return;
  }
  const [area, what] = name.split(':');
  if (what === 'state' && (SAME_NAME as readonly string[]).includes(area)) (v as unknown as Record<string, Json>)[area] = obj(payload);
}

/** The value at a dotted path of an object, or undefined. */
export function getPath(o: Json, path: string): Json {
  let cur = o;
  for (const part of path.split('.')) {
    if (cur === null || typeof cur !== 'object') return undefined;
    cur = cur[part];
  }
  return cur;
}

/** A copy of `o` with the dotted path set (missing objects made on the way). */
export function setPath(o: Json, path: string, value: Json): Json {
  const [head, ...rest] = path.split('.');
  const base = o && typeof o === 'object' ? o : {};
  return { ...base, [head]: rest.length ? setPath(base[head], rest.join('.'), value) : value };
}

/** Lays one pending mixer write (by its write key) over a mixer state. */
export function overlayMixer(state: Json, key: string, value: Json): Json {
  if (!state) return state;
  const m = /^mixer:(av|am|ev|em|cv|cm|cx):(.*)$/.exec(key);
  if (!m) return state;
  const [, kind, id] = m;
  const field = kind[1] === 'v' ? 'volume' : 'mute';
  const patch = (rows: Json, match: (r: Json) => boolean) =>
    Array.isArray(rows) ? rows.map((r) => (match(r) ? { ...r, [field]: value } : r)) : rows;
  switch (kind) {
    case 'av':
    case 'am':
      return { ...state, apps: patch(state.apps, (a) => a?.exe === id) };
    case 'ev':
    case 'em':
      return { ...state, endpoints: patch(state.endpoints, (e) => e?.id === id) };
    case 'cv':
    case 'cm':
      return state.channels ? { ...state, channels: { ...state.channels, channels: patch(state.channels.channels, (c) => c?.id === id) } } : state;
    case 'cx':
      return state.channels ? { ...state, channels: { ...state.channels, chatMix: value } } : state;
  }
  return state;
}

/** Lays one pending macro write ("macro:<id>") over the assistant state. */
export function overlayAssistant(state: Json, key: string, value: Json): Json {
  if (!state || !key.startsWith('macro:')) return state;
  const id = key.slice('macro:'.length);
  const macros = state.macros;
  if (Array.isArray(macros)) return { ...state, macros: macros.map((m: Json) => (m?.id === id ? { ...m, value } : m)) };
  if (macros && typeof macros === 'object') return { ...state, macros: { ...macros, [id]: value } };
  return state;
}

function rank(a: Json): number {
  if (a?.pinned || a?.state === 'pinned') return 0;
  if (a?.state === 'active') return 1;
  if (a?.state === 'inactive') return 2;
  return 3;
}

/** Apps for the Speakers tab: pinned, active, inactive, the rest; each group by name. */
export function sortedApps(apps: Json): Json[] {
  return arr(apps)
    .filter((a) => !a?.systemSounds)
    .sort((a, b) => rank(a) - rank(b) || String(a?.name ?? a?.exe).toLowerCase().localeCompare(String(b?.name ?? b?.exe).toLowerCase()));
}

/** The offline banner's text. */
export function offlineText(detail: string): string {
  return `Not connected to Brannock${detail ? `: ${detail}` : ''}. Reconnecting… Is the desktop app running and the remote enabled?`;
}
