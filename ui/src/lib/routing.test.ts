import { describe, expect, it, vi } from 'vitest';
import {
  DelayedWriter, currentTarget, defaultColumn, everythingElseText, gridColumns, gridRows, policyRefusal, rowLabel, sendRefusals, sendRows,
} from './routing';

describe('the routing grid', () => {
  it('labels a process by its executable when the display name is a resource reference', () => {
    expect(rowLabel('@%SystemRoot%\\x.dll,-1', 'Discord.EXE', 7)).toBe('Discord');
    expect(rowLabel('', '', 7)).toBe('pid 7');
    expect(rowLabel('Zoom Meeting', 'zoom.exe', 7)).toBe('Zoom Meeting');
  });

  it('merges sessions by process, active rows first, and marks remembered apps', () => {
    const snap = {
      sessions: [
        { flow: 'capture', pid: 2, exe: 'b.exe', displayName: '', state: 'inactive', endpointName: 'Mic' },
        { flow: 'capture', pid: 1, exe: 'z.exe', displayName: '', state: 'inactive', endpointName: 'Mic' },
        { flow: 'capture', pid: 1, exe: 'z.exe', displayName: '', state: 'active', endpointName: 'Cable' },
        { flow: 'render', pid: 3, exe: 'c.exe', displayName: '', state: 'active', endpointName: 'Speakers' },
        { flow: 'capture', pid: 0, exe: '', displayName: '', state: 'active', endpointName: 'Mic', systemSounds: true },
      ],
      routes: { '2': { target: 'brannock', endpointName: 'Brannock Microphone' } },
      rules: [{ exe: 'b.exe', target: 'brannock' }],
    };
    const rows = gridRows(snap);
    expect(rows.map((r) => r.pid)).toEqual([1, 2]);
    expect(rows[0].endpoints).toEqual(['Mic', 'Cable']);
    expect(rows[1].remembered).toBe(true);
    expect(currentTarget(rows[0])).toBe('default');
    expect(currentTarget(rows[1])).toBe('brannock');
  });

  it('gives no column to a virtual mic without an endpoint, and says why an off one takes no app', () => {
    const refusal = 'The Stream Mic is off: turn it on under Virtual mics first';
    const snap = {
      brannock: { id: 'b', name: 'Brannock Microphone' }, raw: null, defaults: { capture: { id: 'b', name: 'Brannock Microphone' } },
      vmics: [{ target: 'vmic:stream', label: 'Stream Mic', endpoint: { id: 's', name: 'CABLE-A Output' }, refusal },
        { target: 'vmic:chat', label: 'Chat Mic', endpoint: null }],
    };
    expect(gridColumns(snap).map((c) => c.target)).toEqual(['brannock', 'vmic:stream', 'raw', 'default']);
    expect(gridColumns(snap)[2].present).toBe(false);
    expect(gridColumns(snap).map((c) => c.refusal ?? null)).toEqual([null, refusal, null, null]);
    expect(defaultColumn(snap)).toBe('brannock');
  });

  it('names the raw column after the mic the user has: the BEACN Mic only when the raw mic is one', () => {
    const raw = (name: string | null) => gridColumns({ raw: name ? { id: 'r', name } : null }).find((c) => c.target === 'raw');
    const cases: [string | null, string, string][] = [
      ['Microphone (USB Audio Device)', 'Raw mic', 'Microphone (USB Audio Device)'],
      ['Microphone (BEACN Mic)', 'Raw BEACN mic', 'Microphone (BEACN Mic)'],
      ['BEACN Mic Analog Stereo', 'Raw BEACN mic', 'BEACN Mic Analog Stereo'],
      [null, 'Raw mic', 'not found'],
    ];
    for (const [name, label, sub] of cases) expect([raw(name)?.label, raw(name)?.sub]).toEqual([label, sub]);
  });
});

