// The Karaoke page in Chromium against the real back end on the simulated machine: off
// while the speakers chain is stopped and on over an app once it runs, acapella and the
// bleed, the loop warning, the overlay address and its page drawn from the real routes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { BRANNOCK, startProgram, launchBrowser, openPage, command, writeWavSamples, reservedPort } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const HEADSET = 'Headphones (Sim Headset)';
const PLAYING = {
  processes: [{ pid: 4100, image: 'C:\\Apps\\Spotify.exe', name: 'Spotify', tone: { frequency: 440, amplitude: 0.2 } }],
};

function card(page, title) {
  return page.locator('section.card').filter({ has: page.getByRole('heading', { name: title, exact: true, level: 2 }) });
}

async function until(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch {
      // not there yet
    }
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The page, or a failure: these tests never skip.
async function open(t, prog) {
  const opened = await openPage(browser, t, prog, 'Karaoke');
  assert.ok(opened, 'the Karaoke page did not open');
  return opened;
}

test('off while the speakers chain is stopped; on over an app once it runs', async (t) => {
  const prog = await startProgram({ scenario: PLAYING });
  try {
    const { page, errors } = await open(t, prog);
    const main = card(page, 'Karaoke');
    await page.getByText('Karaoke plays through the Speakers chain: start it first', { exact: false }).waitFor();
    await command(page, 'karaoke_set', { path: 'app', value: 'spotify.exe' });
    const off = main.getByRole('switch', { name: /: Off$/ });
    await off.waitFor();
    assert.equal(await off.isDisabled(), true);

    await command(page, 'output_set', { path: 'outputDevice', value: HEADSET });
    await command(page, 'output_start');
    await until(async () => !(await off.isDisabled()), 'the switch enabled once the chain runs');
    // Karaoke moves the app through the Speakers mixer, which starts after the chain:
    // switch on once the mixer runs and lists the app.
    await until(async () => {
      try {
        const mix = await command(page, 'mixer_state');
        return (mix.apps ?? []).some((a) => a.exe === 'spotify.exe');
      } catch {
        return false;
      }
    }, 'the Speakers mixer running with the app');
    await off.check({ force: true });
    await main.getByRole('switch', { name: /: On · 259 ms$/ }).waitFor();
    const st = await command(page, 'karaoke_state');
    assert.equal(st.on, true);
    assert.equal(st.moved[0].exe, 'spotify.exe');
    // Late blocks are explained wherever they show, and red only past the one every start has.
    // The count goes on rising on a loaded machine: the colour is checked against the count
    // the page shows beside it, read at the same moment.
    const late = main.locator('.stat', { hasText: 'Late blocks' });
    if (st.underruns > 0) {
      await late.waitFor();
      await main.locator('[data-late]').getByText(/^Late blocks are 10 ms pieces of the music/).waitFor();
      const shown = await until(async () => {
        const s = await late.evaluate((el) => ({
          count: Number(el.querySelector('.stat-value').textContent),
          red: el.classList.contains('red'),
        }));
        return s.count >= st.underruns && s;
      }, `the page showing at least the ${st.underruns} late blocks of the state`);
      assert.equal(shown.red, shown.count > 1, `${shown.count} late blocks shown`);
    }
    // Switching to a backing track with none loaded stops karaoke: the page says what to
    // do beside the button that does it, and raises no error.
    await page.getByRole('radio', { name: /A backing track/ }).check();
    await off.waitFor();
    const backing = card(page, 'Backing track');
    const ask = backing.locator('.banner.warn', { has: page.locator('[data-needs-track]') });
    await ask.getByText('Karaoke needs a backing track to sing over: load one here, then press ▶ Play.').waitFor();
    await ask.getByRole('button', { name: 'Load a file…' }).waitFor();
    assert.equal(await page.locator('.banner.error').count(), 0, await page.locator('.banner.error').allInnerTexts().then(String));
    // The counters of a stopped karaoke are no alarm.
    if ((await command(page, 'karaoke_state')).underruns > 0) {
      const last = main.locator('.stat', { hasText: 'Late blocks (last run)' });
      await last.waitFor();
      assert.equal(await last.evaluate((el) => el.classList.contains('red')), false);
      assert.equal(await main.locator('[data-late]').count(), 0);
    }
    await page.getByRole('radio', { name: /An app/ }).check();
    await command(page, 'output_stop');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('acapella disables the bleed; B before A warns; a bad value keeps its text', async (t) => {
  const prog = await startProgram();
  try {
    const { page, errors } = await open(t, prog);
    const main = card(page, 'Karaoke');
    const bleed = main.getByLabel('Vocal bleed');
    await bleed.waitFor();
    // Help reads as help (the page's muted colour); the warnings are the banners.
    const help = await page.evaluate(() => {
      const muted = getComputedStyle(document.querySelector('[data-page=karaoke] .lead')).color;
      return [...document.querySelectorAll('[data-page=karaoke] p.note')]
        .map((n) => ({ text: n.textContent.trim().slice(0, 50), muted: getComputedStyle(n).color === muted }));
    });
    assert.ok(help.length >= 4, `only ${help.length} help lines`);
    assert.deepEqual(help.filter((h) => !h.muted), []);
    await page.getByRole('status').filter({ hasText: 'Karaoke plays through the Speakers chain' }).waitFor();
    assert.equal(await bleed.isDisabled(), false);
    await main.getByRole('switch', { name: 'Vocals only (acapella)' }).check({ force: true });
    await until(async () => bleed.isDisabled(), 'bleed disabled');

    // A backing track with a loop whose B lies before A.
    const file = writeWavSamples(join(prog.home, 'backing.wav'), Array.from({ length: 48000 * 3 }, (_, i) => 0.3 * Math.sin(i / 20)));
    await main.getByRole('radio', { name: /A backing track/ }).check();
    await command(page, 'karaoke_set', { path: 'player.file', value: file });
    const track = card(page, 'Backing track');
    await track.getByText('backing', { exact: true }).waitFor();
    await track.getByText('0:00 / 0:03').waitFor();
    await command(page, 'karaoke_set', { path: 'player.loopStartS', value: 2 });
    await command(page, 'karaoke_set', { path: 'player.loopEndS', value: 1 });
    await track.getByRole('switch', { name: 'Loop a section' }).check({ force: true });
    await track.getByText('The loop needs B after A.').waitFor();
    await command(page, 'karaoke_set', { path: 'player.loopEndS', value: 2.5 });
    await until(async () => (await track.getByText('The loop needs B after A.').count()) === 0, 'warning gone');

    await assert.rejects(command(page, 'karaoke_set', { path: 'bleed', value: 101 }), /bleed/);
    const st = await command(page, 'karaoke_state');
    assert.equal(st.settings.bleed, 0);
    assert.equal(st.player.loaded, true);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('the overlay address is copied, and its page draws from the real routes', async (t) => {
  const port = await reservedPort();
  const prog = await startProgram({ settings: { apiEnabled: true, apiPort: port } });
  try {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(prog.url).origin });
    const { page, errors } = await open(t, prog);
    const score = card(page, 'Singing score and overlay');
    const address = score.getByLabel('Overlay address');
    await address.waitFor();
    const url = await address.inputValue();
    assert.match(url, new RegExp(`^http://127\\.0\\.0\\.1:${port}/overlay/singing\\?t=[0-9a-f]{32}$`));
    await score.getByRole('button', { name: 'Copy', exact: true }).click();
    await score.getByRole('button', { name: 'Copied', exact: true }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), url);
    await score.getByRole('button', { name: 'Copy', exact: true }).waitFor({ timeout: 4000 });

    // The overlay itself: karaoke is off, so it says so and keeps polling.
    const overlay = await browser.context.newPage();
    const overlayErrors = [];
    overlay.on('pageerror', (e) => overlayErrors.push(e.message));
    await overlay.goto(`${url}&w=10`);
    assert.equal(await overlay.title(), 'Brannock singing');
    await overlay.getByText('Karaoke is off: your pitch only').waitFor();
    assert.equal(await overlay.evaluate(() => window.overlayHistoryS), 6);
    const canvas = await overlay.evaluate(() => {
      const c = document.querySelector('canvas');
      return { w: c.width, h: c.height, bg: getComputedStyle(document.body).backgroundColor };
    });
    assert.ok(canvas.w > 0 && canvas.h > 0);
    assert.equal(canvas.bg, 'rgba(0, 0, 0, 0)');
    // A wrong token: the page is refused; the state route tells the drawing page so.
    const refused = await overlay.goto(url.replace(/t=[0-9a-f]+/, 't=nope'));
    assert.equal(refused.status(), 401);
    await overlay.getByText('Wrong or missing token. Copy the overlay URL from Brannock › Karaoke.').waitFor();
    await overlay.goto(`${url}&w=1`);
    assert.equal(await overlay.evaluate(() => window.overlayHistoryS), 2);
    await overlay.evaluate(() => fetch('/overlay/singing/state?t=wrong').then((r) => r.status)).then((s) => assert.equal(s, 401));
    await overlay.close();
    assert.deepEqual(errors, []);
    assert.deepEqual(overlayErrors, []);
  } finally {
    await prog.stop();
  }
});

// Started straight from the build tree, the program finds the neural runtime the setup
// fetched: the build puts it beside the program. Where it is missing, the model rows say
// what is missing and where to read how to add it.
test('the neural models find the runtime the build put beside the program, or say how to add it', async (t) => {
  const prog = await startProgram({ env: { ORT_DYLIB_PATH: '' } });
  try {
    const { page, errors } = await open(t, prog);
    const spleeter = page.locator('[data-model=spleeter]');
    await spleeter.locator('.pill').first().waitFor();
    const missing = spleeter.locator('.pill', { hasText: 'ONNX Runtime not found: see VOICE.md' });
    // An optional model that is not there is grey, with its way to get it beside.
    const notThere = spleeter.locator('.pill', { hasText: 'not downloaded' });
    if (await notThere.count()) {
      assert.equal(await notThere.evaluate((el) => el.classList.contains('grey')), true);
      await spleeter.getByRole('button', { name: 'Download (35 MB)' }).waitFor();
    }
    assert.equal(await page.locator('[data-models] .pill.red').count(), 0);
    if (existsSync(join(dirname(BRANNOCK), 'libonnxruntime.so.1'))) {
      assert.equal(await missing.count(), 0);
      assert.equal(await spleeter.locator('[data-runtime-note]').count(), 0);
    } else {
      await missing.waitFor();
      await spleeter.locator('[data-runtime-note]').getByText(/How to add it: \/.*\/doc\/brannock\/VOICE\.md, "Where the runtime is looked for"\.$/).waitFor();
    }
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// A model's failure stays in that model's row: Spleeter's download failing (through a proxy
// on a closed loopback port, so nothing leaves this machine) shows under Spleeter, and no
// other row or the page's banner carries it.
test("a model download's failure is shown in its own model's row", async (t) => {
  const proxy = `http://127.0.0.1:${await reservedPort()}`;
  const prog = await startProgram({ env: { https_proxy: proxy, HTTPS_PROXY: proxy, http_proxy: proxy, no_proxy: '', NO_PROXY: '' } });
  try {
    const { page, errors } = await open(t, prog);
    const spleeter = page.locator('[data-model=spleeter]');
    const download = spleeter.getByRole('button', { name: 'Download (35 MB)' });
    if (!(await download.count())) return t.skip('Spleeter is already there');
    await download.click();
    await spleeter.locator('[role=alert], .banner').filter({ hasText: /^Download failed: / }).first().waitFor({ timeout: 60000 });
    for (const other of ['center', 'waveform']) {
      const row = page.locator(`[data-model=${other}]`);
      if (await row.count()) assert.equal(await row.getByText(/Download failed/).count(), 0, other);
    }
    assert.equal(await page.locator('[data-models] > .banner, [data-models] > [role=alert]').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
