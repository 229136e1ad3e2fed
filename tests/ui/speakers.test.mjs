// Browser tests of the speakers chain panel against the program on the simulated machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SOURCE = 'Brannock Speakers (Brannock Virtual Audio)';
const HEADSET = 'Headphones (Sim Headset)';

// Opens the app past the terms and goes to the Speakers page; null when the terms
// commands are not in this build.
async function openSpeakers(t, prog) {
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
  await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Speakers', exact: true }).click();
  const panel = page.locator('[data-panel=speakers-chain]');
  await panel.getByRole('button', { name: 'Rescan' }).waitFor();
  return { page, panel, errors };
}

async function optionLabels(select) {
  return select.locator('option').allInnerTexts();
}

function outputJson(prog) {
  return JSON.parse(readFileSync(join(prog.home, '.config', 'Brannock', 'output.json'), 'utf8'));
}

async function until(fn, what) {
  for (let i = 0; i < 200; i++) {
    try {
      if (await fn()) return;
    } catch {
      // not there yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`never: ${what}`);
}

test('source and output exclude each other, and the chain starts and stops', async (t) => {
  const prog = await startProgram();
  try {
    const open = await openSpeakers(t, prog);
    if (!open) return;
    const { panel, errors } = open;
    const source = panel.getByLabel('Source (apps routed here are processed)');
    const output = panel.getByLabel('Physical output (speakers / headphones)');
    // The listing picked the product's endpoint as the source.
    await until(async () => (await source.locator('option:checked').innerText()) === 'Brannock Speakers (Brannock driver)', 'picked source');
    assert.ok(!(await optionLabels(output)).includes('Brannock Speakers (Brannock driver)'));

    await output.selectOption({ label: HEADSET });
    await until(() => outputJson(prog).outputDevice === HEADSET, 'output saved');
    assert.ok(!(await optionLabels(source)).includes(HEADSET));
    assert.ok((await optionLabels(output)).includes(HEADSET));

    await panel.getByRole('button', { name: 'Start' }).click();
    await panel.getByText('Running', { exact: true }).waitFor();
    await panel.getByText(/ms source-to-speaker = /).waitFor();
    await panel.getByRole('button', { name: 'Stop' }).click();
    await panel.getByText('Stopped', { exact: true }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('an edited built-in mode is marked, Reset brings it back, and it has no Delete', async (t) => {
  const prog = await startProgram();
  try {
    const open = await openSpeakers(t, prog);
    if (!open) return;
    const { panel } = open;
    const modes = panel.getByRole('group', { name: 'Modes' });
    await modes.getByRole('button', { name: 'Music', exact: true }).click();
    await panel.getByRole('heading', { name: 'Mode: Music' }).waitFor();
    assert.equal(await panel.getByRole('button', { name: 'Delete' }).count(), 0);
    assert.equal(await panel.getByText('edited', { exact: true }).count(), 0);

    const trim = panel.locator('[data-stage=eq]').getByLabel('trim');
    await trim.focus();
    await trim.press('ArrowLeft');
    await panel.getByText('edited', { exact: true }).waitFor();
    await until(() => outputJson(prog).chain.trimDb === -0.5, 'trim saved');

    await panel.getByRole('button', { name: 'Reset' }).click();
    await panel.getByText('edited', { exact: true }).waitFor({ state: 'detached' });
    await until(() => outputJson(prog).chain.trimDb === 0, 'trim back');

    // A saved mode of the user's own can be deleted.
    await panel.getByRole('button', { name: 'Save as…' }).click();
    const name = panel.getByLabel('Mode name');
    assert.equal(await name.inputValue(), 'Music copy');
    await name.fill('Late night');
    await name.press('Enter');
    await panel.getByRole('heading', { name: 'Mode: Late night' }).waitFor();
    await panel.getByRole('button', { name: 'Delete' }).click();
    await modes.getByRole('button', { name: 'Late night' }).waitFor({ state: 'detached' });
  } finally {
    await prog.stop();
  }
});

test('an auto-switch rule typed as Game.EXE is stored as game.exe and replaces the earlier one', async (t) => {
  const prog = await startProgram();
  try {
    const open = await openSpeakers(t, prog);
    if (!open) return;
    const { panel } = open;
    const auto = panel.locator('[data-section=autoswitch]');
    await auto.getByText('No rules yet.', { exact: false }).waitFor();
    const exe = auto.getByLabel('Application');
    await until(async () => (await auto.getByLabel('Mode of the new rule').locator('option').count()) >= 8, 'modes listed');
    await exe.fill('Game.EXE');
    await auto.getByLabel('Mode of the new rule').selectOption({ label: 'Meeting' });
    await auto.getByRole('button', { name: 'Add rule' }).click();
    await auto.locator('[data-rule="game.exe"]').waitFor();
    await until(() => JSON.stringify(outputJson(prog).autoSwitch) === JSON.stringify([{ exe: 'game.exe', mode: 'Meeting' }]), 'rule saved');

    await exe.fill('  game.exe ');
    await auto.getByLabel('Mode of the new rule').selectOption({ label: 'Music' });
    await exe.press('Enter');
    await until(() => JSON.stringify(outputJson(prog).autoSwitch) === JSON.stringify([{ exe: 'game.exe', mode: 'Music' }]), 'rule replaced');
    assert.equal(await auto.locator('[data-rule]').count(), 1);

    await auto.getByRole('button', { name: 'Remove' }).click();
    await until(() => outputJson(prog).autoSwitch.length === 0, 'rule removed');
  } finally {
    await prog.stop();
  }
});
