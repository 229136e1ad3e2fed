// The Mic page in Chromium against the real back end on the simulated machine, with a
// simulated BEACN Mic from the test-only BRANNOCK_SIM_BEACN scenario: coalesced slider
// writes, legacy controls by firmware, the restore banner after an unclean exit, and
// hardware writes turned off.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage } from './harness.mjs';

let browser;
let scratch;
before(async () => {
  browser = await launchBrowser();
  scratch = mkdtempSync(join(tmpdir(), 'bnk-mic-'));
});
after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});

let scenarios = 0;
function scenario(firmware, extra = {}) {
  const file = join(scratch, `scenario-${++scenarios}.json`);
  writeFileSync(file, JSON.stringify({ mics: [{ serial: 'SIM0001', firmware, ...extra }] }));
  return file;
}

async function start(env = {}, files = undefined) {
  return startProgram({ env: { BRANNOCK_ALLOW_HW_WRITES: '1', ...env }, files });
}

async function openMic(t, prog) {
  const opened = await openPage(browser, t, prog, 'Mic');
  if (!opened) return null;
  // Counts the device writes the page sends over its bridge connection.
  await opened.page.evaluate(() => {
    window.__deviceSets = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      try {
        const m = JSON.parse(String(data));
        if (m.cmd === 'device_set') window.__deviceSets.push(m.args);
      } catch {}
      return send.call(this, data);
    };
  });
  return opened;
}

