// The device lists of the Chain, Routing, Speakers and Mixer pages against the real back
// end: the monitor that was given a device of its own follows the headphones again when
// asked (and keeps following after a reload and a restart), no input, monitor or master
// list offers a device of Brannock's own, and every list offers a device once, under the
// one name it has on every page, on the simulated machine and on a private PipeWire.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { card, command, launchBrowser, openPage, startProgram, startPulse, until } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SCENARIO = { microphones: [{ tone: { frequency: 220, amplitude: 0.3, onS: 0.8, offS: 0.4 } }] };

// A device of Brannock's own, or a cable standing in for one, by its name or its label.
const OWN = /Brannock (Mic|Microphone|Stream Mic|Chat Mic|Speakers)|\(Brannock Virtual Audio\)|VB-Audio|virtual cable/;

const monitorSelect = (page) => card(page, 'Routing').getByLabel('Monitor (hear yourself on)');
const chosenText = (select) => select.evaluate((s) => s.options[s.selectedIndex]?.text ?? '');

// What the engine plays the monitor on while it runs, and what its parameters keep.
async function monitorInUse(page) {
  const [status, params] = await Promise.all([command(page, 'engine_status'), command(page, 'engine_params')]);
  return { status: status.monitorDevice ?? null, param: params.monitorDevice ?? null };
}

async function followsAgain(page, headphones, where) {
  const routing = card(page, 'Routing');
  await until(`${where}: the monitor back on the headphones`, async () => {
    const m = await monitorInUse(page);
    return m.status === headphones && m.param === headphones;
  });
  const st = await command(page, 'audio_setup_state');
  assert.equal(st.follow.find((r) => r.feature === 'monitor').follows, true, `${where}: ${JSON.stringify(st.follow)}`);
  await until(`${where}: the follow choice shown`, async () => (await chosenText(monitorSelect(page))) === 'Follow my headphones (default)');
  assert.equal(await routing.locator('.device-follow .error-line').count(), 0, `${where}: ${await routing.innerText()}`);
  // Back on the headphones: no feedback warning stays under the choice.
  await routing.getByTestId('feedback-note').waitFor({ state: 'detached' });
}

