// Browser tests of the speakers chain panel against the program on the simulated machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, command } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SOURCE = 'Brannock Speakers (Brannock Virtual Audio)';
const HEADSET = 'Headphones (Sim Headset)';

// Opens the app past the terms and goes to the Speakers page.
async function openSpeakers(t, prog) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(prog.url);
  const dialog = page.getByRole('dialog', { name: 'Welcome to Brannock' });
  await dialog.waitFor();
  await page.waitForFunction(() => document.querySelector('[role=dialog] input[type=checkbox], [role=dialog] .error-line'));
  assert.ok((await dialog.getByRole('checkbox').count()) > 0, 'the terms dialog offers its checkbox');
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
    const output = panel.getByLabel(/^Physical output /);
    // The listing picked the product's endpoint as the source.
    await until(async () => (await source.locator('option:checked').innerText()) === 'Brannock Speakers', 'picked source');
    assert.ok(!(await optionLabels(output)).includes('Brannock Speakers'));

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

// ---- the mixer's side of the page ----

const PLAYING = {
  processes: [
    { pid: 4100, image: 'C:\\Apps\\Spotify.exe', name: 'Spotify', tone: { frequency: 440, amplitude: 0.2 } },
    { pid: 4200, image: 'C:\\Apps\\Spotify.exe', name: 'Spotify', tone: { frequency: 330, amplitude: 0.2 } },
    { pid: 4300, image: 'C:\\Apps\\Discord.exe', name: 'Discord', tone: { frequency: 220, amplitude: 0.2 } },
  ],
};

// Records the commands the page sends over its bridge connection.
async function recordSends(page) {
  await page.evaluate(() => {
    window.__sent = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      try {
        const m = JSON.parse(String(data));
        if (m.cmd) window.__sent.push(m);
      } catch {}
      return send.call(this, data);
    };
  });
}
const sent = (page, cmd) => page.evaluate((c) => window.__sent.filter((m) => m.cmd === c), cmd);


async function openMixerSide(t, prog) {
  const open = await openSpeakers(t, prog);
  if (!open) return null;
  await recordSends(open.page);
  await open.page.locator('[data-section=apps]').waitFor();
  return open;
}

