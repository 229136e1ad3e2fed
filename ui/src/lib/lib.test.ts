import { deviceLabeler, hardwareMicPresent } from './devices';
import { describe, expect, it, vi } from 'vitest';
import { cutDb, elapsed, signed, signedDb, sizeText, startPageFrom, isPageId } from './format';
import { readFolds, writeFolds, isOpen, NAV_KEY } from './nav';
import { throttled, setMeterInterval, intervalFromPerf } from './throttle';
import { errorText } from './bridge';
import { pickedWords } from './files';
import { plainError } from './errors';

describe('texts', () => {
  it('turns a text meant for developers into a sentence naming the feature', () => {
    expect(errorText('state for parameter `state` of command `sing_state` is not registered: this part of Brannock is not running in this process'))
      .toBe('Sing-along is not running in Brannock right now. Restart Brannock; if it stays, send a problem report (Settings › About).');
    expect(plainError('invalid args `value` for command `looper_set`: invalid type: string "x", expected f32'))
      .toBe('The looper could not read this request. Reload the page; if it stays, send a problem report (Settings › About).');
    expect(plainError('command zz_do missing required key path')).toMatch(/^This part of Brannock could not read this request/);
    expect(plainError('Choose an input device first')).toBe('Choose an input device first');
  });

  it('names the picked file, not the folder it was handed over in', () => {
    const chosen = { path: '/run/user/1000/brannock-files-Ab12/take one.zip', name: 'take one.zip' };
    expect(pickedWords('"/run/user/1000/brannock-files-Ab12/take one.zip" is not a settings backup', chosen))
      .toBe('"take one.zip" is not a settings backup');
    expect(pickedWords('Could not read it', chosen)).toBe('Could not read it');
    // In the desktop window the path is the file the user picked.
    expect(pickedWords('/home/u/a.zip is damaged', { path: '/home/u/a.zip', name: '/home/u/a.zip' })).toBe('/home/u/a.zip is damaged');
  });

  it.each([
    [0, '0:00'], [59.9, '0:59'], [61, '1:01'], [3600, '1:00:00'], [3725, '1:02:05'],
  ])('elapsed(%s) = %s', (s, want) => expect(elapsed(s)).toBe(want));

  // One minus sign on every page: the hyphen-minus a number's own text has.
  it.each([
    [2.94, '+2.9', '+2.9 dB'], [-9.94, '-9.9', '-9.9 dB'], [0, '0.0', '0.0 dB'], [-0.04, '0.0', '0.0 dB'], [0.04, '0.0', '0.0 dB'],
  ])('signed(%s)', (v, text, db) => {
    expect(signed(v)).toBe(text);
    expect(signedDb(v)).toBe(db);
    expect(`${signed(v)}${signedDb(v)}`).not.toMatch(/\u2212/);
  });
  it('an amount taken away reads as a cut', () => {
    expect([cutDb(6), cutDb(-6), cutDb(12, 0), cutDb(0)]).toEqual(['-6.0 dB', '-6.0 dB', '-12 dB', '0.0 dB']);
  });

  it('sizes', () => {
    expect(sizeText(1023)).toBe('1023 B');
    expect(sizeText(1536)).toBe('1.5 KB');
  });

  it('start page is Sing only for "sing"', () => {
    expect(startPageFrom('sing')).toBe('sing');
    for (const v of ['mixer', 'other', undefined, null]) expect(startPageFrom(v)).toBe('mixer');
    expect(isPageId('audioSetup')).toBe(true);
    expect(isPageId('nope')).toBe(false);
  });

  it('error text', () => {
    expect(errorText('Choose an input device first')).toBe('Choose an input device first');
    expect(errorText({ message: 'boom' })).toBe('boom');
    expect(errorText(42)).toBe('42');
  });
});

describe('fold state', () => {
  const store = (init: Record<string, string> = {}) => {
    const m = new Map(Object.entries(init));
    return { getItem: (k: string) => m.get(k) ?? null, setItem: (k: string, v: string) => void m.set(k, v), m };
  };

  it('unreadable or missing storage counts as all open', () => {
    expect(readFolds(undefined)).toEqual({});
    expect(readFolds(store({ [NAV_KEY]: 'not json' }))).toEqual({});
    expect(readFolds(store({ [NAV_KEY]: '[false]' }))).toEqual({});
    expect(isOpen({}, 'music')).toBe(true);
  });

  it('round-trips and a failed write is ignored', () => {
    const s = store();
    writeFolds(s, { music: false, voice: true });
    expect(isOpen(readFolds(s), 'music')).toBe(false);
    expect(isOpen(readFolds(s), 'voice')).toBe(true);
    expect(() => writeFolds({ setItem: () => { throw new Error('full'); } }, { a: false })).not.toThrow();
  });
});

describe('meter throttle', () => {
  it('delivers every event at 0 ms and thins to one per 500 ms in game mode', () => {
    let now = 0;
    const got: number[] = [];
    setMeterInterval(0);
    const h = throttled((p: number) => got.push(p), () => now);
    h(1); h(2);
    expect(got).toEqual([1, 2]);
    setMeterInterval(intervalFromPerf({ gameMode: { active: true }, settings: { gameSlowMeters: true } }));
    now = 1000; h(3);
    now = 1200; h(4);
    now = 1500; h(5);
    expect(got).toEqual([1, 2, 3, 5]);
    expect(intervalFromPerf({ gameMode: { active: true }, settings: { gameSlowMeters: false } })).toBe(0);
    setMeterInterval(0);
  });
});

describe('device labels in one list', () => {
  // On Windows the cable stands in for Brannock Speakers and the two are told apart; off
  // Windows the cable is not Brannock's, so each already has a name of its own.
  it.each([
    ['Linux', 'Brannock Speakers', 'CABLE-A Input (VB-Audio Cable A)'],
    ['Win32', 'Brannock Speakers (Brannock driver)', 'Brannock Speakers (VB-CABLE)'],
  ])('tells apart two devices that would read the same, and only those (%s)', (platform, own, cable) => {
    vi.stubGlobal('navigator', { platform });
    const names = ['Brannock Speakers (Brannock Virtual Audio)', 'CABLE-A Input (VB-Audio Cable A)', 'Headphones (USB)', 'Brannock Microphone (Brannock Virtual Audio)'];
    try {
      expect(names.map(deviceLabeler(names))).toEqual([own, cable, 'Headphones (USB)', 'Brannock Mic']);
    } finally {
      vi.unstubAllGlobals();
    }
    // A name listed twice is still one device.
    expect(deviceLabeler([names[0], names[0]])(names[0])).toBe('Brannock Speakers');
  });
});

describe('the hardware mic', () => {
  it('is here when the hardware module holds it or sees it on USB, or one of its endpoints is listed', () => {
    const usb = ['Microphone (USB Audio Device)', 'Speakers (Realtek(R) Audio)'];
    expect(hardwareMicPresent(null, usb)).toBe(false);
    expect(hardwareMicPresent({ connected: false, micOnUsb: false }, [null, undefined, ...usb])).toBe(false);
    expect(hardwareMicPresent({ connected: true }, usb)).toBe(true);
    expect(hardwareMicPresent({ micOnUsb: true }, usb)).toBe(true);
    expect(hardwareMicPresent(null, [...usb, 'Headphones (BEACN Mic)'])).toBe(true);
    // A name that merely contains the letters is not the hardware.
    expect(hardwareMicPresent(null, ['Beacnet Studio Mic'])).toBe(false);
  });
});
