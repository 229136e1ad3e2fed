import { describe, expect, it } from 'vitest';
import { applyEvent, applyState, emptyView, logAction, offlineText, overlayMixer, setPath, sortedApps } from './view';

describe('view', () => {
  it('fills slices from the state reply and empties what is absent', () => {
    const v = emptyView();
    v.meters = { peakIn: -3 };
    v.mixer = { old: true };
    applyState(v, {
      version: '1.2.3',
      hwWritesEnabled: true,
      engine: { status: { running: false }, params: { muted: true } },
      soundboard: { playing: ['a'] },
      producerLog: Array.from({ length: 25 }, (_, i) => ({ id: i })),
    });
    expect(v.conn).toBe('online');
    expect([v.version, v.hwWritesEnabled, v.params.muted, v.playing, v.log.length]).toEqual(['1.2.3', true, true, ['a'], 20]);
    expect([v.meters, v.mixer, v.presets]).toEqual([null, null, []]);
  });

  it('routes events into their slices', () => {
    const v = emptyView();
    const cases: [string, unknown, (x: typeof v) => unknown, unknown][] = [
      ['engine:meters', { peakIn: -6 }, (x) => x.meters?.peakIn, -6],
      ['engine:status', { running: false }, (x) => x.meters, null],
      ['device:presence', { connected: true, serial: 'S1' }, (x) => [x.device.connected, x.device.serial], [true, 'S1']],
      ['soundboard:playing', { ids: ['x'] }, (x) => x.playing, ['x']],
      ['takes:state', { jobs: [{ id: 1 }] }, (x) => x.takes.length, 1],
      ['output:params', { other: 1 }, (x) => x.unmask, null],
      ['output:params', { unmask: { enabled: true } }, (x) => x.unmask, { enabled: true }],
      ['looper:state', { enabled: true }, (x) => x.looper, { enabled: true }],
      ['sing:state', { phase: 'idle' }, (x) => x.sing, { phase: 'idle' }],
      ['unknown:thing', { a: 1 }, (x) => (x as any).unknown, undefined],
    ];
    for (const [name, payload, read, want] of cases) {
      applyEvent(v, name, payload);
      expect(read(v), name).toEqual(want);
    }
  });

  it('keeps the producer log newest first, replaces by id, marks undone entries, keeps 20', () => {
    let log = Array.from({ length: 20 }, (_, i) => ({ id: `a${i}` }));
    log = logAction(log, { id: 'u', undoOf: 'a3' });
    expect(log[0].id).toBe('u');
    expect(log.length).toBe(20);
    expect(log.find((e) => e.id === 'a3')).toMatchObject({ undone: true });
    log = logAction(log, { id: 'u', text: 'changed' });
    expect(log[0]).toEqual({ id: 'u', text: 'changed' });
  });

  it('lays pending mixer writes over an arriving state', () => {
    const state = { apps: [{ exe: 'a.exe', volume: 0.2 }, { exe: 'b.exe', volume: 0.3 }], channels: { channels: [{ id: 'game', mute: false }], chatMix: 0 } };
    let s = overlayMixer(state, 'mixer:av:a.exe', 0.9);
    s = overlayMixer(s, 'mixer:cm:game', true);
    s = overlayMixer(s, 'mixer:cx:', -0.5);
    expect(s.apps.map((a: any) => a.volume)).toEqual([0.9, 0.3]);
    expect(s.channels).toEqual({ channels: [{ id: 'game', mute: true }], chatMix: -0.5 });
    expect(state.apps[0].volume).toBe(0.2);
  });

  it('sorts apps pinned, active, inactive, then the rest, by name in each group', () => {
    const apps = [
      { exe: '1', name: 'zed', state: 'inactive' },
      { exe: '2', name: 'Beta', state: 'active' },
      { exe: '3', name: 'alpha', state: 'active' },
      { exe: '4', name: 'pin', state: 'pinned' },
      { exe: '5', name: 'old', state: 'expired' },
    ];
    expect(sortedApps(apps).map((a) => a.exe)).toEqual(['4', '3', '2', '1', '5']);
  });

  it('sets nested paths without touching the original and words the offline banner', () => {
    const p = { voice: { pitch: { semitones: 1 } } };
    expect(setPath(p, 'voice.pitch.formant', 2)).toEqual({ voice: { pitch: { semitones: 1, formant: 2 } } });
    expect(p.voice.pitch).toEqual({ semitones: 1 });
    expect(offlineText('')).toBe('Not connected to Brannock. Reconnecting… Is the desktop app running and the remote enabled?');
    expect(offlineText('gone')).toBe('Not connected to Brannock: gone. Reconnecting… Is the desktop app running and the remote enabled?');
  });
});
