import { describe, expect, it } from 'vitest';
import { decimalSize, musicPills, lastSessionText, recordingNote, roomFor, trimHandles, trimSoundName } from './record';

describe('record page figures', () => {
  it('writes sizes in decimal units', () => {
    expect([1.5e9, 28_800_000, 12_345, 512].map(decimalSize)).toEqual(['1.5 GB', '29 MB', '12 KB', '512 B']);
  });

  it('keeps the trim handles apart', () => {
    expect(trimHandles(9.99, 10, 10, 'start')).toEqual([9.95, 10]);
    expect(trimHandles(5, 4, 10, 'end')).toEqual([5, 5.05]);
    expect(trimHandles(-1, 20, 10, 'end')).toEqual([0, 10]);
  });

  it('tells the room left and the recordings apart', () => {
    expect(roomFor(null, 0, 1)).toBe('…');
    expect(roomFor(2e9 + 576000 * 3600, 2e9, 576000)).toBe('1.0');
    expect(roomFor(1e15, 0, 576000)).toBe('10+');
    expect(recordingNote({ incomplete: true, stoppedBecause: null }, false)).toBe('no session.json (still being written, or the app stopped)');
    expect(recordingNote({ incomplete: false, hasVod: true, stoppedBecause: 'lowDisk' }, false)).toBe('stream + VOD mix · stopped: disk nearly full');
    expect(recordingNote({ incomplete: true }, true)).toBe('recording now');
  });

  it('sums up the last recording and names trimmed sounds', () => {
    const l = { name: 'S', durationS: 65, tracks: ['a', 'b'], streamMix: 'stream-mix.wav', vodMix: null, stoppedBecause: 'lowDisk' };
    expect(lastSessionText(l, (s) => `${s}s`)).toBe('S: 65s, 2 tracks, stream mix. Stopped because the disk was nearly full.');
    expect(trimSoundName('  ', '2026-01-01 10-00-00')).toBe('Replay 10-00-00');
  });
});

describe('the music guard list', () => {
  it('shows each program once, without ".exe", and the karaoke backing by its name', () => {
    expect(musicPills(['spotify.exe', 'Tidal.exe', 'spotify', 'tidal-hifi', 'tidal', 'brannock-karaoke.exe'])).toEqual(
      ['spotify', 'Tidal', 'tidal-hifi', 'the karaoke backing']);
  });
});
