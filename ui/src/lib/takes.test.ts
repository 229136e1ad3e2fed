import { describe, expect, it } from 'vitest';
import {
  amountText, chapterAtLine, downloadJobs, downloadLabel, fillerSummary, finishedCount, jobResultLines, masterRequest, runtimeLine,
  searchLines, takeJobs, takeOption, takeSummary, transcriptTime, visibleSuggestions, withChapter,
} from './takes';

describe('takes panel texts', () => {
  it('names takes and what they hold', () => {
    expect(takeOption({ kind: 'recording', name: 'S1', durationS: 3723, busy: true })).toBe('Recording S1 (1:02:03) · recording');
    expect(takeOption({ kind: 'replay', name: 'R', durationS: 123 })).toBe('Replay R (2:03)');
    expect(takeSummary({ kind: 'recording', tracks: 4, hasVod: true })).toBe('4 tracks + VOD mix');
    expect(takeSummary({ kind: 'replay', multitrack: true })).toBe('replay with stems');
    expect(takeSummary({ kind: 'replay', multitrack: false })).toBe('replay');
    expect([3723, 123, 5].map(transcriptTime)).toEqual(['1:02:03', '2:03', '0:05']);
  });

  it('builds the mastering request from the form', () => {
    const f = { target: 'spotify', lufs: -20, tonal: false, curve: 'Neutral podcast', amount: 50, vod: true };
    expect(masterRequest(f, false)).toEqual({ target: 'spotify', lufs: null, tonal: null, tonalAmount: null, source: 'stream' });
    expect(masterRequest({ ...f, target: 'custom', tonal: true }, true))
      .toEqual({ target: 'custom', lufs: -20, tonal: 'Neutral podcast', tonalAmount: 50, source: 'vod' });
    expect([50, 25, 0].map(amountText)).toEqual(['50 % (at most ±3 dB)', '25 % (at most ±1.5 dB)', '0 % (at most ±0 dB)']);
  });

  it('sums up finished jobs', () => {
    const master = { kind: 'master', result: { before: { lufs: -23.04, truePeakDb: -6, lra: null }, after: { lufs: -14, truePeakDb: -1.02, lra: 4.5 }, gainDb: 9.04, limiterDb: 0.8, tonal: { curve: 'Warm broadcast' } } };
    expect(jobResultLines(master)).toEqual([
      'Before -23.0 LUFS · -6.0 dBTP · LRA — LU',
      'After -14.0 LUFS · -1.0 dBTP · LRA 4.5 LU (+9.0 dB, limiter up to 0.8 dB, tonal: Warm broadcast)',
    ]);
    expect(jobResultLines({ kind: 'master', result: { before: { lufs: null }, after: {}, gainDb: -2, limiterDb: 0, tonal: null } })[1])
      .toBe('After — · — dBTP · LRA — LU (-2.0 dB, limiter up to 0.0 dB)');
    expect(jobResultLines({ kind: 'transcribe', result: { segments: 3, words: 20, engine: 'whisper.cpp', language: '' } }))
      .toEqual(['3 segments, 20 words (whisper.cpp, ?)']);
    expect(jobResultLines({ kind: 'transcribe', result: { segments: 1, words: 2, engine: 'e', language: 'en', note: 'Only 4 h' } }))
      .toEqual(['1 segments, 2 words (e, en). Only 4 h']);
    expect(jobResultLines({ kind: 'stems', result: { model: 'center', note: 'Rough' } })).toEqual(['Split with center. Rough']);
    expect(jobResultLines({ kind: 'dawproject', result: { tracks: 5, markers: 2, tempo: 120 } })).toEqual(['5 tracks, 2 markers at 120 BPM']);
    expect(jobResultLines({ kind: 'master', result: null })).toEqual([]);
  });

  it('lists a take\'s jobs newest first and the two newest downloads', () => {
    const jobs = [
      { id: 1, kind: 'master', take: 'replay:a', state: 'done', queuedMs: 10 },
      { id: 2, kind: 'download', take: 'tiny', state: 'failed', queuedMs: 11 },
      { id: 3, kind: 'stems', take: 'replay:a', state: 'cancelled', queuedMs: 12 },
      { id: 4, kind: 'download', take: 'base', state: 'done', queuedMs: 13 },
      { id: 5, kind: 'download', take: 'small', state: 'running', queuedMs: 14 },
      { id: 6, kind: 'master', take: 'replay:b', state: 'queued', queuedMs: 15 },
    ];
    expect(takeJobs(jobs, 'replay:a').map((j) => j.id)).toEqual([3, 1]);
    expect(downloadJobs(jobs).map((j) => j.id)).toEqual([5, 4]);
    expect(finishedCount(jobs)).toBe(4);
  });

  it('offers only what is missing for download', () => {
    const model = { id: 'base.en', bytes: 147_964_211, installed: false };
    const whisper = { runtimeInstalled: true, runtimeVersion: 'v1.9.2', runtimeBytes: 8_194_445 };
    expect(downloadLabel(whisper, model)).toBe('Download base.en (148 MB)');
    expect(downloadLabel({ ...whisper, runtimeInstalled: false }, model)).toBe('Download whisper.cpp v1.9.2 + base.en (156 MB)');
    expect(downloadLabel({ ...whisper, runtimeInstalled: false }, { ...model, installed: true })).toBe('Download whisper.cpp v1.9.2 + base.en (8 MB)');
    expect(downloadLabel(whisper, { ...model, installed: true })).toBeNull();
  });

  it('says where the recogniser came from', () => {
    const at = (runtimeOrigin: string | null, runtimeVersion: string, runtimePath: string | null = '/p/whisper-cli') =>
      runtimeLine({ runtimeInstalled: runtimePath !== null, runtimeOrigin, runtimeVersion, runtimePath });
    expect(at('program', '1.9.1')).toBe('Recogniser: whisper.cpp 1.9.1, built with Brannock from its pinned source (/p/whisper-cli)');
    expect(at('path', '1.8.3')).toBe('Recogniser: whisper-cli 1.8.3, found on your PATH (/p/whisper-cli)');
    expect(at('download', 'v1.9.2')).toBe('Recogniser: whisper.cpp v1.9.2, downloaded (/p/whisper-cli)');
    expect(at(null, 'v1.9.2', null)).toBeNull();
  });
});

