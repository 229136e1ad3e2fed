import { describe, expect, it, vi } from 'vitest';
import {
  NONE, ParamWriter, RawHold, abButton, aecPill, bipolar, costPollMs, deviceOptions, deviceParam, deviceValue, hearMyselfFeedbackNote,
  hearMyselfOffNote, levelText,
  matchText, monitorModeOptions, monitorModeShown, safetyLine, sidetoneEstimateText, sidetoneMsText, sidetonePill, stackedText, stageLabel, stageWidth, statusLine, strengthText, suppressorInUse, wetPill,
} from './chain';

const devices = [
  { name: 'Microphone (USB Audio Device)', direction: 'capture', isDefault: true },
  { name: 'Brannock Microphone (Brannock Virtual Audio)', direction: 'capture' },
  { name: 'Speakers (Realtek(R) Audio)', direction: 'render', isDefault: true },
  { name: 'Brannock Microphone (Input) (Brannock Virtual Audio)', direction: 'render' },
  { name: 'Headphones (Sim Headset)', direction: 'render' },
];

// Brannock's own devices, and the cables standing in for them, by direction.
const OWN = [
  { name: 'Brannock Stream Mic (Brannock Virtual Audio)', direction: 'capture' },
  { name: 'Brannock Chat Mic (Brannock Virtual Audio)', direction: 'capture' },
  { name: 'Brannock Speakers (Loopback) (Brannock Virtual Audio)', direction: 'capture' },
  { name: 'CABLE Output (VB-Audio Virtual Cable)', direction: 'capture' },
  { name: 'Brannock Speakers (Brannock Virtual Audio)', direction: 'render' },
  { name: 'Brannock Stream Mic (Input) (Brannock Virtual Audio)', direction: 'render' },
  { name: 'Brannock Chat Mic (Input) (Brannock Virtual Audio)', direction: 'render' },
  { name: 'CABLE-A Input (VB-Audio Cable A)', direction: 'render' },
];

describe('device options', () => {
  it('lists None first, then a vanished current value, then the devices of the direction', () => {
    const o = deviceOptions(devices, 'capture', 'Gone Mic', 'real');
    expect(o.map((x) => x.label)).toEqual(['None', 'Gone Mic (not found)', 'Microphone (USB Audio Device) (default)']);
    expect(o[0].value).toBe(NONE);
  });

  it('leaves Brannock\'s own devices out of the input and the monitor, unless one is the current value', () => {
    const all = [...devices, ...OWN];
    expect(deviceOptions(all, 'capture', null, 'real').map((x) => x.value)).toEqual([NONE, 'Microphone (USB Audio Device)']);
    expect(deviceOptions(all, 'render', null, 'real').map((x) => x.value)).toEqual([NONE, 'Speakers (Realtek(R) Audio)', 'Headphones (Sim Headset)']);
    const current = deviceOptions(all, 'render', 'Brannock Microphone (Input) (Brannock Virtual Audio)', 'real');
    expect(current.map((x) => x.label)).toContain('Brannock Mic feed');
  });

  it('offers the voice the Brannock Mic feed, and none of the devices Brannock itself plays into', () => {
    const all = [...devices, ...OWN, { name: 'CABLE Input (VB-Audio Virtual Cable)', direction: 'render' }];
    expect(deviceOptions(all, 'render', null, 'voice').map((x) => x.label)).toEqual(
      ['None', 'Speakers (Realtek(R) Audio) (default)', 'Brannock Mic feed', 'Headphones (Sim Headset)', 'CABLE Input (VB-Audio Virtual Cable)']);
    // A stored choice stays, under its one name.
    const stored = deviceOptions(all, 'render', 'Brannock Speakers (Brannock Virtual Audio)', 'voice');
    expect(stored.filter((x) => x.label.startsWith('Brannock Speakers')).map((x) => x.label)).toEqual(['Brannock Speakers']);
  });

  it('maps None to null and back', () => {
    expect(deviceParam(NONE)).toBeNull();
    expect(deviceParam('X')).toBe('X');
    expect(deviceValue(null)).toBe(NONE);
  });
});

