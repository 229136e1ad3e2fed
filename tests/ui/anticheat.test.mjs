// The Health page's games and anti-cheat card in Chromium against the real back end on
// the simulated machine: safe mode switched by hand and by a command elsewhere, what
// safe mode changes, the problem report's mail with the clipboard's outcome, and on a
// scripted Windows machine the warning's commands copied and the driver's removal
// offered only while the driver is there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, mkdirSync, mkdtempSync, linkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage, command, BRANNOCK } from './harness.mjs';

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
      .filter({ hasText: "Brannock's virtual devices: its own devices in the sound server, no kernel driver" }).waitFor();
    // The lead says where safe mode leaves Brannock Mic as the table's own row does (this
    // machine has VB-CABLE, so the row moves it there).
    const vmic = (await command(page, 'anticheat_state')).routing.find((r) => r.item === 'Virtual mic');
    assert.ok(vmic, 'a Virtual mic row');
    await ac.getByRole('cell', { name: vmic.safe, exact: true }).first().waitFor();
    await ac.getByText(`Safe mode moves Brannock Mic to ${vmic.safe} while it is on`, { exact: false }).waitFor();
    assert.equal(await ac.getByRole('button', { name: "Uninstall the Brannock driver until it's attestation-signed" }).count(), 0);
    await ac.getByRole('cell', { name: 'Mic chain, voices, soundboard, ducking, recording' }).waitFor();
    // The maker's list opens through the allowed-links check (a refused link shows an error).
    await ac.getByRole('button', { name: 'Full compatibility list' }).click();
    // No refusal must show: give one the time it would take.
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

// The driver store's listing of sound drivers: the program's own test-signed package, or
// only someone else's.
const listing = (original, provider, signer) =>
  `Microsoft PnP Utility\r\n\r\nPublished Name:     oem12.inf\r\nOriginal Name:      ${original}\r\n` +
  `Provider Name:      ${provider}\r\nClass Name:         Sound\r\nDriver Version:     06/01/2026 1.0.3.0\r\n` +
  `Signer Name:        ${signer}\r\n`;

test('test mode warning: Copy joins its commands with CR LF; the removal follows the driver', async (t) => {
  // The program from a folder of its own, with the driver package's removal script beside it.
  const dir = mkdtempSync(join(tmpdir(), 'bnk-ui-exe-'));
  const bin = join(dir, 'brannock');
  linkSync(BRANNOCK, bin);
  mkdirSync(join(dir, 'driver'));
  writeFileSync(join(dir, 'driver', 'uninstall.ps1'), '# removes the driver package\r\n');
  const cases = [
    { name: 'the test-signed driver is installed', store: listing('brannock.inf', 'Brannock', 'Brannock Test Signing'), line: 'Brannock driver: test-signed (needs Windows test mode)', present: true },
    // The simulated machine comes with the driver's devices: away for this run (the
    // program's and the cable's own, all named "Brannock …"), nothing of it is left.
    { name: 'no Brannock driver in the store or on the device list', store: listing('othercable.inf', 'Other Audio', 'Microsoft Windows Hardware Compatibility Publisher'), line: 'Brannock driver: not installed', present: false,
      unplugged: ['{0.0.1.00000000}.{sim-brannock-mic}', '{0.0.0.00000000}.{sim-brannock-mic-feed}', '{0.0.0.00000000}.{sim-brannock-stream-feed}',
        '{0.0.0.00000000}.{sim-brannock-chat-feed}', '{0.0.0.00000000}.{sim-brannock-speakers}', '{0.0.1.00000000}.{sim-brannock-speakers-loopback}',
        '{0.0.1.00000000}.{sim-cable-output}', '{0.0.0.00000000}.{sim-cable-input}'] },
  ];
  try {
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const scenario = { systemFacts: { startOptions: ' NOEXECUTE=OPTIN TESTSIGNING DISABLE_INTEGRITY_CHECKS', driverStore: c.store, services: { vgc: true, vgk: true } },
          unplugged: (c.unplugged ?? []).map((endpoint) => ({ endpoint, returnAfterS: 3600 })) };
        const prog = await startProgram({ scenario, bin });
        try {
          const { page, errors } = await openPage(browser, t, prog, 'Health');
          await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(prog.url).origin });
          const ac = card(page, 'Games and anti-cheat');
          await ac.getByTestId('anticheat-driver').filter({ hasText: c.line }).waitFor();
          const warning = ac.locator('.banner', { hasText: "won't start while Windows test mode is on" });
          await warning.waitFor();
          assert.deepEqual(await warning.locator('code.cmd').allInnerTexts(), ['bcdedit /set testsigning off', 'bcdedit /set nointegritychecks off']);

          await page.evaluate(() => navigator.clipboard.writeText('before'));
          await warning.getByRole('button', { name: 'Copy' }).click();
          await page.getByText('Copied. Paste it into Terminal (Admin), press Enter, then restart Windows.').waitFor();
          assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'bcdedit /set testsigning off\r\nbcdedit /set nointegritychecks off');

          // The removal is offered where the driver is present, nowhere where it is not.
          const removals = [warning.getByRole('button', { name: 'Remove the Brannock driver' }),
            ac.getByRole('button', { name: "Uninstall the Brannock driver until it's attestation-signed" })];
          for (const b of removals) assert.equal(await b.count(), c.present ? 1 : 0);
          assert.deepEqual(errors, []);
        } finally {
          await prog.stop();
        }
      });
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
