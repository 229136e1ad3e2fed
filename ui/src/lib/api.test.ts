import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls: [string, Record<string, unknown>][] = [];
const listened: string[] = [];
vi.mock('./bridge', () => ({
  invoke: (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    return Promise.resolve(null);
  },
  listen: (event: string, h: (p: unknown) => void) => {
    listened.push(event);
    h({ ids: [1, 2], jobs: ['j'] });
    return Promise.resolve(() => {});
  },
}));

const api = await import('./api');

beforeEach(() => {
  calls.length = 0;
  listened.length = 0;
});

describe('command bridge conventions', () => {
  it('sends every argument key, null for the ones left out, and the defaults the bridge owns', async () => {
    await api.ab.record();
    await api.speak.say('hi');
    await api.producer.log();
    await api.updater.install();
    await api.watchdog.check();
    await api.plugins.scan();
    await api.speak.voices();
    await api.remote.configure({ port: 9000 });
    await api.obs.configure({ enabled: true });
    await api.looper.op('play');
    expect(calls).toEqual([
      ['ab_record', { seconds: null }],
      ['speak_say', { text: 'hi', raw: null, voice: null }],
      ['producer_log', { limit: 100 }],
      ['updater_install', { allowWhileRunning: false }],
      ['watchdog_check', { fix: false }],
      ['plugins_scan', { full: false }],
      ['speak_voices', { refresh: false }],
      ['remote_configure', { enabled: null, port: 9000, pairing: null }],
      ['obs_configure', { enabled: true, host: null, port: null }],
      ['looper_op', { op: 'play', track: null }],
    ]);
  });

  it('sound hotkeys: left out keeps, a shortcut sets, an explicit null clears', async () => {
    await api.soundboard.update(1, { volume: 0.5 });
    await api.soundboard.update(1, null, 'Ctrl+1');
    await api.soundboard.update(1, null, null);
    expect(calls.map(([, a]) => [a.hotkey, a.clearHotkey])).toEqual([[null, false], ['Ctrl+1', false], [null, true]]);
  });

  it('MIDI learn, modulators and macros send their argument shapes', async () => {
    await api.midi.learn({ kind: 'param', path: 'gate.threshold' });
    await api.midi.cancelLearn();
    await api.modulators.setEnabled(true);
    await api.modulators.setSlot(2, { depth: 0.5 });
    await api.assistant.macroDelta('warmth', 1);
    expect(calls).toEqual([
      ['midi_learn', { args: { target: { kind: 'param', path: 'gate.threshold' }, mode: 'press', anyDevice: false } }],
      ['midi_learn', { args: null }],
      ['modulators_set', { slot: null, patch: null, enabled: true }],
      ['modulators_set', { slot: 2, patch: { depth: 0.5 }, enabled: null }],
      ['assistant_macro', { id: 'warmth', value: null, delta: 1 }],
    ]);
  });

  it('a few events hand on only part of their payload', async () => {
    const got: unknown[] = [];
    await api.soundboard.onPlaying((ids) => got.push(ids));
    await api.takes.onState((jobs) => got.push(jobs));
    await api.speak.onFocus((...a: unknown[]) => got.push(a.length));
    expect(got).toEqual([[1, 2], ['j'], 0]);
  });

  it('reaches all 331 commands of the back end', async () => {
    for (const group of Object.values(api)) {
      if (!group || typeof group !== 'object') continue;
      for (const [name, fn] of Object.entries(group as Record<string, unknown>))
        if (typeof fn === 'function' && !name.startsWith('on')) await (fn as (...a: unknown[]) => Promise<unknown>)('x', 'y', 'z', 'w', 'v');
    }
    const commands = new Set(calls.map(([c]) => c));
    expect(commands.size).toBe(331);
    expect(calls.every(([, a]) => Object.values(a).every((v) => v !== undefined))).toBe(true);
  });
});
