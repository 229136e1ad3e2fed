// The phone remote's page in Chromium, served by the running program's remote server on
// loopback (simulated machine): its stored files, pairing by code and by the QR's address,
// state on screen, a command, meters, Disconnect and Regenerate. The desktop side is driven
// through its Phone remote card (and the program's bridge for what the card does not show).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, command, reservedPort } from './harness.mjs';

let desktop;
let phone;
before(async () => {
  desktop = await launchBrowser();
  phone = await launchBrowser();
});
after(async () => {
  await desktop?.close();
  await phone?.close();
});


// The microphone plays a steady tone, so meters move once the chain runs.
const SCENARIO = { microphones: [{ tone: { frequency: 1000, amplitude: 0.2 } }] };

// The program with the remote on, and a desktop tab on its Settings page.
async function start(env = {}, scenario = SCENARIO) {
  for (let attempt = 1; ; ++attempt) {
    const port = await reservedPort();
    const prog = await startProgram({
      settings: { remoteEnabled: true, remotePort: port, termsAcceptedAt: '2026-01-01T00:00:00Z', termsVersion: '2026-10-06' },
      scenario,
      env,
    });
    const page = await desktop.context.newPage();
    await page.goto(prog.url);
    const status = await command(page, 'remote_status');
    if (status.running) return opened(prog, page, port);
    // Not left running behind a failed test; a port another entry of the suite took
    // between its reservation and the program's listen is reserved again.
    await page.close();
    await prog.stop();
    if (attempt < 3 && /Address already in use/.test(status.bindError ?? '')) continue;
    assert.fail(`the remote did not start: ${status.bindError}`);
  }
}

async function opened(prog, page, port) {
  await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  await page.getByText(`listening on port ${port}`).waitFor();
  return { prog, page, port, base: `http://127.0.0.1:${port}` };
}

