import { describe, expect, it, vi } from 'vitest';
import {
  PathWriter, balanceText, bandChip, bandDb, colourHex, eqCurve, eqX, eqY, isLegacy, levelText, notFoundText, planLines,
  MIC_GAIN_STEPS, micGainText, repairCount, restoreText, setPath, trimText,
} from './mic';
import { fakeTimers } from './fake_timers';

describe('shown state', () => {
  it('sets a dotted path in a copy, indexing lists', () => {
    const s = { eq: { simple: { bands: [{ gain: 0 }, { gain: 1 }] } }, micGain: 3 };
    const t = setPath(s, 'eq.simple.bands.1.gain', 4);
    expect(t.eq.simple.bands[1].gain).toBe(4);
    expect(s.eq.simple.bands[1].gain).toBe(1);
    expect(Array.isArray(t.eq.simple.bands)).toBe(true);
    expect(setPath(s, 'micGain', 9).micGain).toBe(9);
  });

  it('tells older firmware apart', () => {
    expect(isLegacy('1.2.9')).toBe(true);
    expect(isLegacy('1.2.0.188')).toBe(true);
    expect(isLegacy('0.9')).toBe(true);
    expect(isLegacy('')).toBe(true);
    expect(isLegacy('1.3')).toBe(false);
    expect(isLegacy('1.3.0.0')).toBe(false);
    expect(isLegacy('2.0')).toBe(false);
    expect(isLegacy('x.5')).toBe(true);
  });

  it('writes colours as #rrggbb with clamped parts', () => {
    expect(colourHex({ r: 255, g: 128, b: 0 })).toBe('#ff8000');
    expect(colourHex({ r: 300, g: -4, b: 15.6 })).toBe('#ff0010');
    expect(colourHex(null)).toBe('#000000');
  });
});


const settle = () => new Promise((r) => setTimeout(r, 0));

describe('coalesced writes', () => {
  it('writes the first change at once and the newest held value every 50 ms', async () => {
    const clock = fakeTimers();
    const sent: [string, unknown][] = [];
    const shown: any[] = [];
    const w = new PathWriter({
      send: async (p, v) => {
        sent.push([p, v]);
        return { v };
      },
      onState: (s) => shown.push(s),
      onError: () => {},
      setTimer: clock.setTimer,
      clearTimer: clock.clearTimer,
    });
    // A one-second drag with a change every 10 ms.
    for (let t = 0; t < 1000; t += 10) {
      w.change('suppressor.amount', t / 10);
      clock.advance(10);
    }
    clock.advance(200);
    await settle();
    expect(sent.length).toBeGreaterThanOrEqual(19);
    expect(sent.length).toBeLessThanOrEqual(21);
    expect(sent[0]).toEqual(['suppressor.amount', 0]);
    expect(sent[sent.length - 1]).toEqual(['suppressor.amount', 99]);
    // Another path has a window of its own.
    w.change('micGain', 5);
    expect(sent[sent.length - 1]).toEqual(['micGain', 5]);
  });

  it('keeps only the newest answer and reports failures', async () => {
    const clock = fakeTimers();
    const resolvers: ((v: any) => void)[] = [];
    const shown: any[] = [];
    const errors: unknown[] = [];
    const w = new PathWriter({
      send: (_p, v) => (v === 'bad' ? Promise.reject('refused') : new Promise((r) => resolvers.push(() => r({ v })))),
      onState: (s) => shown.push(s),
      onError: (e) => errors.push(e),
      setTimer: clock.setTimer,
      clearTimer: clock.clearTimer,
    });
    w.change('a', 1);
    w.change('b', 2);
    expect(w.busy).toBe(true);
    resolvers[1](null); // the newer answer first
    await settle();
    resolvers[0](null); // the older one late
    await settle();
    expect(shown).toEqual([{ v: 2 }]);
    expect(w.busy).toBe(false);
    clock.advance(60);
    w.change('a', 'bad');
    await settle();
    expect(errors).toEqual(['refused']);
  });

  it('reports idle once every window has closed and every answer is in', async () => {
    const clock = fakeTimers();
    const resolvers: (() => void)[] = [];
    let idle = 0;
    const w = new PathWriter({
      send: () => new Promise((r) => resolvers.push(() => r({}))),
      onState: () => {},
      onError: () => {},
      onIdle: () => idle++,
      setTimer: clock.setTimer,
      clearTimer: clock.clearTimer,
    });
    w.change('a', 1);
    w.change('a', 2);
    clock.advance(50); // the held 2 goes out
    expect(w.idle).toBe(false);
    resolvers[0]();
    resolvers[1]();
    await settle();
    expect(idle).toBe(0); // the window is still open
    clock.advance(50);
    expect(idle).toBe(1);
    expect(w.idle).toBe(true);
    expect(w.writes).toBe(2);
  });
});