// Picks `other` for the monitor on the Chain page, then "Follow my headphones"; the
// monitor is back on `headphones` then, after a reload and after a restart.
async function pickThenFollow(t, { env, headphones, other, scenario }) {
  let prog = await startProgram({ env, scenario });
  try {
    let { page, errors } = await openPage(browser, t, prog, 'Chain');
    await command(page, 'engine_start');
    const monitor = monitorSelect(page);
    await monitor.locator('option', { hasText: other }).first().waitFor({ state: 'attached' });
    await monitor.selectOption({ label: other });
    await until('the monitor on the other device', async () => (await monitorInUse(page)).status === other);
    await monitor.selectOption({ label: 'Follow my headphones (default)' });
    await followsAgain(page, headphones, 'chosen');

    await page.reload();
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Chain', exact: true }).click();
    await followsAgain(page, headphones, 'after a reload');
    assert.deepEqual(errors, []);
    await page.close();

    await prog.stop({ keepHome: true });
    prog = await startProgram({ env, scenario, home: prog.home });
    page = await browser.context.newPage();
    errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(prog.url);
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Chain', exact: true }).click();
    await command(page, 'engine_start');
    await followsAgain(page, headphones, 'after a restart');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
}

test('on the simulated machine the monitor follows the headphones again after a device of its own', async (t) => {
  await pickThenFollow(t, { scenario: SCENARIO, headphones: 'Headphones (Sim Headset)', other: 'Speakers (Realtek(R) Audio)' });
});

test('on PipeWire the monitor follows the headphones again after a device of its own', async (t) => {
  const pulse = await startPulse({ pipewire: true });
  if (pulse.missing) {
    t.skip(pulse.missing);
    return;
  }
  try {
    // The first output is taken as the headphones on a first start.
    await pickThenFollow(t, { env: { BRANNOCK_PLATFORM: 'linux', PULSE_SERVER: pulse.server }, headphones: 'Test Output', other: 'Test Tone Sink' });
  } finally {
    await pulse.stop();
  }
});

test("on PipeWire no input, monitor or master list offers Brannock's own devices", async (t) => {
  const pulse = await startPulse({ pipewire: true });
  if (pulse.missing) {
    t.skip(pulse.missing);
    return;
  }
  try {
    const prog = await startProgram({ env: { BRANNOCK_PLATFORM: 'linux', PULSE_SERVER: pulse.server } });
    try {
      const { page, errors } = await openPage(browser, t, prog, 'Chain');
      await command(page, 'engine_start');
      // Brannock's devices are on the server: the lists below leave them out, not miss them.
      const listed = await until('the virtual devices on the server', async () => {
        const d = await command(page, 'engine_list_devices');
        return d.some((x) => x.name.startsWith('Brannock Stream Mic (Input)')) ? d : null;
      });
      assert.ok(listed.filter((d) => OWN.test(d.name)).length >= 6, JSON.stringify(listed));
      await card(page, 'Routing').getByRole('button', { name: 'Rescan' }).click();
      const options = async (select, want) => {
        await select.locator('option', { hasText: want }).first().waitFor({ state: 'attached' });
        return select.locator('option').allInnerTexts();
      };
      const routing = card(page, 'Routing');
      const input = await options(routing.getByLabel('Input (your mic)'), 'Test Mic');
      assert.deepEqual(input.filter((o) => OWN.test(o)), [], `input: ${input}`);
      const monitor = await options(monitorSelect(page), 'Test Tone Sink');
      assert.deepEqual(monitor.filter((o) => OWN.test(o)), [], `monitor: ${monitor}`);
      // Where the voice goes still offers the feed.
      const output = await options(routing.getByLabel('Output (Brannock Mic feed)'), 'Brannock Mic feed');
      assert.ok(output.some((o) => o.startsWith('Brannock Mic feed')), `output: ${output}`);

      const nav = page.getByRole('navigation', { name: 'Pages' });
      await nav.getByRole('button', { name: 'Routing', exact: true }).click();
      const hear = page.locator('section.card', { has: page.getByRole('heading', { name: 'Monitor', level: 2, exact: true }) }).getByLabel('Hear yourself on');
      const routed = await options(hear, 'Test Tone Sink');
      assert.deepEqual(routed.filter((o) => OWN.test(o)), [], `routing monitor: ${routed}`);

      await nav.getByRole('button', { name: 'Mixer', exact: true }).click();
      const master = page.getByLabel('Master output');
      const outs = await options(master, 'Test Tone Sink');
      assert.deepEqual(outs.filter((o) => OWN.test(o)), [], `master: ${outs}`);
      assert.deepEqual(errors, []);
    } finally {
      await prog.stop();
    }
  } finally {
    await pulse.stop();
  }
});

// The simulated machine has Brannock's own devices and the outside cables beside them.
// Each list names a device once, the one way every page does: Brannock's own by what they
// are, a cable by the name the system gives it (off Windows it is not Brannock's). Where the
// voice goes the Brannock Mic feed is offered, never a device Brannock itself plays into
// (Brannock Speakers, the other mics' feeds, the cable the Stream Mic uses); the master and
// the mixer's channels offer no feed.
test('on the simulated machine each list offers a device once under its one name, and none where Brannock would hear itself', async (t) => {
  const prog = await startProgram({ scenario: SCENARIO });
  try {
    const { page, errors } = await openPage(browser, t, prog, 'Chain');
    const labels = async (select, want) => {
      await select.locator('option', { hasText: want }).first().waitFor({ state: 'attached' });
      const all = await select.locator('option').allInnerTexts();
      assert.equal(new Set(all).size, all.length, `listed twice: ${all}`);
      assert.deepEqual(all.filter((o) => /Brannock Virtual Audio|\(Input\)|Brannock's own|virtual cable/.test(o)), [], `${all}`);
      return all;
    };
    const voice = await labels(card(page, 'Routing').getByLabel('Output (Brannock Mic feed)'), 'Brannock Mic feed');
    assert.deepEqual(voice, ['None', 'Speakers (Realtek(R) Audio) (default)', 'Headphones (Sim Headset)', 'Brannock Mic feed',
      'CABLE Input (VB-Audio Virtual Cable)']);
    const echo = await labels(card(page, 'Echo cancellation').getByLabel('Cancel the sound of'), 'Brannock Speakers');
    assert.deepEqual(echo.filter((o) => /feed|Stream|Chat/.test(o)), [], `${echo}`);

    const nav = page.getByRole('navigation', { name: 'Pages' });
    await nav.getByRole('button', { name: 'Speakers', exact: true }).click();
    const master = await labels(page.getByLabel('Physical output (what the master controls)'), 'Headphones (Sim Headset)');
    assert.deepEqual(master, ['System default (Speakers (Realtek(R) Audio))', 'Speakers (Realtek(R) Audio)', 'Headphones (Sim Headset)']);
    const source = await labels(page.getByLabel('Source (apps routed here are processed)'), 'Brannock Speakers');
    assert.deepEqual(source.filter((o) => o.startsWith('Brannock')), ['Brannock Speakers']);

    await nav.getByRole('button', { name: 'Mixer', exact: true }).click();
    const game = await labels(page.getByLabel('Game output'), 'Brannock Speakers');
    assert.deepEqual(game.filter((o) => o.startsWith('Brannock')), ['Brannock Speakers']);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