// "Show pairing code" on the card; its code and addresses.
async function openPairing(page) {
  await page.getByRole('button', { name: 'Show pairing code' }).click();
  await page.getByAltText('Pairing QR code').waitFor();
  const code = (await page.getByLabel('Pairing code').innerText()).replace(/\D/g, '');
  assert.match(code, /^\d{6}$/);
  const urls = await page.locator('code').filter({ hasText: /#t=/ }).allInnerTexts();
  return { code, urls };
}

// A phone paired through the QR's address, online.
async function pairedPhone(page, base) {
  const { urls } = await openPairing(page);
  const phone = await phonePage();
  await phone.p.goto(`${base}/#t=${urls[0].match(/#t=([0-9a-f]{64})$/)[1]}`);
  await phone.p.getByRole('status').filter({ hasText: 'online' }).waitFor();
  return phone;
}

async function phonePage() {
  const p = await phone.context.newPage();
  const errors = [];
  p.on('pageerror', (e) => errors.push(e.message));
  await p.setViewportSize({ width: 390, height: 844 });
  return { p, errors };
}

test('the stored page: shell, hashed files, service worker, icons and manifest with their headers', async () => {
  const { prog, base } = await start();
  try {
    const shell = await fetch(`${base}/`);
    assert.equal(shell.status, 200);
    assert.equal(shell.headers.get('content-type'), 'text/html; charset=utf-8');
    assert.equal(shell.headers.get('cache-control'), 'no-cache');
    assert.equal(shell.headers.get('x-content-type-options'), 'nosniff');
    const html = await shell.text();
    assert.match(html, /<title>Brannock Remote<\/title>/);
    assert.match(html, /<link rel="manifest" id="manifest" href="\/manifest.webmanifest"/);
    const script = html.match(/src="\/(assets\/index-[\w-]+\.js)"/)?.[1];
    const style = html.match(/href="\/(assets\/index-[\w-]+\.css)"/)?.[1];
    assert.ok(script && style, 'the shell names its hashed script and style sheet');
    for (const [path, type] of [[script, 'text/javascript; charset=utf-8'], [style, 'text/css; charset=utf-8']]) {
      const r = await fetch(`${base}/${path}`);
      assert.equal(r.status, 200, path);
      assert.equal(r.headers.get('content-type'), type);
      assert.equal(r.headers.get('cache-control'), 'public, max-age=31536000, immutable');
    }
    const sw = await fetch(`${base}/sw.js`);
    assert.equal(sw.headers.get('cache-control'), 'no-cache');
    assert.match(await sw.text(), /bnk-remote-shell-v1/);
    for (const [icon, size] of [['favicon-32', 32], ['apple-touch-icon', 180], ['icon-192', 192], ['icon-512', 512], ['icon-maskable-512', 512]]) {
      const r = await fetch(`${base}/icons/${icon}.png`);
      assert.equal(r.headers.get('content-type'), 'image/png', icon);
      const png = Buffer.from(await r.arrayBuffer());
      assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [size, size], icon);
    }
    assert.equal((await fetch(`${base}/settings`)).status, 200);
    const missing = await fetch(`${base}/icons/missing.png`);
    assert.deepEqual([missing.status, await missing.text()], [404, 'not found']);
    const manifest = await fetch(`${base}/manifest.webmanifest?t=${'0'.repeat(64)}`);
    assert.equal(manifest.headers.get('cache-control'), 'no-store');
    assert.equal((await manifest.json()).start_url, '/');
  } finally {
    await prog.stop();
  }
});

test('a phone pairs by code, sees the state and meters, mutes the mic, is listed, and Disconnect only drops it', async () => {
  const { prog, page, base } = await start();
  try {
    const { p, errors } = await phonePage();
    await p.goto(`${base}/`);
    await p.getByRole('heading', { name: 'Brannock Remote' }).waitFor();
    assert.equal(await p.locator('#manifest').getAttribute('href'), '/manifest.webmanifest');

    // A short code is refused on the page, a wrong one by the server.
    const input = p.getByLabel('Pairing code');
    await input.fill('12 34');
    await p.getByRole('button', { name: 'Pair' }).click();
    await p.getByRole('alert').filter({ hasText: 'The pairing code has 6 digits' }).waitFor();
    await p.getByRole('button', { name: 'OK' }).click();

    const { code: pairingCode } = await openPairing(page);
    const wrong = pairingCode === '000000' ? '111111' : '000000';
    await input.fill(wrong);
    await p.getByRole('button', { name: 'Pair' }).click();
    await p.getByRole('alert').filter({ hasText: 'Wrong pairing code' }).waitFor();
    await p.getByRole('button', { name: 'OK' }).click();

    await p.waitForTimeout(1100); // one examined attempt a second
    await input.fill(`${pairingCode.slice(0, 3)} ${pairingCode.slice(3)}`);
    await p.getByRole('button', { name: 'Pair' }).click();
    await p.getByRole('status').filter({ hasText: 'online' }).waitFor();
    const token = await p.evaluate(() => localStorage.getItem('bnk-remote-token'));
    assert.match(token, /^[0-9a-f]{64}$/);
    assert.equal(await p.locator('#manifest').getAttribute('href'), `/manifest.webmanifest?t=${token}`);
    const manifest = await (await fetch(`${base}/manifest.webmanifest?t=${token}`)).json();
    assert.equal(manifest.start_url, `/#t=${token}`);

    // The state on screen, then a tap that reaches the desktop.
    const mute = p.getByRole('button', { name: /^(Live|Muted)$/ });
    await mute.waitFor();
    const before = (await command(page, 'engine_params').catch(() => null))?.muted;
    const shownMuted = (await mute.innerText()) === 'Muted';
    if (before !== undefined) assert.equal(shownMuted, before);
    await mute.click();
    await p.getByRole('button', { name: shownMuted ? 'Live' : 'Muted' }).waitFor();
    const asked = await fetch(`${base}/api/cmd`, { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: JSON.stringify({ cmd: 'mute.get' }) });
    assert.equal((await asked.json()).muted, !shownMuted);

    // The phone starts the chain; its meters follow the tone.
    const startChain = p.getByRole('button', { name: 'Start the chain' });
    if (await startChain.count()) await startChain.click();
    await p.getByRole('button', { name: 'Stop the chain' }).waitFor();
    assert.equal((await command(page, 'engine_status')).running, true);
    await p.waitForFunction(() => Number(document.querySelector('[role=meter][aria-label="Input peak"]')?.getAttribute('aria-valuenow')) > -40, null, { timeout: 15000 });

    // Every tab opens.
    for (const tab of ['Voice', 'Sounds', 'Speakers', 'Producer', 'More', 'Now']) {
      await p.getByRole('tab', { name: tab }).click();
      await p.getByRole('main', { name: tab }).waitFor();
    }
    assert.equal(await p.evaluate(() => localStorage.getItem('bnk-remote-tab')), 'now');
    // No hardware microphone on this machine: no Mic tab.
    assert.equal(await p.getByRole('tab', { name: 'Mic' }).count(), 0);

    // The card lists the phone; its Disconnect drops it and the page comes back by itself.
    const listed = await command(page, 'remote_status');
    assert.equal(listed.clients.length, 1);
    const [client] = listed.clients;
    await p.getByRole('tab', { name: 'More' }).click();
    await p.getByText(`client #${client.id}`).waitFor();
    const row = page.getByRole('listitem').filter({ hasText: `#${client.id} ${client.peer}` });
    await row.getByRole('button', { name: 'Disconnect' }).click();
    await page.getByText('A paired phone reconnects on its own').waitFor();
    await p.waitForFunction((old) => document.body.innerText.match(/client #(\d+)/)?.[1] !== String(old), client.id, { timeout: 10000 });
    await p.getByRole('status').filter({ hasText: 'online' }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('the QR address pairs without the code; Regenerate sends the phone back to pairing', async () => {
  const { prog, page, base } = await start();
  try {
    const { urls } = await openPairing(page);
    const qrUrl = urls[0];
    const token = qrUrl.match(/#t=([0-9a-f]{64})$/)?.[1];
    assert.ok(token, `a tokened address: ${qrUrl}`);
    const { p, errors } = await phonePage();
    // The QR's address on this machine's loopback, the token in upper case.
    await p.goto(`${base}/#t=${token.toUpperCase()}`);
    await p.getByRole('status').filter({ hasText: 'online' }).waitFor();
    assert.equal(await p.evaluate(() => location.hash), '');
    assert.equal(await p.evaluate(() => localStorage.getItem('bnk-remote-token')), token);
    await p.getByRole('button', { name: /^(Live|Muted)$/ }).waitFor();

    // Loopback is a secure context: the service worker installs and caches the shell.
    const cached = await p.evaluate(async () => {
      await navigator.serviceWorker.ready;
      const cache = await caches.open('bnk-remote-shell-v1');
      return (await cache.keys()).map((r) => new URL(r.url).pathname).sort();
    });
    for (const path of ['/', '/icons/apple-touch-icon.png', '/icons/icon-192.png', '/icons/icon-512.png']) assert.ok(cached.includes(path), path);
    assert.ok(!cached.some((path) => path.startsWith('/api/') || path === '/manifest.webmanifest'), cached.join(' '));

    // A hostile message on the phone's socket is refused and the socket keeps working.
    // Calls on one socket run side by side, so the answers are matched by id.
    const answers = await p.evaluate((t) => new Promise((resolve) => {
      const ws = new WebSocket(`ws://${location.host}/ws?t=${t}`);
      const got = [];
      ws.onmessage = (m) => {
        const msg = JSON.parse(m.data);
        if (msg.type === 'hello') {
          ws.send('{"type":"cmd","id":');
          ws.send(JSON.stringify({ type: 'cmd', id: 2, cmd: '../../etc/passwd', args: [] }));
          ws.send(JSON.stringify({ type: 'cmd', id: 3, cmd: 'ping' }));
        } else if (msg.type === 'reply') {
          got.push(msg);
          if (got.length === 3) {
            ws.close();
            resolve(got);
          }
        }
      };
    }), token);
    const byId = (id) => answers.find((a) => a.id === id);
    assert.match(byId(null)?.error ?? '', /^bad message: /, JSON.stringify(answers));
    assert.equal(byId(2)?.ok, false, JSON.stringify(answers));
    assert.equal(byId(3)?.ok, true, JSON.stringify(answers));

    await page.getByRole('button', { name: 'Regenerate' }).first().click();
    await p.getByText('This phone is no longer paired.').waitFor({ timeout: 15000 });
    await p.getByLabel('Pairing code').waitFor();
    assert.equal(await p.evaluate(() => localStorage.getItem('bnk-remote-token')), null);
    assert.equal(await p.locator('#manifest').getAttribute('href'), '/manifest.webmanifest');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// The phone shows what the desktop shows, in the desktop's words: the producer's rules as
// they are set, its log as changes, its choices by name; every control has a name.
test("the phone's producer, log and choices read as the desktop's, and every control has a name", async () => {
  const { prog, page, base } = await start();
  try {
    const { p, errors } = await pairedPhone(page, base);
    // A rule turned off on the desktop, and the chain running so the fast loop logs a change.
    await command(page, 'producer_set', { path: 'auto.proximity', value: false });
    await command(page, 'engine_start');
    let log = [];
    for (let i = 0; i < 200 && !log.length; ++i) {
      log = await command(page, 'producer_log', { limit: 20 });
      if (!log.length) await p.waitForTimeout(100);
    }
    assert.ok(log.length > 0, 'the fast loop logged a change');
    const st = await command(page, 'producer_state');

    await p.reload();
    await p.getByRole('status').filter({ hasText: 'online' }).waitFor();
    await p.getByRole('tab', { name: 'Producer' }).click();
    const auto = p.getByRole('region', { name: 'Auto' });
    const rules = [['Gain', st.autoGain], ['Noise floor → gate', st.settings.auto.noise], ['Sibilance → de-esser', st.settings.auto.sibilance],
      ['Plosives → high-pass', st.settings.auto.plosives], ['Proximity → low shelf', false]];
    for (const [name, on] of rules) {
      await p.waitForFunction(([n, want]) => [...document.querySelectorAll('[role=switch]')]
        .some((s) => s.getAttribute('aria-label') === n && s.getAttribute('aria-checked') === String(want)), [name, on]);
    }
    assert.equal(await auto.getByRole('switch').count(), rules.length, 'no headroom rule without a hardware mic');
    const items = await p.getByRole('region', { name: 'Last actions' }).locator('li span').allInnerTexts();
    assert.ok(items.length > 0);
    for (const t of items) assert.match(t, /^[A-Z][^:]+: .+ → .+/, `a change, not a number: ${t}`);

    // The choices by the desktop's names.
    await p.getByRole('tab', { name: 'Voice' }).click();
    const options = await p.locator('select option').allInnerTexts();
    for (const raw of ['harmonicMinor', 'majorPentatonic', 'thirdFifth', 'octaveDown', 'arpUpDown', 'trillDown', 'follow', 'chord'])
      assert.ok(!options.includes(raw), `raw id ${raw} among ${options.join(', ')}`);
    for (const label of ['Harmonic minor', '3rd + 5th', 'Arpeggio up and down', 'Follows you']) assert.ok(options.includes(label), label);

    // Every control of every tab has a name.
    for (const tab of ['Now', 'Voice', 'Sounds', 'Speakers', 'Producer', 'More']) {
      await p.getByRole('tab', { name: tab }).click();
      await p.getByRole('main', { name: tab }).waitFor();
      const unnamed = await p.getByRole('main').evaluate((main) => [...main.querySelectorAll('button, select, input, [role=switch]')]
        .filter((el) => !(el.getAttribute('aria-label') || el.labels?.[0]?.textContent || el.textContent || el.getAttribute('placeholder') || '').trim())
        .map((el) => el.outerHTML.slice(0, 80)));
      assert.deepEqual(unnamed, [], tab);
    }
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// The phone beside the desktop: on the narrowest common phone every tab (the Mic tab of a
// hardware mic too) fits the screen, and a figure both show reads in the desktop's words.
test('every tab fits a 360 px screen and shows figures as the desktop does', async () => {
  const scratch = mkdtempSync(join(tmpdir(), 'bnk-phone-'));
  const beacn = join(scratch, 'beacn.json');
  writeFileSync(beacn, JSON.stringify({ mics: [{ serial: 'SIM0001', firmware: '1.3.0.0', values: { micGain: 14 } }] }));
  const { prog, page, base } = await start({ BRANNOCK_SIM_BEACN: beacn });
  try {
    const { urls } = await openPairing(page);
    await command(page, 'chat_mix', { mix: -0.1 });
    await command(page, 'engine_start');
    const { p, errors } = await phonePage();
    await p.setViewportSize({ width: 360, height: 780 });
    await p.goto(`${base}/#t=${urls[0].match(/#t=([0-9a-f]{64})$/)[1]}`);
    await p.getByRole('status').filter({ hasText: 'online' }).waitFor();
    await p.getByRole('tab', { name: 'Mic' }).waitFor();
    const tabs = await p.getByRole('tab').allInnerTexts();
    assert.equal(tabs.length, 7, tabs.join(', '));
    for (const tab of tabs) {
      await p.getByRole('tab', { name: tab }).click();
      await p.getByRole('main', { name: tab }).waitFor();
      await p.getByRole('main').locator('.card').first().waitFor();
      const wide = await p.evaluate(() => ({
        page: document.documentElement.scrollWidth,
        over: [...document.querySelectorAll('main *')].filter((e) => e.getBoundingClientRect().right > innerWidth + 0.5)
          .map((e) => `${e.tagName.toLowerCase()} ${(e.getAttribute('aria-label') ?? e.textContent ?? '').slice(0, 40)}`).slice(0, 3),
        // A tab's name is cut when it is wider than its button.
        cut: [...document.querySelectorAll('nav [role=tab]')].filter((b) => b.scrollWidth > b.clientWidth).map((b) => b.textContent),
        bar: document.querySelector('nav').scrollWidth,
      }));
      assert.ok(wide.page <= 360, `${tab} is ${wide.page} px wide: ${wide.over.join('; ')}`);
      assert.deepEqual(wide.cut, [], `${tab}: tab names cut`);
      assert.ok(wide.bar <= 360, `the tab bar is ${wide.bar} px wide`);
    }

    // The levels carry their units, as the desktop's meters write them.
    await p.getByRole('tab', { name: 'Now' }).click();
    const value = (label) => p.getByRole('meter', { name: label }).locator('.value');
    await p.waitForFunction(() => /dB$/.test(document.querySelector('[role=meter][aria-label="Input peak"] .value')?.textContent ?? ''));
    assert.match(await value('Input peak').innerText(), /^(-?\d+\.\d|-inf) dB$/);
    assert.match(await value('Output peak').innerText(), /^(-?\d+\.\d|-inf) dB$/);
    assert.match(await value('Short-term').innerText(), /^(-?\d+\.\d|-inf) LUFS$/);

    // ChatMix and the mic's gain in the desktop's words.
    await p.getByRole('tab', { name: 'Speakers' }).click();
    const chatMix = p.locator('label.range', { hasText: 'ChatMix' }).locator('.value');
    await chatMix.waitFor();
    assert.equal(await chatMix.innerText(), 'game +10');
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Mixer', exact: true }).click();
    await page.getByText('ChatMix · game +10').waitFor();
    await p.getByRole('tab', { name: 'Mic' }).click();
    const micGain = p.locator('label.range', { hasText: 'Mic gain' }).locator('.value');
    await micGain.waitFor();
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Mic', exact: true }).click();
    const desktopGain = page.locator('.slider', { hasText: 'Mic gain' }).first();
    await desktopGain.getByText(await micGain.innerText(), { exact: true }).waitFor();
    assert.equal(await micGain.innerText(), '14 (14 of 20)');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
    rmSync(scratch, { recursive: true, force: true });
  }
});

// A mic at full scale is said under the phone's input peak, as on the desktop, with what
// to turn down; the usual level beside it says nothing.
test("a clipping mic is said under the phone's input peak, a usual one is not", async () => {
  for (const [amplitude, clips] of [[1, true], [0.2, false]]) {
    const { prog, page, base } = await start({}, { microphones: [{ tone: { frequency: 1000, amplitude } }] });
    try {
      await command(page, 'engine_start');
      const { p, errors } = await pairedPhone(page, base);
      const now = p.getByRole('main', { name: 'Now' });
      // The tone has come through once the input peak reads it.
      await p.waitForFunction(() => Number(document.querySelector('[role=meter][aria-label="Input peak"]')?.getAttribute('aria-valuenow')) > -30);
      if (clips) {
        // Audio setup's row says what to turn down, with no meter to point at.
        await p.getByRole('tab', { name: 'More' }).click();
        await p.getByRole('main', { name: 'More' }).getByText(
          "You sing into Microphone (USB Audio Device). It clips: turn down the mic's own gain (Mic page, or the microphone's knob) or its input level in the sound settings.",
          { exact: true }).waitFor();
        await p.getByRole('tab', { name: 'Now' }).click();
        await now.locator('[data-clip]').getByText(
          "Input clipping: the raw input reached full scale before any processing. Turn down the mic's own gain (Mic page, or the microphone's knob) or its input level in the sound settings.",
          { exact: true }).waitFor();
      } else {
        assert.equal(await now.locator('[data-clip]').count(), 0);
      }
      assert.deepEqual(errors, []);
    } finally {
      await prog.stop();
    }
  }
});

// The phone's lists and names are the desktop's: Speakers › Output offers the outputs the
// user hears, each once, none of Brannock's own (this machine has its own devices and the
// outside cables), and the chain's devices on Now go by the names every page gives them.
test("the phone's Speakers › Output offers only what you hear, each once, and its devices go by the desktop's names", async () => {
  const { prog, page, base } = await start();
  try {
    const { p, errors } = await pairedPhone(page, base);
    await p.getByRole('main', { name: 'Now' }).getByText('Brannock Mic feed', { exact: true }).waitFor();
    await p.getByRole('tab', { name: 'Speakers' }).click();
    const output = p.getByRole('main', { name: 'Speakers' }).getByRole('combobox', { name: 'Output', exact: true });
    await output.locator('option', { hasText: 'Headphones (Sim Headset)' }).waitFor({ state: 'attached' });
    assert.deepEqual(await output.locator('option').allInnerTexts(),
      ['System default (Speakers (Realtek(R) Audio))', 'Speakers (Realtek(R) Audio)', 'Headphones (Sim Headset)']);
    await output.selectOption({ label: 'Headphones (Sim Headset)' });
    await p.waitForFunction(() => document.querySelector('main[aria-label="Speakers"]')?.innerText.includes('Output volume'));
    const state = await command(page, 'mixer_state');
    assert.equal(state.endpoints.find((e) => e.id === state.output)?.name, 'Headphones (Sim Headset)');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
