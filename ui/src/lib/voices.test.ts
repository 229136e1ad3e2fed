import { describe, expect, it } from 'vitest';
import {
  addStep, echoTimeMs, hotkeyModes, modulatorMeter, presetOptions, removeStep, saveLabel, stText, stageLatencyText,
} from './voices';

describe('voices page rules', () => {
  it('echo time badge', () => {
    expect(echoTimeMs(120, '1/8d')).toBe(375);
    expect(echoTimeMs(120, '1/8t')).toBe(167);
    expect(echoTimeMs(undefined, '1/4')).toBe(500);
    expect(echoTimeMs(90, 'odd')).toBe(333);
  });

  it('stage latency line', () => {
    expect(stageLatencyText({ stageLatencyMs: 0 }, false, null)).toBe('Stage latency —');
    expect(stageLatencyText({ stageLatencyMs: 41.3125, pitchLatencyMs: 21.3125, neuralLatencyMs: 20 }, true, 63.4))
      .toBe('Stage latency 41.3 ms (pitch 21.3 ms, model 20.0 ms) · 63 ms mic-to-cable in total');
    expect(stageLatencyText({ stageLatencyMs: 21.3125, pitchLatencyMs: 21.3125, neuralLatencyMs: 20 }, false, null))
      .toBe('Stage latency 21.3 ms (pitch 21.3 ms)');
  });

  it('semitones and preset choices', () => {
    expect([stText(2.5), stText(-3), stText(0)]).toEqual(['+2.5 st', '-3.0 st', '0.0 st']);
    const list = [{ name: 'Clean', builtIn: true }, { name: 'Mine', builtIn: false }];
    expect(presetOptions(list, 'Mine').map((o) => o.label)).toEqual(['Clean', 'Mine ·']);
    expect(presetOptions(list, 'Gone')[0].label).toBe('Gone (unsaved)');
    expect(presetOptions(list, null)[0].label).toBe('Custom');
    expect([saveLabel(list, ' mine ', false), saveLabel(list, 'New', false), saveLabel(list, 'x', true)])
      .toEqual(['Overwrite', 'Save', 'Saving…']);
  });

  it('hotkey modes by action', () => {
    expect(hotkeyModes('tuneToggle').map((m) => m.value)).toEqual(['press', 'hold']);
    expect(hotkeyModes('pluginMic2Bypass').length).toBe(2);
    expect(hotkeyModes('pushToVoice').map((m) => m.value)).toEqual(['press', 'toggle']);
    expect(hotkeyModes('pushToTalk')).toEqual([]);
  });

  it('a step modulator keeps between 1 and 16 steps', () => {
    expect(removeStep([0.2])).toEqual([0.2]);
    expect(removeStep([0.2, 0.4])).toEqual([0.2]);
    expect(addStep([0.1])).toEqual([0.1, 0.5]);
    const sixteen = Array(16).fill(0);
    expect(addStep(sixteen)).toBe(sixteen);
    expect([modulatorMeter('lfo', -1), modulatorMeter('lfo', 0), modulatorMeter('envelope', 0.25)]).toEqual([0, 50, 25]);
  });
});
