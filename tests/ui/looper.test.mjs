// The Looper page in Chromium against the real back end on the simulated machine: the
// switch and the memory figures, the pedal's press-and-hold rule, a recorded loop on the
// running chain, the locked memory settings and a bad value's text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, openPage, command } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function card(page, title) {
  return page.locator('section.card').filter({ has: page.getByRole('heading', { name: title, exact: true, level: 2 }) });
}

// Records the looper operations the page sends over its bridge connection.
async function watchOps(page) {
  await page.evaluate(() => {
    window.__ops = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      try {
        const m = JSON.parse(String(data));
        if (m.cmd === 'looper_op') window.__ops.push(m.args.op);
      } catch {}
      return send.call(this, data);
    };
  });
}

async function until(fn, what, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('the switch, the memory figures and a refused value', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Looper');
    if (!opened) return;
    const { page, errors } = opened;
    const transport = card(page, 'Transport');
    await transport.getByRole('switch', { name: /: Off$/ }).check({ force: true });
    await transport.getByRole('switch', { name: /: On · 94 MB$/ }).waitFor();
    // Without the chain the page says so and the pedal waits.
    await page.getByText('Start the mic chain (Chain page): the looper records from it and plays through it.').waitFor();
    assert.equal(await page.locator('[data-pedal]').isDisabled(), true);

    const timing = card(page, 'Timing and sound');
    await timing.getByLabel('Longest loop').selectOption({ label: '32 s' });
    await timing.getByLabel('Undo levels').selectOption({ label: '4' });
    await page.getByText(/^Memory: 59 MB while the looper is on/).waitFor();
    await transport.getByRole('switch', { name: /: On · 59 MB$/ }).waitFor();

    // A value out of range is refused with its text and changes nothing.
    await assert.rejects(command(page, 'looper_set', { path: 'feedback', value: 1.5 }), /feedback must be between 0 and 1\n/);
    await assert.rejects(command(page, 'looper_op', { op: 'Cycle' }), /Unknown looper operation "Cycle"/);
    const st = await command(page, 'looper_state');
    assert.equal(st.settings.feedback, 1);
    assert.equal(st.memoryBytes, 32 * 10 * 192000);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('the pedal records a loop; a hold of 1 s or more adds release, a short press does not', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Looper');
    if (!opened) return;
    const { page, errors } = opened;
    await command(page, 'looper_set', { path: 'enabled', value: true });
    // The chain must start on the simulated back end; a failure fails the test.
    await command(page, 'engine_start');
    await watchOps(page);
    const pedal = page.locator('[data-pedal]');
    await until(async () => !(await pedal.isDisabled()), 'the pedal');

    // A short press records; the next one plays the loop.
    const box = await pedal.boundingBox();
    const press = async (ms) => {
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.waitForTimeout(ms);
      await page.mouse.up();
    };
    await press(50);
    await card(page, 'Transport').locator('[data-track="1"]').getByText('recording').waitFor();
    // Record over a second of audio (and far from a double tap, which stops).
    await page.waitForTimeout(1200);
    await press(50);
    await card(page, 'Transport').locator('[data-track="1"]').getByText('playing', { exact: true }).waitFor();
    const st = await command(page, 'looper_state');
    assert.ok(st.masterS > 0.5, `loop of ${st.masterS} s`);
    assert.deepEqual(await page.evaluate(() => window.__ops), ['cycle', 'cycle']);

    // Holding: the page sends release exactly when it saw a hold of 1 s or more. The hold
    // is measured as the page saw it (a loaded machine delivers events late), and the
    // presses sit far enough either side of 1 s that delivery delays cannot cross it.
    await page.evaluate(() => {
      window.__holds = [];
      let downAt = null;
      document.querySelector('[data-pedal]').addEventListener('pointerdown', () => (downAt = performance.now()), { capture: true });
      // On the window the page's own handler has run: its ops are all sent.
      window.addEventListener('pointerup', () => {
        if (downAt !== null) window.__holds.push(performance.now() - downAt);
        downAt = null;
      });
    });
    const hold = async (ms) => {
      await page.evaluate(() => (window.__ops = []));
      const seen = await page.evaluate(() => window.__holds.length);
      await press(ms);
      await until(async () => (await page.evaluate(() => window.__holds.length)) > seen, 'the pedal let go');
      return { held: await page.evaluate(() => window.__holds.at(-1)), ops: await page.evaluate(() => window.__ops) };
    };
    const short = await hold(300);
    assert.ok(short.held < 1000, `a 300 ms press was seen as ${short.held} ms`);
    assert.deepEqual(short.ops, ['cycle'], `held ${short.held} ms`);
    // Far enough apart that the two presses are no double tap (which stops).
    await page.waitForTimeout(600);
    const long = await hold(1700);
    assert.ok(long.held >= 1000, `a 1700 ms press was seen as ${long.held} ms`);
    assert.deepEqual(long.ops, ['cycle', 'release'], `held ${long.held} ms`);

    // Loops exist: the memory settings are locked.
    assert.equal(await card(page, 'Timing and sound').getByLabel('Longest loop').isDisabled(), true);
    await assert.rejects(command(page, 'looper_set', { path: 'maxSeconds', value: 16 }),
      /Clear the loops first: a new length or undo depth sets the looper's memory up again\./);
    await card(page, 'Transport').getByRole('button', { name: 'Clear all' }).click();
    await card(page, 'Transport').locator('[data-track="1"]').getByText('empty', { exact: true }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
