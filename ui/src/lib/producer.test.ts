import { describe, expect, it } from 'vitest';
import {
  LOG_LIMIT, fastPill, hardwarePill, levelText, mergeAction, producerMark, ruleRows, slowFacts, slowPill, whyText, withSetting,
} from './producer';

describe('status pills and the slow loop line', () => {
  it.each([
    [{ fastRunning: true, engineRunning: true }, 'Fast loop running', 'green'],
    [{ fastRunning: false, engineRunning: true }, 'Fast loop waiting for meters', 'grey'],
    [{ fastRunning: false, engineRunning: false }, 'Engine stopped', 'grey'],
  ])('fast loop %#', (status, text, tone) => expect(fastPill(status)).toEqual({ text, tone }));

  it.each([
    [{ state: 'waiting', detail: 'next call in 4 s' }, 'Slow loop: next call in 4 s', 'green'],
    [{ state: 'no-key', detail: 'disabled: no API key' }, 'Slow loop: off (no API key)', 'grey'],
    [{ state: 'error', detail: 'Claude API rate limit (429): slow down' }, 'Slow loop: Claude API rate limit (429): slow down', 'red'],
    [{ state: 'off', detail: 'Slow loop is off' }, 'Slow loop: off', 'grey'],
    [{ state: 'idle', detail: 'idle: waiting for speech' }, 'Slow loop: idle: waiting for speech', 'blue'],
  ])('slow loop %#', (slow, text, tone) => expect(slowPill(slow)).toEqual({ text, tone }));

  it('hardware: no pill without a hardware mic, else read-only or writable', () => {
    expect(hardwarePill({ micConnected: false, hwWritesEnabled: true })).toBeNull();
    expect(hardwarePill({ micConnected: true, hwWritesEnabled: false })?.text).toBe('Hardware read-only');
    expect(hardwarePill({ micConnected: true, hwWritesEnabled: true })?.text).toBe('Hardware writes on');
  });

  it('names only the counters that are not zero', () => {
    const base = { settings: { slowEnabled: true, callsPerHourCap: 240 } };
    expect(slowFacts({ ...base, slow: { state: 'idle', callsThisHour: 0, nextCallInS: 9 } })).toBe('0 calls this hour (cap 240)');
    expect(slowFacts({
      ...base,
      slow: { state: 'waiting', nextCallInS: 12, callsThisHour: 3, tokensIn: 1234, tokensOut: 300, tokensCacheRead: 5000, pendingReverts: 2 },
    })).toBe('next call in 12 s · 3 calls this hour (cap 240) · 1.2k in / 0.3k out tokens · 5.0k cached · watching 2 changes for 30 s');
  });

  it('levels at -99 or below read -inf', () => {
    expect(levelText(-99)).toBe('-inf');
    expect(levelText(-98.6)).toBe('-99');
    expect(levelText(null)).toBe('-inf');
  });
});

describe('automatic rules', () => {
  const status = {
    autoGain: true, hwWritesEnabled: false,
    settings: { targetSpeechRmsDb: -18, auto: { noise: true, sibilance: false, plosives: true, proximity: true, headroom: true } },
    live: { gainDb: 2, speechRmsDb: -100, gateThreshold: -50, noiseFloorDb: -120, suppressorSensitivity: null, deesserAmount: 0.3,
      hpfFrequency: 80, lowShelfEnabled: false, lowShelfGain: 0, sibilance: 0.41, plosivesPerS: 3, proximityDb: 0, micGain: null,
      sibilanceOut: 0.1, sibilanceTarget: 0.12, plosivesOutPerS: 0.4 },
  };
  it('read the producer live block without engine values; no headroom rule without a hardware mic', () => {
    const rows = Object.fromEntries(ruleRows(status, null, null).map((r) => [r.label, r]));
    expect(rows['Gain']).toMatchObject({ value: '+2.0 dB', detail: 'waiting for speech', on: true });
    expect(rows['Noise floor → gate']).toMatchObject({ value: '-50 dB', detail: 'floor -inf dBFS' });
    expect(rows['Proximity → low shelf'].value).toBe('shelf off');
    expect(rows['Headroom → mic gain']).toBeUndefined();
  });
  it('give the sibilance and plosives the rules judge: after the chain, never the captured ones', () => {
    // The meters carry the voice as captured; the rules do not look at it.
    const rows = Object.fromEntries(ruleRows(status, null, { sibilance: 0.41, plosivesPerS: 3 }).map((r) => [r.label, r]));
    expect(rows['Sibilance → de-esser']).toMatchObject({ value: '30 %', on: false, detail: 'after the chain: index 0.10 (target 0.12)' });
    expect(rows['Plosives → high-pass']).toMatchObject({ value: '80 Hz', detail: 'after the chain: 0.4 plosives/s' });
  });
  it('prefer the meters and the engine parameters', () => {
    const params = { bypass: false, gain: { targetDb: -20 }, gate: { threshold: -44 }, eq: [{ enabled: true, gain: -1.5 }] };
    const meters = { gainDb: -1.25, speechRmsDb: -22.5, noiseFloorDb: -63.4 };
    const rows = Object.fromEntries(ruleRows({ ...status, micConnected: true, live: { ...status.live, suppressorSensitivity: -90, micGain: 12 } }, params, meters).map((r) => [r.label, r]));
    expect(rows['Gain']).toMatchObject({ value: '-1.3 dB', detail: 'speech -22.5 dBFS → target -20 dBFS' });
    expect(rows['Noise floor → gate']).toMatchObject({ value: '-44 dB', detail: 'floor -63 dBFS · mic suppressor -90 dB' });
    expect(rows['Proximity → low shelf'].value).toBe('-1.5 dB');
    expect(rows['Headroom → mic gain'].value).toBe('12 / 20');
    expect(ruleRows(status, { bypass: true }, null)[0].detail).toBe('chain bypassed');
  });
  it('show a switch at once', () => {
    expect(withSetting(status, 'auto.gain', false).autoGain).toBe(false);
    expect(withSetting(status, 'auto.noise', false).settings.auto).toMatchObject({ noise: false, plosives: true });
    expect(withSetting(status, 'slowIntervalS', 45).settings.slowIntervalS).toBe(45);
    expect(status.settings.auto.noise).toBe(true);
  });
});

