import { describe, expect, it } from 'vitest';
import {
  addStep, echoTimeMs, hotkeyModes, modulatorMeter, presetOptions, presetsNote, removeStep, saveLabel, stText, stageLatencyText,
} from './voices';
import { beatOn, degreeOptions, harmonyVoices, phrasesToSave, retuneText, speakLead, tempoText, voiceLabel } from './voices';

describe('voices page rules', () => {
  it('echo time badge', () => {
    expect(echoTimeMs(120, '1/8d')).toBe(375);
    expect(echoTimeMs(120, '1/8t')).toBe(167);
    expect(echoTimeMs(undefined, '1/4')).toBe(500);
    expect(echoTimeMs(90, 'odd')).toBe(333);
  });

  it('stage latency line', () => {
    // No added latency is a figure too, and an unknown one is said, not left as a dash.
    expect(stageLatencyText({ stageLatencyMs: 0 }, false, null)).toBe('Stage latency 0.0 ms');
    expect(stageLatencyText({ stageLatencyMs: 0 }, false, 23.2)).toBe('Stage latency 0.0 ms · 23 ms mic-to-Brannock Mic in total');
    expect(stageLatencyText(null, false, null)).toBe('Stage latency not known yet');
    expect(stageLatencyText(undefined, false, 23.2)).toBe('23 ms mic-to-Brannock Mic in total');
    expect(stageLatencyText({ stageLatencyMs: 0 }, false, 0)).toBe('Stage latency 0.0 ms');
    expect(stageLatencyText(undefined, false, 0)).toBe('Stage latency not known yet');
    expect(stageLatencyText({ stageLatencyMs: 41.3125, pitchLatencyMs: 21.3125, neuralLatencyMs: 20 }, true, 63.4))
      .toBe('Stage latency 41.3 ms (pitch 21.3 ms, model 20.0 ms) · 63 ms mic-to-Brannock Mic in total');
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

  it('names every built-in the listing marks, and only those', () => {
    const names = ['Clean', 'Deep', 'Chipmunk', 'Robot', 'Radio', 'Cave', 'Megaphone', 'Vocoder'];
    const list = [...names.map((name) => ({ name, builtIn: true })), { name: 'Mine', builtIn: false }];
    expect(presetsNote(list, '/home/u/voices'))
      .toBe('Presets live in /home/u/voices. Clean, Deep, Chipmunk, Robot, Radio, Cave, Megaphone and Vocoder are built in.');
    expect(presetsNote([{ name: 'Clean', builtIn: true }], 'f')).toBe('Presets live in f. Clean is built in.');
    expect(presetsNote([], 'f')).toBe('Presets live in f.');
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

describe('singing cards', () => {
  it('names the retune speed', () => {
    expect([0, 5, 295, 300, 400].map(retuneText)).toEqual(['Hard (0 ms)', '5 ms', '295 ms', 'Natural (300 ms)', 'Natural (400 ms)']);
  });
  it('shows halves of a BPM only', () => {
    expect([120, 120.5, 99.74].map(tempoText)).toEqual(['120 BPM', '120.5 BPM', '99.5 BPM']);
  });
  it('lists a stored interval that is not a named one as steps', () => {
    const opts = degreeOptions(6);
    expect(opts.at(-1)).toEqual({ value: 6, label: '+6 steps' });
    expect(degreeOptions(2).some((o) => o.label.endsWith('steps'))).toBe(false);
    expect(degreeOptions(-9).at(-1)?.label).toBe('-9 steps');
  });
  it('fills missing harmony voices with their defaults', () => {
    const v = harmonyVoices([{ enabled: true, interval: 4 }]);
    expect(v).toHaveLength(4);
    expect(v[0]).toMatchObject({ enabled: true, interval: 4, unit: 'degrees', levelDb: -3 });
    expect(v[3]).toMatchObject({ enabled: false, interval: 2, humanize: 0.3 });
  });
  it('keeps phrase rows with text, empty labels included', () => {
    expect(phrasesToSave([{ label: '', text: 'hi' }, { label: 'x', text: '   ' }, { label: 'y', text: 'yo' }]))
      .toEqual([{ label: '', text: 'hi' }, { label: 'y', text: 'yo' }]);
  });
  it('lights the beat for the first 15 % of each period', () => {
    expect(beatOn(0, 500, 0)).toBe(true);
    expect(beatOn(0, 500, 80)).toBe(false);
    expect(beatOn(0.9, 500, 60)).toBe(true);
    expect(beatOn(0, 0, 0)).toBe(false);
  });
  it('words the speak lead-in and the voice choices', () => {
    expect(speakLead(true, 'Robot', false, 'Ctrl+K')).toBe(
      'Type and press Enter: it goes out on your virtual mic in a system voice as is (no voice changer). You hear it in your headphones; record everything keeps it on the mic track.');
    expect(speakLead(false, null, false, null)).toContain('through your voice effects as they are set now (no preset), even while Voice FX is off for your mic.');
    expect(speakLead(false, 'Robot', true, 'Ctrl+K')).toContain('through your voice “Robot”. You hear it');
    expect(speakLead(false, 'Deep', true, null)).toContain(' Set a hotkey for the speak box in Hotkeys below to type mid-game.');
    expect(voiceLabel({ name: 'Aria', language: 'en-US', natural: true })).toBe('Aria (en-US, natural)');
    expect(voiceLabel({ name: 'George', language: 'en-GB' })).toBe('George (en-GB)');
  });
});
