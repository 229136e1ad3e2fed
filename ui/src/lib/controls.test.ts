import { describe, expect, it, vi } from 'vitest';
import {
  switchText, switchName, stateOnlyLabel, snap, sliderKey, sliderText, meterPercent, meterText, meterHot, hotkeyText, hotkeyTitle, parseHex, rgbToHex, hexToRgb,
  frequencyText, frequencyFromPosition, numberCommit, portCommit, PORT_ERROR, maskToken, automationTools, obsRetryText,
} from './controls';
import { noteName, sourceLabel, mappingLabel, targetLabel, sameTarget, unavailableText } from './midi';
import { deviceRole, friendlyName, isInternalEndpoint, isOwnDevice, followValue, masterOutputChoices } from './devices';
import { paramLabel, valueText, patchParams } from './params';
import { historyStep, phaseText, type HistoryCursor } from './speak';

describe('slider', () => {
  it.each([
    // value, min, max, step, want
    [0.35, 0, 1, 0.1, 0.4],
    [0.1 + 0.2, 0, 1, 0.1, 0.3],
    [7, 0, 10, 5, 5],
    [8, 0, 10, 5, 10],
    [-3, 0, 1, 0.1, 0],
    [12, 0, 10, 1, 10],
    [-17.3, -60, 0, 0.5, -17.5],
    [9.9, 0, 9.5, 1, 9],
    [NaN, 2, 5, 1, 2],
  ])('snap(%s) in %s..%s step %s = %s', (v, min, max, step, want) => expect(snap(v, min, max, step)).toBe(want));

  it('keys step, page, and jump to the ends without leaving the range', () => {
    expect(sliderKey('ArrowRight', 0.2, 0, 1, 0.1)).toBe(0.3);
    expect(sliderKey('ArrowDown', 0.3, 0, 1, 0.1)).toBe(0.2);
    expect(sliderKey('ArrowUp', 1, 0, 1, 0.1)).toBe(1);
    expect(sliderKey('ArrowLeft', 0, 0, 1, 0.1)).toBe(0);
    expect(sliderKey('PageUp', 10, 10, 60, 5)).toBe(60);
    expect(sliderKey('PageDown', 0.5, 0, 1, 0.05)).toBe(0);
    expect(sliderKey('Home', 33, 10, 60, 5)).toBe(10);
    expect(sliderKey('End', 33, 10, 60, 5)).toBe(60);
    expect(sliderKey('a', 33, 10, 60, 5)).toBeNull();
  });

  it('value text: formatter, whole steps unchanged, else one decimal, then the unit', () => {
    expect(sliderText(25, 5, ' Hz')).toBe('25 Hz');
    expect(sliderText(-3.25, 0.1, ' dB')).toBe('-3.3 dB');
    expect(sliderText(0.5, 0.05, '', (v) => `${Math.round(v * 100)} %`)).toBe('50 %');
  });

  it('log frequency: shown in Hz or kHz, moved to whole hertz or tens above 1 kHz', () => {
    expect(frequencyText(2500)).toBe('2.50 kHz');
    expect(frequencyText(12000)).toBe('12.0 kHz');
    expect(frequencyText(119.6)).toBe('120 Hz');
    expect(frequencyFromPosition(Math.log2(1234), 20, 20000)).toBe(1230);
    expect(frequencyFromPosition(Math.log2(123.4), 20, 20000)).toBe(123);
    expect(frequencyFromPosition(Math.log2(25000), 20, 20000)).toBe(20000);
  });
});

