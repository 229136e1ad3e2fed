import { describe, expect, it } from 'vitest';
import {
  chartRange, driverPresent, durationText, formatText, headsetFace, headsetPill, rateText, safeMicLead, safetyWrites, severityPill, visibleSources,
} from './health';

describe('health words', () => {
  it('reads rates and formats', () => {
    expect(rateText(48000)).toBe('48 kHz');
    expect(rateText(44100)).toBe('44.1 kHz');
    expect(formatText({ sampleRate: 44100, float: false, validBits: 24, channels: 2 })).toBe('44.1 kHz · 24-bit · 2 ch');
    expect(formatText({ sampleRate: 48000, float: true, validBits: 32, channels: 1 })).toBe('48 kHz · 32-bit float · 1 ch');
    expect(formatText(null)).toBe('unknown');
  });

  it('reads durations at their three scales', () => {
    expect([89, 90, 5399, 5400, 9000].map(durationText)).toEqual(['89 s', '2 min', '90 min', '1.5 h', '2.5 h']);
  });

  it('names severities', () => {
    expect(['high', 'medium', 'low', 'ok', 'other'].map((s) => severityPill(s).text)).toEqual([
      'fix this', 'worth fixing', 'tip', 'good', 'good',
    ]);
  });

  it('shows the stream rows that matter', () => {
    const rows = ['mic', 'virtualMic', 'monitor', 'speakersIn', 'speakersOut'].map((source) => ({ source, total: 0 }));
    expect(visibleSources(rows, false, false)).toEqual([]);
    expect(visibleSources(rows, true, false).map((r) => r.source)).toEqual(['mic', 'virtualMic']);
    rows[2].total = 1;
    expect(visibleSources(rows, false, true).map((r) => r.source)).toEqual(['monitor', 'speakersIn', 'speakersOut']);
  });

  it('sizes the chart and orders the buffer writes', () => {
    expect(chartRange([], 7200)).toEqual({ from: 3600, to: 7200, max: 4 });
    expect(chartRange([{ t: 0, glitches: 2 }, { t: 15, glitches: 9 }], 0)).toEqual({ from: 0, to: 15, max: 9 });
    expect(safetyWrites(true, 20)).toEqual([{ path: 'buffer.autoTune', value: false }, { path: 'buffer.safetyMs', value: 20 }]);
    expect(safetyWrites(false, 0)).toEqual([{ path: 'buffer.safetyMs', value: 0 }]);
  });

  it('a headset reads its mode and its faces', () => {
    const classic = { stereo: 'Headphones (Buds Stereo)', mic: { id: 'm', name: 'Headset (Buds Hands-Free AG Audio)' }, rate: 16000, channels: 1 };
    const cases: [any, string, string][] = [
      [{ ...classic, callMode: true }, 'call mode', 'Headphones (Buds Stereo) · Headset (Buds Hands-Free AG Audio) · 16 kHz mono'],
      [{ ...classic, rate: 48000, channels: 2 }, 'stereo', 'Headphones (Buds Stereo) · Headset (Buds Hands-Free AG Audio) · 48 kHz 2 ch'],
      [{ leAudio: true, callMode: true, stereo: 'Pods', mic: null, rate: null }, 'LE Audio', 'Pods'],
      [{ stereo: null, mic: null, rate: 44100, channels: 2 }, 'stereo', '44.1 kHz 2 ch'],
    ];
    for (const [h, pill, face] of cases) {
      expect(headsetPill(h).text).toBe(pill);
      expect(headsetFace(h)).toBe(face);
    }
  });

  it('the driver counts as present when known and installed, or unknown but loaded', () => {
    const cases: [any, boolean][] = [
      [null, false],
      [{ state: 'notInstalled', loaded: false }, false],
      [{ state: 'notInstalled', loaded: true }, false],
      [{ state: 'testSigned', loaded: false }, true],
      [{ state: 'attestationSigned', loaded: true }, true],
      [{ state: 'unknown', loaded: false }, false],
      [{ state: 'unknown', loaded: true }, true],
    ];
    for (const [d, want] of cases) expect(driverPresent(d), JSON.stringify(d)).toBe(want);
  });
});

describe('safe mode without a driver', () => {
  it.each([
    ['Stays: it is a sound-server device, no driver', /^With no driver to move off, safe mode leaves Brannock Mic/],
    ['Brannock Mic feed (unchanged)', /^With no driver to move off/],
    ['not set', /^With no driver to move off/],
    ['CABLE Input (VB-Audio Virtual Cable)', /^Safe mode moves Brannock Mic to CABLE Input \(VB-Audio Virtual Cable\) while it is on;/],
  ])('the lead follows the table row %s', (safe, lead) => {
    expect(safeMicLead([{ item: 'Speakers chain source', safe: 'x' }, { item: 'Virtual mic', safe }])).toMatch(lead);
  });
  it('with no table yet it does not claim a move', () => expect(safeMicLead(null)).toMatch(/^With no driver/));
});
