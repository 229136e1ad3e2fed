// The first minute, in Chromium against the real back end on the simulated machine: the
// welcome dialog says what the replay buffer records from the start and switches it off
// there, later starts do not ask again, and the Mic page says that its changes are
// written to the BEACN Mic's flash (the default) and how to keep the mic read-only.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage, command, until } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('the welcome dialog says what is recorded and switches the replay buffer off', async () => {
  let prog = await startProgram();
  try {
    const page = await browser.context.newPage();
    await page.goto(prog.url);
    const dialog = page.getByRole('dialog', { name: 'Welcome to Brannock' });
    const records = dialog.getByRole('region', { name: 'What Brannock records from the start' });
    await records.waitFor();
    assert.match(await records.innerText(),
      /keeps the last 60 s of your mic, the raw mic, the soundboard and the desktop sound, in memory only/);
    const keep = records.getByRole('switch', { name: 'Keep the replay buffer on' });
    assert.equal(await keep.isChecked(), true);
    await keep.uncheck({ force: true });
    await until('the buffer off', async () => (await command(page, 'replay_state')).settings.enabled === false);
    assert.equal(await keep.isChecked(), false);
    await dialog.getByRole('checkbox', { name: /I agree/ }).check();
    await dialog.getByRole('button', { name: 'Agree and continue' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Record', exact: true }).click();
    await page.getByRole('heading', { name: 'Record', level: 1 }).waitFor();
    await page.locator('.pill', { hasText: /^off$/ }).first().waitFor();

    // Accepted once: the next start asks nothing.
    await prog.stop({ keepHome: true });
    prog = await startProgram({ home: prog.home });
    await page.goto(prog.url);
    await page.getByRole('navigation', { name: 'Pages' }).waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.equal((await command(page, 'replay_state')).settings.enabled, false);
  } finally {
    await prog.stop();
  }
});

test('the Mic page says where its changes go, on and off', async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'bnk-firstrun-'));
  const beacn = join(scratch, 'beacn.json');
  writeFileSync(beacn, JSON.stringify({ mics: [{ serial: 'SIM0001', firmware: '1.3.0.0' }] }));
  // The default: writes allowed.
  const prog = await startProgram({ env: { BRANNOCK_SIM_BEACN: beacn } });
  try {
    const { page, errors } = await openPage(browser, t, prog, 'Mic');
    const line = page.getByTestId('hw-writes');
    await line.getByText('writes to the mic', { exact: true }).waitFor();
    assert.match(await line.innerText(), /saved in the BEACN Mic's own flash memory, so it stays on the mic after you unplug it/);
    assert.match(await line.innerText(), /turn off "Allow hardware writes to the mic" on the Settings page/);
    await line.getByRole('button', { name: 'Open Settings' }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    await page.getByRole('switch', { name: 'Allow hardware writes to the mic' }).uncheck({ force: true });
    await until('the gate closed', async () => (await command(page, 'app_info')).hwWritesEffective === false);
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Mic', exact: true }).click();
    await line.getByText('read-only', { exact: true }).waitFor();
    assert.match(await line.innerText(), /changes here are refused/);
    assert.doesNotMatch(await page.locator('#main').innerText(), /BRANNOCK_ALLOW_HW_WRITES/);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
});

// The first run opens on Sing with the mic chain stopped: the mic's check says so, says
// when it starts, and its button starts it there and then.
test('the first run on Sing says the mic is not started and starts it from its check', async () => {
  const prog = await startProgram({ scenario: { microphones: [{ tone: { frequency: 220, amplitude: 0.3 } }] } });
  try {
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(prog.url);
    const dialog = page.getByRole('dialog', { name: 'Welcome to Brannock' });
    await dialog.getByRole('checkbox', { name: /I agree/ }).check();
    await dialog.getByRole('button', { name: 'Agree and continue' }).click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('heading', { name: 'Sing', level: 1 }).waitFor();
    assert.equal((await command(page, 'engine_status')).running, false);
    const mic = page.locator('[data-check=mic]');
    await mic.getByText(/not started yet\) — It starts when you pick your song\./).waitFor();
    assert.equal(await mic.getByRole('button', { name: 'Fix in Audio setup' }).count(), 0);
    await mic.getByRole('button', { name: 'Start my mic now' }).click();
    await page.locator('[data-check=mic][data-state=ok]').waitFor();
    assert.equal((await command(page, 'engine_status')).running, true);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
