// The Record page in Chromium against the real back end on the simulated machine: the
// replay buffer's switch and memory estimate, a recording from start to its mixes, the
// running recording kept from deletion, a stop for low disk, the trim editor's handles,
// the takes panel (the take tools running, nothing recorded yet) and the music guard panel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage, writeWavSamples } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A command sent over the page's own bridge connection (for what the test sets itself).
async function command(page, cmd, args) {
  return page.evaluate(([cmd, args]) => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/bridge?window=main`);
    ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd, args }));
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.id !== 1) return;
      ws.close();
      if (msg.ok) resolve(msg.value);
      else reject(new Error(String(msg.value)));
    };
  }), [cmd, args]);
}

function card(page, title) {
  return page.locator('section.card').filter({ has: page.getByRole('heading', { name: title, exact: true, level: 2 }) });
}

test('the replay buffer switch and its memory estimate', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Record');
    if (!opened) return;
    const { page, errors } = opened;
    const buffer = card(page, 'Replay buffer');
    const buttons = ['Save replay', 'Replay to soundboard', 'Play back what I just said'];
    await buffer.getByText('listening').waitFor();
    // The estimate and the buffer's memory are one figure: 60 s of five 16-bit sources and
    // the stereo desktop, with each source's 5 s of 32-bit float in front.
    await page.getByText('About 47.0 MB of memory at this length (16-bit).').waitFor();
    const memory = buffer.locator('.stat', { has: page.getByText('Memory', { exact: true }) }).locator('.stat-value');
    await page.waitForFunction((el) => el.textContent.trim() === '47.0 MB', await memory.elementHandle());
    // The switches show the program's state, which turns once it answers: a click, then
    // the page's own sign of the change.
    await page.getByRole('switch', { name: 'Include desktop sound' }).click({ force: true });
    await page.getByText('About 33.6 MB of memory at this length (16-bit).').waitFor();
    await page.waitForFunction((el) => el.textContent.trim() === '33.6 MB', await memory.elementHandle());

    // Off: the three actions cannot be used.
    await buffer.getByRole('switch', { name: /: On$/ }).click({ force: true });
    await buffer.getByRole('switch', { name: /: Off$/ }).waitFor();
    await buffer.getByText('off', { exact: true }).waitFor();
    for (const name of buttons) assert.equal(await page.getByRole('button', { name }).isDisabled(), true, name);
    await buffer.getByRole('switch', { name: /: Off$/ }).click({ force: true });
    await buffer.getByRole('switch', { name: /: On$/ }).waitFor();
    await buffer.getByText('listening').waitFor();
    await page.waitForFunction(() => ![...document.querySelectorAll('button')].find((b) => b.textContent === 'Save replay')?.disabled);

    // A saved replay opens in the trim editor, whose handles cannot cross.
    // Let the buffer hold 1.5 s of audio to save.
    await page.waitForTimeout(1500);
    await page.getByRole('button', { name: 'Save replay' }).click();
    await page.getByRole('button', { name: 'Trim → soundboard' }).first().click();
    const editor = page.locator('[data-trim]');
    await editor.waitFor();
    await editor.getByRole('slider', { name: 'Start' }).focus();
    await page.keyboard.press('End');
    const [start, end] = await Promise.all([
      editor.getByRole('slider', { name: 'Start' }).inputValue(),
      editor.getByRole('slider', { name: 'End' }).inputValue(),
    ]);
    assert.ok(Number(end) - Number(start) >= 0.0499, `${start} .. ${end}`);
    await editor.getByRole('button', { name: 'Add 0.05 s to the soundboard' }).waitFor();
    await editor.getByRole('button', { name: 'Close' }).click();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('a recording runs, cannot be deleted while it runs, and is mixed', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Record');
    if (!opened) return;
    const { page, errors } = opened;
    assert.equal((await command(page, 'engine_status')).running, false);
    await page.getByRole('button', { name: 'Start recording' }).click();
    await page.locator('#main').getByText(/● REC \d+:\d\d/).waitFor();
    // The chain was stopped: the recording started it, and its card says so.
    assert.equal(await page.getByTestId('chain-started').innerText(),
      'The mic chain was stopped, so Brannock started it for this recording. It keeps running when the recording ends: stop it on the Chain page if you do not need it.');
    // Nothing follows the folder's button to wrap onto a line of its own.
    const folderNote = page.getByTestId('recording-folder');
    assert.match(await folderNote.innerText(), /^It stops by itself below .+ free\. Recording to\s+\S/);
    assert.equal(await folderNote.evaluate((p) => {
      const button = p.querySelector('.folder-button');
      let after = '';
      for (let n = button?.nextSibling; n; n = n.nextSibling) after += n.textContent ?? '';
      return after.trim();
    }), '');
    const row = page.locator('[data-recordings] tr[data-name]').first();
    await row.getByText('recording now').waitFor();
    assert.equal(await row.getByRole('button', { name: 'Delete' }).isDisabled(), true);
    // Let 1.5 s of audio record.
    await page.waitForTimeout(1500);
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.locator('[data-last-session]').waitFor({ timeout: 20000 });
    assert.match(await page.locator('[data-last-session]').innerText(), /: 0:0\d, \d+ tracks, stream mix/);
    await row.getByText(/stream( \+ VOD)? mix/).waitFor();
    assert.equal(await row.getByRole('button', { name: 'Delete' }).isDisabled(), false);
    // As the note said, the chain the recording started is still running.
    assert.equal((await command(page, 'engine_status')).running, true);

    // Low disk: a floor above what the drive holds stops the next recording.
    await page.getByRole('button', { name: 'Start recording' }).click();
    await page.locator('#main').getByText(/● REC/).waitFor();
    // The chain runs now: nothing to say of it.
    assert.equal(await page.getByTestId('chain-started').count(), 0);
    await command(page, 'replay_set', { path: 'minFreeGb', value: 500 });
    await page.getByText('Recording stopped: less than 500.0 GB free on the drive.').waitFor({ timeout: 15000 });
    await page.getByText(/Stopped because the disk was nearly full\./).waitFor({ timeout: 20000 });
    await page.getByText(/stopped: disk nearly full/).first().waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// A recording source at or over full scale says so under its meter, with what to turn
// down, by one rule for every track: two apps playing loud tones together take the desktop
// track over 0 dBFS, and a microphone at full scale clips its raw track. The figure is said
// once, by the meter.
test('a track at or over full scale says so beside its meter, with what to turn down', async (t) => {
  const loud = (pid, image, name, frequency) => ({ pid, image, name, tone: { frequency, amplitude: 0.9 } });
  const prog = await startProgram({
    scenario: {
      microphones: [{ tone: { frequency: 1000, amplitude: 1 } }],
      processes: [loud(4100, 'C:\\Apps\\Spotify.exe', 'Spotify', 440), loud(4200, 'C:\\Apps\\Game.exe', 'Game', 554)],
    },
  });
  try {
    const opened = await openPage(browser, t, prog, 'Record');
    if (!opened) return;
    const { page, errors } = opened;
    await command(page, 'replay_set', { path: 'recordRawMic', value: true });
    await page.getByRole('button', { name: 'Start recording' }).click();
    const desktop = page.locator('li[data-track="desktop"]');
    await desktop.locator('[data-over]').getByText(
      'Over full scale: it distorts in the mixes and on playback. Turn down the apps that play (their volume on the Mixer page).',
      { exact: true },
    ).waitFor({ timeout: 20000 });
    assert.match(await desktop.locator('.meter-num').innerText(), /^\+\d+\.\d dB$/);
    const raw = page.locator('li[data-track="micRaw"]');
    await raw.locator('[data-over]').getByText(
      "Input clipping: the raw input reached full scale before any processing. Turn down the mic's own gain (Mic page, or the microphone's knob) or its input level in the sound settings.",
      { exact: true },
    ).waitFor({ timeout: 20000 });
    // The processed mic comes out of the limiter, under full scale, and says nothing.
    assert.equal(await page.locator('li[data-track="mic"] [data-over]').count(), 0);
    await page.getByRole('button', { name: 'Stop', exact: true }).click();
    await page.locator('[data-last-session]').waitFor({ timeout: 20000 });
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('the takes panel lists no takes on a fresh machine and the music guard panel drives the guard', async (t) => {
  // Spotify plays, so the guard counts it as music beside the karaoke backing.
  const prog = await startProgram({
    scenario: { processes: [{ pid: 4100, image: 'C:\\Apps\\Spotify.exe', name: 'Spotify', tone: { frequency: 440, amplitude: 0.2 } }] },
  });
  try {
    const opened = await openPage(browser, t, prog, 'Record');
    if (!opened) return;
    const { page, errors } = opened;
    const takes = card(page, 'Takes');
    await takes.getByText('No recordings or replays yet.').waitFor();
    assert.equal(await takes.locator('.banner, [role=alert]').count(), 0);
    const guard = page.locator('[data-dmca]');
    const recorder = guard.getByRole('switch', { name: 'Recording: VOD-safe mix' });
    await recorder.waitFor();
    assert.equal(await recorder.isDisabled(), true);
    await card(page, 'DMCA guard').getByRole('switch', { name: /: Off$/ }).check({ force: true });
    await page.waitForFunction(() => {
      const s = [...document.querySelectorAll('[data-dmca] [role=switch]')].find((e) => e.closest('label')?.textContent?.includes('Recording: VOD-safe mix'));
      return s && !s.disabled;
    });
    // The names of the music read apart, in the text and on screen.
    const music = guard.locator('[data-music]');
    await music.getByText(/Counts as music/).waitFor();
    const names = await music.locator('.pill').allInnerTexts();
    assert.ok(names.length >= 2, names.join(', '));
    assert.equal(await music.innerText(), `Counts as music ${names.join(' ')}`);
    const boxes = await music.locator('.pill').evaluateAll((ps) => ps.map((p) => p.getBoundingClientRect()));
    for (let i = 1; i < boxes.length; i++)
      if (boxes[i].top === boxes[i - 1].top) assert.ok(boxes[i].left > boxes[i - 1].right, `${names[i - 1]} touches ${names[i]}`);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('in a browser page a replay and a take download, and "Open folder" says where the folder is', async (t) => {
  const prog = await startProgram();
  try {
    const dir = join(prog.home, 'Music', 'Brannock', 'Replays');
    mkdirSync(dir, { recursive: true });
    const file = writeWavSamples(join(dir, 'Clip.wav'), Array.from({ length: 48000 }, (_, i) => 0.1 * Math.sin(i / 10)));
    const opened = await openPage(browser, t, prog, 'Record');
    if (!opened) return;
    const { page, errors } = opened;
    const saved = card(page, 'Saved replays');
    const row = saved.locator('tr', { hasText: 'Clip' });
    const fetched = async (button) => {
      const [download] = await Promise.all([page.waitForEvent('download'), button.click()]);
      assert.equal(download.suggestedFilename(), 'Clip.wav');
      return readFileSync(await download.path());
    };
    assert.ok((await fetched(row.getByRole('button', { name: 'Download' }))).equals(readFileSync(file)));
    await saved.getByRole('button', { name: 'Open folder' }).click();
    await saved.getByRole('status').filter({ hasText: `It is in ${dir}` }).waitFor();
    const takes = card(page, 'Takes');
    assert.ok((await fetched(takes.getByRole('button', { name: 'Download', exact: true }))).equals(readFileSync(file)));
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
