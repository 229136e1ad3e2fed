// The Health page's games and anti-cheat card in Chromium against the real back end on
// the simulated machine: safe mode switched by hand and by a command elsewhere, what
// safe mode changes, and the problem report's mail with the clipboard's outcome.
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

const card = (page, title) => page.locator('section.card', { has: page.getByRole('heading', { name: title, level: 2, exact: true }) });

async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function anticheatFile(prog) {
  try {
    return JSON.parse(readFileSync(join(prog.home, '.config', 'Brannock', 'anticheat.json'), 'utf8'));
  } catch {
    return null;
  }
}

test('safe mode, what it changes and the problem report', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Health');
    if (!opened) return;
    const { page, errors } = opened;
    const ac = card(page, 'Games and anti-cheat');
    await ac.getByText('safe mode off', { exact: true }).waitFor();
    assert.equal(await ac.getByTestId('anticheat-error').count(), 0);
    await ac.getByTestId('anticheat-mode-line')
      .filter({ hasText: 'Switches on while a protected game or its anti-cheat runs, back 60 s after it exits.' }).waitFor();
    await ac.getByText('No anti-cheat from the compatibility list is installed or running here.').waitFor();
    // No driver facts on a system that is not Windows: this platform's words, no removal.
    await ac.getByTestId('anticheat-driver')
      .filter({ hasText: 'Brannock driver: none on this system; its virtual devices are sound-server null sinks' }).waitFor();
    assert.equal(await ac.getByRole('button', { name: "Uninstall the Brannock driver until it's attestation-signed" }).count(), 0);
    await ac.getByRole('cell', { name: 'Mic chain, voices, soundboard, ducking, recording' }).waitFor();
    // The maker's list opens through the allowed-links check (a refused link shows an error).
    await ac.getByRole('button', { name: 'Full compatibility list' }).click();
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await page.getByText('Only links from the compatibility list can be opened from here').count(), 0);

    // Always: on at once, written to anticheat.json.
    await ac.getByRole('radio', { name: 'Always' }).click();
    await ac.getByText('safe mode on', { exact: true }).waitFor();
    await ac.getByTestId('anticheat-mode-line').filter({ hasText: /^\s*On since / }).waitFor();
    await until('mode always saved', () => anticheatFile(prog)?.mode === 'always');

    // Off from elsewhere: the card follows "anticheat:state".
    await command(page, 'anticheat_set_mode', { mode: 'off' });
    await ac.getByText('safe mode off', { exact: true }).waitFor();
    await ac.getByTestId('anticheat-mode-line').filter({ hasText: /^\s*Off\.\s*$/ }).waitFor();

    // The report: the mail opens; the banner says whether the clipboard took the text.
    await ac.getByRole('button', { name: 'Report a game problem' }).click();
    const banner = page.locator('.banner', { hasText: /a mail to .* is open/i });
    await banner.waitFor();
    const text = await banner.innerText();
    if (text.startsWith('A mail to')) {
      await page.getByText('Could not reach the clipboard; select the text and copy it by hand').waitFor();
    } else {
      assert.match(text, /^The report is on your clipboard and a mail to .* is open\./);
    }
    assert.deepEqual(errors.filter((e) => !/clipboard/i.test(e)), []);
  } finally {
    await prog.stop();
  }
});
