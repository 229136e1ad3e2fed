// The running page: one view object for every tab, the link to the desktop, pairing,
// refresh, user actions and the coalesced writes of sliders and switches.
import { Coalescer, fragmentToken, pairingCode } from './logic';
import { CallError, Remote, type Json, type SocketLike } from './net';
import {
  applyEvent, applyState, emptyView, getPath, overlayAssistant, overlayMixer, setPath, type View,
} from './view';
import { withSetting } from '../lib/producer';

const TOKEN_KEY = 'bnk-remote-token';
const TAB_KEY = 'bnk-remote-tab';
const NOT_PAIRED = 'This phone is no longer paired.';

export const view: View = $state(emptyView());
/** Requests running, by the control's key: the control is disabled meanwhile. */
export const busy: Record<string, boolean> = $state({});
export const ui = $state({ tab: 'now', pairing: false });

function load(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}
function save(key: string, value: string | null): void {
  try {
    if (value === null) localStorage.removeItem(key);
    else localStorage.setItem(key, value);
  } catch {
    /* private mode or full: the page still works for this visit */
  }
}

const remote = new Remote(
  {
    fetch: (url, init) => fetch(url, init),
    socket: (url) => new WebSocket(url) as unknown as SocketLike,
    protocol: location.protocol,
    host: location.host,
    now: () => performance.now(),
    setTimeout: (f, ms) => setTimeout(f, ms),
    clearTimeout: (h) => clearTimeout(h as number),
  },
  {
    hello(clientId, version) {
      view.clientId = clientId;
      if (version) view.version = version;
    },
    event(name, payload) {
      applyEvent(view, name, payload, overlayPending);
    },
    connecting() {
      // An online page stays online while it reconnects; the HTTP refresh runs meanwhile.
      if (view.conn === 'offline') view.conn = 'connecting';
      refresh();
    },
    open() {
      refresh();
    },
    closed(detail) {
      if (view.conn !== 'pairing') {
        view.conn = 'offline';
        view.detail = detail;
      }
      view.meters = null;
    },
    unauthorized() {
      forget();
    },
  },
);

