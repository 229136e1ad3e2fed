import { describe, expect, it } from 'vitest';
import { PICK, automixBar, checkButton, clockLine, guestDeviceOptions, micDistance, nameToSave, statePill } from './cohosts';

const devices = [
  { name: 'Microphone (USB Audio Device)', direction: 'capture', isDefault: true },
  { name: 'Brannock Microphone (Brannock Virtual Audio)', direction: 'capture' },
  { name: 'CABLE Output (VB-Audio Virtual Cable)', direction: 'capture' },
  { name: 'Guest Mic (USB PnP Audio)', direction: 'capture' },
  { name: 'Speakers (Realtek(R) Audio)', direction: 'render' },
];

describe('guest device options', () => {
  it('leave out the own input, our virtual endpoints and render devices', () => {
    const o = guestDeviceOptions(devices, 'Microphone (USB Audio Device)', null);
    expect(o).toEqual([{ value: PICK, label: 'Pick a device…' }, { value: 'Guest Mic (USB PnP Audio)', label: 'Guest Mic (USB PnP Audio)' }]);
  });
  it('take the default capture device as the own input while none is set', () => {
    const o = guestDeviceOptions(devices, null, null).map((x) => x.value);
    expect(o).not.toContain('Microphone (USB Audio Device)');
  });
  it('keep a chosen device that is gone as "(not connected)"', () => {
    const o = guestDeviceOptions(devices, 'Guest Mic (USB PnP Audio)', 'Old Mic');
    expect(o.map((x) => x.label)).toEqual(['Pick a device…', 'Old Mic (not connected)', 'Microphone (USB Audio Device)']);
  });
});

describe('strip texts', () => {
  it.each([
    [-120, 1, 'out'], [-99, 1, 'out'], [-0.1, 0, 'open'], [0, 0, 'open'], [-12.4, 12.4 / 40, '12 dB'], [-60, 1, '40 dB'],
  ])('auto-mix bar at %s dB', (gain, share, text) => {
    const b = automixBar(gain);
    expect(b.share).toBeCloseTo(share);
    expect(b.text).toBe(text);
  });
  it('reads a 2 ms acoustic delay as about 0.7 m, never below 0', () => {
    expect(micDistance(2)).toBe('0.7');
    expect(micDistance(-1)).toBe('0.0');
  });
  it('builds the clock line of a running guest', () => {
    expect(clockLine({ driftPpm: 98.6, latencyMs: 31.2, measured: true, acousticMs: 2, underruns: 1 }))
      .toBe('Clock +99 ppm · reaches the mix 31 ms after it was captured · lined up from the bleed (mics ~0.7 m apart) · 1 dropout');
    expect(clockLine({ driftPpm: -3, latencyMs: 20, measured: false, underruns: 0 }))
      .toBe('Clock -3 ppm · reaches the mix 20 ms after it was captured');
  });
  it('maps states to pills and the check to its button', () => {
    expect(statePill('running')).toEqual({ text: 'live', tone: 'green' });
    expect(statePill('missing')).toEqual({ text: 'not connected', tone: 'red' });
    expect(checkButton({ step: 'talk', secondsLeft: 7.2 })).toBe('Talk… 8 s');
    expect(checkButton({ step: 'done' })).toBe('Check level');
  });
  it('saves a name only when it is non-empty and changed', () => {
    expect(nameToSave('  ', 'Ann')).toBeNull();
    expect(nameToSave(' Ann ', 'Ann')).toBeNull();
    expect(nameToSave(' Bo ', 'Ann')).toBe('Bo');
    expect(nameToSave('x'.repeat(50), 'Ann')).toBe('x'.repeat(40));
  });
});