describe('switch', () => {
  it('a bare On/Off label follows the switch; any other label stays', () => {
    expect(switchText('On', false)).toBe('Off');
    expect(switchText('On', true)).toBe('On');
    expect(switchText('Off', true)).toBe('On');
    expect(switchText('', true)).toBe('');
    expect(switchText('Gate', false)).toBe('Gate');
    expect(switchName('Gate', undefined, null)).toBeUndefined();
    expect(switchName('On', 'Limiter', null)).toBe('Limiter');
    expect(stateOnlyLabel('On · 94 MB')).toBe(true);
    expect(stateOnlyLabel('Off')).toBe(true);
    expect(stateOnlyLabel('')).toBe(true);
    expect(stateOnlyLabel('Online mode')).toBe(false);
    expect(stateOnlyLabel('Gate')).toBe(false);
  });
});

describe('meter', () => {
  it.each([
    [-70, 0, '-inf dB', false], [-60, 0, '-inf dB', false], [-30, 50, '-30.0 dB', false],
    [-5, (55 / 60) * 100, '-5.0 dB', true], [3, 100, '+3.0 dB', true], [-0.04, ((59.96 / 60) * 100), '0.0 dB', true], [null, 0, '-inf dB', false],
  ])('%s dB', (db, pct, text, hot) => {
    expect(meterPercent(db)).toBeCloseTo(pct as number, 6);
    expect(meterText(db)).toBe(text);
    expect(meterHot(db)).toBe(hot);
  });
  it('reads loudness in LUFS', () => {
    expect(meterText(-16.04, 'LUFS')).toBe('-16.0 LUFS');
    expect(meterText(null, 'LUFS')).toBe('-inf LUFS');
  });
});

describe('hotkey capture', () => {
  const k = (code: string, mods: Partial<Record<'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey', boolean>> = {}) =>
    hotkeyText({ code, ctrlKey: false, shiftKey: false, altKey: false, metaKey: false, ...mods });

  it('names keys from their physical code with modifiers first in a fixed order', () => {
    expect(k('KeyM', { shiftKey: true, ctrlKey: true })).toBe('Ctrl+Shift+M');
    expect(k('Digit5', { altKey: true })).toBe('Alt+5');
    expect(k('ArrowUp', { metaKey: true, ctrlKey: true })).toBe('Ctrl+Win+Up');
    expect(k('F5')).toBe('F5');
    expect(k('Numpad1')).toBe('Numpad1');
  });

  it('modifiers alone never make a hotkey', () => {
    for (const code of ['ShiftLeft', 'ControlRight', 'AltLeft', 'MetaLeft']) expect(k(code, { ctrlKey: true, shiftKey: true })).toBeNull();
  });

  it('tooltip', () => {
    expect(hotkeyTitle(null, null)).toBe('Click, then press the key combination');
    expect(hotkeyTitle('Ctrl+M', null)).toBe('Ctrl+M — click to change');
    expect(hotkeyTitle('Ctrl+M', 'Taken by Mute')).toBe('Taken by Mute');
  });
});

describe('colour parsing', () => {
  it.each([
    ['#1E9DF2', '#1e9df2'], ['1e9df2', '#1e9df2'], ['#abc', '#aabbcc'], [' #FFF ', '#ffffff'],
    ['#12345', null], ['red', null], ['#ggg', null], [42, null],
  ])('%s', (v, want) => expect(parseHex(v)).toBe(want));

  it('round-trips rgb records and clamps', () => {
    expect(rgbToHex({ r: 30, g: 157, b: 242 })).toBe('#1e9df2');
    expect(rgbToHex({ r: 300, g: -4, b: 0.4 })).toBe('#ff0000');
    expect(hexToRgb('#1e9df2')).toEqual({ r: 30, g: 157, b: 242 });
    expect(hexToRgb('nope')).toBeNull();
  });
});

