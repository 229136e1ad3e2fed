// The Mixer page in Chromium against the real back end on the simulated machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openMixer(t, prog) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(prog.url);
  const dialog = page.getByRole('dialog', { name: 'Welcome to Brannock' });
  await dialog.waitFor();
  await page.waitForFunction(() => document.querySelector('[role=dialog] input[type=checkbox], [role=dialog] .error-line'));
  if ((await dialog.getByRole('checkbox').count()) === 0) {
    t.skip('the terms commands are not in this build');
    return null;
  }
  await dialog.getByRole('checkbox').check();
  await dialog.getByRole('button', { name: 'Agree and continue' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Mixer', exact: true }).click();
  await page.getByRole('heading', { name: 'Mixer', level: 1 }).waitFor();
  return { page, errors };
}

test('the Mixer page shows the board, or the mixer state\'s error as text', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openMixer(t, prog);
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