async function command(page, cmd, args = {}) {
  return page.evaluate(([cmd, args]) => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/bridge?window=main`);
    ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd, args }));
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.id !== 1) return;
      ws.close();
      if (msg.ok) resolve(msg.value);
      else reject(new Error(String(msg.value)));
    };
  }), [cmd, args]);
}

const connectedPill = (page) => page.locator('.pill', { hasText: 'connected' });

test('a slider drag is written about every 50 ms and the last value lands; legacy controls on firmware 1.2', async (t) => {
  const prog = await start({ BRANNOCK_SIM_BEACN: scenario('1.2.0.9') });
  try {
    const opened = await openMic(t, prog);
    if (!opened) return;
    const { page, errors } = opened;
    await connectedPill(page).waitFor();
    await page.getByText('firmware 1.2.0.9').waitFor();
    // Firmware below 1.3 shows the preset internals and the three-band headphone EQ.
    await page.locator('[data-legacy=bass]').waitFor();
    await page.locator('[data-legacy=headphones]').waitFor();
    assert.equal(await page.getByText('Mono headphones').count(), 0);

    // Drag the de-esser amount for one second, a step every 10 ms.
    const input = page.locator('section.card', { has: page.getByRole('heading', { name: 'De-esser' }) })
      .getByRole('slider', { name: 'Amount' });
    await input.evaluate(async (el) => {
      const start = performance.now();
      let v = 0;
      while (performance.now() - start < 1000) {
        v = Math.min(100, v + 1);
        el.value = String(v);
        el.dispatchEvent(new Event('input', { bubbles: true }));
        await new Promise((r) => setTimeout(r, 10));
      }
      window.__dragEnd = v;
    });
    const end = await page.evaluate(() => window.__dragEnd);
    await page.waitForFunction((end) => window.__deviceSets.at(-1)?.value === end, end);
    const sets = await page.evaluate(() => window.__deviceSets.filter((a) => a.path === 'deesser.amount'));
    assert.ok(sets.length >= 14 && sets.length <= 26, `writes: ${sets.length}`);
    // The last write was sent on the page's own connection; this reading comes on another
    // and may be answered before the program handled it.
    let state;
    for (const until = Date.now() + 5000; ; await new Promise((r) => setTimeout(r, 50))) {
      state = await command(page, 'device_state');
      if (state.deesser.amount === end || Date.now() > until) break;
    }
    assert.equal(state.deesser.amount, end);
    // Once the writes settle the slider shows what the device holds.
    await input.evaluate((el, end) => new Promise((resolve, reject) => {
      const until = performance.now() + 5000;
      const poll = () => (el.value === String(end) ? resolve() : performance.now() > until
        ? reject(new Error(`the slider shows ${el.value}`)) : setTimeout(poll, 20));
      poll();
    }), end);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('firmware 1.3 and 2.0 show no legacy controls but the mono and balance controls', async (t) => {
  for (const fw of ['1.3.0.0', '2.0.0.1']) {
    const prog = await start({ BRANNOCK_SIM_BEACN: scenario(fw) });
    try {
      const opened = await openMic(t, prog);
      if (!opened) return;
      const { page } = opened;
      await connectedPill(page).waitFor();
      await page.getByText('Mono headphones').waitFor();
      assert.equal(await page.locator('[data-legacy]').count(), 0, fw);
      await page.getByText('centre').waitFor();
    } finally {
      await prog.stop();
    }
  }
});

test('after an unclean exit the restore banner lists six settings and restores them', async (t) => {
  const file = scenario('1.3.0.0');
  // First run: learn the mic's state to build a saved copy that differs in eight places.
  let saved;
  {
    const prog = await start({ BRANNOCK_SIM_BEACN: file });
    try {
      const opened = await openMic(t, prog);
      if (!opened) return;
      await connectedPill(opened.page).waitFor();
      saved = await command(opened.page, 'device_state');
    } finally {
      await prog.stop();
    }
  }
  saved.connected = false;
  saved.hwWritesEnabled = false;
  saved.micGain = 15;
  saved.suppressor.amount = 61;
  saved.deesser.amount = 44;
  saved.exciter.amount = 33;
  saved.compressor.simple.ratio = 5;
  saved.expander.simple.threshold = -40;
  saved.headphones.level = -30;
  saved.lighting.brightness = 55;
  const lkg = JSON.stringify({ serial: 'SIM0001', savedAt: '2024-03-07T09:05:01Z', state: saved }, null, 2);
  const prog = await start({ BRANNOCK_SIM_BEACN: file }, { 'session.lock': 'not a pid', 'last-known-good.json': lkg });
  try {
    const opened = await openMic(t, prog);
    if (!opened) return;
    const { page, errors } = opened;
    const banner = page.locator('[data-banner=restore]');
    await banner.waitFor();
    const text = await banner.textContent();
    assert.match(text, /^Brannock did not shut down cleanly last time and 8 settings differ from the last known good state \(saved .+\): /);
    assert.match(text, /, \+2 more$/);
    await page.getByRole('button', { name: 'Restore 8 settings' }).click();
    await banner.waitFor({ state: 'detached' });
    const state = await command(page, 'device_state');
    assert.equal(state.micGain, 15);
    assert.equal(state.lighting.brightness, 55);
    assert.equal(await command(page, 'device_restore_status'), null);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('with hardware writes off the controls stay visible, loading and writing are refused', async (t) => {
  const prog = await start({ BRANNOCK_SIM_BEACN: scenario('1.3.0.0'), BRANNOCK_ALLOW_HW_WRITES: '0' });
  try {
    const opened = await openMic(t, prog);
    if (!opened) return;
    const { page } = opened;
    await connectedPill(page).waitFor();
    await page.locator('[data-banner=writes-off]').waitFor();
    // A profile can still be saved; loading it to the mic is disabled.
    await page.getByRole('textbox', { name: 'Profile name' }).fill('Show');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.getByRole('combobox', { name: 'Profile' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Load to mic' }).isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Load to mic' }).getAttribute('title'), 'Hardware writes are disabled');
    // A change is refused with the gate's text and the control snaps back.
    const gain = page.getByRole('slider', { name: 'Mic gain' });
    const before = await gain.inputValue();
    await gain.evaluate((el) => {
      el.value = '18';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.locator('[data-banner=device-error]', { hasText: 'hardware writes disabled' }).waitFor();
    await page.waitForFunction((b) => document.querySelector('input[aria-valuetext$="of 20)"]')?.value === b, before);
  } finally {
    await prog.stop();
  }
});

test('without a mic the page explains why and the level section reads the assistant', async (t) => {
  const prog = await start();
  try {
    const opened = await openMic(t, prog);
    if (!opened) return;
    const { page } = opened;
    await page.locator('.pill', { hasText: 'no mic' }).waitFor();
    const banner = page.locator('[data-banner=not-found]');
    await banner.waitFor();
    assert.match(await banner.textContent(), /^No BEACN Mic found\. The software chain still works with any microphone/);
    assert.equal(await page.getByRole('button', { name: 'Re-read' }).isDisabled(), true);
    // The running assistant answers: no calibration yet, and no error.
    await page.locator('section.level').getByText(/Never set\./).waitFor();
    assert.equal(await page.locator('[data-banner=calibration-error]').count(), 0);
  } finally {
    await prog.stop();
  }
});
