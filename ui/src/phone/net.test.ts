import { describe, expect, it } from 'vitest';
import { CallError, Remote, type RemoteHooks, type SocketLike } from './net';
import { fakeTimers } from '../lib/fake_timers';

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: any[] = [];
  onopen: ((e: unknown) => void) | null = null;
  onclose: ((e: { reason?: string }) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  constructor(readonly url: string) {}
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  drop(reason = '') {
    this.readyState = 3;
    this.onclose?.({ reason });
  }
  push(msg: unknown) {
    this.onmessage?.({ data: typeof msg === 'string' ? msg : JSON.stringify(msg) });
  }
}

function rig(replies: (path: string, body: any) => { status: number; body?: unknown } = () => ({ status: 200, body: { pong: true } })) {
  const sockets: FakeSocket[] = [];
  const calls: { path: string; body: any; auth?: string }[] = [];
  const clock = fakeTimers();
  const log: string[] = [];
  const hooks: RemoteHooks = {
    hello: (id, v) => log.push(`hello ${id} ${v}`),
    event: (name) => log.push(`event ${name}`),
    connecting: () => log.push('connecting'),
    open: () => log.push('open'),
    closed: (d) => log.push(`closed ${d}`),
    unauthorized: () => log.push('401'),
  };
  const remote = new Remote(
    {
      fetch: async (path, init) => {
        const body = init.body ? JSON.parse(String(init.body)) : undefined;
        calls.push({ path, body, auth: (init.headers as Record<string, string>).Authorization });
        const r = replies(path, body);
        return new Response(r.body === undefined ? '' : JSON.stringify(r.body), { status: r.status, statusText: 'X' });
      },
      socket: (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s;
      },
      protocol: 'http:',
      host: '192.168.1.20:47100',
      now: clock.now,
      setTimeout: clock.setTimer,
      clearTimeout: clock.clearTimer,
    },
    hooks,
  );
  return { remote, sockets, calls, log, advance: clock.advance, pendingTimers: clock.waiting };
}

const TOKEN = 'ab'.repeat(32);
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('Remote', () => {
  it('opens the socket with the token and sends numbered commands that count on across reconnects', async () => {
    const r = rig();
    r.remote.setToken(TOKEN);
    r.remote.connect();
    expect(r.sockets[0].url).toBe(`ws://192.168.1.20:47100/ws?t=${TOKEN}`);
    r.sockets[0].open();
    const a = r.remote.command('state');
    r.sockets[0].push({ type: 'reply', id: 1, ok: true, result: { x: 1 } });
    expect(await a).toEqual({ x: 1 });
    r.sockets[0].drop('bye');
    r.advance(500);
    r.sockets[1].open();
    const b = r.remote.command('ping', { a: 1 });
    expect(r.sockets[1].sent[0]).toEqual({ type: 'cmd', id: 2, cmd: 'ping', args: { a: 1 } });
    r.sockets[1].push('not json');
    r.sockets[1].push({ type: 'reply', id: 2, ok: false, error: '' });
    await expect(b).rejects.toThrow('command failed');
  });

  it('waits 500, 1000, 2000, 4000, 8000 then 10000 ms between attempts, and an open socket resets the schedule', () => {
    const r = rig();
    r.remote.setToken(TOKEN);
    r.remote.connect();
    const delays: number[] = [];
    for (let i = 0; i < 8; i++) {
      r.sockets.at(-1)!.drop();
      delays.push(r.pendingTimers()[0]);
      r.advance(delays.at(-1)!);
    }
    expect(delays).toEqual([500, 1000, 2000, 4000, 8000, 10000, 10000, 10000]);
    r.sockets.at(-1)!.open();
    r.sockets.at(-1)!.drop();
    expect(r.pendingTimers()[0]).toBe(500);
  });

  it('fails a command after 10 s without a reply, and pending ones with "connection closed" when the socket drops', async () => {
    const r = rig();
    r.remote.setToken(TOKEN);
    r.remote.connect();
    r.sockets[0].open();
    const slow = r.remote.command('state');
    r.advance(10_000);
    await expect(slow).rejects.toThrow('Brannock did not answer in time');
    expect(r.remote.connected).toBe(true);
    const cut = r.remote.command('state');
    r.sockets[0].push({ type: 'bye', reason: 'disconnected by Brannock' });
    r.sockets[0].drop();
    await expect(cut).rejects.toThrow('connection closed');
    expect(r.log).toContain('closed disconnected by Brannock');
    await expect(r.remote.socketCommand('ping')).rejects.toThrow('not connected');
  });

  it('goes over HTTP while the socket is down and reports the server text and status', async () => {
    const r = rig((path, body) => (body?.cmd === 'nope' ? { status: 400, body: { error: 'unknown action "nope"' } } : { status: 503 }));
    r.remote.setToken(TOKEN);
    const e = await r.remote.command('nope').catch((x) => x);
    expect(e).toBeInstanceOf(CallError);
    expect([e.message, e.status]).toEqual(['unknown action "nope"', 400]);
    expect(r.calls[0]).toEqual({ path: '/api/cmd', body: { cmd: 'nope', args: null }, auth: `Bearer ${TOKEN}` });
    await expect(r.remote.command('x')).rejects.toThrow('503 X');
  });

  it('a 401 on a command forgets the pairing; a wrong pairing code does not', async () => {
    const r = rig((path) => (path === '/api/pair' ? { status: 401, body: { error: 'Wrong pairing code (4 attempts left before the code changes)' } } : { status: 401 }));
    await expect(r.remote.pair('123456')).rejects.toThrow('Wrong pairing code');
    expect(r.log).not.toContain('401');
    r.remote.setToken(TOKEN);
    r.remote.connect();
    r.sockets[0].drop();
    await flush();
    expect(r.calls.at(-1)?.body).toEqual({ cmd: 'ping', args: null });
    expect(r.log).toContain('401');
  });

  it('checks the pairing over HTTP at most every 5 s while drops repeat, and wake reconnects at once', () => {
    const r = rig();
    r.remote.setToken(TOKEN);
    r.remote.connect();
    r.sockets[0].drop();
    r.advance(500);
    r.sockets[1].drop();
    expect(r.calls.length).toBe(1);
    r.remote.wake();
    expect(r.sockets.length).toBe(3);
    r.advance(6000);
    r.sockets[2].drop();
    expect(r.calls.length).toBe(2);
  });

  it('sends nothing to an unreachable desktop but says so', async () => {
    const r = rig();
    const remote = new Remote(
      { ...(r.remote as any).env, fetch: () => Promise.reject(new TypeError('failed')) },
      (r.remote as any).hooks,
    );
    const e = await remote.http('POST', '/api/cmd', {}).catch((x) => x);
    expect([e.message, e.status]).toEqual(['Brannock is not reachable', 0]);
  });
});
