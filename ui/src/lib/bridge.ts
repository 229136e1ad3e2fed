// The one way to the back end: call a command by name, listen to an event. The page
// does not know which host it runs in: the desktop web view posts script messages,
// a browser page talks over the host's WebSocket.
import { plainError } from './errors';

type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
type Handler = (payload: any) => void;

interface Transport {
  send(text: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, { postMessage(text: string): void }> };
    __bnkReceive?: (text: string) => void;
  }
}

let nextId = 1;
const pending = new Map<number, Pending>();
const handlers = new Map<string, Set<Handler>>();
let transport: Transport | null = null;
let queue: string[] = [];

function receive(text: string) {
  let msg: any;
  try {
    msg = JSON.parse(text);
  } catch {
    return;
  }
  if (typeof msg.id === 'number') {
    const p = pending.get(msg.id);
    if (!p) return;
    pending.delete(msg.id);
    if (msg.ok) p.resolve(msg.value);
    else p.reject(msg.value);
  } else if (typeof msg.event === 'string') {
    for (const h of [...(handlers.get(msg.event) ?? [])]) {
      try {
        h(msg.payload);
      } catch (e) {
        console.error(e);
      }
    }
  }
}

function post(text: string) {
  if (transport) transport.send(text);
  else queue.push(text);
}

function flush(t: Transport) {
  transport = t;
  const q = queue;
  queue = [];
  for (const m of q) t.send(m);
}

function windowParam(): string {
  try {
    return new URLSearchParams(location.search).get('window') ?? 'main';
  } catch {
    return 'main';
  }
}

// Whether the back end answers; a browser page loses it while the program restarts.
let connected = true;
const connectionWatchers = new Set<(up: boolean) => void>();
function setConnected(up: boolean) {
  if (connected === up) return;
  connected = up;
  for (const w of [...connectionWatchers]) w(up);
}

/** How long the back end may be away before the page takes it for a quit, not a restart. */
export const GONE_AFTER_MS = 8000;

/** Calls `watch` with the connection state now and on every change; returns the unsubscribe. */
export function watchConnection(watch: (up: boolean) => void): () => void {
  connectionWatchers.add(watch);
  watch(connected);
  return () => connectionWatchers.delete(watch);
}

/** Whether the page talks to the back end over the browser host's socket (no desktop window). */
export function inBrowser(): boolean {
  return !(typeof window !== 'undefined' && window.webkit?.messageHandlers?.bnk);
}

function connectSocket() {
  const url = `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/bridge?window=${encodeURIComponent(windowParam())}`;
  const ws = new WebSocket(url);
  ws.onopen = () => {
    setConnected(true);
    flush({ send: (t) => ws.send(t) });
    // After a reconnect the host has forgotten what this page listens to.
    for (const event of handlers.keys()) ws.send(JSON.stringify({ id: nextId++, cmd: 'shell:event.listen', args: { event } }));
  };
  ws.onmessage = (ev) => receive(String(ev.data));
  ws.onclose = () => {
    transport = null;
    setConnected(false);
    for (const [id, p] of pending) {
      pending.delete(id);
      p.reject('The connection to Brannock was lost');
    }
    setTimeout(connectSocket, 1000);
  };
}

let started = false;
function start() {
  if (started) return;
  started = true;
  const native = window.webkit?.messageHandlers?.bnk;
  if (native) {
    window.__bnkReceive = receive;
    flush({ send: (t) => native.postMessage(t) });
  } else if (typeof WebSocket !== 'undefined' && typeof location !== 'undefined') {
    connectSocket();
  }
}

function raw(cmd: string, args: Record<string, unknown>): Promise<any> {
  start();
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    post(JSON.stringify({ id, cmd, args }));
  });
}

/** Calls a back-end command with its named arguments. */
export function invoke<T = any>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return raw(command, args);
}

/** Calls an operation of the shell itself ("window.title", "dialog.open" ...). */
export function shell<T = any>(operation: string, args: Record<string, unknown> = {}): Promise<T> {
  return raw(`shell:${operation}`, args);
}

/** Subscribes to an event; resolves to the function that ends the subscription. */
export async function listen<T = any>(event: string, handler: (payload: T) => void): Promise<() => void> {
  start();
  let set = handlers.get(event);
  const first = !set;
  if (!set) {
    set = new Set();
    handlers.set(event, set);
  }
  set.add(handler);
  if (first) {
    try {
      await shell('event.listen', { event });
    } catch (e) {
      console.warn(e);
    }
  }
  return () => {
    const s = handlers.get(event);
    if (!s) return;
    s.delete(handler);
    if (s.size === 0) {
      handlers.delete(event);
      shell('event.unlisten', { event }).catch(() => {});
    }
  };
}

/** The label of the window the page runs in ("main" when it cannot be read). */
export async function windowLabel(): Promise<string> {
  try {
    const l = await shell<string>('window.label');
    return typeof l === 'string' ? l : 'main';
  } catch {
    return 'main';
  }
}

/** Display text of any caught rejection. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return plainError(e);
  if (e && typeof e === 'object' && 'message' in e && typeof (e as any).message === 'string') return plainError((e as any).message);
  return String(e);
}

/** The shell's file dialogs; resolve to the chosen path or null. */
export function openDialog(title: string, filters: { name: string; extensions: string[] }[]): Promise<string | null> {
  return shell('dialog.open', { title, multiple: false, directory: false, filters });
}
export function saveDialog(title: string, defaultPath: string, filters: { name: string; extensions: string[] }[]): Promise<string | null> {
  return shell('dialog.save', { title, defaultPath, filters });
}
