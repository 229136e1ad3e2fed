// The Voices page's Hotkeys card in Chromium against the real back end on the simulated
// machine: capture a chord, switch push-to-talk, change a mode, remove a chord.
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

// Polls until `check` holds (CI machines are slow); the last failure is thrown.
async function eventually(check, timeout = 15000) {
  const until = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > until) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

const rowOf = (state, action) => state.bindings.find((b) => b.action === action);

test('hotkeys are captured, switched, moded and removed from the Voices page', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Voices');
    if (!opened) return;
    const { page, errors } = opened;
    const ptt = page.locator('.hotkey-row', { hasText: 'Push to talk' });
    await ptt.waitFor();

    // A captured chord is stored in its canonical text.
    await ptt.getByRole('button', { name: 'set hotkey' }).click();
    await ptt.getByRole('button', { name: 'press keys…' }).waitFor();
    await page.keyboard.press('Control+Alt+KeyK');
    await ptt.getByRole('button', { name: 'Ctrl+Alt+K' }).waitFor();
    await eventually(async () => assert.equal(rowOf(await command(page, 'hotkey_list', {}), 'pushToTalk').shortcut, 'Ctrl+Alt+K'));
    const file = join(prog.home, '.config', 'Brannock', 'hotkeys.json');
    assert.match(readFileSync(file, 'utf8'), /"shortcut": "Ctrl\+Alt\+K"/);

    // Push-to-talk on mutes the microphone.
    await ptt.getByRole('switch').check({ force: true });
    await eventually(async () => {
      assert.equal((await command(page, 'hotkey_list', {})).pushToTalkEnabled, true);
      assert.equal((await command(page, 'engine_params', {})).muted, true);
    });

    // The reserved chord is refused with its reason on the page.
    const fx = page.locator('.hotkey-row', { hasText: 'Voice FX on/off' });
    await fx.getByRole('button', { name: 'set hotkey' }).click();
    await page.keyboard.press('Control+Shift+KeyM');
    await page.getByRole('alert').filter({ hasText: 'Ctrl+Shift+M is reserved for the microphone mute' }).first().waitFor();

    // A toggle set to Hold.
    await fx.getByRole('button', { name: 'set hotkey' }).click();
    await page.keyboard.press('F6');
    await fx.getByRole('button', { name: 'F6' }).waitFor();
    await fx.getByRole('combobox').selectOption({ label: 'Hold: on while held' });
    await eventually(async () => assert.equal(rowOf(await command(page, 'hotkey_list', {}), 'voiceToggle').mode, 'hold'));

    // Removing the chord forgets it.
    await fx.getByRole('button', { name: 'Remove this hotkey' }).click();
    await fx.getByRole('button', { name: 'set hotkey' }).waitFor();
    await eventually(async () => assert.equal(rowOf(await command(page, 'hotkey_list', {}), 'voiceToggle').shortcut, null));
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