describe('the action log', () => {
  const a = (id: number, more: object = {}) => ({ id, param: 'gate.threshold', applied: true, undone: false, undoOf: null, ...more });
  it('puts a new action first and replaces one it already holds', () => {
    expect(mergeAction([a(2), a(1)], a(3)).map((x) => x.id)).toEqual([3, 2, 1]);
    expect(mergeAction([a(2), a(1)], a(1, { reason: 'again' }))[1].reason).toBe('again');
  });
  it('an applied undo marks the row it undid; a refused one does not', () => {
    expect(mergeAction([a(2), a(1)], a(3, { undoOf: 1 })).find((x) => x.id === 1)?.undone).toBe(true);
    expect(mergeAction([a(2), a(1)], a(3, { undoOf: 1, applied: false })).find((x) => x.id === 1)?.undone).toBe(false);
  });
  it.each([
    [{ reason: 'sibilance high', undoOf: null }, 'sibilance high'],
    [{ reason: 'undo #11 (sibilance high)', undoOf: 11 }, 'undo #11 (sibilance high)'],
    [{ reason: 'undo #12 (undo #11 (sibilance high))', undoOf: 12 }, 'undo #12 (undo #11 (sibilance high))'],
    [{ reason: 'put back by hand', undoOf: 4 }, 'put back by hand (#4)'],
  ])('the Why of an action names what it undid once (%#)', (action, text) => expect(whyText(action)).toBe(text));
  it('keeps at most the newest 200', () => {
    const many = Array.from({ length: LOG_LIMIT }, (_, i) => a(LOG_LIMIT - i));
    const out = mergeAction(many, a(LOG_LIMIT + 1));
    expect(out).toHaveLength(LOG_LIMIT);
    expect(out[0].id).toBe(LOG_LIMIT + 1);
    expect(out[out.length - 1].id).toBe(2);
  });
});

describe('the mark beside a control the producer moved', () => {
  // The log newest first: the user set band 1 to +9 dB, then the fast loop walked it down.
  const act = (id: number, source: string, from: number, to: number, more: object = {}) =>
    ({ id, source, param: 'eq.0.gain', from, to, reason: `step ${id}`, applied: true, undone: false, undoOf: null, ...more });
  const walk = [act(4, 'fast', 7.2, 5.4), act(3, 'fast', 9, 7.2), act(2, 'user', 0, 9), act(1, 'fast', 0.5, 0)];
  const params = (gain: number) => ({ eq: [{ gain }] });
  it.each([
    ['the run back to the user’s value', walk, 5.4, { source: 'fast', from: 9, to: 5.4, reason: 'step 4', ids: [4, 3] }],
    ['a refused change inside the run is passed over', [act(5, 'slow', 5.4, 3, { applied: false }), ...walk], 5.4,
      { source: 'fast', from: 9, to: 5.4, ids: [4, 3] }],
    ['a typed request ends the run', [act(5, 'user-nl', 5.4, 3), ...walk], 3, null],
    ['moved since by the user', walk, 6, null],
    ['a value the user set on a page in between', [act(6, 'fast', -2, -1), ...walk], -1,
      { from: -2, to: -1, ids: [6] }],
    ['an undone change', [act(4, 'fast', 7.2, 5.4, { undone: true }), act(3, 'fast', 9, 7.2)], 7.2, null],
  ])('%s', (_name, log, gain, want) => {
    const m = producerMark(log, params(gain), 'eq.0.gain');
    if (want === null) expect(m).toBeNull();
    else expect(m).toMatchObject(want);
  });
  it('takes a typed request on the strength slider as a change of the strength', () => {
    const fast = { id: 1, source: 'fast', param: 'denoise.strength', from: 0.62, to: 0.6, reason: 'back to your 60 % ceiling', applied: true };
    const asked = { id: 2, source: 'user-nl', param: 'denoise.userStrength', from: 0.6, to: 0.6, reason: 'x', applied: true };
    const p = { denoise: { strength: 0.6 } };
    expect(producerMark([fast], p, 'denoise.strength')?.ids).toEqual([1]);
    expect(producerMark([asked, fast], p, 'denoise.strength')).toBeNull();
    expect(producerMark([fast], p, 'gate.threshold')).toBeNull();
  });
});