test('app rows: pinned first, then by name; a volume drag stays where the user holds it', async (t) => {
  const prog = await startProgram({ scenario: PLAYING, files: { 'mixer.json': JSON.stringify({ output: null, pinned: ['obs64.exe'] }) } });
  try {
    const open = await openMixerSide(t, prog);
    if (!open) return;
    const { page, errors } = open;
    const apps = page.locator('[data-section=apps]');
    await until(async () => (await apps.locator('tr[data-app]').count()) >= 3, 'rows');
    const order = await apps.locator('tr[data-app]').evaluateAll((rows) => rows.map((r) => r.dataset.app));
    assert.deepEqual(order.slice(0, 3), ['obs64.exe', 'discord.exe', 'spotify.exe']);
    await apps.locator('tr[data-app="obs64.exe"]').getByText('pinned · not running').waitFor();

    // Hold the key down: every shown value is the one just set, never an older one that a
    // state event still carries.
    const slider = apps.getByLabel('Volume of Spotify');
    await slider.focus();
    const seen = [];
    for (let i = 0; i < 12; i++) {
      await slider.press('ArrowLeft');
      seen.push(Number((await slider.inputValue())));
      // Presses as fast as a held key repeats.
      await new Promise((r) => setTimeout(r, 40));
    }
    assert.deepEqual(seen, Array.from({ length: 12 }, (_, i) => 99 - i));
    await until(async () => {
      const spotify = (await command(page, 'mixer_state')).apps.find((a) => a.exe === 'spotify.exe');
      return Math.abs(spotify.volume - 0.88) < 1e-3;
    }, 'the mixer at 88 %');
    assert.equal(await slider.inputValue(), '88');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('"(mixed per process)" sends nothing', async (t) => {
  const prog = await startProgram({ scenario: PLAYING });
  try {
    const open = await openMixerSide(t, prog);
    if (!open) return;
    const { page } = open;
    await command(page, 'routing_set', { pid: 4200, flow: 'render', target: HEADSET });
    const select = page.locator('[data-section=apps]').getByLabel('Output of Spotify');
    await until(async () => (await select.locator('option:checked').innerText()) === '(mixed per process)', 'mixed shown');
    await select.selectOption({ label: '(mixed per process)' });
    // Nothing must be sent: give a send the time it would take.
    await new Promise((r) => setTimeout(r, 300));
    assert.equal((await sent(page, 'mixer_set_app_output')).length, 0);
    await select.selectOption({ label: HEADSET });
    await until(async () => (await sent(page, 'mixer_set_app_output')).length === 1, 'output sent');
  } finally {
    await prog.stop();
  }
});

test('rule editor: an app trigger needs an app, an unmask dip stops at 18 dB', async (t) => {
  const prog = await startProgram({ scenario: PLAYING });
  try {
    const open = await openMixerSide(t, prog);
    if (!open) return;
    const { page } = open;
    const card = page.locator('[data-section=ducking]');
    await card.getByRole('button', { name: 'Add rule' }).click();
    const editor = card.getByRole('group', { name: 'Rule editor' });
    await editor.getByRole('radio', { name: 'An app' }).click();
    const add = editor.getByRole('button', { name: 'Add rule' });
    assert.equal(await add.isDisabled(), true);
    await editor.getByPlaceholder('discord', { exact: true }).fill('  Discord.EXE ');
    assert.equal(await add.isDisabled(), false);

    const depth = editor.getByLabel('Depth');
    await depth.fill('30');
    await editor.getByRole('radio', { name: 'Unmask' }).click();
    const dip = editor.getByLabel('Dip depth');
    assert.equal(await dip.getAttribute('max'), '18');
    assert.equal(await dip.inputValue(), '18');
    await add.click();
    await card.locator('li[data-rule]').first().waitFor();
    const rules = (await command(page, 'ducking_list')).rules;
    assert.equal(rules.length, 1);
    assert.equal(rules[0].priorityExe, 'discord.exe');
    assert.equal(rules[0].mode, 'unmask');
    assert.equal(rules[0].amountDb, 18);
    assert.equal(rules[0].targetExes, 'everythingElse');
  } finally {
    await prog.stop();
  }
});

test('scenes save and apply from the page; headphone calibration answers', async (t) => {
  const prog = await startProgram({ scenario: PLAYING });
  try {
    const open = await openMixerSide(t, prog);
    if (!open) return;
    const { page } = open;
    const scenes = page.locator('[data-section=scenes]');
    await scenes.getByText('No scenes yet.', { exact: false }).waitFor();
    await scenes.getByLabel('Scene name').fill('Late night');
    await scenes.getByLabel('Scene name').press('Enter');
    await page.getByText(/^Scene "Late night" saved: 0 apps/).waitFor();
    await scenes.getByRole('button', { name: 'Late night', exact: true }).click();
    await page.getByText('Scene "Late night": 0 changes').waitFor();
    await scenes.getByRole('button', { name: 'Delete Late night' }).click();
    await scenes.getByRole('button', { name: 'delete', exact: true }).click();
    await scenes.getByText('No scenes yet.', { exact: false }).waitFor();
    // Headphone calibration runs: the page's command answers its state.
    const hp = await command(page, 'hpcal_state');
    assert.equal(typeof hp.autoeqUrl, 'string');
    assert.ok(Array.isArray(hp.profiles));
  } finally {
    await prog.stop();
  }
});

test('headphone calibration: a profile loaded from a file, switched off and on, removed', async (t) => {
  const prog = await startProgram();
  try {
    const { page, errors } = await openSpeakers(t, prog);
    const card = page.locator('[data-section=hpcal]');
    await card.getByText('no profile', { exact: true }).waitFor();
    assert.equal(await card.getByRole('switch').count(), 0);
    await card.getByRole('button', { name: 'Add a profile…' }).click();
    const profile = 'Preamp: -6.5 dB\nFilter 1: ON LSC Fc 105 Hz Gain 5.5 dB Q 0.70\nFilter 2: ON PK Fc 2000 Hz Gain -3.2 dB Q 1.41\n';
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), card.getByRole('button', { name: 'Load file…' }).click()]);
    await chooser.setFiles({ name: 'HD 650 ParametricEQ.txt', mimeType: 'text/plain', buffer: Buffer.from(profile) });
    await until(async () => (await card.getByLabel('Profile name').inputValue()) === 'HD 650', 'name from the file');
    assert.equal(await card.getByLabel('Profile text').inputValue(), profile);
    await card.getByRole('button', { name: /^Use for / }).click();
    await card.getByLabel('Profile text').waitFor({ state: 'detached' });
    await card.getByText('HD 650', { exact: true }).waitFor();
    assert.ok((await card.locator('.curve .slot').count()) > 0, 'the curve is drawn');
    let hp = await command(page, 'hpcal_state');
    assert.equal(hp.profile.name, 'HD 650');
    assert.equal(hp.profile.filters.length, 2);

    // The switch writes the setting and shows the answer.
    const sw = card.getByRole('switch');
    const was = hp.enabled;
    await sw.click({ force: true });
    await until(async () => (await command(page, 'hpcal_state')).enabled === !was, 'switched');
    await until(async () => (await sw.isChecked()) === !was, 'switch shown');
    // The card is busy until the first answer is in; a click before that is ignored.
    await until(async () => await sw.isEnabled(), 'switch ready');
    await sw.click({ force: true });
    await until(async () => (await command(page, 'hpcal_state')).enabled === was, 'switched back');

    await card.getByRole('button', { name: 'Remove' }).click();
    await card.getByText('no profile', { exact: true }).waitFor();
    hp = await command(page, 'hpcal_state');
    assert.equal(hp.profile, null);
    assert.deepEqual(hp.profiles, []);
    assert.equal(await card.getByRole('switch').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('headphone calibration: an unreadable profile is refused inside the card', async (t) => {
  const prog = await startProgram();
  try {
    const { page } = await openSpeakers(t, prog);
    const card = page.locator('[data-section=hpcal]');
    await card.getByRole('button', { name: 'Add a profile…' }).click();
    await card.getByLabel('Profile text').fill('not a profile at all');
    await card.getByRole('button', { name: /^Use for / }).click();
    await card.getByRole('alert').waitFor();
    assert.ok(await card.getByLabel('Profile text').isVisible(), 'the form stays open');
    assert.equal((await command(page, 'hpcal_state')).profile, null);
  } finally {
    await prog.stop();
  }
});
