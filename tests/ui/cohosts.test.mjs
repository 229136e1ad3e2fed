// The Co-hosts page in Chromium against the real back end on the simulated machine, with
// a guest USB mic of its own clock from the test-only scenario: the guest device list,
// a guest that starts with the chain and is metered, a device that is not connected,
// the name field and a level check.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage, command } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const GUEST = 'Guest Mic (USB PnP Audio)';
const SCENARIO = {
  microphones: [{ tone: { frequency: 220, amplitude: 0.3, onS: 0.8, offS: 0.4 } }],
  guests: [{ name: GUEST, clockPpm: 150, tone: { frequency: 330, amplitude: 0.2 } }],
};

const card = (page, title) => page.locator('section.card', { has: page.getByRole('heading', { name: title, level: 2, exact: true }) });
const strip = (page, which) => page.locator(`section[data-strip="${which}"]`);

async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function engineFile(prog) {
  try {
    return JSON.parse(readFileSync(join(prog.home, '.config', 'Brannock', 'engine.json'), 'utf8'));
  } catch {
    return null;
  }
}

test('a guest mic is picked, starts with the chain, is metered and checked; a missing one reads not connected', async (t) => {
  const prog = await startProgram({ scenario: SCENARIO });
  try {
    const opened = await openPage(browser, t, prog, 'Co-hosts');
    if (!opened) return;
    const { page, errors } = opened;
    const overview = card(page, 'Co-hosts');
    await overview.getByText('Off: only your mic is used. Turning co-hosts on or off', { exact: false }).waitFor();

    await overview.getByRole('switch', { name: 'Co-hosts' }).check({ force: true });
    await overview.getByText('On. Add a mic below and pick its device', { exact: false }).waitFor();
    await until('cohost.enabled in engine.json', () => engineFile(prog)?.cohost?.enabled === true);
    await card(page, 'Auto-mix').waitFor();

    // The guest's device list: none of the user's own input or our virtual endpoints.
    const g1 = strip(page, 'guest-1');
    await g1.getByRole('switch', { name: /: (On|Off)$/ }).check({ force: true });
    const device = g1.getByLabel('Device');
    await device.locator('option', { hasText: GUEST }).waitFor({ state: 'attached' });
    const labels = await device.locator('option').allInnerTexts();
    assert.deepEqual(labels, ['Pick a device…', GUEST]);
    await device.selectOption({ label: GUEST });
    await g1.getByText('Starts with the chain.').waitFor();
    await g1.locator('.pill', { hasText: 'waiting' }).waitFor();
    await overview.getByText('The co-host mics start with the chain.').waitFor();

    await command(page, 'engine_start');
    await g1.locator('.pill', { hasText: 'live' }).waitFor();
    await g1.getByTestId('clock-line').filter({ hasText: /^Clock [+-]?\d+ ppm · reaches the mix \d+ ms after it was captured/ }).waitFor();
    await overview.locator('.stat', { hasText: 'Mics live' }).filter({ hasText: '2' }).waitFor();
    // The guest's input meter shows its tone.
    await until('the guest metered', async () =>
      Number(await g1.getByRole('meter', { name: 'Input', exact: true }).getAttribute('aria-valuenow')) > -30);

    // A blank name is ignored; a new one is saved on Enter.
    const name = g1.getByLabel('Name');
    await name.fill('   ');
    await name.blur();
    assert.equal(await name.inputValue(), 'Guest 1');
    await name.fill('Ann');
    await name.press('Enter');
    await g1.getByRole('heading', { name: 'Ann', exact: true }).waitFor();
    await until('the name in engine.json', () => engineFile(prog)?.cohost?.mics?.[0]?.name === 'Ann');

    // A device that is not there keeps its name in the list and reads "not connected".
    const g2 = strip(page, 'guest-2');
    await g2.getByRole('switch', { name: /: (On|Off)$/ }).check({ force: true });
    await command(page, 'engine_set', { path: 'cohost.mics.2.device', value: 'Gone Mic' });
    await g2.locator('.pill', { hasText: 'not connected' }).waitFor();
    await g2.getByText('"Gone Mic" is not connected. This strip starts when it is.').waitFor();
    assert.equal(await g2.getByLabel('Device').locator('option:checked').innerText(), 'Gone Mic (not connected)');
    assert.equal(await g2.getByRole('button', { name: 'Check level' }).isDisabled(), true);

    // The level check runs its phases; a steady tone is no talker, so it ends with the
    // could-not-hear text.
    await g1.getByRole('button', { name: 'Check level' }).click();
    await g1.getByRole('button', { name: /^Quiet… \d s$/ }).waitFor();
    await g1.getByRole('button', { name: /^Talk… \d s$/ }).waitFor({ timeout: 10000 });
    await g1.getByTestId('check-message').filter({ hasText: 'Brannock could not hear Ann talking' }).waitFor({ timeout: 20000 });
    await g1.getByRole('button', { name: 'Check level' }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('auto-mix controls and the line-up switch write their paths', async (t) => {
  const prog = await startProgram({ scenario: SCENARIO });
  try {
    const opened = await openPage(browser, t, prog, 'Co-hosts');
    if (!opened) return;
    const { page, errors } = opened;
    await card(page, 'Co-hosts').getByRole('switch', { name: 'Co-hosts' }).check({ force: true });
    const automix = card(page, 'Auto-mix');
    await automix.waitFor();
    // Bleed depth needs bleed hold.
    const bleed = automix.getByRole('slider', { name: 'Bleed held down by a further' });
    assert.equal(await bleed.isDisabled(), false);
    await automix.getByRole('switch', { name: 'Hold bleed down' }).uncheck({ force: true });
    await until('bleed depth locked', () => bleed.isDisabled());
    const quiet = automix.getByRole('slider', { name: 'Most a quiet mic is turned down' });
    await quiet.focus();
    await page.keyboard.press('End');
    await automix.getByText('no limit', { exact: true }).waitFor();
    await automix.getByRole('radio', { name: 'Off' }).click();
    await automix.getByText('Off: nothing waits (lowest latency)', { exact: false }).waitFor();
    await until('the settings in engine.json', () => {
      const c = engineFile(prog)?.cohost;
      return c?.align === 'off' && c?.automix?.bleedGate === false && c?.automix?.offAttenDb === 60;
    });
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
