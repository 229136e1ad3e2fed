import { describe, expect, it } from 'vitest';
import { Pedal, mbText, memoryBytes, pedalLabel, statePill, trackSeconds } from './looper';

describe('looper page rules', () => {
  it('labels the one button and the pills by track state', () => {
    expect(['empty', 'countIn', 'recording', 'playing', 'overdubbing', 'stopped'].map(pedalLabel))
      .toEqual(['Record', 'Cancel', 'Play', 'Overdub', 'Play', 'Play']);
    expect(statePill('countIn')).toEqual({ text: 'count-in', tone: 'red' });
    expect(statePill('whatever')).toEqual({ text: 'empty', tone: 'grey' });
  });

  it('counts the time recorded so far until the first pass closes the loop', () => {
    expect(trackSeconds({ state: 'recording', lengthS: 0, positionS: 3.25 })).toBe(3.25);
    expect(trackSeconds({ state: 'overdubbing', lengthS: 4, positionS: 1 })).toBe(4);
    expect(trackSeconds({ state: 'recording', lengthS: 4, positionS: 1 })).toBe(4);
    expect(trackSeconds({ state: 'empty', lengthS: 0, positionS: 2 })).toBe(0);
  });

  it('shows the memory of the settings in MB', () => {
    expect(mbText(memoryBytes(32, 4))).toBe('59 MB');
    expect(mbText(memoryBytes(64, 2))).toBe('94 MB');
  });

  it('sends release only after a hold of a second', () => {
    let t = 0;
    const sent: string[] = [];
    const p = new Pedal((op) => sent.push(op), () => t);
    p.down(); t = 900; p.up();
    p.down(); t = 1900; p.up();
    p.down(); p.down(); t = 2000; p.up(); p.up();
    expect(sent).toEqual(['cycle', 'cycle', 'release', 'cycle']);
  });
});
