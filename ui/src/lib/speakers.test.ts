import { describe, expect, it, vi } from 'vitest';
import {
  PathWriter, addRule, autoSwitchText, bandChip, curveBars, deviceOptions, eqCurve, eqY, latencyText, modeEdited, profileNameFromFile, stageTimesText,
  truePeakText, voicesNow, type Band, type Source,
} from './speakers';

const sources: Source[] = [
  { name: 'Brannock Speakers (Brannock Virtual Audio)', kind: 'driver' },
  { name: 'CABLE-A Input (VB-Audio Cable A)', kind: 'vbcable' },
  { name: 'Speakers (Realtek(R) Audio)', kind: 'other', isDefault: true },
  { name: 'Headphones (Sim Headset)', kind: 'other' },
  { name: 'Brannock Speakers (Loopback) (Brannock Virtual Audio)', kind: 'other' },
];

describe('device options', () => {
  it('label kinds, leave out the other choice and plumbing, keep a missing value', () => {
    const src = deviceOptions(sources, 'Brannock Speakers (Brannock Virtual Audio)', 'Headphones (Sim Headset)', true);
    expect(src.map((o) => o.label)).toEqual([
      'None', 'Brannock Speakers', 'CABLE-A Input (VB-Audio Cable A)',
      'Speakers (Realtek(R) Audio) (default)',
    ]);
    // Windows names the driver and the cable.
    vi.stubGlobal('navigator', { platform: 'Win32' });
    try {
      expect(deviceOptions(sources, null, null, false).slice(0, 2).map((o) => o.label)).toEqual([
        'Brannock Speakers (Brannock driver)', 'Brannock Speakers (VB-CABLE A)',
      ]);
    } finally {
      vi.unstubAllGlobals();
    }
    const out = deviceOptions(sources, 'Gone (USB)', 'Brannock Speakers (Brannock Virtual Audio)', true);
    expect(out[1]).toEqual({ value: 'Gone (USB)', label: 'Gone (USB) (not found)' });
    expect(out.some((o) => o.value === 'Brannock Speakers (Brannock Virtual Audio)')).toBe(false);
    // Plumbing shows only while it is the current value.
    const loop = 'Brannock Speakers (Loopback) (Brannock Virtual Audio)';
    expect(deviceOptions(sources, loop, null, false).some((o) => o.value === loop)).toBe(true);
    expect(deviceOptions(sources, null, null, false)[0].value).toBe('Brannock Speakers (Brannock Virtual Audio)');
    // Where the chain plays, none of Brannock's own devices: it would hear itself.
    expect(deviceOptions(sources, null, null, true, true).map((o) => o.label)).toEqual([
      'None', 'Speakers (Realtek(R) Audio) (default)', 'Headphones (Sim Headset)',
    ]);
    const kept = deviceOptions(sources, 'Brannock Speakers (Brannock Virtual Audio)', null, false, true);
    expect(kept.some((o) => o.value === 'Brannock Speakers (Brannock Virtual Audio)')).toBe(true);
  });
});

describe('modes', () => {
  it('a chain differing from its saved mode is edited', () => {
    const chain = { bypass: false, trimDb: 0.0 };
    const modes = [{ name: 'Music', chain: { bypass: false, trimDb: 0.0 } }];
    expect(modeEdited(chain, modes, 'Music')).toBe(false);
    expect(modeEdited({ ...chain, trimDb: 1.5 }, modes, 'Music')).toBe(true);
    expect(modeEdited(chain, modes, 'Gone')).toBe(false);
    expect(modeEdited(chain, modes, null)).toBe(false);
  });

  it('an added rule is trimmed, lower-cased and replaces an earlier one', () => {
    const rules = [{ exe: 'game.exe', mode: 'Flat' }, { exe: 'cs2.exe', mode: 'Music' }];
    expect(addRule(rules, '  Game.EXE ', 'Game: Footsteps')).toEqual([
      { exe: 'game.exe', mode: 'Game: Footsteps' }, { exe: 'cs2.exe', mode: 'Music' },
    ]);
    expect(addRule(rules, 'New.exe', 'Meeting')?.at(-1)).toEqual({ exe: 'new.exe', mode: 'Meeting' });
    expect(addRule(rules, '   ', 'Meeting')).toBeNull();
  });

  it('the auto-switch hint counts the pause up and names the last switch', () => {
    expect(autoSwitchText({ autoSwitchPausedS: 0 })).toMatch(/pauses automatic switching for 60 s\.$/);
    const t = autoSwitchText({ autoSwitchPausedS: 41.2, lastAutoSwitch: 'Meeting', lastAutoSwitchExe: 'teams.exe' });
    expect(t).toContain('60 s (paused for another 42 s). Last: Meeting for teams.exe.');
  });
});