function message(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function pointManifest(token: string | null): void {
  const link = document.getElementById('manifest') as HTMLLinkElement | null;
  if (link) link.href = token ? `/manifest.webmanifest?t=${token}` : '/manifest.webmanifest';
}

function connect(token: string): void {
  save(TOKEN_KEY, token);
  remote.setToken(token);
  pointManifest(token);
  if (view.conn !== 'online') view.conn = 'connecting';
  remote.connect();
}

/** Forgets the pairing: back to the pairing screen. */
export function forget(): void {
  save(TOKEN_KEY, null);
  remote.setToken(null);
  pointManifest(null);
  Object.assign(view, emptyView(), { conn: 'pairing', detail: NOT_PAIRED });
}

/** The token of "#t=…" in the address, which is then taken out of it (no new history entry). */
function tokenFromAddress(): string | null {
  const token = fragmentToken(location.hash);
  if (token) history.replaceState(history.state, '', location.pathname + location.search);
  return token;
}

export function start(): void {
  const stored = ui.tab;
  ui.tab = load(TAB_KEY) ?? stored;
  const token = tokenFromAddress() ?? load(TOKEN_KEY);
  if (token) connect(token);
  else {
    pointManifest(null);
    view.conn = 'pairing';
  }
  // The QR's address opened in a tab that already shows the page.
  window.addEventListener('hashchange', () => {
    const t = tokenFromAddress();
    if (t) {
      view.detail = '';
      connect(t);
    }
  });
  const wake = () => {
    if (document.visibilityState === 'visible') remote.wake();
  };
  document.addEventListener('visibilitychange', wake);
  window.addEventListener('online', () => remote.wake());
  window.addEventListener('focus', () => remote.wake());
  if ('serviceWorker' in navigator && window.isSecureContext)
    window.addEventListener('load', () => navigator.serviceWorker.register('/sw.js').catch(() => {}));
}

export async function pair(typed: string): Promise<void> {
  const code = pairingCode(typed);
  if ('error' in code) {
    view.error = code.error;
    return;
  }
  ui.pairing = true;
  try {
    const token = await remote.pair(code.code);
    view.detail = '';
    view.error = '';
    connect(token.toLowerCase());
  } catch (e) {
    view.error = message(e);
  } finally {
    ui.pairing = false;
  }
}

export function selectTab(id: string): void {
  ui.tab = id;
  save(TAB_KEY, id);
}

const EXTRA: [string, keyof View, (r: Json) => Json][] = [
  ['assistant.state', 'assistant', (r) => r],
  ['unmask.state', 'unmask', (r) => r?.settings ?? null],
  ['midi.state', 'midi', (r) => r],
  ['looper.state', 'looper', (r) => r],
  ['karaoke.state', 'karaoke', (r) => r],
  ['dmca.state', 'dmca', (r) => r],
  ['takes.jobs', 'takes', (r) => (Array.isArray(r?.jobs) ? r.jobs : [])],
  ['song.state', 'sing', (r) => r],
];

let refreshing: Promise<void> | null = null;

/** Reads `state` and the slices outside it; one refresh at a time. */
export function refresh(): Promise<void> {
  refreshing ??= (async () => {
    try {
      const s = await remote.command('state');
      if (!remote.paired) return;
      applyState(view, s);
    } catch (e) {
      if (e instanceof CallError && e.status === 401) return;
      if (view.conn !== 'pairing' && remote.paired) {
        view.conn = 'offline';
        view.detail = message(e);
      }
      return;
    } finally {
      refreshing = null;
    }
    await Promise.all(
      EXTRA.map(([cmd, slice, pick]) =>
        remote.command(cmd).then(
          (r) => ((view as unknown as Record<string, Json>)[slice] = pick(r)),
          () => ((view as unknown as Record<string, Json>)[slice] = slice === 'takes' ? [] : null),
        ),
      ),
    );
  })();
  return refreshing;
}

/**
 * A user action: `key` marks its control busy; a failure shows its text in the error
 * banner. Resolves to the reply, or undefined after a failure.
 */
export async function act(name: string, args: Json = null, key = name): Promise<Json> {
  busy[key] = true;
  try {
    return await remote.command(name, args);
  } catch (e) {
    view.error = message(e);
    return undefined;
  } finally {
    delete busy[key];
  }
}

/** Reads data a tab shows: null when it fails (an absent module only empties that part). */
export async function read(name: string, args: Json = null): Promise<Json> {
  try {
    return await remote.command(name, args);
  } catch {
    return null;
  }
}

/** Runs an action and puts its reply into a slice (`pick` chooses the part). */
export async function actInto(slice: keyof View, name: string, args: Json = null, pick: (r: Json) => Json = (r) => r, key = name) {
  const r = await act(name, args, key);
  if (r !== undefined) (view as unknown as Record<string, Json>)[slice] = pick(r);
  return r;
}

// ---- coalesced writes ----

interface Sender {
  send(value: Json): Promise<Json>;
  slice: keyof View;
  reload: string;
}
const senders = new Map<string, Sender>();

const writes = new Coalescer<Json>(
  async (key, value) => {
    const s = senders.get(key)!;
    const reply = await s.send(value);
    if (reply === undefined || reply === null) return;
    // Values still waiting stay on screen over the reply of the one before.
    const slice = s.slice === 'mixer' || s.slice === 'assistant' ? overlayPending(s.slice, reply) : reply;
    (view as unknown as Record<string, Json>)[s.slice] = slice;
  },
  (key, e) => {
    view.error = message(e);
    const s = senders.get(key);
    if (s) actInto(s.slice, s.reload, null, (r) => r, `reload:${key}`);
  },
);

function overlayPending(slice: 'mixer' | 'assistant', value: Json): Json {
  let out = value;
  for (const key of senders.keys()) {
    const pending = writes.pending(key);
    if (pending === undefined) continue;
    if (slice === 'mixer' && key.startsWith('mixer:')) out = overlayMixer(out, key, pending);
    if (slice === 'assistant' && key.startsWith('macro:')) out = overlayAssistant(out, key, pending);
  }
  return out;
}

function write(key: string, value: Json, sender: Sender): void {
  senders.set(key, sender);
  writes.write(key, value);
}

const plainCall = (name: string, args: (v: Json) => Json) => (v: Json) => remote.command(name, args(v));

export function setEngine(path: string, value: Json): void {
  view.params = setPath(view.params, path, value);
  write(`engine:${path}`, value, { send: plainCall('engine.set', (v) => ({ path, value: v })), slice: 'params', reload: 'engine.params' });
}

export function setProducer(path: string, value: Json): void {
  view.producer = withSetting(view.producer, path, value);
  write(`producer:${path}`, value, { send: plainCall('producer.set', (v) => ({ path, value: v })), slice: 'producer', reload: 'producer.state' });
}

export function setDevice(path: string, value: Json): void {
  view.device = setPath(view.device, path, value);
  write(`device:${path}`, value, { send: plainCall('device.set', (v) => ({ path, value: v })), slice: 'device', reload: 'device.state' });
}

type MixerKind = 'av' | 'am' | 'ev' | 'em' | 'cv' | 'cm' | 'cx';
const MIXER_CALL: Record<MixerKind, (id: string, v: Json) => [string, Json]> = {
  av: (exe, v) => ['mixer.app.volume', { exe, volume: v }],
  am: (exe, v) => ['mixer.app.mute', { exe, mute: v }],
  ev: (id, v) => ['mixer.endpoint.volume', { id, volume: v }],
  em: (id, v) => ['mixer.endpoint.mute', { id, mute: v }],
  cv: (id, v) => ['mixer.channel', { id, volume: v }],
  cm: (id, v) => ['mixer.channel', { id, mute: v }],
  cx: (_, v) => ['mixer.chatmix', { mix: v }],
};

/** A mixer write: volumes as fractions 0..1, ChatMix -1..1. */
export function setMixer(kind: MixerKind, id: string, value: Json): void {
  const key = `mixer:${kind}:${kind === 'cx' ? '' : id}`;
  view.mixer = overlayMixer(view.mixer, key, value);
  write(key, value, {
    send: (v) => remote.command(...MIXER_CALL[kind](id, v)),
    slice: 'mixer',
    reload: 'mixer.state',
  });
}

/** An assistant macro, -1..1. */
export function setMacro(id: string, value: number): void {
  const key = `macro:${id}`;
  view.assistant = overlayAssistant(view.assistant, key, value);
  write(key, value, { send: plainCall('assistant.macro', (v) => ({ macro: id, value: v })), slice: 'assistant', reload: 'assistant.state' });
}

/** A parameter's shown value: the pending write when one is waiting. */
export function param(path: string): Json {
  const pending = writes.pending(`engine:${path}`);
  return pending !== undefined ? pending : getPath(view.params, path);
}
