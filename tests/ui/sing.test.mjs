// The Sing page in Chromium against the real back end on the simulated machine: a voice
// song with a click is set up, the level check listens and judges, a take is recorded,
// tried again and kept, "Make it pro" renders it, the song plays before and after, is
// saved as WAV and MP3, and comes back from "Your songs" after "Start over".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage, command, card, until } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const HEADSET = 'Headphones (Sim Headset)';
// Someone singing into the microphone.
const SINGING = { microphones: [{ tone: { frequency: 220, amplitude: 0.3 } }] };
const NAME = 'Browser song';

const stepButton = (page, n) => page.getByRole('navigation', { name: 'Steps' }).getByRole('button', { name: new RegExp(`^${n} `) });

// Records a take of about two seconds and waits for its decision.
async function recordTake(page, rec) {
  await rec.getByRole('button', { name: 'Record', exact: true }).click();
  await rec.locator('.count').waitFor();
  await until('the recording', async () => /^0:0[2-9]$/.test(await rec.locator('[data-timer]').innerText()), 30000);
  await rec.getByRole('button', { name: 'Stop', exact: true }).click();
  await rec.locator('[data-decision]').waitFor({ timeout: 30000 });
}

test('a song from the first step to its saved files', async (t) => {
  const prog = await startProgram({ scenario: SINGING });
  try {
    const { page, errors } = await openPage(browser, t, prog, 'Sing');
    await page.getByText('Sing a song, record it, and let Brannock make it sound professional.').waitFor();
    await page.getByRole('button', { name: 'How does this work?' }).click();
    const help = card(page, 'Sing a song, record it, make it sound pro');
    await help.getByText(/What you need: your mic and a pair of headphones/).waitFor();
    await help.getByRole('button', { name: 'Close' }).click();
    await help.waitFor({ state: 'detached' });
    // Without a song only the first step opens.
    for (const [n, disabled] of [[1, false], [2, true], [3, true], [4, true]]) assert.equal(await stepButton(page, n).isDisabled(), disabled);

    // The music plays through the speakers output on the headset.
    await command(page, 'output_set', { path: 'outputDevice', value: HEADSET });
    const pick = card(page, 'Pick your song');
    await pick.getByRole('button', { name: /^Just my voice/ }).click();
    await pick.getByText('Play a click to keep time').waitFor();
    await pick.getByPlaceholder('My song').fill(NAME);
    await pick.getByRole('button', { name: 'Use this' }).click();
    const rec = card(page, 'Record');
    await rec.getByRole('button', { name: 'Record', exact: true }).waitFor({ timeout: 60000 });
    await rec.getByText(`${NAME} · Just your voice · 100 beats a minute`).waitFor();
    await rec.getByText(/^After 3, 2, 1 the music starts by itself\./).waitFor();
    assert.equal(await stepButton(page, 3).isDisabled(), true);

    // The level check listens for five seconds and judges.
    await stepButton(page, 1).click();
    const ready = card(page, 'Before you sing');
    await ready.locator('[data-check=music][data-state=ok]').waitFor();
    await ready.getByRole('button', { name: 'Check my level' }).click();
    await ready.getByText('Sing the loudest line of your song now…').waitFor();
    await ready.getByRole('progressbar').waitFor();
    await ready.locator('[data-level-result]').waitFor({ timeout: 30000 });
    await ready.getByRole('button', { name: 'Check again' }).waitFor();

    // A take, tried again; a second take kept.
    await stepButton(page, 2).click();
    await recordTake(page, rec);
    const decision = rec.locator('[data-decision]');
    assert.match(await decision.getByRole('heading', { level: 3 }).innerText(), /^Take 1 · 0:0\d$/);
    // Waiting for a decision, the record button stays off.
    assert.equal(await rec.getByRole('button', { name: 'Record', exact: true }).isDisabled(), true);
    await decision.getByRole('button', { name: 'Try again' }).click();
    await decision.waitFor({ state: 'detached' });
    await recordTake(page, rec);
    await decision.getByRole('button', { name: 'Keep' }).click();
    const kept = rec.locator('[data-take]');
    await kept.getByText('the one to use').waitFor();
    assert.match(await kept.first().innerText(), /^Take \d · 0:0\d/);

    // Make it pro: the render's steps, then the listening step.
    await rec.getByRole('button', { name: 'Next: make it sound professional' }).click();
    const pro = card(page, 'Make it sound professional');
    await pro.getByRole('radio', { name: 'Pop' }).click();
    await pro.getByPlaceholder('e.g. more echo, warmer').fill('a bit warmer');
    // A take of seconds renders in a tenth of one: its progress may be gone before a busy
    // test process looks, so the page records that it showed it.
    await page.evaluate(() => {
      window.renderShown = false;
      const seen = () => { if (document.querySelector('section.card [data-render]')) window.renderShown = true; };
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true });
    });
    await pro.getByRole('button', { name: 'Make it pro' }).click();
    const listen = card(page, 'Listen');
    await listen.getByRole('button', { name: 'Play' }).waitFor({ timeout: 180000 });
    assert.equal(await page.evaluate(() => window.renderShown), true, 'the render showed no progress');
    await listen.locator('[data-made-by]').getByText(/^Automatic: settings picked from the style/).waitFor();
    // The song is longer than its take by the echo and reverb ringing out, and says so.
    const { song } = await command(page, 'sing_state');
    const used = song.takes.find((x) => x.n === song.lastRender.take);
    assert.ok(song.lastRender.seconds > used.seconds, JSON.stringify([song.lastRender.seconds, used.seconds]));
    await listen.locator('[data-song-length]').getByText(new RegExp(`^The song is 0:\\d\\d long: your take ${used.n} \\(0:0\\d\\) and \\d+\\.\\d s after it for the echo and reverb to ring out and fade\\.$`)).waitFor();

    // Before and after while it plays.
    await listen.getByRole('button', { name: 'Play' }).click();
    await listen.getByRole('button', { name: 'Stop' }).waitFor();
    await listen.getByRole('radio', { name: 'Before' }).click();
    await until('the before side', async () => {
      const s = await command(page, 'sing_state');
      return s.playing?.what === 'song' && s.playing.after === false;
    });
    await listen.getByRole('button', { name: 'Stop' }).click();
    await listen.getByRole('button', { name: 'Play' }).waitFor();

    // Saved beside the song, never over a file.
    await listen.getByRole('radio', { name: 'WAV only' }).click();
    await listen.getByRole('button', { name: 'Save song' }).click();
    await listen.locator('[data-saved]').getByText(`Saved: ${NAME}.wav (in Music › Brannock › ${NAME})`).waitFor();
    await listen.getByRole('radio', { name: 'MP3' }).click();
    await listen.getByRole('button', { name: 'Save song' }).click();
    // The MP3 keeps the WAV this render already saved beside it.
    await listen.locator('[data-saved]').getByText(`Saved: ${NAME}.wav, ${NAME}.mp3 (in Music › Brannock › ${NAME})`).waitFor({ timeout: 60000 });
    // A browser page gets the saved file as a download, and is told where the folder is.
    const folder = join(prog.home, 'Music', 'Brannock', NAME);
    const [download] = await Promise.all([page.waitForEvent('download'), listen.getByRole('button', { name: `Download ${NAME}.mp3` }).click()]);
    assert.equal(download.suggestedFilename(), `${NAME}.mp3`);
    assert.ok(readFileSync(await download.path()).equals(readFileSync(join(folder, `${NAME}.mp3`))), 'the download holds the saved song');
    await listen.getByRole('button', { name: 'Open folder' }).click();
    await listen.getByRole('status').filter({ hasText: `It is in ${folder}` }).waitFor();

    // Start over, then the song comes back from the list on its last step.
    await stepButton(page, 1).click();
    await card(page, 'Your song').getByRole('button', { name: 'Start over' }).click();
    await card(page, 'Your song').waitFor({ state: 'detached' });
    const songs = card(page, 'Your songs');
    const line = songs.locator(`[data-song="${NAME}"]`);
    // The render found the key of the sung tone.
    await line.getByText(/^Browser song · 1 take · just your voice · A major · made pro$/).waitFor();
    await line.getByRole('button', { name: 'Open' }).click();
    await card(page, 'Listen').waitFor();
    assert.equal(await page.locator('[role=alert]').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