describe('EQ response', () => {
  it('sums the bands the cookbook way', () => {
    const bell = { enabled: true, kind: 'bellBand', frequency: 1000, gain: 6, q: 1 };
    expect(bandDb(bell, 1000)).toBeCloseTo(6, 1);
    expect(bandDb(bell, 20)).toBeCloseTo(0, 1);
    expect(bandDb({ ...bell, enabled: false }, 1000)).toBe(0);
    expect(bandDb({ ...bell, kind: 'notSet' }, 1000)).toBe(0);
    const hp = { enabled: true, kind: 'highPassFilter', frequency: 1000, gain: 0, q: 0.7 };
    expect(bandDb(hp, 100)).toBeLessThan(-30);
    expect(bandDb(hp, 10000)).toBeCloseTo(0, 0);
    expect(bandDb({ enabled: true, kind: 'notchFilter', frequency: 1000, gain: 0, q: 2 }, 1000)).toBeLessThan(-100);
    expect(bandDb({ enabled: true, kind: 'lowShelf', frequency: 200, gain: -6, q: 0.7 }, 30)).toBeCloseTo(-6, 0);
    expect(bandDb({ enabled: true, kind: 'highShelf', frequency: 5000, gain: 6, q: 0.7 }, 19000)).toBeCloseTo(6, 0);
    const pts = eqCurve([bell]).split(' ');
    expect(pts.length).toBe(160);
    expect(pts[0]).toBe('0.0,90.0');
    expect(pts[159].startsWith('800.0,')).toBe(true);
    expect(eqX(2000)).toBeCloseTo(533.3, 1);
    expect(eqY(15)).toBe(0);
  });

  it('labels band chips', () => {
    expect(bandChip({ enabled: true, kind: 'bellBand', frequency: 1250, gain: 2 }, 4)).toBe('5 1.25k +2.0');
    expect(bandChip({ enabled: true, kind: 'highPassFilter', frequency: 80 }, 0)).toBe('1 80');
    expect(bandChip({ enabled: true, kind: 'lowShelf', frequency: 12500, gain: -3 }, 8)).toBe('9 12.5k -3.0');
    expect(bandChip({ enabled: false, kind: 'bellBand', frequency: 80 }, 1)).toBe('2 off');
  });
});

describe('texts', () => {
  it('lists six settings of a restore offer and counts the rest', () => {
    const diff = ['micGain', 'a', 'b', 'c', 'd', 'e', 'f', 'g'];
    expect(restoreText({ reason: 'unclean-shutdown', diff, savedAt: 'T' }, (v) => `<${v}>`)).toBe(
      'Brannock did not shut down cleanly last time and 8 settings differ from the last known good state (saved <T>): micGain, a, b, c, d, e, +2 more');
    expect(restoreText({ reason: 'reconnect', diff: ['x'], savedAt: 'T' }, String)).toBe(
      'The mic reconnected and 1 setting differs from the last known good state (saved T): x');
  });

  it('explains why no mic is held', () => {
    expect(notFoundText(null).text.startsWith('No BEACN Mic found.')).toBe(true);
    // The instances are Windows' registry's: elsewhere the banner says only that the mic was seen.
    expect(notFoundText({ micOnUsb: false, instances: [{}, {}] }).text).toMatch(/ A BEACN Mic has been seen on this PC before; it is not present right now\.$/);
    vi.stubGlobal('navigator', { platform: 'Win32' });
    try {
      expect(notFoundText({ micOnUsb: false, instances: [{}, {}] }).text).toContain('(2 interface instances in the registry)');
    } finally {
      vi.unstubAllGlobals();
    }
    const held = notFoundText({ micOnUsb: true, openResult: 'busy', holders: [{ exe: 'beacn.exe', pid: 7 }, { exe: 'obs.exe', pid: 8 }] });
    expect(held.text).toBe("The BEACN Mic is on USB but Brannock does not hold it yet (last open attempt: busy). Only one program can hold the mic's control interface at a time; these may have it:");
    expect(held.holders).toEqual(['beacn.exe (pid 7)']);
    expect(notFoundText({ micOnUsb: true, openResult: 'x', holders: [] }).text.endsWith(' Retrying with backoff; unplugging and replugging the mic also works.')).toBe(true);
    expect(repairCount({ instances: [{ present: true, guidPresent: false }, { present: false, guidPresent: false }, { present: true, guidPresent: true }] })).toBe(1);
  });

  it('formats levels, trims, balance and the plan', () => {
    expect(levelText(-99)).toBe('-inf');
    expect(levelText(-12.34)).toBe('-12.3 dBFS');
    expect(trimText(1.25)).toBe('+1.3 dB');
    expect(trimText(-2)).toBe('-2.0 dB');
    expect(balanceText(0)).toBe('centre');
    expect(balanceText(-20)).toBe('L 20');
    expect(balanceText(5)).toBe('R 5');
    expect(planLines({ hardware: { current: 12, proposed: 10 }, trimBeforeDb: 0, trimDb: 0.02 })).toEqual(['Mic gain (hardware): 12 → 10']);
    expect(planLines({ hardware: null, trimBeforeDb: 0, trimDb: -1.5 })).toEqual(['Software trim: 0.0 dB → -1.5 dB']);
    expect(planLines({ hardware: { current: 3, proposed: 3 }, trimBeforeDb: 1, trimDb: 1 })).toEqual(['No change needed: your level is already right.']);
  });

  it.each([
    [3, '3 (3 of 20)'], [20, '20 (20 of 20)'],
    // What no mic (or an unread one) reports is no step of the 3 to 20 range.
    [0, '–'], [21, '–'], [null, '–'],
  ])('reads mic gain %s within the range its note counts', (g, text) => {
    expect(micGainText(g)).toBe(text);
    expect(MIC_GAIN_STEPS).toBe(18);
  });
});