describe('number and port fields', () => {
  it('commit only a finite, in-range, changed number', () => {
    expect(numberCommit('abc', 5, 1, 365)).toBeNull();
    expect(numberCommit('400', 5, 1, 365)).toBeNull();
    expect(numberCommit('5', 5, 1, 365)).toBeNull();
    expect(numberCommit('', 5, 1, 365)).toBeNull();
    expect(numberCommit(' 14 ', 5, 1, 365)).toBe(14);
  });

  it('ports', () => {
    expect(portCommit('80', 8080)).toEqual({ error: PORT_ERROR });
    expect(portCommit('8080.5', 8080)).toEqual({ error: PORT_ERROR });
    expect(portCommit('8080', 8080)).toEqual({});
    expect(portCommit('9000', 8080)).toEqual({ port: 9000 });
  });

  it('a token is masked as six characters, an ellipsis and the last four, also when short', () => {
    expect(maskToken('abcdef0123456789')).toBe('abcdef…6789');
    expect(maskToken('abcdefgh')).toBe('abcdef…efgh');
  });

  it.each([
    [false, false, 'Let scripts control Brannock', '', 'Your scripts send it with every request; copy it only for them.'],
    [true, false, 'Let scripts and bnkctl control Brannock', '', 'bnkctl reads the token itself; copy it only for your own scripts.'],
    [false, true, 'Let scripts and Stream Deck control Brannock', ' (Stream Deck, scripts)', 'The Stream Deck plug-in reads the token itself; copy it only for your own scripts.'],
    [true, true, 'Let scripts, bnkctl and Stream Deck control Brannock', ' (Stream Deck, scripts)', 'bnkctl and the Stream Deck plug-in read the token themselves; copy it only for your own scripts.'],
  ])('the Automation card names only the tools offered (bnkctl %s, Stream Deck %s)', (cli, deck, label, kinds, note) => {
    expect(automationTools(cli, deck)).toEqual({ switchLabel: label, clientKinds: kinds, tokenNote: note });
  });
});

describe('select-like helpers', () => {
  it('follow value', () => {
    expect(followValue({ follows: true, device: 'x' })).toBe('__follow__');
    expect(followValue({ follows: false, device: 'Speakers' })).toBe('Speakers');
    expect(followValue({ follows: false, device: null })).toBe('off');
    expect(followValue(null)).toBe('off');
  });
});

describe('MIDI texts', () => {
  it('says once why MIDI is not available', () => {
    expect(unavailableText(false, 'the ALSA sequencer is not available (/dev/snd/seq is missing)'))
      .toBe('The ALSA sequencer is not available (/dev/snd/seq is missing). Plug a device in, or run "sudo modprobe snd-seq".');
    expect(unavailableText(false, null)).toBe('The system\'s MIDI service did not answer. Plug a device in, or run "sudo modprobe snd-seq".');
    expect(unavailableText(true, 'no driver')).toBe("Windows' MIDI service did not answer (no driver). Plug a device in, or check Device Manager.");
  });

  it('notes, sources and mappings', () => {
    expect(noteName(60)).toBe('C4');
    expect(noteName(61)).toBe('C#4');
    expect(noteName(0)).toBe('C-1');
    expect(sourceLabel({ type: 'program', number: 0 })).toBe('program 1');
    expect(sourceLabel({ type: 'cc', number: 7 })).toBe('CC 7');
    expect(mappingLabel({ source: { type: 'note', number: 61 }, channel: 0, device: 'nanoKONTROL' })).toBe('note C#4 ch 1 on nanoKONTROL');
    expect(mappingLabel({ source: { type: 'pitchBend' }, channel: null, device: null })).toBe('pitch bend (any device)');
  });

  it('targets', () => {
    const cat = { params: [{ path: 'gate.threshold', label: 'Gate threshold' }], actions: [{ action: 'mute', label: 'Mute' }], commands: [{ command: 'scene.apply', label: 'Scene' }] };
    expect(targetLabel({ kind: 'param', path: 'gate.threshold' }, cat)).toBe('Gate threshold');
    expect(targetLabel({ kind: 'param', path: 'x.y' }, cat)).toBe('x.y');
    expect(targetLabel({ kind: 'action', action: { action: 'sound', soundId: 4 } }, cat)).toBe('Sound #4');
    expect(targetLabel({ kind: 'action', action: { action: 'mute' } }, cat)).toBe('Mute');
    expect(targetLabel({ kind: 'command', command: 'scene.apply', arg: 'Stream' }, cat)).toBe('Scene: Stream');
    expect(sameTarget({ kind: 'action', action: { action: 'sound', soundId: 4 } }, { kind: 'action', action: { soundId: 4, action: 'sound' } })).toBe(true);
    expect(sameTarget({ kind: 'param', path: 'a' }, { kind: 'param', path: 'b' })).toBe(false);
    expect(sameTarget({ kind: 'command', command: 'c', arg: 'x' }, { kind: 'command', command: 'c', arg: 'y' })).toBe(false);
  });
});

