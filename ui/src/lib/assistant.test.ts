import { describe, expect, it } from 'vitest';
import { captureApps, curveX, curveY, firstApp, largestSection, moveChanged, movesTitle, referenceDetail, voiceLine } from './assistant';

describe('assistant cards', () => {
  it('counts the moves that left their baseline', () => {
    const moves = [{ base: 3, now: 3.0004 }, { base: -20, now: -25 }, { base: false, now: true }, { base: null, now: null }];
    expect(moves.map(moveChanged)).toEqual([false, true, true, false]);
    expect(movesTitle(moves)).toBe('What it moves (2 of 4 changed)');
    expect(movesTitle([{ base: 1, now: 1 }])).toBe('What it moves (1)');
  });

  it('describes references and the voice', () => {
    expect(referenceDetail({ builtin: true, source: 'x', seconds: 0 })).toBe('');
    expect(referenceDetail({ builtin: false, source: 'song.wav', seconds: 12.6 })).toBe(' · song.wav · 13 s');
    expect(voiceLine(null, String)).toBe('Not measured yet.');
    expect(voiceLine({ source: 'replay', at: 'T', analysis: { seconds: 14.6, loudness: -19.04, crestDb: 12.25, lra: 4 } }, String))
      .toBe('Measured T from the replay buffer (15 s): -19.0 LUFS, crest 12.3 dB, range 4.0 LU.');
  });

  it('offers the apps that can be captured, playing ones first', () => {
    const apps = captureApps([
      { exe: 'system', systemSounds: true, state: 'active' },
      { exe: 'gone.exe', state: 'expired' },
      { exe: 'chat.exe', state: 'inactive' },
      { exe: 'music.exe', state: 'active' },
    ]);
    expect(apps.map((a) => a.exe)).toEqual(['chat.exe', 'music.exe']);
    expect(firstApp(apps)).toBe('music.exe');
    expect(firstApp([])).toBe('');
  });

  it('draws the curve on its fixed frame', () => {
    expect(curveX(20)).toBe(18);
    expect(curveX(20000)).toBeCloseTo(582);
    expect(curveX(5)).toBe(18);
    expect(curveY(0)).toBe(70);
    expect(curveY(24)).toBe(10);
    expect(curveY(-12)).toBe(130);
    expect(largestSection([1.2, -3.46, 2])).toBe('-3.5');
    expect(largestSection([])).toBe('+0.0');
  });
});