describe('the delayed level writer', () => {
  it('writes once, 200 ms after the last move, per key', () => {
    vi.useFakeTimers();
    const sent: [string, number][] = [];
    const w = new DelayedWriter((k, v) => sent.push([k, v]));
    for (let i = 0; i < 5; ++i) {
      if (i) vi.advanceTimersByTime(50);
      w.change('a', i);
    }
    w.change('b', 9);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(199);
    expect(sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([['a', 4], ['b', 9]]);
    vi.useRealTimers();
  });
});

describe('send an app to a mic', () => {
  it('offers no app that only plays, and keeps the route Brannock set, also for an app that closed', () => {
    const apps = [
      { exe: 'spotify', name: 'Spotify', playing: true, recordsFrom: [] },
      { exe: 'obs', name: 'OBS', playing: false, recordsFrom: ['stream'] },
      { exe: 'vlc', name: 'VLC', playing: false, recordsFrom: [] },
      { exe: 'rhythmbox', name: 'Rhythmbox', playing: true, recordsFrom: [] },
    ];
    const rules = [
      { exe: 'Spotify.exe', target: 'vmic:stream' },
      { exe: 'discord', target: 'brannock' },
      { exe: 'zoom', target: 'raw' },
    ];
    expect(sendRows(apps, rules).map((a) => [a.exe, a.sentTo])).toEqual([
      ['spotify', 'stream'], ['obs', null], ['discord', 'main'],
    ]);
  });

  it('offers the apps that record from any microphone, each once', () => {
    const row = (pid: number, exe: string, label: string) => ({ pid, exe, label, active: true, endpoints: ['USB Mic'], remembered: false, route: null });
    const recorders = [row(41, 'obs', 'OBS Studio'), row(42, 'zoom', 'Zoom'), row(43, '', 'pid 43')];
    const apps = [{ exe: 'obs', name: 'OBS', playing: false, recordsFrom: ['stream'] }];
    expect(sendRows(apps, [{ exe: 'zoom', target: 'vmic:chat' }], recorders).map((a) => [a.exe, a.name, a.sentTo])).toEqual([
      ['obs', 'OBS', null], ['zoom', 'Zoom', 'chat'],
    ]);
  });
});

describe('what the page says of a route', () => {
  const snap = (over: any = {}) => ({
    brannock: { id: 'b', name: 'Brannock Microphone (Brannock Virtual Audio)' },
    raw: { id: 'r', name: 'Microphone (USB Audio Device)' },
    defaults: { capture: { id: 'r', name: 'Microphone (USB Audio Device)' } },
    policy: { available: true, error: null },
    vmics: [{ target: 'vmic:stream', label: 'Stream Mic', endpoint: { id: 's', name: 'Brannock Stream Mic (Brannock Virtual Audio)' }, refusal: null }],
    ...over,
  });

  it('names the devices of the columns as every page does', () => {
    expect(gridColumns(snap()).map((c) => c.sub)).toEqual(['Brannock Mic', 'Brannock Stream Mic', 'Microphone (USB Audio Device)', 'Microphone (USB Audio Device)']);
  });

  it('says which column the apps without a preference hear, where the row has its dot', () => {
    const cases: [string, string][] = [
      ['r', 'Apps without a preference use the system default mic: Microphone (USB Audio Device), so they hear Raw mic'],
      ['b', 'Apps without a preference use the system default mic: Brannock Mic, so they hear Brannock mic'],
      ['x', 'Apps without a preference use the system default mic: Other Mic'],
    ];
    for (const [id, text] of cases) {
      const name = { r: 'Microphone (USB Audio Device)', b: 'Brannock Microphone (Brannock Virtual Audio)', x: 'Other Mic' }[id];
      expect(everythingElseText(snap({ defaults: { capture: { id, name } } }))).toBe(text);
    }
  });

  it('disables what the sound server or an off mic refuses, with the reason and without a result code', () => {
    const none = policyRefusal(snap({ policy: { available: false, error: 'Per-app devices are not available on this system (0x80004002)' } }));
    expect(none).toBe('Per-app devices are not available on this system');
    expect(policyRefusal(snap())).toBeNull();
    const off = 'The Stream Mic is off: turn it on under Virtual mics first';
    expect(sendRefusals(snap({ vmics: [{ target: 'vmic:stream', label: 'Stream Mic', endpoint: { id: 's', name: 'x' }, refusal: off }] })))
      .toEqual({ stream: off });
    expect(sendRefusals(snap({ policy: { available: false, error: null } })))
      .toEqual({ main: 'Per-app routing is unavailable on this sound server', stream: 'Per-app routing is unavailable on this sound server', chat: 'Per-app routing is unavailable on this sound server' });
    expect(sendRefusals(snap())).toEqual({});
  });
});
