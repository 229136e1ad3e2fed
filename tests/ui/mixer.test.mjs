// The Mixer page in Chromium against the real back end on the simulated machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('the Mixer page shows the board, or the mixer state\'s error as text', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Mixer');
    if (!opened) return;
    const { page, errors } = opened;
    await page.waitForFunction(() => document.querySelector('[data-page=mixer] .banner, [data-page=mixer] [data-drop]'));
    if ((await page.locator('[data-drop]').count()) === 0) {
      // Until the mixer's commands answer, the page says why in plain text.
      const text = await page.locator('[data-page=mixer] .banner').innerText();
      assert.match(text, /mixer_state/);
    } else {
      for (const strip of ['Master strip', 'Game strip', 'Chat strip', 'Media strip', 'Aux strip', 'Mic strip'])
        await page.getByRole('region', { name: strip }).waitFor();
      await page.getByText('ChatMix · balanced').waitFor();
    }
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
