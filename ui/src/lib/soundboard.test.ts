import { describe, expect, it } from 'vitest';
import {
  cacheLine, clampRange, droppedSounds, latestWriter, pathsFromUriList, rangeFrom, slotText, slotTitle, statusLine, toChoices,
  waitingForWaveforms,
} from './soundboard';

describe('dropped files', () => {
  it('keeps local sound files in order and ignores the rest', () => {
    const list = '# a comment\r\nfile:///home/me/Laugh%20Track.WAV\nfile:///home/me/notes.txt\nhttps://example.com/x.mp3\nfile:///tmp/b.flac\nfile://otherhost/c.mp3\n';
    expect(pathsFromUriList(list)).toEqual(['/home/me/Laugh Track.WAV', '/home/me/notes.txt', '/tmp/b.flac']);
    expect(droppedSounds(list)).toEqual(['/home/me/Laugh Track.WAV', '/tmp/b.flac']);
    expect(droppedSounds('', ['/x/a.aiff', '/x/a.txt', '/x/b.M4A', '/x/c.ogg', '/x/d.mp3'])).toEqual(['/x/a.aiff', '/x/b.M4A', '/x/c.ogg', '/x/d.mp3']);
    expect(droppedSounds('not a uri')).toEqual([]);
  });
});

describe('slot texts', () => {
  it('shows length, volume and the right tooltip', () => {
    expect(slotText({ durationSecs: 2.46, volume: 1 })).toBe('2.5 s');
    expect(slotText({ durationSecs: 1, volume: 0.800000011920929 })).toBe('1.0 s · 80 %');
    expect(slotTitle({ hold: true, loop: true }, true)).toBe('Hold to play');
    expect(slotTitle({ loop: true }, true)).toBe('Click to stop');
    expect(slotTitle({ loop: true }, false)).toBe('Click to play');
    expect(cacheLine(1, 3 * 1048576, 268435456)).toBe('1 sound · 3 MB of 256 MB decoded in memory · up to 16 at once');
    expect(cacheLine(2, 0, 268435456)).toMatch(/^2 sounds · 0 MB/);
    expect(statusLine(false, null)).toBe('chain stopped: playing on the default output');
    expect(statusLine(false, 'Speakers')).toBe('chain stopped: playing on Speakers');
    expect(statusLine(true, 'Speakers')).toBe('mixed into the virtual mic and monitor');
  });
});

describe('ranges', () => {
  it('keeps the trim start 0.01 s before the end inside the take', () => {
    expect(clampRange(0.5, 1.5, 2, 'start')).toEqual([0.5, 1.5]);
    expect(clampRange(1.6, 1.5, 2, 'start')).toEqual([1.6, 1.61]);
    expect(clampRange(0.5, 0.2, 2, 'end')).toEqual([0.19, 0.2]);
    expect(clampRange(-1, 5, 2, 'end')).toEqual([0, 2]);
    expect(clampRange(3, 3, 2, 'start')).toEqual([1.99, 2]);
  });
  it('follows From with To within 21 notes and 127', () => {
    expect(rangeFrom(120, 84)).toEqual({ low: 120, high: 120 });
    expect(rangeFrom(60, 100)).toEqual({ low: 60, high: 81 });
    expect(rangeFrom(60, 70)).toEqual({ low: 60, high: 70 });
    expect(toChoices(120)).toEqual([120, 121, 122, 123, 124, 125, 126, 127]);
    expect(toChoices(0)).toHaveLength(22);
  });
});

describe('latest writer', () => {
  it('keeps one write per key in flight and writes only the newest held value', async () => {
    const calls: [string, number][] = [];
    const gates: (() => void)[] = [];
    const w = latestWriter<number>((k, v) => {
      calls.push([k, v]);
      return new Promise<void>((r) => gates.push(r));
    });
    const first = w('a', 1);
    w('a', 2);
    w('a', 3);
    w('b', 9);
    expect(calls).toEqual([['a', 1], ['b', 9]]);
    gates.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual([['a', 1], ['b', 9], ['a', 3]]);
    gates.shift()!();
    gates.shift()!();
    await first;
    // Holding the value just written writes nothing more.
    const again = w('a', 4);
    w('a', 4);
    gates.shift()!();
    await again;
    expect(calls).toEqual([['a', 1], ['b', 9], ['a', 3], ['a', 4]]);
  });
});

describe('sounds whose file is gone', () => {
  it('says so on the pad and leaves them out of the wait for waveforms', () => {
    expect(slotTitle({ hold: true }, false, true)).toMatch(/^The file of this sound is gone/);
    const sounds = [{ id: 1 }, { id: 2 }];
    expect(waitingForWaveforms({ sounds, waveforms: { 1: [0] }, missing: [] })).toBe(true);
    expect(waitingForWaveforms({ sounds, waveforms: { 1: [0] }, missing: [2] })).toBe(false);
    expect(waitingForWaveforms({ sounds, waveforms: {}, missing: [1, 2] })).toBe(false);
    expect(waitingForWaveforms({ sounds, waveforms: {} })).toBe(true);
    expect(waitingForWaveforms(null)).toBe(false);
  });
});
