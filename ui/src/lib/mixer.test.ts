import { describe, expect, it, vi } from 'vitest';
import {
  ChipDrag, MicWarnings, MixerWrites, appChannel, avatarColor, channelPeak, channelsOf, chatMixLabel, dropChannel,
  dragLabelAt, gainText, meterHeight, newerAction, overlay, padText, padTip, pads, producerChipText, stripApps,
  CLIP_TEXT, MUTED_TEXT,
} from './mixer';

const state = {
  output: null,
  endpoints: [{ id: 'ep1', name: 'Speakers', volume: 0.5, mute: false }],
  apps: [
    { exe: 'b.exe', name: 'beta', state: 'inactive', volume: 1, mute: false, peakDb: -20, output: { target: 'default' } },
    { exe: 'a.exe', name: 'Alpha', state: 'active', volume: 1, mute: false, peakDb: -10, output: { target: 'default' } },
    { exe: 'p.exe', name: 'Pinned', state: 'pinned', volume: 1, mute: false, peakDb: -60, output: { target: 'default' } },
    { exe: 'x.exe', name: 'Closed', state: 'expired', volume: 1, mute: false, peakDb: -3, output: { target: 'default' } },
    { exe: 'system sounds', name: 'System sounds', state: 'active', systemSounds: true, volume: 1, peakDb: -1 },
    { exe: 'd.exe', name: 'discord', state: 'active', volume: 1, mute: true, peakDb: -2, output: { target: 'default' } },
  ],
  channels: {
    channels: [
      { id: 'game', volume: 1, mute: false, output: null },
      { id: 'chat', volume: 0.8, mute: false, output: null },
      { id: 'media', volume: 1, mute: false, output: null },
      { id: 'aux', volume: 1, mute: false, output: null },
    ],
    apps: { 'd.exe': { channel: 'chat', trim: 0.5 }, 'x.exe': { channel: 'chat', trim: 1 } },
    chatMix: 0,
  },
};

describe('strips', () => {
  it('assumes four full channels without a channels record', () => {
    const c = channelsOf({});
    expect(c.channels.map((x) => x.id)).toEqual(['game', 'chat', 'media', 'aux']);
    expect(c.chatMix).toBe(0);
    expect(appChannel({}, 'a.exe')).toBeNull();
  });

  it('orders apps active, inactive, pinned, others, then by name, without system sounds', () => {
    expect(stripApps(state, null).map((a) => a.exe)).toEqual(['a.exe', 'b.exe', 'p.exe']);
    expect(stripApps(state, 'chat').map((a) => a.exe)).toEqual(['d.exe', 'x.exe']);
  });

  it('a channel peak leaves out muted and closed apps', () => {
    expect(channelPeak(stripApps(state, 'chat'))).toBe(-60);
    expect(channelPeak(stripApps(state, null))).toBe(-10);
  });

  it.each([
    [-60, false, 0], [-30, false, 50], [0, false, 100], [6, false, 100], [-30, true, 0], [null, false, 0], [NaN, false, 0],
  ])('meter height of %s dB (muted %s) is %s %%', (db, muted, h) => expect(meterHeight(db as any, muted)).toBe(h));

  it.each([
    [0, 'ChatMix · balanced'], [-0.3, 'ChatMix · game +30'], [0.25, 'ChatMix · chat +25'], [1, 'ChatMix · chat +100'],
  ])('chat mix %s reads %s', (m, t) => expect(chatMixLabel(m)).toBe(t));

  it('avatar colour follows the executable name', () => {
    expect(avatarColor('')).toBe('hsl(0, 55%, 45%)');
    expect(avatarColor('a')).toBe('hsl(97, 55%, 45%)');
    expect(avatarColor('discord.exe')).toBe(avatarColor('discord.exe'));
  });
});

describe('overlay', () => {
  it('lays pending values over every arriving state', () => {
    const pending = new Map<string, unknown>([
      ['av:a.exe', 0.3], ['am:b.exe', true], ['ev:ep1', 0.9], ['em:ep1', true], ['out:', 'ep1'],
      ['cv:chat', 0.2], ['cm:game', true], ['co:media', 'ep1'], ['mix:', -0.5], ['as:a.exe', 'game'], ['as:d.exe', null],
    ]);
    const s = overlay(state, pending);
    expect(s.apps.find((a: any) => a.exe === 'a.exe').volume).toBe(0.3);
    expect(s.apps.find((a: any) => a.exe === 'b.exe').mute).toBe(true);
    expect(s.endpoints[0]).toMatchObject({ volume: 0.9, mute: true });
    expect(s.output).toBe('ep1');
    expect(s.channels.channels[1].volume).toBe(0.2);
    expect(s.channels.channels[0].mute).toBe(true);
    expect(s.channels.channels[2].output).toBe('ep1');
    expect(s.channels.chatMix).toBe(-0.5);
    // An assignment keeps the app's trim, 1 when it had none.
    expect(s.channels.apps['a.exe']).toEqual({ channel: 'game', trim: 1 });
    expect(s.channels.apps['d.exe']).toEqual({ channel: null, trim: 0.5 });
    // The state itself is left alone.
    expect(state.channels.chatMix).toBe(0);
  });

  it('one write per key in flight; the newest value follows; a failure drops it', async () => {
    const taken: any[] = [];
    const errors: unknown[] = [];
    const w = new MixerWrites((s) => taken.push(s), (e) => errors.push(e));
    const sent: unknown[] = [];
    let release: ((v: any) => void) | null = null;
    const send = (v: unknown) => {
      sent.push(v);
      return new Promise((r) => (release = r));
    };
    w.write('av:a.exe', 0.1, send);
    w.write('av:a.exe', 0.2, send);
    w.write('av:a.exe', 0.3, send);
    expect(sent).toEqual([0.1]);
    expect(w.pending.get('av:a.exe')).toBe(0.3);
    release!({ answer: 1 });
    await vi.waitFor(() => expect(sent).toEqual([0.1, 0.3]));
    expect(taken).toEqual([]);  // the first answer came while a newer value waited
    release!({ answer: 2 });
    await vi.waitFor(() => expect(taken).toEqual([{ answer: 2 }]));
    expect(w.busy).toBe(false);

    w.write('am:a.exe', true, () => Promise.reject('no'));
    await vi.waitFor(() => expect(errors).toEqual(['no']));
    expect(w.pending.has('am:a.exe')).toBe(false);
  });
});

