// Hear myself on a private PipeWire: the monitor is the program's own node in the graph at
// the graph's cycle, played right after the microphone's, which is what Low latency opens
// there; Shared is a node a cycle later, and
// Exclusive, which cannot open, falls back to Low latency with the engine's note. The card
// marks only Exclusive, never advises a mode that cannot open, and its estimate names the
// mode in use with the cycle it played at. Skipped only where PipeWire is not installed.
import assert from 'node:assert/strict';
import { test, before, after } from 'node:test';
import { card, command, launchBrowser, startProgram, startPulse, until } from './harness.mjs';

const SETTINGS = { termsAcceptedAt: '2026-01-01T00:00:00Z', termsVersion: '2026-10-06', startPage: 'sing' };

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('on PipeWire the monitor mode shows what the graph gives, and the advice offers no mode that cannot open', async (t) => {
  const pulse = await startPulse({ pipewire: true });
  if (pulse.missing) {
    t.skip(pulse.missing);
    return;
  }
  try {
    const prog = await startProgram({ settings: SETTINGS, env: { BRANNOCK_PLATFORM: 'linux', PULSE_SERVER: pulse.server } });
    try {
      const page = await browser.context.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(e.message));
      await page.goto(prog.url);
      await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Chain', exact: true }).click();
      const output = ((await command(page, 'engine_list_devices')) ?? []).find((d) => d.direction === 'render' && /Test Output/.test(d.name));
      assert.ok(output, 'no Test Output on the private PipeWire');
      // On the defaults, hear myself on the test output (a sink not known as headphones, where
      // it starts off) is under the red line: the monitor in Low latency plays the cycle the
      // chain made. (The safety buffer at its default, held there: a busy machine's dropouts
      // would raise it.)
      await command(page, 'engine_set', { path: 'buffer.autoTune', value: false });
      await command(page, 'engine_set', { path: 'sidetone.mode', value: 'processed' });
      await command(page, 'engine_set', { path: 'monitorDevice', value: output.name });
      if (!(await command(page, 'engine_status')).running) await command(page, 'engine_start');
      await until('hear myself known', async () => (await command(page, 'engine_status')).sidetone?.latencyMs > 0, 30000);
      const first = (await command(page, 'engine_status')).sidetone;
      assert.ok(first.latencyMs < 30, `hear myself ${first.latencyMs} ms on the defaults`);
      await card(page, 'Hear myself').locator('.pill.green', { hasText: /^\d+ ms$/ }).waitFor();
      await command(page, 'engine_stop');
      await until('stopped first', async () => !(await command(page, 'engine_status')).running);

      // The slowest way to hear yourself, with a large safety buffer: over the red line, so the advice shows.
      await command(page, 'engine_set', { path: 'buffer.autoTune', value: false });
      await command(page, 'engine_set', { path: 'buffer.safetyMs', value: 30 });
      await command(page, 'engine_set', { path: 'sidetone.mode', value: 'raw' });
      await command(page, 'engine_set', { path: 'sidetone.deviceMode', value: 'lowLatency' });
      await command(page, 'engine_set', { path: 'monitorDevice', value: output.name });
      if (!(await command(page, 'engine_status')).running) await command(page, 'engine_start');
      await until('the monitor open on the graph', async () => (await command(page, 'engine_status')).sidetone?.graphCycle === true, 30000);

      const hear = card(page, 'Hear myself');
      const modes = hear.getByRole('radiogroup', { name: 'Monitor device mode' });
      const check = async (when) => {
        await modes.getByRole('radio', { name: 'Low latency (recommended)', exact: true, checked: true }).waitFor();
        await modes.getByRole('radio', { name: 'Exclusive (not available on this sound server)', exact: true }).waitFor();
        await hear.getByText(/The buffers alone take \d+ ms/).waitFor();
        const text = await hear.innerText();
        assert.doesNotMatch(text, /set the monitor to|Low latency \(not available|Shared is in use|monitor opened/, when);
        assert.equal(await hear.getByTestId('mode-note').count(), 0, when);
      };
      const status = await command(page, 'engine_status');
      assert.equal(status.sidetone.deviceMode, 'lowLatency');
      assert.equal(status.sidetone.deviceNote ?? null, null);
      assert.ok(status.sidetone.periodMs > 0, `no period: ${JSON.stringify(status.sidetone)}`);
      // The way measured (the advice needs the figure; the estimate keeps it, and the cycle, once stopped).
      await until('the way known', async () => (await command(page, 'engine_status')).sidetone?.pathMs > 0, 60000);
      await check('running');

      // Stopped: the estimate names the mode the graph gives, with the cycle it played at.
      await command(page, 'engine_stop');
      await until('stopped', async () => !(await command(page, 'engine_status')).running);
      await hear.getByTestId('sidetone-estimate').getByText(/· monitor in Low latency mode \(\d+(\.\d)? ms period\)$/).waitFor();
      await check('stopped');

      // Exclusive cannot open on the graph: it says what opens instead, and running, the engine's own words.
      await command(page, 'engine_set', { path: 'sidetone.deviceMode', value: 'exclusive' });
      await hear.getByTestId('mode-note').getByText(/^Low latency is what opens: Exclusive was chosen/).waitFor();
      await modes.getByRole('radio', { name: 'Low latency (recommended)', exact: true, checked: true }).waitFor();
      if (!(await command(page, 'engine_status')).running) await command(page, 'engine_start');
      await until('the monitor open again', async () => (await command(page, 'engine_status')).sidetone?.deviceNote != null, 30000);
      const again = (await command(page, 'engine_status')).sidetone;
      assert.equal(again.deviceMode, 'lowLatency');
      assert.match(again.deviceNote, /^Exclusive mode is not available on ".*Test Output.*": .*\. Using Low-latency mode$/);
      await hear.getByText(/^Exclusive mode is not available on .*Using Low-latency mode$/).waitFor();
      await hear.getByTestId('mode-note').getByText(/^Low latency is in use: Exclusive was chosen/).waitFor();
      assert.doesNotMatch(await hear.innerText(), /set the monitor to/);
      assert.deepEqual(errors, []);
    } finally {
      await prog.stop();
    }
  } finally {
    await pulse.stop();
  }
});
