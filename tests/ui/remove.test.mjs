// The Remove Brannock card in Chromium against the real back end on the simulated
// machine: the preview lists what the removal changes and leaves behind, and the clean-up
// puts the remembered app, the default microphone and the start entry back, one banner
// per step, with the failed "Uninstaller" step of a build that has none.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage, card, until } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('Remove Brannock: preview, then clean up', async (t) => {
  const prog = await startProgram({
    files: {
      'routing.json': JSON.stringify({ apps: [{ exe: 'discord.exe', target: 'brannock', addedAt: '2026-01-01T00:00:00Z' }] }),
      'system-defaults.json': JSON.stringify({
        chosen: null,
        originals: { recordedAt: 'x', console: { id: '{0.0.1.00000000}.{sim-usb-mic}', name: 'Microphone (USB Audio Device)' }, multimedia: null, communications: null },
      }),
    },
  });
  try {
    const opened = await openPage(browser, t, prog, 'Settings');
    if (!opened) return;
    const { page, errors } = opened;
    const remove = card(page, 'Remove Brannock');
    await remove.getByRole('button', { name: 'Remove Brannock cleanly…' }).click();
    await remove.getByText('This will:').waitFor();
    await remove.getByText('and forget discord.exe').waitFor();
    await remove.getByText('Make "Microphone (USB Audio Device)" the system default microphone again').waitFor();
    await remove.getByText('only the cleanup runs').waitFor();
    await remove.getByText('What stays behind, and why').click();
    await remove.getByText("The system's web view (WebKitGTK)").waitFor();

    await remove.getByRole('button', { name: 'Clean up', exact: true }).click();
    await remove.getByText('Remembered apps:').waitFor();
    await remove.getByText('Forgotten.').waitFor();
    await remove.getByText('Uninstaller:').waitFor();
    await remove.locator('.banner-body', { hasText: 'No uninstaller comes with a Linux build. The audio setup is clean' }).waitFor();
    const config = join(prog.home, '.config', 'Brannock');
    const rules = JSON.parse(readFileSync(join(config, 'routing.json'), 'utf8'));
    assert.deepEqual(rules.apps, []);
    await until('the report', () => existsSync(join(config, 'uninstall-report.json')));
    const report = JSON.parse(readFileSync(join(config, 'uninstall-report.json'), 'utf8'));
    assert.equal(report.steps.length, 6);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
