// The Routing page in Chromium against the real back end on the simulated machine: the
// grid of per-app microphones, the virtual microphones' mixes and the monitor's pick.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, startPulse, launchBrowser, openPage, command, until } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A call application recording from the default microphone, its display name a resource
// reference: its row is labelled by its executable ("discord").
// Routing refuses a virtual mic that is off, so the tests that route to Stream Mic switch it on.
const STREAM_ON = { 'vmics.json': JSON.stringify({ outputs: [{ id: 'stream', enabled: true }] }) };
const CALLER = {
  pid: 4200, image: 'C:\\Apps\\Discord.exe', name: '@%SystemRoot%\\System32\\AudioSrv.dll,-202', flow: 'capture',
  tone: { frequency: 300, amplitude: 0.1 },
};

// The page stops hearing of the virtual mics' state, as before news of a change arrives:
// a change made meanwhile is one the page has not seen.
const holdMicsNews = (page) => page.evaluate(() => {
  const data = Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'data');
  Object.defineProperty(MessageEvent.prototype, 'data', {
    get() { const d = data.get.call(this); return typeof d === 'string' && d.includes('"vmics:state"') ? '{}' : d; },
  });
});

// The commands the page sends over the bridge, by name, as the page sends them.
async function watchCommands(page) {
  await page.evaluate(() => {
    window.__sent = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      try {
        const m = JSON.parse(data);
        if (m.cmd) window.__sent.push({ cmd: m.cmd, text: data, at: Date.now() });
      } catch {}
      return send.call(this, data);
    };
  });
  return () => page.evaluate(() => window.__sent);
}

// The commands whose answers the page has received since, by name.
async function watchAnswers(page) {
  await page.evaluate(() => {
    window.__answered = [];
    const asked = new Map();
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      if (!this.__watched) {
        this.__watched = true;
        this.addEventListener('message', (e) => {
          try {
            const m = JSON.parse(e.data);
            if (asked.has(m.id)) window.__answered.push(asked.get(m.id));
          } catch {}
        });
      }
      try {
        const m = JSON.parse(data);
        if (m.cmd) asked.set(m.id, m.cmd);
      } catch {}
      return send.call(this, data);
    };
  });
  return () => page.evaluate(() => window.__answered);
}

