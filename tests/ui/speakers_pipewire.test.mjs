// The Speakers page and the phone's Speakers tab on a private PipeWire, where Brannock's
// own devices (Brannock Speakers, the mics' feeds) are nodes of the graph beside the
// machine's outputs: "what the master controls" offers none of them, on the page and on
// the phone, each device is listed once under the name every page gives it, and the master
// asked for one of them another way (the phone's command) is refused in a sentence.
// Skipped only where PipeWire is not installed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { command, launchBrowser, openPage, reservedPort, startProgram, startPulse, until } from './harness.mjs';

const TERMS = { termsAcceptedAt: '2026-01-01T00:00:00Z', termsVersion: '2026-10-06' };
const OUTPUTS = ['System default (Test Output)', 'Test Output', 'Test Tone Sink'];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// The program on a private PipeWire with the Streamer preset on (so the Stream and Chat
// Mics' feeds are on the server too), once its devices are there; `settings` go in first.
async function withPipeWire(t, settings, body) {
  const pulse = await startPulse({ pipewire: true });
  if (pulse.missing) {
    t.skip(pulse.missing);
    return;
  }
  try {
    const prog = await startProgram({ settings, env: { BRANNOCK_PLATFORM: 'linux', PULSE_SERVER: pulse.server } });
    try {
      const page = await browser.context.newPage();
      await page.goto(prog.url);
      await command(page, 'vmics_apply_preset', { preset: 'streamer' });
      const devices = await until('the Stream Mic feed on the server', async () => {
        const d = await command(page, 'engine_list_devices');
        return d.some((x) => x.name.startsWith('Brannock Stream Mic (Input)')) ? d : null;
      });
      await page.close();
      const speakers = devices.find((d) => d.direction === 'render' && d.name.startsWith('Brannock Speakers ('));
      assert.ok(speakers, JSON.stringify(devices));
      await body(prog, speakers);
    } finally {
      await prog.stop();
    }
  } finally {
    await pulse.stop();
  }
}

const options = async (select, want) => {
  await select.locator('option', { hasText: want }).first().waitFor({ state: 'attached' });
  return select.locator('option').allInnerTexts();
};

test("on PipeWire the Speakers page's master offers none of Brannock's own devices, and the other lists name each once", async (t) => {
  await withPipeWire(t, undefined, async (prog, speakers) => {
    const { page, errors } = await openPage(browser, t, prog, 'Speakers');
    const master = page.getByLabel('Physical output (what the master controls)');
    assert.deepEqual(await options(master, 'Test Tone Sink'), OUTPUTS);
    // The speakers chain's source is Brannock Speakers, by that name and no other, and no mic's feed.
    const source = await options(page.getByLabel('Source (apps routed here are processed)'), 'Brannock Speakers');
    assert.deepEqual(source.filter((o) => /Brannock/.test(o)), ['Brannock Speakers']);
    const text = await page.locator('main').evaluate((m) => [m.innerText, ...[...m.querySelectorAll('option')].map((o) => o.textContent)].join('\n'));
    assert.doesNotMatch(text, /Brannock Virtual Audio|\(Input\)|virtual cable/);

    // A real output is taken from the page; Brannock Speakers asked for by command is refused.
    const tone = (await command(page, 'engine_list_devices')).find((d) => d.name === 'Test Tone Sink');
    await master.selectOption({ label: 'Test Tone Sink' });
    await until('the master on the tone sink', async () => (await command(page, 'mixer_state')).output === tone.id);
    await assert.rejects(command(page, 'mixer_select_output', { id: speakers.id }),
      /Error: "Brannock Speakers" is one of Brannock's own devices, not something you can hear\. Pick your headphones or speakers\.$/m);
    assert.equal((await command(page, 'mixer_state')).output, tone.id);
    assert.equal(await master.evaluate((s) => s.options[s.selectedIndex]?.text), 'Test Tone Sink');
    assert.deepEqual(errors, []);
  });
});

test("on PipeWire the phone's Speakers › Output offers none of Brannock's own devices, and its command is refused", async (t) => {
  const port = await reservedPort();
  await withPipeWire(t, { ...TERMS, remoteEnabled: true, remotePort: port }, async (prog, speakers) => {
    const desk = await browser.context.newPage();
    await desk.goto(prog.url);
    const status = await command(desk, 'remote_configure', { enabled: true, port: null, pairing: true });
    assert.ok(status.running, `the remote did not start: ${status.bindError}`);
    const base = `http://127.0.0.1:${status.port}`;
    const paired = await fetch(`${base}/api/pair`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ code: status.pairingCode }) });
    const { token } = await paired.json();
    assert.match(token ?? '', /^[0-9a-f]{64}$/, `pairing: ${paired.status}`);

    const phone = await browser.context.newPage();
    const errors = [];
    phone.on('pageerror', (e) => errors.push(e.message));
    await phone.setViewportSize({ width: 390, height: 844 });
    await phone.goto(`${base}/#t=${token}`);
    await phone.getByRole('status').filter({ hasText: 'online' }).waitFor();
    // The chain's devices by their names: the Brannock Mic feed is where the voice goes.
    await phone.getByRole('main', { name: 'Now' }).getByText('Brannock Mic feed', { exact: true }).waitFor();
    await phone.getByRole('tab', { name: 'Speakers' }).click();
    const output = phone.getByRole('main', { name: 'Speakers' }).getByRole('combobox', { name: 'Output', exact: true });
    assert.deepEqual(await options(output, 'Test Tone Sink'), OUTPUTS);

    const asked = await fetch(`${base}/api/cmd`, {
      method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ cmd: 'mixer.output', args: { id: speakers.id } }),
    });
    assert.ok(!asked.ok, `the phone's command was taken: ${asked.status}`);
    assert.equal((await asked.json()).error,
      "\"Brannock Speakers\" is one of Brannock's own devices, not something you can hear. Pick your headphones or speakers.");
    assert.notEqual((await command(desk, 'mixer_state')).output, speakers.id);
    assert.deepEqual(errors, []);
  });
});
