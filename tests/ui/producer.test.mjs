// The assistant's cards on the Producer page and the Mic page's gain calibration, in
// Chromium against the real back end on the simulated machine: a microphone that talks
// (harmonics and breath in bursts, from a WAV file the test writes) and an application
// playing music.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage, command } from './harness.mjs';

// 12 s of 16-bit mono 48 kHz: 0.8 s of a voice-like buzz, 0.4 s of silence.
function voiceWav() {
  const n = 48000 * 12;
  const data = Buffer.alloc(44 + n * 2);
  data.write('RIFF', 0);
  data.writeUInt32LE(36 + n * 2, 4);
  data.write('WAVEfmt ', 8);
  data.writeUInt32LE(16, 16);
  data.writeUInt16LE(1, 20);
  data.writeUInt16LE(1, 22);
  data.writeUInt32LE(48000, 24);
  data.writeUInt32LE(96000, 28);
  data.writeUInt16LE(2, 32);
  data.writeUInt16LE(16, 34);
  data.write('data', 36);
  data.writeUInt32LE(n * 2, 40);
  let seed = 1;
  const noise = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648 - 0.5);
  for (let i = 0; i < n; ++i) {
    const t = i / 48000;
    let v = 0;
    if (t % 1.2 < 0.8) {
      for (let h = 1; h <= 25; ++h) v += Math.sin(2 * Math.PI * 150 * h * t) / h;
      v = 0.12 * v + 0.02 * noise();
    }
    data.writeInt16LE(Math.max(-32767, Math.min(32767, Math.round(v * 32767))), 44 + i * 2);
  }
  return data;
}

let scratch;
let SCENARIO;
let browser;
before(async () => {
  browser = await launchBrowser();
  scratch = mkdtempSync(join(tmpdir(), 'bnk-producer-'));
  const wav = join(scratch, 'voice.wav');
  writeFileSync(wav, voiceWav());
  SCENARIO = {
    microphones: [{ wav, loop: true }],
    processes: [{ pid: 4100, image: 'C:\\Apps\\Player.exe', name: 'Player', endpoint: null, tone: { frequency: 440, amplitude: 0.2 } }],
  };
});
after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});

const card = (page, name) => page.locator(`[data-card="${name}"]`);

