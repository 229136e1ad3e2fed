import { describe, expect, it } from 'vitest';
import { fakeTimers } from '../../lib/fake_timers';
import {
  Debounce, answerIsNewer, checkButton, clock, followStep, madeBy, nudgeWord, playFrom, preselectApp, renderLabel, renderMarks, sliderWord, songFacts, songLengthNote,
  songLine, sortedApps, startStep, stepEnabled, timerText, workingTake,
} from './logic';

const song = (extra: any = {}) => ({ name: 'S', source: { kind: 'voice' }, takes: [], chosen: null, lastRender: null, ...extra });

describe('sing page steps', () => {
  it('opens on the step the state asks for', () => {
    const cases: [any, number][] = [
      [{ song: null }, 1],
      [{ song: song() }, 2],
      [{ song: song({ takes: [{ n: 1 }] }), lastTake: 1 }, 2],
      [{ song: song({ takes: [{ n: 1 }] }), recording: { phase: 'countIn' } }, 2],
      [{ song: song({ takes: [{ n: 1 }] }), job: { state: 'queued' } }, 3],
      [{ song: song({ takes: [{ n: 1 }], lastRender: { mix: '/m.wav' } }) }, 4],
      [{ song: song({ takes: [{ n: 1 }] }) }, 3],
    ];
    for (const [st, step] of cases) expect(startStep(st)).toBe(step);
  });

  it('enables the step buttons by what exists, none while recording', () => {
    const noTakes = { song: song() };
    expect([1, 2, 3, 4].map((s) => stepEnabled(noTakes, s as any))).toEqual([true, true, false, false]);
    const rendered = { song: song({ takes: [{ n: 1 }], lastRender: { mix: 'm' } }) };
    expect([1, 2, 3, 4].map((s) => stepEnabled(rendered, s as any))).toEqual([true, true, true, true]);
    const recording = { ...rendered, recording: { phase: 'recording' } };
    expect([1, 2, 3, 4].map((s) => stepEnabled(recording, s as any))).toEqual([false, false, false, false]);
  });

  it('keeps an event built after the answer that arrives late', () => {
    const finishing = { seq: 7, lastTake: null, recording: { phase: 'finishing' } };
    const finished = { seq: 9, lastTake: 2, recording: null };
    const cases: [any, any, boolean][] = [
      [finished, finishing, false], // the stop's answer after the take's end
      [finishing, finished, true],
      [finished, { ...finished }, false],
      [null, finishing, true], // nothing shown yet
      [{ lastTake: 1 }, finishing, true], // states without numbers
    ];
    for (const [shown, answer, takes] of cases) expect(answerIsNewer(shown, answer)).toBe(takes);
  });

  it('moves on when a song opens and when a render finishes', () => {
    expect(followStep(1, { song: null }, { song: song() })).toBe(2);
    expect(followStep(3, { song: song(), job: {} }, { song: song({ lastRender: { mix: 'm' } }) })).toBe(4);
    expect(followStep(3, { song: song() }, { song: song({ lastRender: { mix: 'm' } }), job: { state: 'running' } })).toBe(3);
    expect(followStep(2, { song: song() }, { song: song() })).toBe(2);
  });
});

describe('sing page song length', () => {
  it('says why the song runs past its take', () => {
    expect(songLengthNote({ seconds: 10.06 }, { n: 1, seconds: 7.63 }))
      .toBe('The song is 0:10 long: your take 1 (0:07) and 2.4 s after it for the echo and reverb to ring out and fade.');
    expect(songLengthNote({ seconds: 7.9 }, { n: 1, seconds: 7.63 })).toBeNull();
    expect(songLengthNote({ seconds: 10 }, null)).toBeNull();
  });
});

describe('sing page checks', () => {
  it.each([
    ['mic', { state: 'warn' }, { action: 'startMic', label: 'Start my mic now' }],
    ['mic', { state: 'bad' }, { action: 'audioSetup', label: 'Fix in Audio setup' }],
    ['mic', { state: 'ok' }, null],
    ['headphones', { state: 'warn' }, { action: 'audioSetup', label: 'Fix in Audio setup' }],
    ['headphones', { state: 'unknown' }, { action: 'audioSetup', label: 'Fix in Audio setup' }],
    ['music', { state: 'warn' }, null],
  ])('a %s check that is %o offers %o', (id, c, want) => {
    expect(checkButton(id, c)).toEqual(want);
  });
});