describe('parameter writes', () => {
  function harness() {
    const sends: [string, unknown][] = [];
    const resolvers: ((v: unknown) => void)[] = [];
    const rejecters: ((e: unknown) => void)[] = [];
    const done = vi.fn();
    const failed = vi.fn();
    const w = new ParamWriter((p, v) => {
      sends.push([p, v]);
      return new Promise((res, rej) => { resolvers.push(res); rejecters.push(rej); });
    }, done, failed);
    const settle = () => new Promise((r) => setTimeout(r, 0));
    return { w, sends, resolvers, rejecters, done, failed, settle };
  }

  it('holds only the newest change of a busy path and writes it when it differs', async () => {
    const h = harness();
    h.w.write('gate.threshold', -40);
    h.w.write('gate.threshold', -41);
    h.w.write('gate.threshold', -42);
    h.w.write('gain.db', 3);  // other paths go at once
    expect(h.sends).toEqual([['gate.threshold', -40], ['gain.db', 3]]);
    h.resolvers[0]({ ok: 1 });
    await h.settle();
    expect(h.sends[2]).toEqual(['gate.threshold', -42]);
    expect(h.done).toHaveBeenCalledTimes(1);
    h.resolvers[2]({});
    await h.settle();
    expect(h.w.busy('gate.threshold')).toBe(false);
  });

  it('still lists the other paths running when one answers', async () => {
    const h = harness();
    const seen: [string, unknown][][] = [];
    h.done.mockImplementation(() => seen.push(h.w.pending()));
    h.w.write('gate.threshold', -41);
    h.w.write('gate.enabled', false);
    h.resolvers[0]({ gate: { enabled: true, threshold: -41 } });
    await h.settle();
    expect(seen[0]).toContainEqual(['gate.enabled', false]);
  });

  it('skips a held value equal to the one just written and reports failures', async () => {
    const h = harness();
    h.w.write('muted', true);
    h.w.write('muted', true);
    h.rejecters[0]('Unknown path');
    await h.settle();
    expect(h.sends).toHaveLength(1);
    expect(h.failed).toHaveBeenCalledWith('Unknown path');
  });
});

describe('hold to hear it raw', () => {
  it('releases only what it set', () => {
    const hold = new RawHold();
    expect(hold.press(true)).toBeNull();  // already raw: nothing
    expect(hold.release()).toBeNull();
    expect(hold.press(false)).toBe(true);
    expect(hold.press(true)).toBeNull();  // a key repeat
    expect(hold.release()).toBe(false);
    expect(hold.release()).toBeNull();
  });
});