describe('device naming', () => {
  // Each device has one name: Brannock's own under what they are; an outside cable stands in
  // for one on Windows, elsewhere it is someone else's device under its own name.
  it.each([
    // name, on Linux, on Windows, internal, own
    ['CABLE Output (VB-Audio Virtual Cable)', null, 'Brannock Mic', false, true],
    ['CABLE Output (Some Other Thing)', null, null, false, false],
    ['CABLE Input (VB-Audio Virtual Cable)', null, 'Brannock Mic feed', true, true],
    ['CABLE In 16ch (VB-Audio Virtual Cable)', null, 'Brannock Mic feed 16ch', true, true],
    ['Brannock Mic feed (VB-Audio Virtual Cable)', null, 'Brannock Mic feed', true, true],
    ['CABLE-B Input (VB-Audio Cable B)', null, null, false, true],
    ['Brannock Microphone (Brannock Virtual Audio)', 'Brannock Mic', 'Brannock Mic', false, true],
    ['Brannock Microphone (Input) (Brannock Virtual Audio)', 'Brannock Mic feed', 'Brannock Mic feed', true, true],
    ['Brannock Speakers (Brannock Virtual Audio)', 'Brannock Speakers', 'Brannock Speakers', false, true],
    ['Brannock Speakers (Loopback) (Brannock Virtual Audio)', 'Brannock Speakers return', 'Brannock Speakers return', true, true],
    ['Brannock Stream Mic (Brannock Virtual Audio)', 'Brannock Stream Mic', 'Brannock Stream Mic', false, true],
    ['Brannock Stream Mic (Input) (Brannock Virtual Audio)', 'Brannock Stream Mic feed', 'Brannock Stream Mic feed', true, true],
    ['Brannock Chat Mic (Brannock Virtual Audio)', 'Brannock Chat Mic', 'Brannock Chat Mic', false, true],
    ['Brannock Chat Mic (Input) (Brannock Virtual Audio)', 'Brannock Chat Mic feed', 'Brannock Chat Mic feed', true, true],
    ['Brannock Mic', 'Brannock Mic', 'Brannock Mic', false, true],
    ['Headset (USB)', null, null, false, false],
  ] as [string, string | null, string | null, boolean, boolean][])('%s', (name, linux, windows, internal, own) => {
    for (const [platform, want] of [['Linux', linux], ['Win32', windows]] as const) {
      vi.stubGlobal('navigator', { platform });
      try {
        expect(friendlyName(name), platform).toBe(want ?? name);
        expect(isInternalEndpoint(name), platform).toBe(internal);
        expect(isOwnDevice(name), platform).toBe(own);
      } finally {
        vi.unstubAllGlobals();
      }
    }
  });
  it('none', () => {
    expect(friendlyName(null)).toBe('');
    expect(deviceRole('')).toBeNull();
  });

  it('offers the master no device of Brannock\'s own, unless it is the stored choice', () => {
    const eps = [
      { id: 'o', name: 'Test Output' }, { id: 'spk', name: 'Brannock Speakers (Brannock Virtual Audio)' },
      { id: 'sf', name: 'Brannock Stream Mic (Input) (Brannock Virtual Audio)' }, { id: 'cf', name: 'Brannock Chat Mic (Input) (Brannock Virtual Audio)' },
      { id: 'mf', name: 'Brannock Microphone (Input) (Brannock Virtual Audio)' }, { id: 'a', name: 'CABLE-A Input (VB-Audio Cable A)' },
      { id: 'h', name: 'Desk Speakers' },
    ];
    expect(masterOutputChoices(eps, null, 'o')).toEqual([
      { id: null, label: 'System default (Test Output)' }, { id: 'o', label: 'Test Output' }, { id: 'h', label: 'Desk Speakers' },
    ]);
    expect(masterOutputChoices(eps, 'spk', 'spk').map((c) => c.label)).toEqual(['System default (Brannock Speakers)', 'Test Output', 'Brannock Speakers', 'Desk Speakers']);
  });
});