describe('sing page texts', () => {
  it('tells the song and the songs', () => {
    expect(songFacts(song({ source: { kind: 'app', appName: null }, key: { name: 'A minor' }, tempo: 119.6 })))
      .toBe('Music from an app · Your song is in A minor · 120 beats a minute');
    expect(songFacts(song({ source: { kind: 'file' } }))).toBe('Music from a file');
    expect(songLine({ name: 'Blue', takes: 1, source: 'voice', key: null, finished: false })).toBe('Blue · 1 take · just your voice');
    expect(songLine({ name: 'Red', takes: 3, source: 'app', key: 'C major', finished: true })).toBe('Red · 3 takes · from an app · C major · made pro');
  });

  it('orders the apps playing first and preselects one playing', () => {
    const apps = [{ exe: 'b', name: 'B', playing: false }, { exe: 'z', name: 'Z', playing: true }, { exe: 'a', name: 'A', playing: true }];
    expect(sortedApps(apps).map((a) => a.exe)).toEqual(['a', 'z', 'b']);
    expect(preselectApp(apps, null)).toBe('a');
    expect(preselectApp(apps, 'b')).toBe('b');
    expect(preselectApp([], null)).toBe(null);
  });

  it('words the timer, the sliders and the nudge', () => {
    expect([0, 9.9, 75.4].map(clock)).toEqual(['0:00', '0:09', '1:15']);
    expect([null, { phase: 'countIn' }, { phase: 'finishing' }, { phase: 'recording', elapsedS: 61 }].map(timerText))
      .toEqual(['0:00', 'Get ready…', 'Saving…', '1:01']);
    expect([0.02, 0.5, -0.5].map((v) => sliderWord('voice', v))).toEqual(['as made', 'louder', 'softer']);
    expect([0.9, 0.4, -0.2].map((v) => sliderWord('tuning', v))).toEqual(['hard (robot)', 'more', 'less']);
    expect([0, 15, -20].map(nudgeWord)).toEqual(['in sync', 'later by 15 ms', 'earlier by 20 ms']);
  });

  it('starts the song again near its end', () => {
    expect(playFrom(10, 20)).toBe(10);
    expect(playFrom(19.5, 20)).toBe(0);
    expect(playFrom(0, 20)).toBe(0);
  });

  it('marks the render steps and labels the bar', () => {
    expect(renderMarks({ state: 'running', step: 'Adding space' }).map((s) => s.mark).join('')).toBe('✓✓✓…··');
    expect(renderMarks({ state: 'queued', step: 'Waiting…' }).map((s) => s.mark).join('')).toBe('······');
    expect(renderLabel({ state: 'queued' })).toBe('Waiting for another job to finish…');
    expect(renderLabel({ state: 'running', step: 'Starting…' })).toBe('Starting…');
    expect(renderLabel({ state: 'running', step: 'Tuning your voice', progress: 0.234 })).toBe('23 %');
    expect(workingTake(song({ takes: [{ n: 1 }, { n: 4 }] }))).toBe(4);
    expect(workingTake(song({ takes: [{ n: 1 }, { n: 4 }], chosen: 1 }))).toBe(1);
    expect(madeBy({ engine: 'ai', explanation: '' }, true)).toBe('AI producer: made its changes (no words given).');
    expect(madeBy({ engine: 'auto' }, false)).toBe('Automatic: settings picked from the style and how your voice sounds (no AI used).');
  });
});

describe('sing page sliders', () => {
  it('sends one adjustment for three moves within 0.7 s', () => {
    const t = fakeTimers();
    const sent: number[] = [];
    const d = new Debounce<number>(700, (v) => sent.push(v), t.setTimer, t.clearTimer);
    d.push(0.1);
    t.advance(300);
    d.push(0.2);
    t.advance(300);
    d.push(0.3);
    t.advance(699);
    expect(sent).toEqual([]);
    t.advance(1);
    expect(sent).toEqual([0.3]);
  });
});