test('macros move and come back, references are picked and captured, the voice is measured and matched', { timeout: 180000 }, async (t) => {
  const prog = await startProgram({ scenario: SCENARIO });
  try {
    const opened = await openPage(browser, t, prog, 'Producer');
    if (!opened) return;
    const { page, errors } = opened;
    const macros = card(page, 'macros');
    await macros.getByText('at the baseline').waitFor();
    // A macro moved with the keyboard: the chain follows and the baseline is remembered.
    const warmth = macros.locator('[data-macro="warmth"] input[type=range]');
    await warmth.focus();
    for (let i = 0; i < 5; ++i) await page.keyboard.press('ArrowRight');
    await macros.getByText('moved').waitFor();
    await macros.getByText(/What it moves \(\d of 2 changed\)/).first().waitFor();
    const moved = await command(page, 'engine_params');
    assert.ok(moved.tone.warmthDb > 0);
    await macros.getByRole('button', { name: 'Back to centre' }).click();
    await macros.getByText('at the baseline').waitFor();
    assert.equal((await command(page, 'engine_params')).tone.warmthDb, 0);

    // A built-in reference, then a few seconds of the playing app.
    const sound = card(page, 'sound-like-this');
    await sound.locator('[data-reference="Bright YouTube"] input').check();
    await sound.getByText('Bright YouTube', { exact: true }).first().waitFor();
    await sound.locator('select').waitFor();
    await sound.getByRole('button', { name: 'Capture player.exe' }).click();
    await sound.getByText(/Listening to player\.exe for 20 s/).waitFor();
    await sound.getByRole('button', { name: 'Cancel' }).click();
    await sound.locator('[data-job-error]', { hasText: 'Cancelled' }).waitFor();
    await sound.locator('input[type=number]').fill('5');
    await sound.getByRole('button', { name: 'Capture player.exe' }).click();
    await sound.locator('li[data-reference^="player "]').waitFor({ timeout: 30000 });
    await sound.locator('[data-reference="Bright YouTube"] input').check();

    // The voice after the running chain.
    await command(page, 'engine_start');
    await sound.getByRole('button', { name: 'Measure my voice' }).click();
    await sound.getByText(/Read this aloud/).waitFor();
    await sound.locator('[data-voice]', { hasText: 'Measured' }).waitFor({ timeout: 40000 });
    await sound.locator('svg.curve').waitFor();
    await sound.getByRole('switch', { name: 'Match EQ' }).check({ force: true });
    await sound.getByText(/largest section/).waitFor();
    assert.equal((await command(page, 'engine_params')).tone.match.enabled, true);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('the Mic page calibrates the gain: start, progress, cancel, run again and apply', { timeout: 120000 }, async (t) => {
  const prog = await startProgram({ scenario: SCENARIO });
  try {
    const opened = await openPage(browser, t, prog, 'Mic');
    if (!opened) return;
    const { page, errors } = opened;
    await command(page, 'engine_start');
    await page.locator('section.level').getByRole('button', { name: 'Set my level' }).click();
    const dialog = page.getByRole('dialog', { name: 'Set my level' });
    await dialog.getByRole('button', { name: 'Start' }).click();
    await dialog.getByText('The quick brown fox').waitFor();
    await dialog.getByText(/\d+ s left/).waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.getByRole('button', { name: 'Run again' }).waitFor();
    await dialog.getByRole('button', { name: 'Run again' }).click();
    await dialog.getByText('Now your loudest line.').waitFor({ timeout: 20000 });
    await dialog.getByRole('button', { name: 'Apply' }).waitFor({ timeout: 30000 });
    await dialog.getByRole('button', { name: 'Apply' }).click();
    await dialog.getByText('Applied.').waitFor();
    const state = await command(page, 'assistant_state');
    assert.equal(state.gainCal.message, 'Applied: auto gain takes it from here');
    assert.equal((await command(page, 'engine_params')).gain.mode, 'auto');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// A Messages API on 127.0.0.1 whose every answer proposes lowering the gate by 2 dB
// from the value the test hands it.
async function modelServer() {
  const { createServer } = await import('node:http');
  const state = { threshold: -50, requests: 0 };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      state.requests += 1;
      const proposals = {
        changes: [{ param: 'gate.threshold', from: state.threshold, to: state.threshold - 2, reason: 'less hiss' }],
        confidence: 0.9,
        summary: 'Gate lowered by 2 dB.',
      };
      const answer = {
        model: 'm', stop_reason: 'end_turn',
        content: [{ type: 'text', text: `Here it is: ${JSON.stringify(proposals)}` }],
        usage: { input_tokens: 12, output_tokens: 7 },
      };
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify(answer));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { state, base: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

test('the AI producer cards: an environment key has no Remove, a typed request applies and its undo marks the row', { timeout: 120000 }, async (t) => {
  const model = await modelServer();
  const prog = await startProgram({ scenario: SCENARIO, env: { ANTHROPIC_API_KEY: 'sk-ant-ui-test', BRANNOCK_LLM_BASE: model.base } });
  try {
    const opened = await openPage(browser, t, prog, 'Producer');
    if (!opened) return;
    const { page, errors } = opened;
    const key = card(page, 'producer-key');
    await key.getByText('(present, from ANTHROPIC_API_KEY)').waitFor();
    assert.equal(await key.getByRole('button', { name: 'Remove' }).count(), 0);
    await card(page, 'producer-suppression').locator('[data-suppression]').waitFor();

    model.state.threshold = (await command(page, 'engine_params')).gate.threshold;
    const ask = card(page, 'producer-ask');
    await ask.getByRole('textbox', { name: 'Request' }).fill('less hiss please');
    await ask.getByRole('button', { name: 'Ask' }).click();
    await ask.locator('[data-ask-reply]', { hasText: 'Gate lowered by 2 dB.' }).waitFor({ timeout: 30000 });
    assert.equal(model.state.requests, 1);
    const moved = (await command(page, 'engine_params')).gate.threshold;
    assert.ok(Math.abs(moved - (model.state.threshold - 2)) < 1e-3);

    const log = card(page, 'producer-log');
    const row = log.locator('tr[data-action]', { hasText: 'less hiss' }).last();
    await row.getByRole('button', { name: 'Undo' }).click();
    await log.locator('tr.undone', { hasText: 'less hiss' }).waitFor();
    assert.ok(Math.abs((await command(page, 'engine_params')).gate.threshold - model.state.threshold) < 1e-3);

    // An undo made elsewhere arrives as an event: it is listed first and marks what it undid.
    const [undo] = await command(page, 'producer_log', { limit: 1 });
    const again = await command(page, 'producer_undo', { actionId: undo.id });
    await log.locator(`tr.undone[data-action="${undo.id}"]`).waitFor();
    await page.waitForFunction((id) => document.querySelector('[data-card="producer-log"] tbody tr')?.getAttribute('data-action') === String(id), again.id);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
    model.close();
  }
});

test('the calibration card: needs the engine, cancels, runs again through silence, passage and clap, and saves the base profile', { timeout: 150000 }, async (t) => {
  const prog = await startProgram({ scenario: SCENARIO, env: { ANTHROPIC_API_KEY: '' } });
  try {
    const opened = await openPage(browser, t, prog, 'Producer');
    if (!opened) return;
    const { page, errors } = opened;
    const cal = card(page, 'producer-calibration');
    await cal.getByText('Start the engine on the Chain page first.', { exact: false }).waitFor();
    assert.equal(await cal.getByRole('button', { name: 'Start' }).isDisabled(), true);

    await command(page, 'engine_start');
    const start = cal.getByRole('button', { name: 'Start' });
    await page.waitForFunction(() => !document.querySelector('[data-card="producer-calibration"] button')?.disabled);
    await start.click();
    await cal.getByText("Stay quiet: measuring the room's noise floor").waitFor();
    await cal.locator('li.active[data-step="silence"]').getByText(/\d+ s left/).waitFor();
    await cal.getByRole('button', { name: 'Cancel' }).click();
    await cal.getByText('Calibration cancelled').waitFor();

    await cal.getByRole('button', { name: 'Run again' }).click();
    await cal.getByText('Read a passage aloud in your normal voice, at your usual distance').waitFor({ timeout: 15000 });
    await cal.getByText('Level').waitFor();
    await cal.getByText('Done: review the numbers and apply').waitFor({ timeout: 60000 });
    await cal.getByText(/^Room: /).waitFor();
    await cal.getByText(/settings? to apply/).waitFor();
    await cal.getByRole('button', { name: 'Apply and save as Base' }).click();
    await cal.getByText(/^Applied and saved as Base \(\d\d:\d\d:\d\d\)$/).waitFor();
    await cal.getByText(/^Base profile saved \d\d:\d\d:\d\d$/).waitFor();
    const st = await command(page, 'producer_state');
    assert.equal(typeof st.baseProfileSavedAt, 'string');
    assert.equal(st.calibration.result.applied, true);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('without a key: an empty key cannot be saved, a request is only previewed, the slow loop is off and says why', { timeout: 60000 }, async (t) => {
  const prog = await startProgram({ scenario: SCENARIO, env: { ANTHROPIC_API_KEY: '' } });
  try {
    const opened = await openPage(browser, t, prog, 'Producer');
    if (!opened) return;
    const { page, errors } = opened;
    const key = card(page, 'producer-key');
    await key.getByText('Stored in the system keyring (service Brannock)').waitFor();
    const save = key.getByRole('button', { name: 'Save', exact: true });
    assert.equal(await save.isDisabled(), true);
    await key.getByLabel('API key').fill('   ');
    assert.equal(await save.isDisabled(), true);
    const ask = card(page, 'producer-ask');
    await ask.getByRole('textbox', { name: 'Request' }).fill('warmer');
    await ask.getByRole('button', { name: 'Ask' }).click();
    await ask.getByText('No API key: add one on this page (or set ANTHROPIC_API_KEY) and try again.').waitFor();
    await ask.getByText('Request that would have been sent').waitFor();

    // Without a key the slow loop's switch is off and says why, its pill is neutral (no key
    // is how the producer starts, not a fault), nothing names a hardware mic that is not
    // there, and the request box says what works without a key.
    const status = card(page, 'producer-status');
    const slowPillEl = status.locator('.pill', { hasText: 'Slow loop: off (no API key)' });
    await slowPillEl.waitFor({ timeout: 20000 });
    assert.deepEqual(await slowPillEl.evaluate((e) => [e.classList.contains('grey'), e.classList.contains('red')]), [true, false]);
    const slow = status.getByRole('switch', { name: 'Slow loop (Claude)' });
    assert.equal(await slow.isChecked(), false);
    assert.equal(await slow.isDisabled(), true);
    await status.getByText(/^Off: the slow loop needs your own Claude API key/).waitFor();
    assert.equal(await status.locator('.pill').filter({ hasText: /BEACN|Mic not connected|Hardware/ }).count(), 0);
    await ask.getByText(/^Without a key nothing is sent: Ask shows the request that would go to Claude\./).waitFor();

    // The rule switches are producer settings; the headroom rule, which moves a hardware
    // mic's gain, is not offered without one; the de-esser and high-pass rules show the
    // figures they judge, after the chain.
    const auto = card(page, 'producer-auto');
    await auto.getByRole('switch', { name: 'Gain' }).waitFor();
    assert.equal(await auto.getByRole('switch', { name: 'Headroom → mic gain' }).count(), 0);
    assert.equal(await page.getByText(/BEACN|no mic/).count(), 0);
    await auto.locator('[data-rule="auto.sibilance"]').getByText(/^after the chain: index \d\.\d\d \(target 0\.12\)$/).waitFor();
    await auto.locator('[data-rule="auto.plosives"]').getByText(/^after the chain: \d+\.\d plosives\/s$/).waitFor();
    await auto.getByRole('switch', { name: 'Noise floor → gate' }).uncheck({ force: true });
    let st;
    for (let i = 0; i < 100; ++i) {
      st = await command(page, 'producer_state');
      if (st.settings.auto.noise === false) break;
      await page.waitForTimeout(100);
    }
    assert.equal(st.settings.auto.noise, false);
    assert.equal(await auto.getByRole('switch', { name: 'Noise floor → gate' }).isChecked(), false);

    // The Mixer's producer strip: the rules run, Claude does not.
    await command(page, 'engine_start');
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Mixer', exact: true }).click();
    await page.locator('.group.producer').getByText('on · rules only').waitFor({ timeout: 20000 });
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test("the Mixer page's producer strip: its state, the last action and its Undo", { timeout: 90000 }, async (t) => {
  const model = await modelServer();
  const prog = await startProgram({ scenario: SCENARIO, env: { ANTHROPIC_API_KEY: 'sk-ant-ui-test', BRANNOCK_LLM_BASE: model.base } });
  try {
    const opened = await openPage(browser, t, prog, 'Mixer');
    if (!opened) return;
    const { page, errors } = opened;
    const strip = page.locator('.group.producer');
    await strip.getByText('engine stopped').waitFor();
    assert.equal(await strip.locator('.error-line').count(), 0);
    model.state.threshold = (await command(page, 'engine_params')).gate.threshold;
    const asked = await command(page, 'producer_ask', { text: 'less hiss' });
    assert.equal(asked.applied.length, 1);
    await strip.getByRole('button', { name: 'Undo' }).click();
    // The undo is the newest action now, and the chain is back where it was.
    let back = false;
    for (let i = 0; i < 100 && !back; ++i) {
      back = Math.abs((await command(page, 'engine_params')).gate.threshold - model.state.threshold) < 1e-3;
      if (!back) await page.waitForTimeout(100);
    }
    assert.ok(back);
    const log = await command(page, 'producer_log', { limit: 1 });
    assert.equal(log[0].undoOf, asked.applied[0].id);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
    model.close();
  }
});
