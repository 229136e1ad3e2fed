// Browser tests of the Chain page against the real back end on the simulated machine,
// whose microphone speaks a tone in bursts (the test-only scenario).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, command, until } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SETTINGS = { termsAcceptedAt: '2026-01-01T00:00:00Z', termsVersion: '2026-10-06', startPage: 'sing' };
const SCENARIO = { microphones: [{ tone: { frequency: 220, amplitude: 0.3, onS: 0.8, offS: 0.4 } }] };

const card = (page, title) => page.locator('section.card', { has: page.getByRole('heading', { name: title, level: 2, exact: true }) });

// The program's Chain page in a new tab, with the page's script errors collected.
async function openChain(prog) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(prog.url);
  await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Chain', exact: true }).click();
  return { page, errors };
}

async function meterValue(page, name) {
  return Number(await card(page, 'Meters').getByRole('meter', { name, exact: true }).getAttribute('aria-valuenow'));
}

test('start and stop, device selects, mute, meters and the module cards drive the real engine', async () => {
  // The producer's noise rule would move the gate's threshold under the test's own step.
  const prog = await startProgram({
    settings: SETTINGS, scenario: SCENARIO,
    files: {
      'engine.json': JSON.stringify({ monitorDevice: 'Old Headphones' }),
      'producer.json': JSON.stringify({ auto: { noise: false } }),
    },
  });
  try {
    const { page, errors } = await openChain(prog);
    const routing = card(page, 'Routing');
    await routing.waitFor();

    // With the audio set-up's follow row the monitor follows the headphones by default;
    // a device picked here is the chain's monitor.
    const monitor = routing.getByLabel('Monitor (hear yourself on)');
    await monitor.locator('option', { hasText: 'Follow my headphones (default)' }).waitFor({ state: 'attached' });
    // The Brannock Mic's feed is in the output list only (devices.test.mjs reads the lists whole).
    const outputs = await routing.getByLabel('Output (Brannock Mic feed)').locator('option').allInnerTexts();
    assert.ok(outputs.includes('Brannock Mic feed'), JSON.stringify(outputs));
    assert.ok(!(await monitor.locator('option').allInnerTexts()).some((o) => o.startsWith('Brannock Mic feed')));
    await monitor.selectOption({ label: 'Headphones (Sim Headset)' });
    await waitForFile(join(prog.home, '.config', 'Brannock', 'engine.json'), (e) => e.monitorDevice === 'Headphones (Sim Headset)');

    // Stopped: no meters, and the before/after recorder cannot record.
    await card(page, 'Meters').getByText('Start the chain to see live meters.').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Record before / after' }).isDisabled(), true);

    await routing.getByRole('button', { name: 'Start', exact: true }).click();
    await routing.getByText('Running', { exact: true }).waitFor();
    assert.match(await routing.getByTestId('status-line').innerText(), /^48 kHz · 480-sample blocks \(10 ms\) · ~\d+ ms mic-to-Brannock Mic · \d+ xruns?$/);

    // The meters move with the voice.
    const seen = new Set();
    for (let i = 0; i < 40 && seen.size < 3; i++) {
      seen.add(await meterValue(page, 'Input'));
      await page.waitForTimeout(100);
    }
    assert.ok(seen.size >= 3, `the input meter did not move: ${[...seen]}`);
    assert.ok(Math.max(...seen) > -30, `the input meter stayed low: ${[...seen]}`);
    await card(page, 'Meters').getByText(/gate (open|closed)/).waitFor();
    // The gain figures carry their unit.
    for (const label of ['Gain applied', 'Reduction'])
      assert.match(await card(page, 'Meters').getByRole('meter', { name: label }).locator('.meter-num').innerText(), /^[+-]?\d+\.\d dB$/, label);

    // Mute flips the parameter.
    await routing.getByRole('button', { name: 'Mute', exact: true }).click();
    await routing.getByRole('button', { name: 'Muted', exact: true }).waitFor();
    await routing.getByRole('button', { name: 'Muted', exact: true }).click();
    await routing.getByRole('button', { name: 'Mute', exact: true }).waitFor();

    // A module card writes its paths: the gate off and a threshold step, kept in engine.json.
    const gate = page.locator('section[data-module="gate"]');
    const threshold = gate.getByRole('slider', { name: 'Threshold' });
    const before = Number(await threshold.inputValue());
    await threshold.focus();
    await page.keyboard.press('ArrowRight');
    await gate.getByText(`${before + 1} dB`, { exact: true }).waitFor();
    await gate.getByRole('switch', { name: /: (On|Off)$/ }).uncheck({ force: true });
    assert.equal(await threshold.isDisabled(), true);
    await waitForFile(join(prog.home, '.config', 'Brannock', 'engine.json'),
      (e) => e.gate?.enabled === false && e.gate?.threshold === before + 1);

    // The noise suppression card names the suppressor that runs (no game mode here).
    await page.locator('section[data-module="denoise"]').getByText('Running: RNNoise.', { exact: true }).waitFor();

    // Hear myself: the tap is a choice. Off on headphones needs no word; off on a speaker
    // says why, and how to hear yourself again.
    const hear = card(page, 'Hear myself');
    const offNote = hear.getByText(/^Hearing yourself is off: "Speakers[^"]*" is a speaker, .*pick them as the monitor under Routing, then turn it on\.$/);
    await hear.getByRole('radio', { name: 'Off' }).click();
    const speakers = (await monitor.locator('option').allInnerTexts()).find((o) => o.startsWith('Speakers ('));
    assert.ok(speakers);
    await monitor.selectOption({ label: speakers });
    await offNote.waitFor();
    await monitor.selectOption({ label: 'Headphones (Sim Headset)' });
    await offNote.waitFor({ state: 'detached' });
    await hear.getByRole('radio', { name: 'Raw' }).click();
    await page.waitForFunction(() => [...document.querySelectorAll('[role=radio][aria-checked=true]')].some((b) => b.textContent === 'Raw'));
    // With hearing yourself on, picking the speakers as the monitor warns of feedback there.
    const feedback = routing.getByTestId('feedback-note');
    await monitor.selectOption({ label: speakers });
    await feedback.filter({ hasText: /^"Speakers[^"]*" is a speaker: with Hear myself on, your voice comes out of it, back into the microphone .*feedback howl/ }).waitFor();
    await monitor.selectOption({ label: 'Headphones (Sim Headset)' });
    await feedback.waitFor({ state: 'detached' });

    // The plug-in racks show their state; modules that are not in this build show their
    // command's error as text.
    await card(page, 'Plug-ins: Mic: before the voice').getByText(/^No plug-ins here\./).waitFor();
    assert.equal(await card(page, 'Plug-ins: Mic: after the chain').locator('.error-line').count(), 0);
    // What it costs: the process's figures, the chain's stages, the GPU's absence on the
    // simulated machine; game mode shows on it once switched on.
    const costs = card(page, 'What this costs');
    await costs.locator('.stat', { hasText: 'CPU (whole PC)' }).waitFor();
    await costs.getByText(/^GPU use is not available: /).waitFor();
    assert.equal(await costs.locator('.error-line').count(), 0);
    await costs.getByText('No neural voice loaded: it costs nothing.').waitFor();
    await costs.getByRole('button', { name: 'Game mode…' }).waitFor();
    await command(page, 'game_mode_set', { on: true });
    await costs.locator('.pill', { hasText: 'game mode on' }).waitFor();
    await costs.getByText(/^Game mode: Neural voice unloads after 2 min unused · /).waitFor();
    await command(page, 'game_mode_set', { on: null });
    await costs.getByRole('button', { name: 'Game mode…' }).waitFor();
    // Echo cancelling is built: its card shows its state, not an error, in whole sentences.
    await card(page, 'Echo cancellation').getByText(/is headphones, so there is no echo to cancel\. The system calls it headphones\.$/).waitFor();
    assert.equal(await card(page, 'Echo cancellation').locator('.error-line').count(), 0);

    // The before/after recorder records from the running chain; Stop ends it.
    await page.getByRole('button', { name: 'Record before / after' }).click();
    await page.getByText(/^Recording… \d+\.\d \/ 10 s$/).waitFor();
    await card(page, 'Hear the difference').getByRole('button', { name: 'Stop', exact: true }).click();
    await page.getByRole('button', { name: 'Record before / after' }).waitFor();

    await routing.getByRole('button', { name: 'Stop', exact: true }).click();
    await routing.getByText('Stopped', { exact: true }).waitFor();
    await card(page, 'Meters').getByText('Start the chain to see live meters.').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('holding "hear it raw" while raw is switched on changes nothing on release', async () => {
  const prog = await startProgram({ settings: SETTINGS, scenario: SCENARIO, files: { 'engine.json': JSON.stringify({ monitorDevice: 'Headphones (Sim Headset)' }) } });
  try {
    const page = await browser.context.newPage();
    await page.goto(prog.url);
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Chain', exact: true }).click();
    const routing = card(page, 'Routing');
    await routing.getByRole('button', { name: 'Start', exact: true }).click();
    await routing.getByText('Running', { exact: true }).waitFor();
    const diff = card(page, 'Hear the difference');
    const hold = diff.getByRole('button', { name: 'Hold to hear it raw' });
    const sw = diff.getByRole('switch', { name: 'Raw until I switch back' });

    // A hold switches the monitor to raw and back.
    await hold.hover();
    await page.mouse.down();
    await diff.getByText('Monitor: raw').waitFor();
    await page.mouse.up();
    await diff.getByText('Monitor: processed').waitFor();

    await sw.check({ force: true });
    await diff.getByText('Monitor: raw').waitFor();
    await hold.hover();
    await page.mouse.down();
    await page.mouse.up();
    // Nothing must change: give a change the time it would take.
    await page.waitForTimeout(500);
    assert.equal(await sw.isChecked(), true);
    await diff.getByText('Monitor: raw').waitFor();
  } finally {
    await prog.stop();
  }
});

async function waitForFile(file, ok) {
  let last = '';
  for (let i = 0; i < 600; i++) {
    try {
      last = readFileSync(file, 'utf8');
      if (ok(JSON.parse(last))) return;
    } catch {
      // not written yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${file} never held the expected values; last read: ${last}`);
}

test('a stage goes back to its defaults and keeps its switch; the EQ draws its bands; the stage links reach each stage', async () => {
  const prog = await startProgram({
    settings: SETTINGS,
    files: { 'engine.json': JSON.stringify({ compressor: { enabled: false, ratio: 8, threshold: -30 }, deesser: { amount: 0.9 } }) },
  });
  try {
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(prog.url);
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Chain', exact: true }).click();
    const comp = card(page, '6 · Compressor');
    const ratio = comp.getByRole('slider', { name: 'Ratio' });
    await ratio.waitFor();
    assert.equal(await ratio.inputValue(), '8');

    await comp.getByRole('button', { name: 'Reset to default' }).click();
    for (const end = Date.now() + 20000; (await ratio.inputValue()) !== '3';) {
      if (Date.now() > end) throw new Error(`the ratio still reads ${await ratio.inputValue()}`);
      await page.waitForTimeout(100);
    }
    const p = await command(page, 'engine_params');
    assert.equal(p.compressor.ratio, 3);
    assert.equal(p.compressor.threshold, -20);
    assert.equal(p.compressor.enabled, false, 'the switch stays off');
    assert.equal(p.deesser.amount, 0.9, 'other stages stay');
    assert.equal(await comp.getByRole('switch').isChecked(), false);

    // The EQ card draws the bands' response: a bell of +6 dB at 1 kHz peaks there and
    // leaves 100 Hz alone; the stage's reset flattens it.
    const eq = card(page, '5 · Parametric EQ');
    const points = async () => JSON.parse(await eq.getByRole('img', { name: 'EQ response' }).getAttribute('data-points'));
    for (const [path, value] of [['eq.1.kind', 'bell'], ['eq.1.frequency', 1000], ['eq.1.q', 1], ['eq.1.gain', 6], ['eq.1.enabled', true]])
      await command(page, 'engine_set', { path, value });
    const near = (pts, hz) => pts.reduce((a, b) => (Math.abs(Math.log(b[0] / hz)) < Math.abs(Math.log(a[0] / hz)) ? b : a));
    for (const end = Date.now() + 20000; ;) {
      const pts = await points();
      if (Math.abs(near(pts, 1000)[1] - 6) <= 0.3) {
        assert.ok(Math.abs(near(pts, 100)[1]) <= 0.3, JSON.stringify(near(pts, 100)));
        assert.ok(Math.max(...pts.map(([, db]) => db)) <= 6.05);
        break;
      }
      if (Date.now() > end) throw new Error(`no +6 dB peak at 1 kHz: ${JSON.stringify(near(pts, 1000))}`);
      await page.waitForTimeout(100);
    }
    await eq.getByRole('button', { name: 'Reset to default' }).click();
    for (const end = Date.now() + 20000; (await points()).some(([, db]) => Math.abs(db) > 0.05);) {
      if (Date.now() > end) throw new Error('the EQ curve did not go flat after its reset');
      await page.waitForTimeout(100);
    }

    // Each link brings its stage's card into view.
    const links = page.getByRole('navigation', { name: 'Chain stages' });
    for (const [link, title] of [['Limiter', '8 · Limiter'], ['High-pass', '1 · High-pass filter'], ['De-esser', '7 · De-esser']]) {
      await links.getByRole('button', { name: link, exact: true }).click();
      await page.waitForFunction((t) => {
        const h = [...document.querySelectorAll('section.card h2')].find((e) => e.textContent.trim() === t);
        const r = h?.closest('section').getBoundingClientRect();
        return r && r.top >= -1 && r.top < innerHeight / 2;
      }, title);
    }
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test("a control the producer moved says so beside it, and its Undo gives back the user's value", async () => {
  // Only the noise rule runs, and no key: every move comes from the fast loop's gate rule.
  const rules = { noise: true, sibilance: false, plosives: false, proximity: false, headroom: false };
  const prog = await startProgram({
    settings: SETTINGS, scenario: SCENARIO, env: { ANTHROPIC_API_KEY: '' },
    files: { 'producer.json': JSON.stringify({ auto: rules }) },
  });
  try {
    const { page, errors } = await openChain(prog);
    const routing = card(page, 'Routing');
    await routing.getByRole('button', { name: 'Start', exact: true }).click();
    await routing.getByText('Running', { exact: true }).waitFor();

    // The user puts the gate at the bottom of its range; the rule takes it up toward the
    // measured floor, and the Chain page shows that beside the slider.
    const gate = page.locator('section[data-module="gate"]');
    const threshold = gate.getByRole('slider', { name: 'Threshold' });
    await threshold.focus();
    await page.keyboard.press('Home');
    await gate.getByText('-90 dB', { exact: true }).waitFor();
    const mark = gate.locator('[data-producer-mark="gate.threshold"]');
    await mark.waitFor({ timeout: 30000 });
    assert.match(await mark.innerText(), /^Producer changed this: -90 → -\d+(\.\d)? · noise floor -?\d+ dBFS: gate 12 dB above it\s*Undo$/);
    assert.equal(await gate.locator('[data-producer-mark]').count(), 1, 'only the moved control is marked');

    // With the rule off the value stays put; Undo walks the whole run back to -90.
    await command(page, 'producer_set', { path: 'auto.noise', value: false });
    let last = null;
    await until('the gate to stay put', async () => {
      const now = (await command(page, 'engine_params')).gate.threshold;
      const still = now === last;
      last = now;
      if (!still) await page.waitForTimeout(1200);  // longer than the rule's cooldown
      return still;
    }, 30000);
    assert.ok(last > -90);
    await mark.getByRole('button', { name: 'Undo' }).click();
    await mark.waitFor({ state: 'detached' });
    assert.equal((await command(page, 'engine_params')).gate.threshold, -90);
    await gate.getByText('-90 dB', { exact: true }).waitFor();
    const [undo] = await command(page, 'producer_log', { limit: 1 });
    assert.equal(undo.source, 'user');
    assert.equal(undo.to, -90);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// Wherever the mic's latency is shown, the safety buffer is a line of its own that says
// why it has its size; "Hear myself" counts it among its buffers, with the one size the
// line gives.
test('the safety buffer is its own line beside the latency figures, with why it has its size', async () => {
  const prog = await startProgram({
    settings: SETTINGS, scenario: SCENARIO,
    files: { 'engine.json': JSON.stringify({ monitorDevice: 'Headphones (Sim Headset)', buffer: { safetyMs: 20, autoTune: false } }) },
  });
  try {
    const { page, errors } = await openChain(prog);
    const routing = card(page, 'Routing');
    await routing.getByRole('button', { name: 'Start', exact: true }).click();
    await routing.getByText('Running', { exact: true }).waitFor();
    const line = 'Safety buffer 20 ms (pinned on the Health page).';
    await routing.getByTestId('status-safety').getByText(line, { exact: true }).waitFor();

    const hear = card(page, 'Hear myself');
    await hear.getByTestId('safety-line').getByText(line, { exact: true }).waitFor();
    const st = (await command(page, 'engine_status')).sidetone;
    const stat = async (label) => (await hear.locator('.stat', { has: page.getByText(label, { exact: true }) }).locator('.stat-value').innerText()).trim();
    assert.equal(await stat('Chain stages'), `${st.tapMs.toFixed(1)} ms`);
    assert.equal(await stat('Buffers'), `${st.pathMs.toFixed(1)} ms`);
    assert.equal(st.safetyMs, 20);
    assert.ok(st.pathMs >= 20, JSON.stringify(st));
    // The advice counts the same buffers the card shows.
    await command(page, 'engine_set', { path: 'sidetone.mode', value: 'raw' });
    const advice = hear.getByText(/The buffers alone take \d+ ms/);
    await advice.waitFor();
    const taken = Number(/take (\d+) ms/.exec(await advice.innerText())[1]);
    assert.equal(taken, Math.round(parseFloat(await stat('Buffers'))));

    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Health', exact: true }).click();
    await card(page, 'Safety buffer').getByTestId('safety-line').getByText(line, { exact: true }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// Noise suppression reads the same on the Chain and the Producer pages: the strength in
// force (the producer may hold it under the user's ceiling), and the ceiling beside it.
test('the noise suppression strength reads the same on the Chain and the Producer pages', async () => {
  const prog = await startProgram({ settings: SETTINGS });
  try {
    const { page, errors } = await openChain(prog);
    await command(page, 'engine_set', { path: 'denoise.enabled', value: true });
    await command(page, 'engine_set', { path: 'denoise.userStrength', value: 1 });
    await command(page, 'engine_set', { path: 'denoise.strength', value: 0.8 });
    const denoise = page.locator('section.card').filter({ has: page.getByRole('heading', { name: '2 · Noise suppression', exact: true }) });
    await denoise.getByText('80 % · up to 29 dB', { exact: true }).waitFor();
    await denoise.getByText('The producer may adjust it, never above your 100 %.', { exact: true }).waitFor();
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Producer', exact: true }).click();
    await page.locator('[data-card=producer-suppression]').getByText(/Strength 80 %\s+· Your ceiling 100 %/).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// A microphone at full scale is said under the Input meter, with what to turn down; a
// quiet one says nothing there.
test('a clipping mic is said under the Meters card\'s input, a quiet one is not', async () => {
  for (const [amplitude, clips] of [[1, true], [0.3, false]]) {
    const prog = await startProgram({ settings: SETTINGS, scenario: { microphones: [{ tone: { frequency: 1000, amplitude } }] } });
    try {
      const { page, errors } = await openChain(prog);
      await command(page, 'engine_start');
      const meters = card(page, 'Meters');
      const input = meters.getByRole('meter', { name: 'Input' });
      // The tone has come through once the input meter reads it.
      await until('the tone on the input meter', async () => Number(await input.getAttribute('aria-valuenow')) > -30);
      const clip = meters.locator('[data-clip]');
      if (clips) {
        await clip.getByText(
          "Input clipping: the raw input reached full scale before any processing. Turn down the mic's own gain (Mic page, or the microphone's knob) or its input level in the sound settings.",
          { exact: true }).waitFor();
      } else {
        assert.equal(await clip.count(), 0);
      }
      assert.deepEqual(errors, []);
    } finally {
      await prog.stop();
    }
  }
});

// At 1280 px every card header keeps its title on one line, with its buttons and choices
// beside it or under it, never above it.
test('the cards keep their titles on one line at 1280 px', async () => {
  const prog = await startProgram({ settings: SETTINGS });
  try {
    const { page, errors } = await openChain(prog);
    await page.setViewportSize({ width: 1280, height: 800 });
    await card(page, '4 · Gain').getByLabel('Mode').waitFor();
    const heads = await page.evaluate(() => [...document.querySelectorAll('#main .card-head')].map((h) => {
      const title = h.querySelector('h2');
      const right = h.querySelector('.card-right');
      const t = title.getBoundingClientRect();
      const cs = getComputedStyle(title);
      const line = Number.isFinite(parseFloat(cs.lineHeight)) ? parseFloat(cs.lineHeight) : parseFloat(cs.fontSize) * 1.35;
      return {
        title: title.textContent, lines: Math.round(t.height / line),
        // A row of the controls wholly over the title's line.
        above: right ? [...right.children].some((c) => c.getBoundingClientRect().bottom <= t.top + 1) : false,
      };
    }));
    assert.ok(heads.some((h) => h.title === '4 · Gain'), JSON.stringify(heads));
    for (const h of heads) {
      assert.equal(h.lines, 1, `"${h.title}" takes ${h.lines} lines`);
      assert.equal(h.above, false, `"${h.title}" has its controls above it`);
    }
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