describe('transcript viewer', () => {
  const segs = [
    { t0: 0, text: 'Hello and welcome to the Show today' },
    { t0: 61.5, text: 'Now the weather, um, is fine' },
    { t0: 3600, text: 'GOODBYE show' },
  ];

  it('searches lines without regard to case', () => {
    expect(searchLines(segs, 'show')).toEqual([0, 2]);
    expect(searchLines(segs, '  ')).toEqual([0, 1, 2]);
    expect(searchLines(segs, 'rain')).toEqual([]);
  });

  it('hides suggestions within a second of a chapter', () => {
    const sugg = [{ t: 10.5, why: 'pause', title: 'a' }, { t: 12, why: 'topic', title: 'b' }, { t: 30, why: 'pause', title: 'c' }];
    expect(visibleSuggestions(sugg, [{ t: 10, title: 'x' }]).map((s) => s.title)).toEqual(['b', 'c']);
    expect(visibleSuggestions(sugg, []).length).toBe(3);
  });

  it('adds a chapter at a line titled with its first six words, in time order', () => {
    expect(chapterAtLine(segs[0])).toEqual({ t: 0, title: 'Hello and welcome to the Show' });
    const list = withChapter([{ t: 100, title: 'Late' }], chapterAtLine(segs[1]));
    expect(list).toEqual([{ t: 61.5, title: 'Now the weather, um, is fine' }, { t: 100, title: 'Late' }]);
    expect(withChapter([], { t: 5, title: 'S', why: 'pause' } as any)).toEqual([{ t: 5, title: 'S' }]);
  });

  it('counts fillers or says there are none', () => {
    expect(fillerSummary({ um: 2, uh: 0, like: 1 })).toBe('“um” 2 · “like” 1 (“like” and “you know” are often meant: counted, not judged)');
    expect(fillerSummary({ um: 0 })).toBe('No filler words found.');
    expect(fillerSummary(null)).toBe('No filler words found.');
  });
});
