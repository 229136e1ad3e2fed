import { describe, expect, it } from 'vitest';
import { gainText, grWidth, lufsTone, measuredText, peakText, valueText, verdictPills } from './meters';

describe('meters texts', () => {
  it('writes values, verdicts and bars as the page shows them', () => {
    expect([valueText(null), valueText(-99), valueText(-23.456)]).toEqual(['–', '–', '-23.5']);
    // A true peak over full scale carries its plus sign, as the level meters write it.
    expect([peakText(null), peakText(0.64), peakText(0.01), peakText(-8.6)]).toEqual(['–', '+0.6', '0.0', '-8.6']);
    const pill = (p: any) => verdictPills(p, -1, -16).map(({ tone, text }) => ({ tone, text }));
    expect(pill({ live: true, target: { verdict: 'on', delta: 0.8 } })).toEqual([{ tone: 'green', text: 'on target' }]);
    expect(pill({ target: { verdict: 'over', delta: 1.3, truePeakOver: true } })).toEqual([
      { tone: 'red', text: '1.3 LU over' }, { tone: 'red', text: 'over -1.0 dBTP' }]);
    expect(pill({ target: { verdict: 'under', delta: -2 } })[0]).toEqual({ tone: 'blue', text: '2.0 LU under' });
    expect(pill({ live: false, target: {} })[0].text).toBe('quiet');
    // Each pill says what it means.
    expect(verdictPills({ target: { verdict: 'over', delta: 12.2, basis: 'integrated', truePeakOver: true } }, -1, -16).map((p) => p.title)).toEqual([
      'The integrated loudness is 12.2 LU louder than the -16 LUFS target: platforms turn it down to their target, so louder buys nothing',
      "The true peak went over the -1.0 dBTP ceiling: it can distort after the platforms' encoder",
    ]);
    expect([lufsTone(-15.5, -16), lufsTone(-14.5, -16), lufsTone(-30, -16)]).toEqual(['ok', 'hot', '']);
    expect([grWidth(-6, 12), grWidth(-30, 12)]).toEqual([25, 50]);
    expect([measuredText(0), measuredText(75.9)]).toEqual(['nothing measured yet', '1 min 15 s measured']);
    expect([gainText(null), gainText(-1.25), gainText(0.5)]).toEqual(['…', '-1.3 dB', '+0.5 dB']);
  });
});
