// The takes panel of the Record page in Chromium against the real back end on the
// simulated machine: mastering a replay (the job, its before/after report, the new
// output) with the recogniser built with the program named, cancelling a transcription
// whose recogniser never ends (a test-made whisper-cli laid where a download puts one,
// which comes before the program's own), a transcription by the built recogniser on a
// stand-in model, and the transcript viewer (search, fillers,
// chapters, playing the take from a word) over a transcript file laid beside a replay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, closeSync, mkdirSync, openSync, writeFileSync, ftruncateSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { join, dirname } from 'node:path';
import { startProgram, launchBrowser, openPage, command, card, until, writeWavSamples, reservedPort } from './harness.mjs';

const NAME = 'Interview';
const TINY_EN_BYTES = 77_704_715;

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A replay of `seconds` of a quiet 440 Hz tone (about −30 LUFS) in the test's Music folder.
function writeReplay(home, seconds) {
  const dir = join(home, 'Music', 'Brannock', 'Replays');
  mkdirSync(dir, { recursive: true });
  const n = Math.round(seconds * 48000);
  const samples = new Array(n);
  for (let i = 0; i < n; i++) samples[i] = 0.04 * Math.sin((2 * Math.PI * 440 * i) / 48000);
  writeWavSamples(join(dir, `${NAME}.wav`), samples);
  return dir;
}

// The page or the chain not starting fails the test.
async function open(t, prog) {
  const opened = await openPage(browser, t, prog, 'Record');
  assert.ok(opened, 'the Record page did not open');
  const takes = card(opened.page, 'Takes');
  await takes.locator('select').first().waitFor();
  return { ...opened, takes };
}

const field = (scope, label) => scope.locator('label.select', { has: scope.page().locator('span', { hasText: new RegExp(`^${label}$`) }) }).locator('select');

