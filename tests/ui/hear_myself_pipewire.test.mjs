// Hear myself on a private PipeWire: the monitor is a node of the graph and plays at the
// graph's cycle whatever mode is chosen, so the card shows Shared in use, marks the modes
// that cannot open, never advises one of them, and its estimate names the mode in use.
// Skipped only where PipeWire is not installed.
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
        await modes.getByRole('radio', { name: 'Shared', exact: false, checked: true }).waitFor();
        await modes.getByRole('radio', { name: 'Low latency (not available on this sound server)', exact: true }).waitFor();
        await modes.getByRole('radio', { name: 'Exclusive (not available on this sound server)', exact: true }).waitFor();
        await hear.getByTestId('mode-note').getByText(/^Shared is in use: Low latency was chosen, but on this sound server the monitor is a node of its graph/).waitFor();
        await hear.getByText(/The buffers alone take \d+ ms/).waitFor();
        const text = await hear.innerText();
        assert.doesNotMatch(text, /set the monitor to Low latency|Low latency \(recommended\)/, when);
        assert.doesNotMatch(text, /monitor opened/, when);
      };
      await check('running');

      // Stopped: the estimate names the mode the graph gives, with no period it never had.
      await command(page, 'engine_stop');
      await until('stopped', async () => !(await command(page, 'engine_status')).running);
      await hear.getByTestId('sidetone-estimate').getByText(/· monitor at the sound server's graph cycle \(Shared\)$/).waitFor();
      await check('stopped');
      assert.deepEqual(errors, []);
    } finally {
      await prog.stop();
    }
  } finally {
    await pulse.stop();
  }
});
