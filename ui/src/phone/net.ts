// The phone page's link to the desktop: HTTP calls for pairing and for commands while the
// socket is down, one WebSocket for events and quick commands, and its reconnect schedule.
import { reconnectDelay, socketUrl } from './logic';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Json = any;

/** A failed call: the server's text (or a transport text) and the HTTP status (0: not sent). */
export class CallError extends Error {
  constructor(message: string, readonly status: number) {
    super(message);
  }
}

export interface SocketLike {
  readonly readyState: number;
  send(text: string): void;
  close(code?: number, reason?: string): void;
  onopen: ((e: unknown) => void) | null;
  onclose: ((e: { reason?: string }) => void) | null;
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: unknown) => void) | null;
}

export interface RemoteEnv {
  fetch(url: string, init: RequestInit): Promise<Response>;
  socket(url: string): SocketLike;
  protocol: string;
  host: string;
  now(): number;
  setTimeout(f: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface RemoteHooks {
  hello(clientId: number, version: string): void;
  event(name: string, payload: Json): void;
  /** A socket is being opened (first connect or a reconnect). */
  connecting(): void;
  /** The socket opened (the page refreshes). */
  open(): void;
  /** The socket closed; `detail` is the close or bye reason. */
  closed(detail: string): void;
  /** A reply said the token is no longer valid. */
  unauthorized(): void;
}

const OPEN = 1;
export const COMMAND_TIMEOUT_MS = 10_000;
const PING_CHECK_MS = 5_000;

interface Waiting {
  resolve(v: Json): void;
  reject(e: Error): void;
  timer: unknown;
}

export class Remote {
  private token: string | null = null;
  private ws: SocketLike | null = null;
  private nextId = 1;
  private waiting = new Map<number, Waiting>();
  private attempt = 0;
  private retry: unknown = null;
  private lastPingCheck = -Infinity;
  private bye = '';

  constructor(private env: RemoteEnv, private hooks: RemoteHooks) {}

  get paired(): boolean {
    return this.token !== null;
  }

  get connected(): boolean {
    return this.ws?.readyState === OPEN;
  }

  /** Another token (or none) closes the socket, stops reconnecting and restarts the command ids. */
  setToken(token: string | null): void {
    if (token === this.token) return;
    this.close();
    this.nextId = 1;
    this.token = token;
  }

  async http(method: string, path: string, body?: Json): Promise<Json> {
    const headers: Record<string, string> = {};
    if (this.token) headers.Authorization = `Bearer ${this.token}`;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    let res: Response;
    try {
      res = await this.env.fetch(path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    } catch {
      throw new CallError('Brannock is not reachable', 0);
    }
    const text = await res.text().catch(() => '');
    let value: Json = null;
    if (text) {
      try {
        value = JSON.parse(text);
      } catch {
        value = null;
      }
    }
    if (!res.ok) {
      // A wrong pairing code is a 401 too, but it is no lost pairing.
      if (res.status === 401 && path !== '/api/pair') this.hooks.unauthorized();
      const message = value && typeof value.error === 'string' ? value.error : `${res.status} ${res.statusText}`.trim();
      throw new CallError(message, res.status);
    }
    return value;
  }

  /** Pairs with the six digits; resolves to the new token. */
  async pair(code: string): Promise<string> {
    const reply = await this.http('POST', '/api/pair', { code });
    if (!reply || typeof reply.token !== 'string') throw new CallError('Brannock sent no token', 500);
    return reply.token;
  }

  /** Over the socket when it is open, else over HTTP. */
  command(name: string, args: Json = null): Promise<Json> {
    if (this.connected) return this.socketCommand(name, args);
    return this.http('POST', '/api/cmd', { cmd: name, args });
  }

  socketCommand(name: string, args: Json = null): Promise<Json> {
    const ws = this.ws;
    if (!ws || ws.readyState !== OPEN) return Promise.reject(new CallError('not connected', 0));
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = this.env.setTimeout(() => {
        this.waiting.delete(id);
        reject(new CallError('Brannock did not answer in time', 0));
      }, COMMAND_TIMEOUT_MS);
      this.waiting.set(id, { resolve, reject, timer });
      try {
        ws.send(JSON.stringify({ type: 'cmd', id, cmd: name, args }));
      } catch {
        this.env.clearTimeout(timer);
        this.waiting.delete(id);
        reject(new CallError('not connected', 0));
      }
    });
  }

  /** Opens the socket (a no-op while one is open or opening). */
  connect(): void {
    if (!this.token) return;
    if (this.retry !== null) {
      this.env.clearTimeout(this.retry);
      this.retry = null;
    }
    if (this.ws && this.ws.readyState <= OPEN) return;
    this.bye = '';
    let ws: SocketLike;
    try {
      ws = this.env.socket(socketUrl(this.env.protocol, this.env.host, this.token));
    } catch {
      this.scheduleReconnect();
      return;
    }
    this.ws = ws;
    this.hooks.connecting();
    ws.onopen = () => {
      if (this.ws !== ws) return;
      this.attempt = 0;
      this.hooks.open();
    };
    ws.onmessage = (e) => {
      if (this.ws === ws) this.receive(e.data);
    };
    ws.onerror = () => {};
    ws.onclose = (e) => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.dropped(this.bye || e.reason || '');
    };
  }

  /** The page came back (visible, online, focused): reconnect at once with the schedule reset. */
  wake(): void {
    if (!this.token || this.connected) return;
    this.attempt = 0;
    this.connect();
  }

  /** Closes the socket and stops reconnecting. */
  close(): void {
    if (this.retry !== null) this.env.clearTimeout(this.retry);
    this.retry = null;
    const ws = this.ws;
    this.ws = null;
    this.failWaiting();
    if (ws) {
      ws.onclose = null;
      ws.onmessage = null;
      try {
        ws.close();
      } catch {
        /* already closed */
      }
    }
  }

  private receive(data: unknown): void {
    if (typeof data !== 'string') return;
    let msg: Json;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    switch (msg.type) {
      case 'hello':
        this.hooks.hello(Number(msg.clientId), String(msg.version ?? ''));
        break;
      case 'event':
        if (typeof msg.name === 'string') this.hooks.event(msg.name, msg.payload);
        break;
      case 'reply': {
        const w = typeof msg.id === 'number' ? this.waiting.get(msg.id) : undefined;
        if (!w) break;
        this.waiting.delete(msg.id);
        this.env.clearTimeout(w.timer);
        if (msg.ok) w.resolve(msg.result);
        else w.reject(new CallError(typeof msg.error === 'string' && msg.error ? msg.error : 'command failed', 0));
        break;
      }
      case 'bye':
        this.bye = typeof msg.reason === 'string' ? msg.reason : '';
        break;
    }
  }

  private failWaiting(): void {
    for (const w of this.waiting.values()) {
      this.env.clearTimeout(w.timer);
      w.reject(new CallError('connection closed', 0));
    }
    this.waiting.clear();
  }

  private dropped(detail: string): void {
    this.failWaiting();
    this.hooks.closed(detail);
    // A regenerated token shows up here first: ask over HTTP now and then.
    const now = this.env.now();
    if (now - this.lastPingCheck > PING_CHECK_MS) {
      this.lastPingCheck = now;
      this.http('POST', '/api/cmd', { cmd: 'ping', args: null }).catch(() => {});
    }
    this.scheduleReconnect();
  }

  private scheduleReconnect(): void {
    if (!this.token || this.retry !== null) return;
    const delay = reconnectDelay(this.attempt++);
    this.retry = this.env.setTimeout(() => {
      this.retry = null;
      this.connect();
    }, delay);
  }
}
