import { describe, expect, it } from 'vitest';
import {
  MIXED, appOutputOptions, appStatus, canSave, duckGroups, liveSignal, newRule, orderedApps, restoredText, rowOpacity,
  ruleStatus, ruleText, ruleToSave, sceneAppliedText, sceneSavedText, standDownBanner, withMode,
} from './ducking';

describe('app rows', () => {
  it('order pinned, active, inactive, the rest, then by name without case', () => {
    const apps = [
      { exe: 'c', name: 'charlie', state: 'expired' }, { exe: 'b', name: 'Bravo', state: 'inactive' },
      { exe: 'a', name: 'alpha', state: 'active' }, { exe: 'z', name: 'Zulu', state: 'pinned', pinned: true },
      { exe: 'd', name: 'Delta', state: 'active' },
    ];
    expect(orderedApps(apps).map((a) => a.exe)).toEqual(['z', 'a', 'd', 'b', 'c']);
  });
  it.each([
    [{ state: 'expired', goneForMs: 2500 }, 0.75],
    [{ state: 'expired', goneForMs: 60000 }, 0.15],
    [{ state: 'pinned' }, 0.6],
    [{ state: 'active' }, 1],
  ])('fade %j', (app, opacity) => expect(rowOpacity(app)).toBeCloseTo(opacity));
  it.each([
    [{ state: 'pinned' }, 'pinned · not running'],
    [{ state: 'expired' }, 'closed'],
    [{ state: 'active', duckedDb: 6.04, mute: true }, 'ducked -6.0 dB'],
    [{ state: 'active', mute: true }, 'muted'],
    [{ state: 'active', touched: true, volume: 0.42 }, '42 %'],
    [{ state: 'active', volume: 1 }, 'Leave alone'],
  ])('status %j', (app, text) => expect(appStatus(app)).toBe(text));
  it('offer "(mixed per process)" only while mixed and hide internal endpoints', () => {
    const mix = { defaultRender: 'a', endpoints: [{ id: 'a', name: 'Speakers' }, { id: 'b', name: 'Brannock Microphone (Input) (Brannock Virtual Audio)' }] };
    const opts = appOutputOptions(mix, { output: { target: 'mixed' } });
    expect(opts.map((o) => o.label)).toEqual(['System default (Speakers)', 'Speakers', '(mixed per process)']);
    expect(opts[2].value).toBe(MIXED);
    expect(appOutputOptions(mix, { output: { target: 'endpoint', endpointId: 'b' } }).length).toBe(3);
  });
});

describe('ducking rules', () => {
  const base = { ...newRule(), id: 'r1' };
  it('read as a sentence', () => {
    expect(ruleText(base)).toBe('when you speak (> -45 dBFS), everything else -12 dB · attack 80 ms · hold 400 ms · release 1200 ms');
    expect(ruleText({ ...base, trigger: 'soundboard', mode: 'unmask', amountDb: 6 }))
      .toBe("when the soundboard plays, the speakers' voice band dips -6 dB · attack 80 ms · hold 400 ms · release 1200 ms");
    expect(ruleText({ ...base, trigger: 'app', priorityExe: 'discord.exe', targetExes: ['a.exe', 'b.exe'] }))
      .toMatch(/^when discord.exe makes sound \(> -45 dBFS\), a.exe, b.exe -12 dB/);
  });
  it('show their live signal, what they duck, or that they stand down', () => {
    const mix = { duckingEnabled: true, signals: { voiceLive: true, voiceDb: -20.4, voiceSpeaking: true }, apps: [], ducks: [] };
    expect(liveSignal(base, mix)).toBe('your voice -20 dB, speaking');
    expect(liveSignal(base, { signals: { voiceLive: false } })).toBe('start the chain (Chain page) so your voice can trigger it');
    expect(liveSignal({ ...base, trigger: 'incomingVoice' }, { signals: { incomingExe: 'discord.exe', incomingDb: -59 } })).toBe('discord.exe silent');
    expect(liveSignal({ ...base, trigger: 'app', priorityExe: 'x.exe' }, { apps: [] })).toBe('x.exe is not playing');
    expect(ruleStatus(base, mix, true, true)).toBe('stands down: Unmask while I speak is on');
    expect(ruleStatus(base, { ...mix, ducks: [{ ruleId: 'r1', targetExe: 'spotify.exe', attenuationDb: 5.55, via: 'session' }] }, true, true))
      .toBe('ducking spotify.exe -5.5 dB');
    expect(standDownBanner(2)).toMatch(/^Unmask while I speak is on, so the 2 rules on your voice stand down/);
    expect(restoredText(['a.exe'])).toBe('Brannock had stopped while a.exe was ducked; it is back at your level.');
  });
  it('group the ducks by target against the deepest rule', () => {
    const mix = {
      rules: [{ id: 'r1', amountDb: 12 }, { id: 'r2', amountDb: 6 }],
      ducks: [
        { ruleId: 'r2', targetExe: 'spotify.exe', attenuationDb: 6, via: 'session' },
        { ruleId: 'r1', targetExe: 'spotify.exe', attenuationDb: 3, via: 'session' },
        { ruleId: 'r1', targetExe: '', attenuationDb: 2, via: 'unmask' },
        { ruleId: 'r1', targetExe: 'tidal.exe', attenuationDb: 10, via: 'speakers' },
      ],
    };
    expect(duckGroups(mix)).toEqual([
      { name: 'speakers chain', db: 2, depth: 12, pill: 'unmask', text: 'voice band: -2.0 dB' },
      { name: 'spotify.exe', db: 6, depth: 12, pill: 'app volume', text: 'ducking now: -6.0 dB' },
      // Ducked inside the chain, the app's own volume does not move: the row says where it is.
      { name: 'tidal.exe', db: 10, depth: 12, pill: 'in the output chain',
        text: "ducking now: -10.0 dB on the output chain's output; the app's own volume stays" },
    ]);
  });
  it('can be saved only when the mixer would take them', () => {
    expect(canSave({ ...base, trigger: 'app', priorityExe: '  ' })).toBe(false);
    expect(canSave({ ...base, targetExes: [] })).toBe(false);
    expect(canSave({ ...base, mode: 'unmask', amountDb: 19, targetExes: [] })).toBe(false);
    const unmask = withMode({ ...base, amountDb: 30 }, 'unmask');
    expect(unmask.amountDb).toBe(18);
    expect(canSave(unmask)).toBe(true);
    expect(ruleToSave({ ...base, trigger: 'app', priorityExe: ' Discord.EXE ', mode: 'unmask', targetExes: ['a'] }))
      .toMatchObject({ priorityExe: 'discord.exe', targetExes: 'everythingElse' });
    expect(ruleToSave({ ...base, priorityExe: 'x.exe' }).priorityExe).toBe('');
  });
});

describe('scene banners', () => {
  it('say what was saved and applied', () => {
    expect(sceneSavedText({ name: 'Live', apps: { 'a.exe': {} }, outputName: 'Headset' })).toBe('Scene "Live" saved: 1 app, output Headset.');
    expect(sceneSavedText({ name: 'Live', apps: {} })).toBe('Scene "Live" saved: 0 apps.');
    expect(sceneAppliedText('Live', { applied: 2, skipped: ['a', 'b'], errors: ['c'] })).toBe('Scene "Live": 2 changes · skipped: a; b · errors: c');
    expect(sceneAppliedText('Live', { applied: 0, skipped: [], errors: [] })).toBe('Scene "Live": 0 changes');
  });
});
