// The MIDI page in Chromium against the real back end on the simulated machine: the empty
// device list, learn mode on and off with a learn cancelled by it, the range fields'
// checks, and one catalogue re-read for a mapping whose parameter the catalogue lacks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { startProgram, onSoundServer, launchBrowser, openPage, command } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
  // Counts the catalogue reads the page sends over its bridge.
  await browser.context.addInitScript(() => {
    window.__targetsReads = 0;
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      try {
        if (JSON.parse(data).cmd === 'midi_targets') window.__targetsReads += 1;
      } catch {
        // not a command
      }
      return send.call(this, data);
    };
  });
});
after(async () => {
  await browser?.close();
});

function card(page, title) {
  return page.locator('section.card').filter({ has: page.getByRole('heading', { name: title, exact: true, level: 2 }) });
}

const storedMapping = {
  id: 4,
  device: null,
  channel: null,
  source: { type: 'cc', number: 7 },
  target: { kind: 'param', path: 'plugin.micPre.1.2' },
  min: 0.25,
  max: 0.75,
};

test('learn mode on and off, and a learn it cancels', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'MIDI');
    if (!opened) return;
    const { page, errors } = opened;
    await page.getByText('No MIDI input yet. Plug in a controller: it shows up here within two seconds.').waitFor();
    await page.getByText('Move a control to see what it sends.').waitFor();
    await page.getByText('No mappings yet.', { exact: false }).waitFor();

    const learnCard = card(page, 'Learn');
    await learnCard.getByRole('switch', { name: 'Learn mode off' }).check({ force: true });
    await learnCard.getByRole('switch', { name: 'Learn mode on' }).waitFor();

    // A setting picked from the catalogue, then Learn: the host waits for a control.
    const mappings = card(page, 'Mappings (0)');
    const setting = mappings.locator('label.select:has(> span:text-is("Setting")) select');
    await page.waitForFunction(() => [...document.querySelectorAll('option')].some((o) => o.textContent === 'Chain: Gate threshold'));
    await setting.selectOption({ label: 'Chain: Gate threshold' });
    await mappings.getByRole('button', { name: 'Learn' }).click();
    await learnCard.getByText('Waiting for a control on your MIDI device…').waitFor();
    const armed = await command(page, 'midi_state');
    assert.deepEqual(armed.learn?.target, { kind: 'param', path: 'gate.threshold' });

    // Learn mode off cancels the learn.
    await learnCard.getByRole('switch', { name: 'Learn mode on' }).uncheck({ force: true });
    await learnCard.getByText('Waiting for a control on your MIDI device…').waitFor({ state: 'detached' });
    for (let i = 0; i < 100; i += 1) {
      if ((await command(page, 'midi_state')).learn === null) break;
      await page.waitForTimeout(100);
    }
    assert.equal((await command(page, 'midi_state')).learn, null);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('a mapping naming an unknown parameter re-reads the catalogue once; range fields check', async (t) => {
  const midiJson = JSON.stringify({ mappings: [storedMapping], nextId: 5 });
  const prog = await startProgram({ files: { 'midi.json': midiJson } });
  try {
    const opened = await openPage(browser, t, prog, 'MIDI');
    if (!opened) return;
    const { page, errors } = opened;
    const row = page.locator('tr[data-mapping="4"]');
    await row.waitFor();
    await page.waitForFunction(() => window.__targetsReads >= 2);
    // Later state changes do not read it again.
    await command(page, 'midi_set', { enabled: false });
    await card(page, 'Devices').getByRole('switch', { name: /: Off$/ }).waitFor();
    // No read must follow: give one the time it would take.
    await page.waitForTimeout(500);
    assert.equal(await page.evaluate(() => window.__targetsReads), 2);

    // 150 is no percentage: nothing is sent and the field shows the stored value.
    const to = row.getByLabel('to %');
    await to.fill('150');
    await to.blur();
    await page.waitForFunction(() => document.querySelector('tr[data-mapping="4"] .pct:nth-of-type(2) input')?.value === '75');
    assert.equal((await command(page, 'midi_state')).mappings[0].max, 0.75);
    await to.fill('60');
    await to.blur();
    for (let i = 0; i < 100; i += 1) {
      if ((await command(page, 'midi_state')).mappings[0].max === 0.6) break;
      await page.waitForTimeout(100);
    }
    assert.equal((await command(page, 'midi_state')).mappings[0].max, 0.6);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// On the Linux platform of a machine without the ALSA sequencer, the page says so once, in
// the sequencer's own words and with how to bring it back. Skipped where PulseAudio is not
// installed or the machine has a sequencer.
test('without the ALSA sequencer the page says why once, and what to do', async (t) => {
  if (existsSync('/dev/snd/seq')) {
    t.skip('this machine has an ALSA sequencer');
    return;
  }
  await onSoundServer(t, {}, async (prog) => {
    const opened = await openPage(browser, t, prog, 'MIDI');
    if (!opened) return;
    const { page, errors } = opened;
    const banner = page.getByRole('status').filter({ hasText: 'sequencer' });
    await banner.waitFor({ timeout: 20000 });
    assert.equal(await banner.innerText(),
      'The ALSA sequencer is not available (/dev/snd/seq is missing). Plug a device in, or run "sudo modprobe snd-seq".');
    assert.deepEqual(errors, []);
  });
});