describe('texts', () => {
  it.each([[0.5, '50 % · up to 18 dB'], [1, '100 % · no limit'], [0, '0 % · off'], [0.25, '25 % · up to 9 dB']])(
    'strength %s reads %s', (v, t) => expect(strengthText(v)).toBe(t));

  it('levels read -inf at -99 or below', () => {
    expect(levelText(-99)).toBe('-inf');
    expect(levelText(-100)).toBe('-inf');
    expect(levelText(-12.34)).toBe('-12.3');
    expect(levelText(null)).toBe('-inf');
  });

  // The latency runs to the cable on Windows, to Brannock's own mic elsewhere.
  it.each([['Linux', 'mic-to-Brannock Mic'], ['Win32', 'mic-to-cable']])('status line (%s)', (platform, to) => {
    vi.stubGlobal('navigator', { platform });
    try {
      expect(statusLine({ sampleRate: 48000, blockSize: 480, latencyMs: 31.6, xruns: 1 }))
        .toBe(`48 kHz · 480-sample blocks (10 ms) · ~32 ms ${to} · 1 xrun`);
      expect(statusLine({ sampleRate: 48000, blockSize: 480, latencyMs: 20, xruns: 3 })).toContain('3 xruns');
      // Running before the sound server told the streams' timing: no made-up figure.
      expect(statusLine({ sampleRate: 48000, blockSize: 480, latencyMs: 0, xruns: 0 }))
        .toBe(`48 kHz · 480-sample blocks (10 ms) · ${to} latency not known yet · 0 xruns`);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('names the safety buffer beside the latency, with why it rose and when it comes down', () => {
    const clock = (ms: number) => `@${ms}`;
    expect(safetyLine({ safetyMs: 0, safetyReason: 'x' }, clock)).toBeNull();
    expect(safetyLine({ safetyMs: 40, safetyReason: 'auto-tune raised it from 30 ms after 3 dropouts in a minute', safetyDownAtMs: 1800000 }, clock))
      .toBe('Safety buffer 40 ms (auto-tune raised it from 30 ms after 3 dropouts in a minute): comes down to 30 ms at @1800000 if no dropout comes before.');
    expect(safetyLine({ safetyMs: 20, safetyReason: 'pinned on the Health page', safetyDownAtMs: null }, clock))
      .toBe('Safety buffer 20 ms (pinned on the Health page).');
    // An older back end without the doctor's word: the size alone.
    expect(safetyLine({ safetyMs: 10 }, clock)).toBe('Safety buffer 10 ms.');
  });

  it.each([
    // chosen, running, the status's mode, estimated → shown, with a note
    ['lowLatency', true, 'shared', false, 'shared', true],
    ['lowLatency', true, 'lowLatency', false, 'lowLatency', false],
    ['lowLatency', false, 'shared', true, 'lowLatency', false],
    ['exclusive', true, 'lowLatency', false, 'lowLatency', true],
    [undefined, true, undefined, false, 'lowLatency', false],
  ])('shows the monitor mode in use (chosen %s, running %s, opened %s)', (chosen, running, opened, estimated, shown, noted) => {
    const r = monitorModeShown({ sidetone: { deviceMode: chosen } }, { sidetone: { deviceMode: opened, estimated } }, running as boolean);
    expect(r.value).toBe(shown);
    expect(r.note !== null).toBe(noted);
  });
  it('says which mode was chosen when another is in use', () => {
    expect(monitorModeShown({ sidetone: { deviceMode: 'lowLatency' } }, { sidetone: { deviceMode: 'shared', estimated: false } }, true).note)
      .toBe('Shared is in use: Low latency was chosen, but the monitor did not open that way.');
  });

  it.each([
    // chosen, running, the status's mode → shown, its note (a fragment), or none
    ['lowLatency', true, 'lowLatency', 'lowLatency', null],
    ['lowLatency', false, undefined, 'lowLatency', null],
    ['shared', true, 'shared', 'shared', null],
    ['exclusive', true, 'lowLatency', 'lowLatency', 'Low latency is in use: Exclusive was chosen, but the monitor did not open that way.'],
    ['exclusive', false, undefined, 'lowLatency', 'Low latency is what opens: Exclusive was chosen, but on this sound server the monitor is a node of its graph'],
  ])('on a graph Low latency is the graph node (chosen %s, running %s, opened %s)', (chosen, running, opened, shown, note) => {
    const status = { running, sidetone: { deviceMode: opened, estimated: !running, graphCycle: true } };
    const r = monitorModeShown({ sidetone: { deviceMode: chosen } }, status, running as boolean);
    expect(r.value).toBe(shown);
    if (note === null) expect(r.note).toBeNull();
    else expect(r.note).toContain(note);
  });

  it('on a graph offers every mode that can open and marks only Exclusive', () => {
    const options = (status: any) => monitorModeOptions(status, 'Shared');
    const graph = options({ sidetone: { graphCycle: true } });
    expect(graph.map((o) => o.label)).toEqual(['Low latency (recommended)', 'Shared', 'Exclusive (not available on this sound server)']);
    expect(graph.find((o) => o.value === 'shared')?.hint).toBe('On this sound server a node of its graph that plays a cycle later than Low latency');
    // Not known yet (no monitor opened) or a server that gives periods: the usual choices.
    expect(options({ sidetone: { graphCycle: null } }).map((o) => o.label)).toEqual(['Low latency (recommended)', 'Shared', 'Exclusive (only Brannock can use it)']);
    expect(options({ sidetone: { graphCycle: false } })).toEqual(options(null));
  });

  it.each([
    ['on a graph, the cycle the last run played at', { graphCycle: true, periodMs: 5.333 }, 'monitor in Low latency mode (5.3 ms period)'],
    ['on a graph, Exclusive chosen', { graphCycle: true, chosen: 'exclusive' }, 'monitor in Low latency mode'],
    ['on a graph, Shared chosen', { graphCycle: true, chosen: 'shared' }, 'monitor in Shared mode'],
    ['Exclusive chosen off a graph', { graphCycle: false, chosen: 'exclusive' }, 'monitor in Exclusive mode'],
    ['chosen mode, no period told', { graphCycle: null }, 'monitor in Low latency mode'],
    ['shared chosen', { graphCycle: false, chosen: 'shared' }, 'monitor in Shared mode'],
    ['a period told', { graphCycle: false, periodMs: 2.5 }, 'monitor in Low latency mode (2.5 ms period)'],
  ])('the estimate names the mode the monitor will be in (%s)', (_n, o: any, tail) => {
    const status = { sidetone: { estimated: true, rawMs: 20.6, processedMs: 33.1, fastMs: 21, graphCycle: o.graphCycle, periodMs: o.periodMs ?? null } };
    const text = sidetoneEstimateText({ sidetone: { deviceMode: o.chosen ?? 'lowLatency' } }, status);
    expect(text).toBe(`Estimated (start the chain for measured buffers): raw 21 ms · processed 33 ms · skip slow stages 21 ms · ${tail}`);
    expect(text).not.toMatch(/opened|– ms/);
  });

  it('says why hearing yourself is off while its monitor may be a speaker', () => {
    const speakers = { id: 'spk', name: 'Speakers (Realtek(R) Audio)', label: 'Speakers', kind: 'speakers' };
    const odd = { id: 'odd', name: 'Line Out (HDMI)', label: 'Line Out', kind: 'unknown' };
    const phones = { id: 'hp', name: 'Headphones (Sim Headset)', label: 'Headphones', kind: 'headphones' };
    const off = (monitorDevice: string | null) => ({ sidetone: { mode: 'off' }, monitorDevice });
    const cases: [string, any, any[], string | null][] = [
      ['on speakers', off(speakers.name), [speakers, phones], 'Hearing yourself is off: "Speakers" is a speaker, and your voice would come back through the microphone.'],
      ['on an output of no known kind, no headphones', off(odd.id), [odd], 'Hearing yourself is off: no headphones or headset is plugged in, and if "Line Out" is a speaker'],
      ['on an output of no known kind beside headphones', off(odd.name), [odd, phones], 'Hearing yourself is off: if "Line Out" is a speaker'],
      ['on an output the set-up does not list', off('Gone (USB)'), [], 'no headphones or headset is plugged in, and if "Gone (USB)" is a speaker'],
      ['on headphones', off(phones.name), [phones], null],
      ['without a monitor', off(null), [speakers], null],
      ['while it is on', { sidetone: { mode: 'processed' }, monitorDevice: speakers.name }, [speakers], null],
    ];
    for (const [what, params, outputs, text] of cases) {
      const note = hearMyselfOffNote(params, outputs);
      if (text === null) expect(note, what).toBeNull();
      else {
        expect(note, what).toContain(text);
        expect(note, what).toContain('pick them as the monitor under Routing, then turn it on.');
      }
    }
  });

  it('warns of feedback while hearing yourself is on and the monitor is not known to be headphones', () => {
    const speakers = { id: 'spk', name: 'Speakers (Realtek(R) Audio)', label: 'Speakers', kind: 'speakers' };
    const desk = { id: 'desk', name: 'Desk Speakers', label: 'Desk Speakers', kind: 'unknown' };
    const phones = { id: 'hp', name: 'Headphones (Sim Headset)', label: 'Headphones', kind: 'headphones' };
    const on = (mode: string | undefined, monitorDevice: string | null) => ({ sidetone: mode ? { mode } : undefined, monitorDevice });
    const outputs = [speakers, desk, phones];
    const loop = 'your voice comes out of it, back into the microphone and round again, and builds into a feedback howl. Pick your headphones as the monitor, or turn Hear myself off.';
    const speaker = `"Speakers" is a speaker: with Hear myself on, ${loop}`;
    const cases: [string, any, string | null][] = [
      ['processed on speakers', on('processed', speakers.name), speaker],
      ['raw on speakers, named by id', on('raw', speakers.id), speaker],
      ['the default mode on speakers', on(undefined, speakers.name), speaker],
      ['off on speakers', on('off', speakers.name), null],
      ['on headphones', on('processed', phones.name), null],
      ['on an output of no known kind', on('processed', desk.name), `"Desk Speakers" is not known to be headphones: if it is a speaker, then with Hear myself on ${loop}`],
      ['on an output the set-up does not list', on('raw', 'Gone (USB)'), `"Gone (USB)" is not known to be headphones: if it is a speaker, then with Hear myself on ${loop}`],
      ['without a monitor', on('processed', null), null],
    ];
    for (const [what, params, text] of cases) expect(hearMyselfFeedbackNote(params, outputs), what).toBe(text);
  });

  it('pills', () => {
    expect(sidetonePill({ sidetone: { mode: 'off' }, monitorDevice: 'H' }, {})).toEqual({ tone: 'grey', text: 'off' });
    expect(sidetonePill({ sidetone: { mode: 'raw' } }, {}).text).toBe('no monitor');
    expect(sidetonePill({ sidetone: { mode: 'raw' }, monitorDevice: 'H' }, { sidetone: { latencyMs: 31.2, estimated: true } }))
      .toEqual({ tone: 'red', text: '≈31 ms' });
    expect(sidetonePill({ sidetone: { mode: 'raw' }, monitorDevice: 'H' }, { sidetone: { latencyMs: 12 } }).tone).toBe('green');
    // Running on a sound server whose timing of the monitor is not told yet.
    expect(sidetonePill({ sidetone: { mode: 'raw' }, monitorDevice: 'H' }, { running: true, sidetone: { latencyMs: 0 } }))
      .toEqual({ tone: 'grey', text: 'not known yet' });
    expect(sidetoneMsText(0, true)).toBe('not known yet');
    expect(sidetoneMsText(0, false)).toBe('0.0 ms');
    expect(sidetoneMsText(34.52, true)).toBe('34.5 ms');
    expect(sidetoneMsText(undefined, true)).toBe('–');
    expect(wetPill({ monitorFx: { enabled: true, wetTo: 'record' } }, { monitorFx: { audible: true } }).text).toBe('record wet');
    expect(wetPill({ monitorFx: { enabled: true } }, { monitorFx: { audible: false } }).text).toBe('paused');
    expect(wetPill({ monitorFx: { enabled: false } }, {}).text).toBe('off');
    expect(aecPill({ active: true, erleDb: 18.4 }, true).text).toBe('on · -18 dB echo');
    expect(aecPill({ active: true, erleDb: 0.3 }, true).text).toBe('on');
    expect(aecPill({ wanted: true }, false).text).toBe('starts with the chain');
    expect(aecPill(null, false).text).toBe('off');
  });

  it('match, stacked suppressors, recorder button', () => {
    expect(matchText(0.4)).toBe('already as loud');
    expect(matchText(-3.25)).toBe('-3.3 dB');
    expect(matchText(2)).toBe('+2.0 dB');
    expect(stackedText(['Discord'])).toBe('Discord also suppresses noise on your voice: see Health › Other apps on your mic.');
    expect(stackedText(['Discord', 'Zoom'])).toMatch(/^Discord and Zoom also suppress noise/);
    expect(stackedText([])).toBe('');
    expect(abButton({ phase: 'idle', hasTake: false }, false)).toEqual({ text: 'Record before / after', stop: false, disabled: true });
    expect(abButton({ phase: 'idle', hasTake: true }, true)).toEqual({ text: 'Record a new take', stop: false, disabled: false });
    expect(abButton({ phase: 'playing' }, false)).toEqual({ text: 'Stop', stop: true, disabled: false });
  });

  it('bars and polling', () => {
    expect(stageWidth(2500)).toBe(100);
    expect(stageWidth(250)).toBe(10);
    const b = bipolar(6, -12, 24);
    expect(b.left).toBeCloseTo((12 / 36) * 100);
    expect(b.width).toBeCloseTo((6 / 36) * 100);
    expect(bipolar(-30, -24, 0)).toEqual({ left: 0, width: 100 });
    expect(costPollMs(false)).toBe(1500);
    expect(costPollMs(true)).toBe(5000);
  });
});

describe('suppressor in use', () => {
  it('is the light one only while game mode is on with its light-denoise setting', () => {
    const perf = (active: boolean, light: boolean) => ({ gameMode: { active }, settings: { gameLightDenoise: light } });
    const rows: [any, string][] = [
      [null, 'RNNoise'], [perf(false, true), 'RNNoise'], [perf(true, false), 'RNNoise'], [perf(true, true), 'light'],
    ];
    for (const [p, want] of rows) expect(suppressorInUse(p)).toBe(want);
    expect(stageLabel('Noise suppression', perf(true, true))).toBe('Noise suppression (light)');
    expect(stageLabel('Gate', perf(true, true))).toBe('Gate');
  });
});