describe('parameter texts', () => {
  it.each([
    ['gate.threshold', 'Gate threshold'], ['denoise.enabled', 'Noise suppression'], ['compressor.makeupGain', 'Compressor makeup gain'],
    ['eq.2.gain', 'EQ band 3 gain'], ['enhance.bass.freqHz', 'Bass enhancer frequency'], ['something.else', 'something.else'],
  ])('%s', (p, want) => expect(paramLabel(p)).toBe(want));

  it('values', () => {
    expect(valueText(3)).toBe('3');
    expect(valueText(0.256)).toBe('0.26');
    expect(valueText(-12.34)).toBe('-12.3');
    expect(valueText(true)).toBe('on');
    expect(valueText(null)).toBe('—');
  });

  it('optimistic patch leaves the original alone; userStrength sets strength and ceiling', () => {
    const p = { denoise: { strength: 0.2, ceiling: 0.3 }, gate: { threshold: -40 } };
    const q = patchParams(p, 'denoise.userStrength', 0.7);
    expect(q.denoise).toEqual({ strength: 0.7, ceiling: 0.7 });
    expect(p.denoise.strength).toBe(0.2);
    expect(patchParams(p, 'gate.threshold', -30).gate.threshold).toBe(-30);
  });
});

describe('speak input', () => {
  const start: HistoryCursor = { pos: null, saved: '' };
  it('up steps back to the oldest keeping the typed text; down past the newest restores it', () => {
    const h = ['one', 'two', 'three'];
    let r = historyStep('up', 'draft', h, start)!;
    expect(r.text).toBe('three');
    r = historyStep('up', r.text, h, r.cur)!;
    r = historyStep('up', r.text, h, r.cur)!;
    r = historyStep('up', r.text, h, r.cur)!;
    expect(r.text).toBe('one');
    r = historyStep('down', r.text, h, r.cur)!;
    expect(r.text).toBe('two');
    r = historyStep('down', r.text, h, r.cur)!;
    r = historyStep('down', r.text, h, r.cur)!;
    expect(r).toEqual({ text: 'draft', cur: { pos: null, saved: '' } });
    expect(historyStep('down', 'draft', h, r.cur)).toBeNull();
  });
  it('a line break or an empty history leaves the arrows to the text area', () => {
    expect(historyStep('up', 'a\nb', ['x'], start)).toBeNull();
    expect(historyStep('up', '', [], start)).toBeNull();
  });
  it('phase line', () => {
    expect(phaseText({ phase: 'idle' })).toBe('');
    expect(phaseText({ phase: 'speaking', raw: true, queued: 2 })).toBe('speaking (as is) · 2 waiting');
    expect(phaseText({ phase: 'loadingVoice' })).toBe('loading voice…');
  });
});

describe('the OBS reconnect line', () => {
  it.each([
    [{ looking: true, retryInS: 31 }, ' Looking for OBS every second: Brannock connects as soon as it is listening.'],
    [{ looking: false, retryInS: 10 }, ' Trying again in 10 s.'],
    [{ looking: false, retryInS: null }, ''],
  ])('%o', (status, text) => expect(obsRetryText(status)).toBe(text));
});