describe('drag and drop', () => {
  it('a move of 5 px is a click; more starts the drag', () => {
    const d = new ChipDrag('a.exe', null, 100, 100);
    expect(d.move(105, 100)).toBe(false);
    expect(d.move(103, 104)).toBe(false);
    expect(d.move(106, 100)).toBe(true);
    expect(d.move(100, 100)).toBe(true);
  });

  it.each([
    [null, 'none', undefined], ['chat', 'chat', undefined], ['chat', 'none', null], [null, 'game', 'game'], ['game', 'aux', 'aux'],
  ])('from %s onto %s sends %s', (from, target, sent) => expect(dropChannel(from as any, target)).toBe(sent));

  it('the label follows 12 px right and 8 px below', () => expect(dragLabelAt(10, 20)).toEqual({ left: 22, top: 28 }));
});

describe('mic strip', () => {
  it('a clip holds 3 s, speech while muted 1.5 s and wins, the text stays while fading', () => {
    const w = new MicWarnings();
    w.meters({ clipCount: 0, peakIn: -20 }, false, 0);
    expect(w.at(0)).toBeNull();
    w.meters({ clipCount: 1, peakIn: -20 }, false, 100);
    expect(w.at(3000)).toMatchObject({ text: CLIP_TEXT, on: true });
    w.meters({ clipCount: 1, peakIn: -20, speechActive: 1 }, true, 1000);
    expect(w.at(2000)).toMatchObject({ text: MUTED_TEXT, on: true });
    expect(w.at(2600)).toMatchObject({ text: CLIP_TEXT, on: true });
    expect(w.at(3200)).toMatchObject({ text: CLIP_TEXT, on: false });
    w.meters({ clipCount: 1, peakIn: -0.5 }, false, 5000);
    expect(w.at(7999)).toMatchObject({ text: CLIP_TEXT, on: true });
  });

  it.each([[0, false, '0.0 dB'], [3.26, false, '+3.5 dB'], [-6, false, '-6.0 dB'], [5, true, 'auto']])(
    'gain %s (auto %s) reads %s', (db, auto, t) => expect(gainText(db, auto)).toBe(t));
});

describe('producer chip and pads', () => {
  it.each([
    [{}, 'off'],
    [{ autoGain: true, engineRunning: false }, 'engine stopped'],
    [{ settings: { auto: { x: true } }, engineRunning: true, fastRunning: true }, 'on · rules'],
    [{ settings: { slowEnabled: true }, engineRunning: true, slow: { state: 'calling' } }, 'on · Claude thinking'],
    [{ autoGain: true, settings: { slowEnabled: true }, engineRunning: true, fastRunning: true, slow: { state: 'idle' } }, 'on · rules + Claude'],
    [{ settings: { auto: { x: true } }, engineRunning: true, fastRunning: false, slow: { state: 'no key', detail: 'Add a key' } }, 'Add a key'],
    [{ settings: { auto: { x: true }, slowEnabled: true }, apiKeyPresent: false, engineRunning: true, fastRunning: true, slow: { state: 'no-key' } }, 'on · rules only'],
  ])('producer %j reads %s', (st, t) => expect(producerChipText(st)).toBe(t));

  it('an older action does not replace the one shown', () => {
    expect(newerAction({ id: 1, at: 10 }, { id: 2, at: 5 })).toBe(false);
    expect(newerAction({ id: 1, at: 10 }, { id: 1, at: 5 })).toBe(true);
    expect(newerAction(null, { id: 2, at: 5 })).toBe(true);
  });

  it('eight pads, the ninth behind "1 more"', () => {
    const sounds = Array.from({ length: 9 }, (_, i) => ({ id: String(i), name: `s${i}` }));
    expect(pads(sounds).shown).toHaveLength(8);
    expect(pads(sounds).more).toBe(1);
    expect(pads([]).more).toBe(0);
  });

  it('pad texts', () => {
    expect(padTip({ name: 'Horn', hold: true }, false)).toBe('Hold to play');
    expect(padTip({ name: 'Horn', hotkey: 'F1' }, false)).toBe('Play "Horn" (F1)');
    expect(padTip({ name: 'Horn', hotkey: 'F1' }, true)).toBe('Stop "Horn"');
    expect(padText({ durationSecs: 1.25 }, false)).toBe('1.3 s');
    expect(padText({ hold: true }, true)).toBe('playing');
    expect(padText({}, true)).toBe('■ stop');
  });
});
