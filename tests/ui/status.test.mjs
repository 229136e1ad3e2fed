// Status that agrees with itself, in Chromium against the real back end on the simulated
// machine: Brannock Speakers' switch, checklist, row and summary read one fact and one
// control turns it on, an optional extra left out reads as optional, the set-up summary on
// Health says a voice is heard whenever the chain's meters carry one, and the microphone's
// line says when it last heard you, never that it hears you over a silent meter.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, openPage, command, card, until } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SPEAKERS = 'Brannock Speakers (Brannock Virtual Audio)';
const HEADSET = 'Headphones (Sim Headset)';
const checkItem = (region, label) => region.locator('ul.checks li', { hasText: label });
// A check as a screen reader reads it: its label, then "(yes)" or "(no)".
const ticked = async (item) => /\(yes\)\s*$/.test(await item.textContent());
const times = (text, words) => text.split(words).length - 1;

test("Brannock Speakers' switch, checklist, row and summary say the same", async (t) => {
  const prog = await startProgram();
  try {
    const { page, errors } = await openPage(browser, t, prog, 'Audio setup');
    const row = page.getByRole('region', { name: 'Brannock Speakers' });
    const turnOn = row.getByRole('switch', { name: 'Turn on' });
    const turned = checkItem(row, 'Turned on (you hear it in your headphones)');
    const summary = card(page, 'What Brannock is using');
    await turned.waitFor();
    assert.equal(await turnOn.isChecked(), false);

    // Started from the Speakers page's own controls, not this switch: it is on all the same.
    await command(page, 'output_set', { path: 'sourceDevice', value: SPEAKERS });
    await command(page, 'output_set', { path: 'outputDevice', value: HEADSET });
    await command(page, 'output_start');
    await until('the row on', async () => (await row.getByRole('img', { name: 'Working' }).count()) === 1);
    assert.equal(await turnOn.isChecked(), true);
    assert.equal(await ticked(turned), true);
    assert.match(await row.innerText(), /On: apps playing into it come out in your headphones\./);
    await summary.getByText(/^Apps playing into Brannock Speakers come out in your headphones/).waitFor();

    // Switched on but the chain stopped: off everywhere, with the fix to turn it on.
    await command(page, 'audio_setup_set', { path: 'speakersMode', value: true });
    await command(page, 'output_stop');
    await until('the row off', async () => (await row.getByRole('img', { name: 'Needs a look' }).count()) === 1);
    assert.equal(await turnOn.isChecked(), false);
    assert.equal(await ticked(turned), false);
    await row.getByText('Installed but off: apps playing into it are silent.').waitFor();
    await summary.getByText('Brannock Speakers is installed but off.').waitFor();
    // One way to turn it on: the switch, not a fix button beside it.
    assert.equal(await row.getByRole('button', { name: 'Turn it on' }).count(), 0);
    // The optional extra it lacks reads as optional, not as a failure.
    assert.equal((await checkItem(row, 'System default output (optional)').textContent()).trim(),
      '○ System default output (optional) (not set)');
    await turnOn.check({ force: true });
    await until('the row on by its switch', async () => (await row.getByRole('img', { name: 'Working' }).count()) === 1);
    assert.equal(await ticked(turned), true);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('Health says the mic hears you while the meters carry your voice', async (t) => {
  const prog = await startProgram({ scenario: { microphones: [{ tone: { frequency: 220, amplitude: 0.3 } }] } });
  try {
    const { page, errors } = await openPage(browser, t, prog, 'Health');
    await command(page, 'engine_start');
    // The Audio setup page is not open, so only the chain's meters can tell.
    const summary = card(page, 'Audio setup');
    const mic = summary.locator('li', { hasText: 'Your microphone' });
    await mic.getByRole('img', { name: 'Working' }).waitFor();
    assert.match(await mic.innerText(), /You sing into Microphone \(USB Audio Device\)\.$/);
    const own = summary.locator('li', { hasText: 'Brannock Mic' });
    await own.getByRole('img', { name: 'Working' }).waitFor();
    assert.match(await own.innerText(), /It's sending your voice/);

    // The Audio setup page agrees: its checklist and its line under the meter.
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Audio setup', exact: true }).click();
    const row = page.getByRole('region', { name: 'Your microphone' });
    await row.locator('[data-heard]').getByText(/^Heard you (just now|\d+ s ago)$/).waitFor();
    assert.equal(await ticked(checkItem(row, 'We can hear you')), true);
    assert.equal(times(await row.innerText(), 'We can hear you'), 1, 'said once, by the check');
    await page.getByRole('region', { name: 'Brannock Mic' }).getByText('✓ Sending sound right now').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test("with the chain off, the microphone's line says when it last heard you", async (t) => {
  // Short bursts with long pauses: the set-up meter hears the microphone itself. The
  // bursts keep time from the machine's start, not the page's: one that a slow start let
  // pass unheard is followed by the next, and a pause outlasts the check's hold (4 s) by
  // far.
  const prog = await startProgram({ scenario: { microphones: [{ tone: { frequency: 220, amplitude: 0.3, onS: 1.5, offS: 30 } }] } });
  try {
    const { page, errors } = await openPage(browser, t, prog, 'Audio setup');
    const row = page.getByRole('region', { name: 'Your microphone' });
    const line = row.locator('[data-heard]');
    const check = checkItem(row, 'We can hear you');
    await line.getByText(/^Heard you /).waitFor({ timeout: 45000 });
    assert.equal(times(await row.innerText(), 'We can hear you'), 1, 'said once, by the check');
    // The pause: the meter falls to -inf, the check lets go, and the line tells how long ago.
    await until('the check let go', async () => !(await ticked(check)), 15000);
    assert.match(await row.getByRole('meter', { name: 'Your voice' }).getAttribute('aria-valuetext'), /^-inf dB$/);
    assert.match(await line.innerText(), /^Heard you \d+ s ago$/);
    assert.equal(times(await row.innerText(), 'We can hear you'), 1);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