describe('EQ graph', () => {
  const flat: Band = { enabled: true, kind: 'bell', frequency: 1000, gain: 0, q: 1 };
  it('is flat while off and follows a boosted band while on', () => {
    const bands = [{ ...flat, gain: 6 }];
    expect(eqCurve(false, bands).every(([, db]) => db === 0)).toBe(true);
    const on = eqCurve(true, bands);
    expect(on).toHaveLength(160);
    expect(on[0][0]).toBeCloseTo(20);
    expect(on[159][0]).toBeCloseTo(20000);
    const peak = Math.max(...on.map(([, db]) => db));
    expect(peak).toBeGreaterThan(5.5);
    expect(peak).toBeLessThanOrEqual(6.01);
    // Switched-off bands count for nothing; out-of-range frequencies are clamped.
    expect(eqCurve(true, [{ ...bands[0], enabled: false }]).every(([, db]) => db === 0)).toBe(true);
    expect(eqCurve(true, [{ ...bands[0], frequency: 90000 }]).some(([, db]) => db > 5)).toBe(true);
  });

  it('draws values beyond the scale at the edge', () => {
    expect(eqY(0)).toBe(80);
    expect(eqY(40)).toBe(0);
    expect(eqY(-40)).toBe(160);
  });

  it.each([
    [0, { ...flat, frequency: 60, gain: 3, kind: 'lowShelf' }, '1 60 +3.0'],
    [4, { ...flat, frequency: 1500, gain: -2.5 }, '5 1.5k -2.5'],
    [9, { ...flat, frequency: 12000, gain: 0, kind: 'highShelf' }, '10 12k 0.0'],
    [2, { ...flat, frequency: 250, kind: 'notch' }, '3 250 —'],
  ])('band chip %s', (i, band, text) => expect(bandChip(i, band as Band)).toBe(text));
});

describe('status and meter texts', () => {
  it('latency line', () => {
    expect(latencyText({ latencyMs: 31.6, capturePeriodMs: 10, renderBufferMs: 15, chainLatencyMs: 1.6, xruns: 1 }))
      .toBe('~31.6 ms source-to-speaker = 10.0 ms capture + 5 ms block + 15.0 ms render buffer + 1.6 ms chain · 1 xrun');
    expect(latencyText({ xruns: 2 })).toMatch(/· 2 xruns$/);
    expect(latencyText({ latencyMs: 0, xruns: 0 })).toBe('source-to-speaker latency not known yet · 0 xruns');
  });

  it('true peak, stage times and the voices line', () => {
    expect(truePeakText(null)).toBe('true peak —');
    expect(truePeakText({ truePeakOut: -100 })).toBe('true peak -inf dBTP');
    expect(truePeakText({ truePeakOut: -3.25 })).toBe('true peak -3.3 dBTP');
    expect(truePeakText({ truePeakOut: 0.6 })).toBe('true peak +0.6 dBTP');
    expect(stageTimesText([1, 2, 3, 4, 5, 6, 7, 8, 9.4])).toBe(
      'trim 1 · eq 2 · footsteps 3 · clarity 4 · stereo 5 · voices 6 · leveler 7 · limiter 8 · meters 9 µs');
    expect(voicesNow({ voicesGainDb: 3.2, voicesActive: true, voicesLufs: -24 }))
      .toBe('Now +3.2 dB on the voice you hear; callers have been at -24.0 LUFS before levelling.');
    expect(voicesNow({ voicesGainDb: 0, voicesActive: false, voicesLufs: -100 })).toBe('Now 0.0 dB (held: nobody is talking).');
  });
});

describe('writes', () => {
  it('one per path in flight, the newest waiting value afterwards when it differs', async () => {
    const sent: [string, unknown][] = [];
    const pending: (() => void)[] = [];
    const answers: unknown[] = [];
    const w = new PathWriter<string>(
      (path, value) => new Promise((resolve) => { sent.push([path, value]); pending.push(() => resolve(`${path}=${value}`)); }),
      (p) => answers.push(p),
      () => {},
    );
    w.write('chain.trimDb', 1);
    w.write('chain.trimDb', 2);
    w.write('chain.trimDb', 3);
    w.write('chain.bypass', true);
    expect(sent).toEqual([['chain.trimDb', 1], ['chain.bypass', true]]);
    expect(w.busy).toBe(true);
    pending.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent.at(-1)).toEqual(['chain.trimDb', 3]);
    pending.shift()!();
    pending.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(answers).toEqual(['chain.trimDb=1', 'chain.bypass=true', 'chain.trimDb=3']);
    expect(w.busy).toBe(false);

    // A waiting value equal to the one written is not written again; a failure reports.
    const errors: unknown[] = [];
    const v = new PathWriter<string>((p, x) => (x === 'bad' ? Promise.reject('refused') : Promise.resolve(String(x))),
      () => {}, (e) => errors.push(e));
    v.write('p', 'bad');
    await new Promise((r) => setTimeout(r, 0));
    expect(errors).toEqual(['refused']);
  });
});

describe('headphone calibration card', () => {
  it('names a profile after its file', () => {
    const cases: [string, string][] = [
      ['Sennheiser HD 650 ParametricEQ.txt', 'Sennheiser HD 650'],
      ['HD600.TXT', 'HD600'],
      ['ParametricEQ tuned.txt', 'ParametricEQ tuned'],
      ['plain', 'plain'],
    ];
    for (const [file, name] of cases) expect(profileNameFromFile(file)).toBe(name);
  });
  it('scales bars to the largest correction, skipping unreadable points', () => {
    const bars = curveBars([[20, -4], [1000, 2], [8000, Number.NaN] as any, [10000, 0]]);
    expect(bars.map((b) => b.pct)).toEqual([50, 25, 0]);
    expect(bars[0].title).toBe('20 Hz: -4.0 dB');
    expect(bars[1].title).toBe('1000 Hz: +2.0 dB');
    expect(curveBars([[100, 0]])[0].pct).toBe(0);
  });
});
