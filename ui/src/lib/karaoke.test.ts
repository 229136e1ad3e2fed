import { describe, expect, it } from 'vitest';
import { NEEDS_TRACK, appOptions, bannerError, bleedText, canSwitch, clock, lateTone, loopBackwards, loopPoint, mib, modelPills, overlayNote, runtimeNote, transposeText, waitsForTrack } from './karaoke';

describe('karaoke page rules', () => {
  it('speaks of "this URL" only where an address is shown', () => {
    const shown = overlayNote({ apiEnabled: true, url: 'http://127.0.0.1:7/overlay?token=t' }, false);
    expect(shown).toMatch(/^In OBS: add a Browser source with this URL/);
    for (const off of [{ apiEnabled: false, url: null }, { apiEnabled: false }]) {
      const note = overlayNote(off, false) ?? '';
      expect(note).toMatch(/^Once the local API is on, this card shows the overlay's address/);
      expect(note).not.toContain('this URL');
    }
    expect([overlayNote(null, false), overlayNote(null, true)]).toEqual([null, null]);
  });
  it('writes times, sizes and the slider texts', () => {
    expect([0, 9.9, 75.4, 600].map(clock)).toEqual(['0:00', '0:09', '1:15', '10:00']);
    expect(mib(35 * 1024 * 1024 + 104858)).toBe('35.1');
    expect(loopPoint(12.345)).toBe(12.3);
    expect([0, 3, -2].map(transposeText)).toEqual(['0 (original key)', '+3 semitones', '-2 semitones']);
    expect([0, 40, 100].map(bleedText)).toEqual(['0 % (removed)', '40 %', '100 % (original)']);
  });

  it('warns when B is not after A while looping', () => {
    expect(loopBackwards({ loopOn: true, loopStartS: 2, loopEndS: 1 })).toBe(true);
    expect(loopBackwards({ loopOn: true, loopStartS: 2, loopEndS: 2.1 })).toBe(true);
    expect(loopBackwards({ loopOn: true, loopStartS: 2, loopEndS: 2.2 })).toBe(false);
    expect(loopBackwards({ loopOn: false, loopStartS: 2, loopEndS: 1 })).toBe(false);
  });

  it('lets the switch move only when karaoke can start, and always off', () => {
    const base = { on: false, speakersRunning: true, settings: { source: 'app', app: 'spotify.exe' }, player: { loaded: false } };
    expect(canSwitch(base)).toBe(true);
    expect(canSwitch({ ...base, speakersRunning: false })).toBe(false);
    expect(canSwitch({ ...base, settings: { source: 'app', app: null } })).toBe(false);
    expect(canSwitch({ ...base, settings: { source: 'file' } })).toBe(false);
    expect(canSwitch({ ...base, settings: { source: 'file' }, player: { loaded: true } })).toBe(true);
    expect(canSwitch({ ...base, on: true, speakersRunning: false })).toBe(true);
  });

  it('lists the apps and keeps a chosen one that is gone', () => {
    const apps = [{ exe: 'spotify.exe', name: 'Spotify', music: true, playing: true }, { exe: 'vlc.exe', name: 'VLC', music: false, playing: false }];
    expect(appOptions(apps, 'foobar.exe').map((o) => o.label)).toEqual(['choose…', '♪ Spotify (playing)', 'VLC', 'foobar.exe (not running)']);
    expect(appOptions(apps, 'vlc.exe')).toHaveLength(3);
  });

  it('pills each model', () => {
    const st = { on: true, model: 'spleeter', provider: 'directml' };
    expect(modelPills({ id: 'center', installed: true, runtime: true }, st)).toEqual([{ tone: 'green', text: 'ready' }]);
    expect(modelPills({ id: 'spleeter', installed: false, runtime: false }, st).map((p) => p.text))
      .toEqual(['not downloaded', 'ONNX Runtime not found: see VOICE.md', 'in use · directml']);
    expect(modelPills({ id: 'waveform', installed: false, runtime: true }, st).map((p) => p.text)).toEqual(['no file']);
    // Optional and not there is no alarm: grey, the row has the way to get it.
    expect(modelPills({ id: 'spleeter', installed: false, runtime: false }, { on: false }).map((p) => p.tone)).toEqual(['grey', 'grey']);
    expect(modelPills({ id: 'waveform', installed: false, runtime: true }, st)[0].tone).toBe('grey');
  });

  it('tells a missing backing track beside its load button, not as an error', () => {
    const waiting = { settings: { source: 'file' }, player: { loaded: false } };
    expect(waitsForTrack(waiting)).toBe(true);
    expect(waitsForTrack({ settings: { source: 'file' }, player: { loaded: true } })).toBe(false);
    expect(waitsForTrack({ settings: { source: 'app' }, player: { loaded: false } })).toBe(false);
    expect(bannerError(waiting, NEEDS_TRACK)).toBeNull();
    expect(bannerError(waiting, 'The Speakers mixer is not running yet.')).toBe('The Speakers mixer is not running yet.');
    expect(bannerError({ settings: { source: 'app' }, player: { loaded: false } }, NEEDS_TRACK)).toBe(NEEDS_TRACK);
    expect(bannerError(waiting, null)).toBeNull();
  });

  it.each([
    [{ on: true, underruns: 1 }, undefined],
    [{ on: true, underruns: 4 }, 'red'],
    [{ on: false, underruns: 40 }, 'muted'],
  ])('late blocks are an alarm only while karaoke runs (%o)', (st, tone) => {
    expect(lateTone(st)).toBe(tone);
  });

  it('says where to read how to add the runtime a model lacks', () => {
    const doc = '/usr/share/doc/brannock/VOICE.md';
    expect(runtimeNote({ id: 'spleeter', runtime: false }, { runtimeDoc: doc }))
      .toBe(`This model runs in ONNX Runtime (libonnxruntime.so.1), which Brannock did not find. How to add it: ${doc}, "Where the runtime is looked for".`);
    expect(runtimeNote({ id: 'waveform', runtime: false }, {})).toContain("How to add it: VOICE.md in Brannock's documentation,");
    expect(runtimeNote({ id: 'spleeter', runtime: true }, { runtimeDoc: doc })).toBeNull();
    expect(runtimeNote({ id: 'center', runtime: false }, { runtimeDoc: doc })).toBeNull();
  });
});