test('the grid labels a process by its executable, has no column for a mic without a device, and a chosen cell sends nothing', async (t) => {
  // Chat Mic is switched on in its file too, but this machine has no device for it.
  const files = { 'vmics.json': JSON.stringify({ outputs: [{ id: 'stream', enabled: true }, { id: 'chat', enabled: true }] }) };
  const prog = await startProgram({ files, scenario: { processes: [CALLER] } });
  try {
    const opened = await openPage(browser, t, prog, 'Routing');
    if (!opened) return;
    const { page, errors } = opened;
    const sent = await watchCommands(page);
    const grid = page.getByRole('table', { name: 'Per-app microphones' });
    await grid.waitFor();
    const row = grid.locator('tr[data-pid="4200"]');
    await row.getByText('discord', { exact: true }).waitFor();
    // Stream Mic has cable A on this machine; Chat Mic has no device, so no column.
    await grid.locator('th[data-col="vmic:stream"]').waitFor();
    assert.equal(await grid.locator('th[data-col="vmic:chat"]').count(), 0);
    // ...but it keeps its column among the virtual mics, where its switch shows off and
    // says what is missing, since it cannot work whatever its file says.
    const chat = page.locator('th[data-output="chat"]');
    const chatSwitch = chat.getByRole('switch', { name: 'Chat Mic: no device' });
    await chatSwitch.waitFor();
    assert.equal(await chatSwitch.isChecked(), false);
    assert.equal(await chatSwitch.isDisabled(), true);
    assert.equal(await chat.locator('div.small.muted').innerText(), 'no device');
    assert.equal(await page.locator('th[data-output="stream"]').getByRole('switch', { name: 'Stream Mic on' }).isChecked(), true);

    const chosen = row.getByRole('button', { name: 'discord: System default' });
    assert.equal(await chosen.getAttribute('aria-pressed'), 'true');
    await chosen.click();
    // Nothing must be sent: give a send the time it would take.
    await page.waitForTimeout(300);
    assert.equal((await sent()).filter((s) => s.cmd === 'routing_set').length, 0);

    await row.getByRole('button', { name: 'discord: Stream Mic' }).click();
    await page.waitForFunction(() =>
      document.querySelector('tr[data-pid="4200"] button[aria-label="discord: Stream Mic"]')?.getAttribute('aria-pressed') === 'true');
    assert.equal((await sent()).filter((s) => s.cmd === 'routing_set').length, 1);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// A refusal stands in the row of the cell that was clicked, in a sentence; a virtual mic
// that is off has its cells disabled with the same sentence.
test('a refused cell says why in its own row, and an off mic\'s cells are disabled with the reason', async (t) => {
  const prog = await startProgram({ files: STREAM_ON, scenario: { processes: [CALLER] } });
  try {
    const opened = await openPage(browser, t, prog, 'Routing');
    if (!opened) return;
    const { page, errors } = opened;
    const grid = page.getByRole('table', { name: 'Per-app microphones' });
    const row = grid.locator('tr[data-pid="4200"]');
    const cell = row.getByRole('button', { name: 'discord: Stream Mic' });
    await cell.waitFor();
    assert.equal(await cell.isDisabled(), false);
    // Switched off behind the grid's back, before the page hears of it: the click is refused.
    await holdMicsNews(page);
    await command(page, 'vmics_set', { id: 'stream', path: 'enabled', value: false });
    await cell.click();
    const refusal = 'The Stream Mic is off: turn it on under Virtual mics first';
    const shown = grid.locator('tr[data-row-error="4200"]');
    await shown.getByText(`discord → Stream Mic: ${refusal}`, { exact: true }).waitFor();
    // Beside the row, not at the top of the page.
    assert.equal(await page.locator('.page > .banner.error').count(), 0);
    // Read again, the off mic's cells cannot be clicked and say why.
    await page.getByRole('button', { name: 'Rescan' }).click();
    await page.waitForFunction(() => document.querySelector('tr[data-pid="4200"] button[aria-label="discord: Stream Mic"]')?.disabled === true);
    assert.equal(await cell.getAttribute('title'), refusal);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// A mic switched on elsewhere (another window, the local API) opens its cells in the grid,
// and switched off closes them again, without a rescan.
test("the grid's cells follow a mic switched on and off elsewhere", async (t) => {
  const prog = await startProgram({ scenario: { processes: [CALLER] } });
  try {
    const opened = await openPage(browser, t, prog, 'Routing');
    if (!opened) return;
    const { page, errors } = opened;
    const grid = page.getByRole('table', { name: 'Per-app microphones' });
    const cell = grid.locator('tr[data-pid="4200"]').getByRole('button', { name: 'discord: Stream Mic' });
    const head = grid.locator('th[data-col="vmic:stream"]');
    await cell.waitFor();
    assert.equal(await cell.isDisabled(), true);
    assert.match(await head.innerText(), / · off$/);
    await command(page, 'vmics_set', { id: 'stream', path: 'enabled', value: true });
    await page.waitForFunction(() => document.querySelector('tr[data-pid="4200"] button[aria-label="discord: Stream Mic"]')?.disabled === false);
    assert.doesNotMatch(await head.innerText(), /off/);
    await command(page, 'vmics_set', { id: 'stream', path: 'enabled', value: false });
    await page.waitForFunction(() => document.querySelector('tr[data-pid="4200"] button[aria-label="discord: Stream Mic"]')?.disabled === true);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('a level slider writes once, 200 ms after the last move', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Routing');
    if (!opened) return;
    const { page, errors } = opened;
    const sent = await watchCommands(page);
    const main = page.locator('section[aria-label="Virtual mics"] tbody tr').first().locator('td').first();
    const slider = main.getByRole('slider');
    await slider.waitFor();
    // When each move reached the page, on the clock the sends are stamped with.
    await page.evaluate(() => {
      window.__moves = [];
      window.addEventListener('keydown', (e) => { if (e.key === 'ArrowLeft') window.__moves.push(Date.now()); }, true);
    });
    await slider.focus();
    for (let i = 0; i < 6; ++i) {
      await page.keyboard.press('ArrowLeft');
      // Moves closer together than the 200 ms quiet time.
      await page.waitForTimeout(40);
    }
    const moves = await page.evaluate(() => window.__moves);
    assert.equal(moves.length, 6);
    const last = moves[moves.length - 1];
    await until('the write after the last move', async () => (await sent()).some((s) => s.cmd === 'vmics_set' && s.at >= last));
    // Then a quiet spell longer than the delay, in which no second write may follow.
    await page.waitForTimeout(400);
    const writes = (await sent()).filter((s) => s.cmd === 'vmics_set');
    // A loaded machine may space two presses wider than the quiet time, and a write then
    // rightly comes between them: each write follows a quiet time after the move before
    // it, none comes between moves closer together than that, and the last move gets one.
    // (150 ms: the 200 ms with the slack this test has always allowed.)
    const quiet = 150;
    const seen = JSON.stringify({ moves, writes: writes.map((w) => w.at) });
    for (const w of writes) {
      const before = moves.filter((m) => m <= w.at).pop();
      const next = moves.find((m) => m > w.at);
      assert.ok(before !== undefined && w.at - before >= quiet, `a write ${w.at - before} ms after a move: ${seen}`);
      assert.ok(next === undefined || next - before >= quiet, `a write between moves ${next - before} ms apart: ${seen}`);
    }
    const spells = moves.filter((m, i) => i + 1 < moves.length && moves[i + 1] - m >= quiet).length;
    assert.ok(writes.length >= 1 && writes.length <= spells + 1, seen);
    assert.equal(writes.filter((w) => w.at >= last).length, 1, seen);
    assert.match(writes[writes.length - 1].text, /voiceDb/);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('without the per-app policy interface the grid is read-only', async (t) => {
  const prog = await startProgram({ scenario: { processes: [CALLER], faults: ['appPolicy'] } });
  try {
    const opened = await openPage(browser, t, prog, 'Routing');
    if (!opened) return;
    const { page, errors } = opened;
    await page.getByText('per-app routing unavailable').waitFor();
    await page.getByText(/The grid is read-only/).waitFor();
    const row = page.locator('tr[data-pid="4200"]');
    await row.waitFor();
    for (const b of await row.getByRole('button').all()) assert.equal(await b.isDisabled(), true);
    assert.equal(await page.getByRole('button', { name: 'Clear all preferences' }).isDisabled(), true);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('an app mixed into the Microphone shows "in the mix" there and never in a mic that is off', async (t) => {
  const vmicsFile = {
    outputs: [
      { id: 'main', apps: [{ exe: 'spotify.exe', db: 0 }] },
      { id: 'stream', enabled: false, apps: [{ exe: 'spotify.exe', db: 0 }] },
    ],
    mixMinus: true,
  };
  const player = { pid: 4100, image: 'C:\\Apps\\Spotify.exe', name: 'Spotify', tone: { frequency: 440, amplitude: 0.2 } };
  const prog = await startProgram({ files: { 'vmics.json': JSON.stringify(vmicsFile) }, scenario: { processes: [player] } });
  try {
    const opened = await openPage(browser, t, prog, 'Routing');
    if (!opened) return;
    const { page, errors } = opened;
    await command(page, 'engine_start');
    const row = page.locator('section[aria-label="Virtual mics"] tr[data-app="spotify.exe"]');
    const cells = row.locator('td');
    await cells.nth(0).getByText('in the mix').waitFor({ timeout: 20000 });
    await cells.nth(1).getByText('not mixed: this mic is off').waitFor();
    assert.equal(await cells.nth(1).getByText('in the mix').count(), 0);
    await command(page, 'engine_stop');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// Apps that play (a music player, a game) have no microphone to set; the ones that record do.
const RECORDER = { pid: 4200, image: '/opt/discord/discord', name: 'Discord', flow: 'capture', tone: { frequency: 300, amplitude: 0.1 } };
const PLAYERS = [
  { pid: 4100, image: '/usr/bin/spotify', name: 'Spotify', tone: { frequency: 440, amplitude: 0.2 } },
  { pid: 4150, image: '/usr/bin/rhythmbox', name: 'Rhythmbox', tone: { frequency: 660, amplitude: 0.2 } },
];
const sendRow = (page, exe) => page.locator(`[data-send="${exe}"]`);

test('"Send an app to a mic" offers the apps that record, not the ones that play, and keeps the route it sets', async (t) => {
  const prog = await startProgram({ files: STREAM_ON, scenario: { processes: [RECORDER, ...PLAYERS] } });
  try {
    const opened = await openPage(browser, t, prog, 'Routing');
    if (!opened) return;
    const { page, errors } = opened;
    const row = sendRow(page, 'discord');
    await row.locator('[data-route]').getByText('not using a Brannock mic').waitFor();
    // The players are on the machine and in the mixes' list, but not here.
    await page.locator('section[aria-label="Virtual mics"]').getByLabel('App').locator('option', { hasText: 'Rhythmbox' }).waitFor({ state: 'attached' });
    assert.deepEqual(await page.locator('[data-send]').evaluateAll((rows) => rows.map((r) => r.dataset.send)), ['discord']);
    const stream = row.getByRole('button', { name: 'Stream Mic', exact: true });
    await stream.click();
    await row.locator('[data-route]').getByText(/^records from Stream Mic/).waitFor();
    assert.equal(await stream.getAttribute('aria-pressed'), 'true');
    const nav = page.getByRole('navigation', { name: 'Pages' });
    await nav.getByRole('button', { name: 'Mixer', exact: true }).click();
    await nav.getByRole('button', { name: 'Routing', exact: true }).click();
    await row.locator('[data-route]').getByText(/^records from Stream Mic/).waitFor();
    assert.equal(await stream.getAttribute('aria-pressed'), 'true');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// Two apps recording from one mic read apart in its "Recording from it" cell.
test('the apps recording from a mic read apart', async (t) => {
  const mic = '{0.0.1.00000000}.{sim-brannock-mic}';
  const prog = await startProgram({ scenario: { processes: [{ ...RECORDER, endpoint: mic },
    { pid: 4300, image: '/usr/bin/obs', name: 'OBS Studio', flow: 'capture', endpoint: mic, tone: { frequency: 200, amplitude: 0.1 } }] } });
  try {
    const opened = await openPage(browser, t, prog, 'Routing');
    if (!opened) return;
    const { page, errors } = opened;
    const cell = page.locator('section[aria-label="Virtual mics"] tr', { hasText: 'Recording from it' }).locator('td').first();
    await until('both recorders in the cell', async () => (await cell.locator('.pill').count()) === 2);
    const names = await cell.locator('.pill').allInnerTexts();
    assert.equal((await cell.innerText()).trim(), names.join(' '));
    const [a, b] = await cell.locator('.pill').evaluateAll((ps) => ps.map((p) => p.getBoundingClientRect()));
    if (a.top === b.top) assert.ok(b.left > a.right, `${names[0]} touches ${names[1]}`);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// A refused route is said in the row it was for, in words without a result code, and the
// buttons that cannot act are disabled with the reason: a virtual mic switched off behind
// the page's back, and a sound server with no per-app choice at all.
test('a refused send says why in its own row, and the buttons that cannot act are disabled with the reason', async (t) => {
  const offText = 'The Stream Mic is off: turn it on under Virtual mics first';
  const cases = [
    { name: 'a mic switched off', faults: [], refused: offText },
    { name: 'no per-app choice', faults: ['appPolicy'], refused: null },
  ];
  for (const c of cases) {
    const prog = await startProgram({ files: STREAM_ON, scenario: { processes: [RECORDER], faults: c.faults } });
    try {
      const { page, errors } = await openPage(browser, t, prog, 'Routing');
      const row = sendRow(page, 'discord');
      const stream = row.getByRole('button', { name: 'Stream Mic', exact: true });
      await stream.waitFor();
      if (c.refused) {
        assert.equal(await stream.isDisabled(), false, c.name);
        await holdMicsNews(page);
        await command(page, 'vmics_set', { id: 'stream', path: 'enabled', value: false });
        await stream.click();
        await row.getByRole('alert').getByText(`Discord → Stream Mic: ${c.refused}`, { exact: true }).waitFor();
      }
      // The page reads what the buttons can do: the one that cannot act is disabled, its reason on it.
      await until(`${c.name}: the button disabled`, () => stream.isDisabled());
      const reason = await stream.getAttribute('title');
      if (c.refused) assert.equal(reason, c.refused, c.name);
      else assert.ok(reason && !/0x[0-9a-f]{8}/i.test(reason), `${c.name}: ${reason}`);
      // Nothing at the top of the page, and no result code anywhere on it.
      assert.equal(await page.locator('.page > .banner.error').count(), 0, c.name);
      assert.doesNotMatch(await page.locator('[data-page=routing]').innerText(), /0x[0-9a-f]{8}/i, c.name);
      assert.deepEqual(errors, [], c.name);
    } finally {
      await prog.stop();
    }
  }
});

// The Routing page names each device as every page does, and its last row says which
// column the apps without a preference hear, where it has its dot.
test('devices go by their one name, and "Everything else" says the column its dot is under', async (t) => {
  const prog = await startProgram({ files: STREAM_ON, scenario: { processes: [CALLER] } });
  try {
    const { page, errors } = await openPage(browser, t, prog, 'Routing');
    const grid = page.getByRole('table', { name: 'Per-app microphones' });
    await grid.locator('tr[data-pid="4200"]').waitFor();
    assert.equal(await grid.locator('th[data-col="brannock"]').innerText(), 'Brannock mic\nBrannock Mic');
    const last = grid.locator('tr.everything-else');
    // This machine's default mic is the raw mic: the row's dot is under that column, and its text says so.
    await last.getByText('Apps without a preference use the system default mic: Microphone (USB Audio Device), so they hear Raw mic').waitFor();
    const dots = await last.locator('td').allInnerTexts();
    const heads = await grid.locator('thead th[data-col]').evaluateAll((ths) => ths.map((th) => th.dataset.col));
    assert.deepEqual(heads.filter((_, i) => dots[i] === '●'), ['raw']);
    const text = await page.locator('[data-page=routing]').innerText();
    assert.doesNotMatch(text, /Brannock Microphone|Brannock Virtual Audio|\(Input\)/);
    await page.getByText(/^What is Brannock Mic\? The software chain plays into the Brannock Mic feed/).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// Two call apps routed on the page with the Streamer preset on, Zoom to the Brannock mic
// and Discord to the Stream Mic: the watchdog's passes after it find nothing to repair,
// and no notice is told for either app.
test('apps routed on the page need no repair at the watchdog\'s passes', async (t) => {
  const caller = (pid, exe, name) => ({ pid, image: `C:\\Apps\\${exe}`, name, flow: 'capture', tone: { frequency: 300, amplitude: 0.1 } });
  const prog = await startProgram({ scenario: { processes: [caller(4200, 'Zoom.exe', 'Zoom'), caller(4300, 'Discord.exe', 'Discord')] } });
  try {
    const opened = await openPage(browser, t, prog, 'Routing');
    if (!opened) return;
    const { page, errors } = opened;
    await command(page, 'engine_set', { path: 'outputDevice', value: 'Brannock Microphone (Input) (Brannock Virtual Audio)' });
    await command(page, 'vmics_apply_preset', { preset: 'streamer' });
    const grid = page.getByRole('table', { name: 'Per-app microphones' });
    await grid.locator('th[data-col="vmic:stream"]').waitFor();
    for (const [pid, cell] of [[4200, 'Zoom: Brannock mic'], [4300, 'Discord: Stream Mic']]) {
      const button = grid.locator(`tr[data-pid="${pid}"]`).getByRole('button', { name: cell, exact: true });
      await button.click();
      await until(cell, async () => (await button.getAttribute('aria-pressed')) === 'true');
    }
    let status;
    for (let i = 0; i < 5; ++i) status = await command(page, 'watchdog_check', { fix: false });
    const routes = status.history.filter((h) => h.kind === 'route').map((h) => h.message);
    assert.deepEqual(routes, []);
    assert.deepEqual(status.issues.filter((i) => i.kind === 'route'), []);
    assert.equal((await command(page, 'routing_get', { pid: 4300, flow: 'capture' })).target, 'vmic:stream');
    assert.equal((await command(page, 'routing_get', { pid: 4200, flow: 'capture' })).target, 'brannock');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('the monitor picked by hand: plain speakers with hear myself on warn of feedback, headphones do not', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Routing');
    if (!opened) return;
    const { page, errors } = opened;
    const monitorCard = page.locator('section.card', { has: page.getByRole('heading', { name: 'Monitor', level: 2, exact: true }) });
    const pick = monitorCard.getByLabel('Hear yourself on');
    await pick.locator('option', { hasText: 'Headphones (Sim Headset)' }).waitFor({ state: 'attached' });
    const speakers = (await pick.locator('option').allInnerTexts()).find((o) => o.startsWith('Speakers ('));
    assert.ok(speakers);
    const feedback = monitorCard.getByTestId('feedback-note');
    await pick.selectOption({ label: speakers });
    await feedback.filter({ hasText: /^"Speakers[^"]*" is a speaker: with Hear myself on, your voice comes out of it, back into the microphone .*feedback howl/ }).waitFor();
    await pick.selectOption({ label: 'Headphones (Sim Headset)' });
    await feedback.waitFor({ state: 'detached' });
    // Hear myself off: the speakers are no feedback risk.
    await command(page, 'engine_set', { path: 'sidetone.mode', value: 'off' });
    await pick.selectOption({ label: speakers });
    await until('the speakers picked', async () => (await command(page, 'engine_params')).monitorDevice?.startsWith('Speakers ('));
    assert.equal(await feedback.count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// On a sound server the outputs often do not say what they are: a null sink, or a USB
// device without a form factor. Picked as the monitor with hear myself on, such an output
// warns of feedback too; only headphones or a headset are known to be safe.
test('on a sound server, an output of no known kind picked as the monitor warns of feedback', async (t) => {
  const pulse = await startPulse();
  if (pulse.missing) {
    t.skip(pulse.missing);
    return;
  }
  try {
    const prog = await startProgram({ env: { BRANNOCK_PLATFORM: 'linux', PULSE_SERVER: pulse.server } });
    try {
      const { page, errors } = await openPage(browser, t, prog, 'Routing');
      const monitorCard = page.locator('section.card', { has: page.getByRole('heading', { name: 'Monitor', level: 2, exact: true }) });
      const pick = monitorCard.getByLabel('Hear yourself on');
      await pick.locator('option', { hasText: 'Test Output' }).waitFor({ state: 'attached' });
      await command(page, 'engine_set', { path: 'sidetone.mode', value: 'raw' });
      await pick.selectOption({ label: (await pick.locator('option', { hasText: 'Test Output' }).allInnerTexts())[0] });
      await monitorCard.getByTestId('feedback-note')
        .filter({ hasText: /^"Test Output" is not known to be headphones: if it is a speaker, then with Hear myself on your voice comes out of it, back into the microphone .*feedback howl/ })
        .waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await prog.stop();
    }
  } finally {
    await pulse.stop();
  }
});

// With a plain USB microphone the raw column is that mic's, and nothing of the BEACN Mic
// (the hardware the Mic page serves) shows on Routing or in Settings; with one plugged in
// (on USB, its microphone listed), its column name, notes and Settings controls are back.
test('the BEACN Mic is named only where one is present', async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'bnk-routing-'));
  const beacn = join(scratch, 'beacn.json');
  writeFileSync(beacn, JSON.stringify({ mics: [{ serial: 'SIM0001', firmware: '1.3.0.0' }] }));
  const cases = [
    { name: 'a plain USB microphone', start: { scenario: { processes: [CALLER] } }, present: false },
    {
      name: 'a BEACN Mic',
      start: { env: { BRANNOCK_SIM_BEACN: beacn }, scenario: { processes: [CALLER], guests: [{ name: 'Microphone (BEACN Mic)' }] } },
      present: true,
    },
  ];
  try {
    for (const c of cases) {
      const prog = await startProgram(c.start);
      try {
        const { page, errors } = await openPage(browser, t, prog, 'Routing');
        await page.locator('tr[data-pid="4200"]').waitFor();
        const { raw } = await command(page, 'routing_sessions');
        const column = page.locator('th[data-col="raw"]');
        assert.equal(await column.innerText(), `${/BEACN/.test(raw.name) ? 'Raw BEACN mic' : 'Raw mic'}\n${raw.name}`, c.name);
        if (!c.present) {
          assert.equal(raw.name, 'Microphone (USB Audio Device)');
          assert.doesNotMatch(await page.locator('[data-page=routing]').innerText(), /BEACN/, c.name);
        } else {
          await page.getByText("The BEACN Mic's own headphone jack shows up as Headphones (BEACN Mic)", { exact: false }).waitFor();
        }
        const answered = await watchAnswers(page);
        await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Settings', exact: true }).click();
        const microphone = page.locator('section.card', { has: page.getByRole('heading', { name: 'Microphone', level: 2, exact: true }) });
        // What the card goes by has reached the page.
        await until('the microphone and hardware answers', async () => {
          const got = await answered();
          return ['defaultmic_get', 'device_state', 'device_diagnostics'].every((c) => got.includes(c));
        });
        await microphone.getByRole('button', { name: 'Set Brannock as default microphone' }).waitFor();
        assert.equal(await microphone.getByRole('button', { name: 'Restore BEACN Mic as default' }).count(), c.present ? 1 : 0, c.name);
        assert.equal(await microphone.getByRole('switch', { name: 'Allow hardware writes to the mic' }).count(), c.present ? 1 : 0, c.name);
        if (!c.present) assert.doesNotMatch(await microphone.innerText(), /BEACN/, c.name);
        assert.deepEqual(errors, []);
      } finally {
        await prog.stop();
      }
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
});
