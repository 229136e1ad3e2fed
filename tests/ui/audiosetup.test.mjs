// Browser tests of the Audio setup page against the program on the simulated machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openAudioSetup(t, prog) {
  const open = await openPage(browser, t, prog, 'Audio setup');
  if (open) await open.page.getByRole('heading', { name: 'Your microphone' }).waitFor({ timeout: 20000 });
  return open;
}

test('four rows with status and checks, and the test dialogue offers each output once', async (t) => {
  const prog = await startProgram();
  try {
    const open = await openAudioSetup(t, prog);
    if (!open) return;
    const { page, errors } = open;
    for (const title of ['Your microphone', 'Your headphones', 'Brannock Mic', 'Brannock Speakers'])
      await page.getByRole('region', { name: title }).waitFor();
    await page.getByRole('region', { name: 'Your headphones' }).getByRole('img', { name: /Working|Needs a look|Not working/ }).waitFor();
    // The device was present from the start: no arrival banner.
    assert.equal(await page.getByText('Found it! Brannock Mic is ready.').count(), 0);

    const card = page.getByRole('region', { name: 'Test everything' });
    await card.getByRole('button', { name: 'Test everything' }).click();
    await card.getByText(/Did you hear a sound in /).waitFor({ timeout: 30000 });
    // Every "No" offers the next output, each once, then the dialogue gives up.
    const outputs = await page.getByRole('region', { name: 'Your headphones' }).locator('.outputs li').count();
    assert.ok(outputs >= 2, 'the simulated machine has at least two outputs');
    const offered = new Set();
    for (;;) {
      await card.getByRole('button', { name: 'No' }).click();
      const offer = card.getByText(/Maybe your headphones are a different device\. Try /);
      const done = card.getByText(/We tried every output/);
      await offer.or(done).waitFor({ timeout: 30000 });
      if (await done.count()) break;
      const text = await offer.innerText();
      assert.ok(!offered.has(text), `offered twice: ${text}`);
      offered.add(text);
      await card.getByRole('button', { name: 'Try it' }).click();
      await card.getByText(/Did you hear a sound in /).waitFor({ timeout: 30000 });
    }
    assert.equal(offered.size, outputs - 1);
    await card.getByRole('button', { name: 'Start the test again' }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('a virtual microphone that arrives while the page is open shows the banner once', async (t) => {
  const prog = await startProgram({
    scenario: {
      unplugged: [
        { endpoint: '{0.0.1.00000000}.{sim-brannock-mic}', returnAfterS: 20 },
        { endpoint: '{0.0.1.00000000}.{sim-cable-output}', returnAfterS: 20 },
      ],
    },
  });
  try {
    const open = await openAudioSetup(t, prog);
    if (!open) return;
    const { page, errors } = open;
    const row = page.getByRole('region', { name: 'Brannock Mic' });
    // The devices come back 20 s after the start, well after a slow machine shows the page.
    // Off Windows the row says what brings Brannock's own mic back: no cable to download.
    await row.getByText('Brannock Mic is missing from the sound server, so other apps cannot hear Brannock.', { exact: false }).waitFor({ timeout: 15000 });
    assert.equal(await row.getByRole('button', { name: 'Get the free cable' }).count(), 0);
    await row.getByText('Found it! Brannock Mic is ready.').waitFor({ timeout: 60000 });
    await row.getByRole('button', { name: 'OK' }).click();
    await row.getByText('Found it! Brannock Mic is ready.').waitFor({ state: 'detached' });
    await row.getByText('Sending now').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// A microphone at full scale: the row is not green, the check that hears it says it clips,
// the line under the meter says so and the row says once what to turn down. The first
// start's note about the headphones reads here without its pointer to this very page.
test('a clipping mic is said under its meter and is no tick; the headphones note does not point here', async (t) => {
  const prog = await startProgram({ scenario: { microphones: [{ tone: { frequency: 1000, amplitude: 1 } }] } });
  try {
    const open = await openAudioSetup(t, prog);
    if (!open) return;
    const { page, errors } = open;
    const row = page.getByRole('region', { name: 'Your microphone' });
    const start = row.getByRole('button', { name: 'Start the mic chain' });
    if (await start.count()) await start.click();
    await row.locator('[data-clip]').getByText('Input clipping: the raw input reached full scale before any processing.', { exact: true })
      .waitFor({ timeout: 20000 });
    // What to turn down is said once in the row, in its detail, which the phone shows too.
    await row.getByText(
      "You sing into Microphone (USB Audio Device). It clips: turn down the mic's own gain (Mic page, or the microphone's knob) or its input level in the sound settings.",
      { exact: true },
    ).waitFor();
    assert.equal((await row.innerText()).match(/turn down/gi)?.length, 1);
    await row.getByRole('img', { name: 'Needs a look' }).waitFor();
    const heard = row.locator('.checks li', { hasText: 'We can hear you' });
    assert.match(await heard.innerText(), /^✕ We can hear you, but it clips\s*\(no\)$/);

    const note = page.getByRole('status').filter({ hasText: 'Brannock now plays everything in' });
    await note.waitFor();
    assert.doesNotMatch(await note.innerText(), /Audio setup ›/);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