test('mastering a replay shows the job, its before and after loudness and the new file', async (t) => {
  const prog = await startProgram();
  try {
    writeReplay(prog.home, 6);
    const { page, errors, takes } = await open(t, prog);
    assert.equal(await field(takes, 'Take').locator('option:checked').innerText(), `Replay ${NAME} (0:06)`);
    await takes.getByText('replay', { exact: true }).waitFor();
    // The recogniser built with the program, found beside it, and the row says so.
    const { whisper } = await command(page, 'takes_state');
    assert.equal(whisper.runtimeOrigin, 'program');
    assert.equal(whisper.runtimePath, join(dirname(process.env.BRANNOCK_BIN), 'whisper-cli'));
    await takes.locator('[data-runtime]').getByText(/^Recogniser: whisper\.cpp \d+\.\d+\.\d+, built with Brannock from its pinned source \(/).waitFor();
    assert.equal(await takes.locator('[data-runtime-hint]').count(), 0);
    // Its models are offered for download.
    await takes.getByRole('button', { name: 'Download base.en (148 MB)', exact: true }).waitFor();
    // Spotify's target is the default.
    assert.match(await field(takes, 'Target').locator('option:checked').innerText(), /\(-14 LUFS\)$/);
    await takes.getByRole('button', { name: 'Master', exact: true }).click();
    const job = takes.locator('[data-jobs] li[data-job=master]');
    await job.waitFor();
    await takes.locator('[data-jobs] li[data-job=master][data-state=done]').waitFor({ timeout: 60000 });
    const before = await job.getByText(/^Before /).innerText();
    const afterLine = await job.getByText(/^After /).innerText();
    const lufs = (s) => Number(/(-?\d+\.\d) LUFS/.exec(s)?.[1]);
    assert.ok(lufs(before) < -25, before);
    assert.ok(Math.abs(lufs(afterLine) + 14) <= 0.2, afterLine);
    assert.match(afterLine, /dBTP · LRA .* LU \(\+\d+\.\d dB, limiter up to \d+\.\d dB\)$/);
    await job.getByText('on target', { exact: true }).waitFor();
    await job.getByText('done', { exact: true }).waitFor();
    // The finished job brings its file into "Made from this take" without reopening.
    await takes.locator('[data-outputs]').getByText(/^master .*\(master .*\)\.wav$/).waitFor();
    assert.equal(await takes.locator('[role=alert]').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('a transcription whose recogniser never ends is cancelled; the download offers only the missing model', async (t) => {
  const prog = await startProgram();
  try {
    writeReplay(prog.home, 4);
    // A recogniser that reports a little progress and then hangs, as a download installs
    // one: its library beside it and its digest recorded.
    const models = join(prog.home, '.config', 'Brannock', 'models', 'whisper');
    const bin = join(models, 'bin');
    mkdirSync(bin, { recursive: true });
    const script = '#!/bin/sh\necho "whisper_print_progress_callback: progress =   5%" >&2\nexec sleep 600\n';
    writeFileSync(join(bin, 'whisper-cli'), script);
    chmodSync(join(bin, 'whisper-cli'), 0o755);
    writeFileSync(join(bin, 'libwhisper.so'), '');
    writeFileSync(join(bin, '.whisper-cli.sha256'), `${createHash('sha256').update(script).digest('hex')}\n`);
    // An installed model is one of the listed size; its content is the fake recogniser's business.
    const fd = openSync(join(models, 'ggml-tiny.en.bin'), 'w');
    ftruncateSync(fd, TINY_EN_BYTES);
    closeSync(fd);

    const { page, errors, takes } = await open(t, prog);
    // base.en (the default) is missing while the recogniser is there: only the model is offered.
    await takes.getByRole('button', { name: 'Download base.en (148 MB)', exact: true }).waitFor();
    assert.equal(await takes.getByRole('button', { name: 'Transcribe', exact: true }).isDisabled(), true);
    assert.equal(await takes.locator('[data-runtime-hint]').count(), 0);
    await takes.locator('[data-runtime]').getByText(/, downloaded \(/).waitFor();
    await field(takes, 'Model').selectOption({ label: 'tiny (78 MB) · not downloaded' });
    assert.equal(await field(takes, 'Language').isDisabled(), false);
    await field(takes, 'Model').selectOption({ label: 'tiny.en (78 MB)' });
    // English only: no language to choose, nothing to download.
    assert.equal(await field(takes, 'Language').isDisabled(), true);
    assert.equal(await takes.getByRole('button', { name: /^Download / }).count(), 0);

    await takes.getByRole('button', { name: 'Transcribe', exact: true }).click();
    const job = takes.locator('[data-jobs] li[data-job=transcribe]');
    await takes.locator('[data-jobs] li[data-job=transcribe][data-state=running]').waitFor({ timeout: 20000 });
    await card(page, 'Takes').getByText('working', { exact: true }).waitFor();
    await job.getByRole('progressbar').waitFor();
    await job.getByRole('button', { name: 'Cancel' }).click();
    await takes.locator('[data-jobs] li[data-job=transcribe][data-state=cancelled]').waitFor({ timeout: 20000 });
    await job.getByText('cancelled', { exact: true }).waitFor();
    assert.equal(await job.getByRole('button', { name: 'Cancel' }).count(), 0);
    assert.equal(await card(page, 'Takes').getByText('working', { exact: true }).count(), 0);
    // Nothing half-written is left as a transcript.
    const state = await command(page, 'takes_state');
    assert.equal(state.takes.find((x) => x.name === NAME).transcript, false);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// A download that fails says so under its own button, not in a list elsewhere; the
// transcription it was for says what it waits for. The download goes through a proxy on
// a closed loopback port, so nothing leaves this machine.
test("a failed model download is shown beside its button, and Transcribe says what it needs", async (t) => {
  const proxy = `http://127.0.0.1:${await reservedPort()}`;
  const prog = await startProgram({ env: { https_proxy: proxy, HTTPS_PROXY: proxy, http_proxy: proxy, no_proxy: '', NO_PROXY: '' } });
  try {
    writeReplay(prog.home, 3);
    const { errors, takes } = await open(t, prog);
    await takes.locator('[data-transcribe-why]').getByText('Transcribe needs base.en: download it first.', { exact: true }).waitFor();
    assert.equal(await takes.getByRole('button', { name: 'Transcribe', exact: true }).getAttribute('title'), 'Transcribe needs base.en: download it first.');
    await takes.getByRole('button', { name: 'Download base.en (148 MB)', exact: true }).click();
    const failed = takes.locator('[data-download] li[data-job=download][data-state=failed]');
    await failed.waitFor({ timeout: 60000 });
    await failed.locator('.error-text').getByText(/^Download failed: /).waitFor();
    // Right under the button's row, before the next tool's heading.
    const [button, error, next] = await Promise.all([
      takes.getByRole('button', { name: 'Download base.en (148 MB)', exact: true }).boundingBox(),
      failed.locator('.error-text').boundingBox(),
      takes.getByRole('heading', { name: 'Stems and DAW' }).boundingBox(),
    ]);
    assert.ok(error.y > button.y && error.y < next.y, JSON.stringify({ button, error, next }));
    assert.equal(await takes.locator('[data-downloads]').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('a replay is transcribed by the recogniser built with the program', async (t) => {
  const prog = await startProgram();
  try {
    writeReplay(prog.home, 4);
    // tiny.en as its download leaves it, of its listed size; a stand-in whose decoder spells
    // a fixed script over the replay's 4 s (tests/takes/scripted_whisper_model.hpp).
    const models = join(prog.home, '.config', 'Brannock', 'models', 'whisper');
    mkdirSync(models, { recursive: true });
    execFileSync(process.env.BNK_WHISPER_MODEL_BIN,
      [join(models, 'ggml-tiny.en.bin'), String(TINY_EN_BYTES), '0', '4', ' Hello', ' um', ' world', '.']);

    const { page, errors, takes } = await open(t, prog);
    await field(takes, 'Model').selectOption({ label: 'tiny.en (78 MB)' });
    const transcribe = takes.getByRole('button', { name: 'Transcribe', exact: true });
    await until('Transcribe to be offered', async () => !(await transcribe.isDisabled()));
    await transcribe.click();
    const done = takes.locator('[data-jobs] li[data-job=transcribe][data-state=done]');
    await done.waitFor({ timeout: 60000 });
    const { whisper } = await command(page, 'takes_state');
    await done.getByText(`1 segments, 3 words (whisper.cpp ${whisper.runtimeVersion} tiny.en, en)`).waitFor();
    await takes.getByRole('button', { name: 'Show transcript' }).click();
    const view = takes.locator('[data-transcript]');
    await view.getByText(`1 lines · whisper.cpp ${whisper.runtimeVersion} tiny.en · en`).waitFor();
    assert.deepEqual(await view.locator('button.word').allInnerTexts(), ['Hello', 'um', 'world.']);
    assert.equal(await view.locator('button.word[title="possible filler: um"]').count(), 1);
    assert.equal(await takes.locator('[role=alert]').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

const word = (text, t0, filler) => ({ t0, t1: t0 + 0.4, text, p: 0.9, ...(filler ? { filler } : {}) });
const TRANSCRIPT = {
  app: 'Brannock', version: '0.9.0', engine: 'whisper.cpp', language: 'en', source: 'Interview.wav',
  createdAt: '2026-12-18T10:00:00Z', durationS: 8,
  segments: [
    { t0: 0.2, t1: 2, text: 'Hello and welcome to the show today', words: ['Hello', 'and', 'welcome', 'to', 'the', 'show', 'today'].map((w, i) => word(w, 0.2 + i * 0.25)) },
    { t0: 2.5, t1: 5, text: 'Um the weather is fine', words: [word('Um', 2.5, 'um'), word('the', 3), word('weather', 3.4), word('is', 3.9), word('fine', 4.2)] },
    { t0: 5.5, t1: 7.5, text: 'Goodbye from the show', words: ['Goodbye', 'from', 'the', 'show'].map((w, i) => word(w, 5.5 + i * 0.4)) },
  ],
  chapters: [{ t: 0.2, title: 'Opening' }],
  suggestions: [{ t: 0.7, why: 'pause', title: 'Hidden near Opening' }, { t: 5.5, why: 'topic', title: 'Goodbye from the show' }],
  fillers: { like: 0, uh: 0, um: 1, 'you know': 0 },
};

test('the transcript viewer searches, keeps chapters and plays the take from a word', async (t) => {
  const prog = await startProgram();
  try {
    const dir = writeReplay(prog.home, 8);
    mkdirSync(join(dir, `${NAME} stems`), { recursive: true });
    writeFileSync(join(dir, `${NAME} stems`, `${NAME} transcript.json`), JSON.stringify(TRANSCRIPT, null, 2));
    const { page, errors, takes } = await open(t, prog);
    await takes.getByRole('button', { name: 'Show transcript' }).click();
    const view = takes.locator('[data-transcript]');
    await view.getByText('3 lines · whisper.cpp · en').waitFor();
    await view.getByText('“um” 1 (“like” and “you know” are often meant: counted, not judged)').waitFor();
    assert.equal(await view.locator('button.word[title="possible filler: um"]').count(), 1);

    // Search: case-insensitive on the line text.
    await view.getByPlaceholder('Search the transcript').fill('SHOW');
    await view.getByText('2 of 3 lines · whisper.cpp · en').waitFor();
    assert.equal(await view.locator('[data-lines] li').count(), 2);
    await view.getByPlaceholder('Search the transcript').fill('');
    await view.getByText('3 lines · whisper.cpp · en').waitFor();

    // The suggestion half a second from "Opening" is hidden; the other is kept.
    const suggestions = view.locator('[data-suggestions]');
    assert.equal(await suggestions.getByText('Hidden near Opening').count(), 0);
    await suggestions.getByText('suggested · topic').waitFor();
    await suggestions.getByRole('button', { name: 'Keep' }).click();
    await view.locator('[data-suggestions]').waitFor({ state: 'detached' });

    // "+ chapter" on the second line: its first six words at its start.
    await view.locator('[data-lines] li[data-line="1"]').getByRole('button', { name: '+ chapter' }).click();
    const titles = view.locator('[data-chapters] input');
    await until('three chapters', async () => (await titles.count()) === 3);
    assert.deepEqual(await titles.evaluateAll((l) => l.map((i) => i.value)), ['Opening', 'Um the weather is fine', 'Goodbye from the show']);

    // A renamed title is saved when the field loses focus; "Remove" drops a chapter.
    await titles.nth(0).fill('Welcome');
    await titles.nth(0).blur();
    await view.locator('[data-chapters] li').nth(2).getByRole('button', { name: 'Remove' }).click();
    const stored = await until('the chapters stored', async () => {
      const tr = await command(page, 'takes_transcript', { take: `replay:${NAME}` });
      return tr.chapters.length === 2 && tr.chapters[0].title === 'Welcome' ? tr : null;
    });
    assert.deepEqual(stored.chapters.map((c) => [c.t, c.title]), [[0.2, 'Welcome'], [2.5, 'Um the weather is fine']]);

    // A word plays the take from its time on the headphones.
    await view.locator('button.word', { hasText: 'weather' }).click();
    await page.getByRole('button', { name: `Stop playing "${NAME} from 0:03"` }).waitFor();
    assert.equal(await takes.locator('[role=alert]').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('a recording and a saved replay show in the panel as soon as they end, without reopening the page', async (t) => {
  const prog = await startProgram({ scenario: { microphones: [{ tone: { frequency: 220, amplitude: 0.3 } }] } });
  try {
    const opened = await openPage(browser, t, prog, 'Record');
    assert.ok(opened, 'the Record page did not open');
    const { page, errors } = opened;
    const takes = card(page, 'Takes');
    await takes.getByText('No recordings or replays yet.').waitFor();
    await command(page, 'engine_start');
    await page.getByRole('button', { name: 'Start recording' }).click();
    await page.locator('#main').getByText(/● REC/).waitFor();
    await until('a second recorded', async () => ((await command(page, 'replay_state')).recording?.elapsedS ?? 0) >= 1);
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    const take = field(takes, 'Take');
    await until('the recording listed as a take', async () =>
      (await take.count()) === 1 && /^Recording .+ \(\d+:\d\d\)$/.test(await take.locator('option:checked').innerText()));
    // The buffer has filled meanwhile: a saved replay joins the list too.
    await page.getByRole('button', { name: 'Save replay' }).click();
    await until('the replay listed as a take', async () =>
      (await take.locator('option').allInnerTexts()).some((o) => /^Replay /.test(o)));
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
