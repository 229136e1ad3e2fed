// The watchdog's parts of the front-end in Chromium against the real back end on the
// simulated machine: the Self-healing card (check, the issue's fix, the history and its
// clearing) and a repair notice whose action keeps the system's own default microphone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage, card, until } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const USB_MIC = 'Microphone (USB Audio Device)';
const OWN_MIC = 'Brannock Microphone (Brannock Virtual Audio)';
const OWN_MIC_ID = '{0.0.1.00000000}.{sim-brannock-mic}';

test('the Self-healing card checks, fixes on request and clears its history', async (t) => {
  // The chosen microphone under the name the system gave it before a re-install.
  const prog = await startProgram({
    settings: { autoRepair: false },
    files: { 'engine.json': JSON.stringify({ inputDevice: 'Microphone (2- USB Audio Device)' }) },
  });
  try {
    const opened = await openPage(browser, t, prog, 'Settings');
    if (!opened) return;
    const { page, errors } = opened;
    const healing = card(page, 'Self-healing');
    // The card's own text: the repairs it lists may say "Automatic fixing is off." too.
    const about = healing.locator('p', { hasText: 'whenever the sound system adds, removes or renames an audio device' });
    await about.getByText('Automatic fixing is off: problems are listed here').waitFor();

    await healing.getByRole('button', { name: 'Check now' }).click();
    const issue = healing.locator('.banner-body', { hasText: `Your microphone "Microphone (2- USB Audio Device)" is not present; "${USB_MIC}" looks like the same device.` });
    await issue.waitFor();
    await healing.getByText(/^last checked .* \(manual\)$/).waitFor();
    // Found, not fixed: journalled once with the note that fixing is off.
    const found = healing.locator('li.list-row', { hasText: 'Automatic fixing is off.' });
    await found.waitFor();
    assert.equal(await found.locator('.pill').innerText(), 'found');

    await healing.getByRole('button', { name: 'Fix now' }).first().click();
    await issue.waitFor({ state: 'detached' });
    const fixed = healing.locator('li.list-row', { hasText: `The sound system re-created your microphone (usually after a driver or sound server restart) as "${USB_MIC}"; Brannock switched to it.` });
    await fixed.waitFor();
    assert.equal(await fixed.locator('.pill').innerText(), 'fixed');
    // The engine's saver writes a moment after the change.
    await until('engine.json names the re-created mic', () => {
      try {
        return JSON.parse(readFileSync(join(prog.home, '.config', 'Brannock', 'engine.json'), 'utf8')).inputDevice === USB_MIC;
      } catch {
        return false;
      }
    });
    await until('the binding remembered', () => {
      try {
        return JSON.parse(readFileSync(join(prog.home, '.config', 'Brannock', 'device-bindings.json'), 'utf8')).input?.identity?.name === USB_MIC;
      } catch {
        return false;
      }
    });

    await healing.getByRole('button', { name: 'Clear history' }).click();
    await healing.getByText('nothing yet').waitFor();
    assert.equal(await healing.locator('li.list-row').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test("a repair notice keeps the system's choice of default microphone", async (t) => {
  // The user made the Brannock mic the default; the machine's default is the USB mic.
  const prog = await startProgram({
    files: {
      'system-defaults.json': JSON.stringify({
        chosen: { id: OWN_MIC_ID, name: OWN_MIC, target: 'brannock', chosenAt: '2026-01-01T00:00:00+00:00' },
        originals: null,
      }),
    },
  });
  try {
    const opened = await openPage(browser, t, prog, 'Settings');
    if (!opened) return;
    const { page, errors } = opened;
    // The first pass puts the chosen default back and says so, offering to keep the other.
    // A notice that comes while the page is shown waits behind the count beside the brand.
    const nav = page.getByRole('navigation', { name: 'Pages' });
    const notice = page.locator('.notices .notice', { hasText: `The system changed your default microphone to "${USB_MIC}"; Brannock switched it back to "${OWN_MIC}".` });
    // The notices' line shows the newest; the count beside it lists them all.
    const panel = page.getByRole('region', { name: 'Notices' });
    const reveal = async () => {
      const badge = nav.getByRole('button', { name: /^\d+ new notices?$/ });
      if (await badge.count()) await badge.click();
      const folded = panel.getByRole('button', { name: /^\d+ notices? ▾$/ });
      if (await folded.count()) await folded.click();
    };
    const shown = async () => {
      await reveal();
      return (await notice.count()) > 0;
    };
    await until('the notice shown', shown);
    await notice.getByText('Fixed').waitFor();
    await notice.getByRole('button', { name: "Keep the system's choice" }).click();
    await notice.waitFor({ state: 'detached' });
    const kept = page.locator('.notices .notice', { hasText: `Kept the system's choice: "${USB_MIC}" is the default microphone, and Brannock no longer changes it.` });
    await until('the answer shown', async () => {
      await reveal();
      return (await kept.count()) > 0;
    });
    const defaults = JSON.parse(readFileSync(join(prog.home, '.config', 'Brannock', 'system-defaults.json'), 'utf8'));
    assert.equal(defaults.chosen, null);
    // The next check leaves the default alone.
    const healing = card(page, 'Self-healing');
    await healing.getByRole('button', { name: 'Check now' }).click();
    await healing.getByText(/^last checked .* \(manual\)$/).waitFor();
    assert.equal(await healing.getByText('default microphone is', { exact: false }).count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
