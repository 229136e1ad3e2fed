// Browser tests of the front-end against the program's browser host.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, reservedPort } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Polls the program's settings.json until `ok` accepts it (10 s at most).
async function waitForSettings(prog, ok) {
  const file = join(prog.home, '.config', 'Brannock', 'settings.json');
  for (let i = 0; i < 200; i++) {
    try {
      if (ok(JSON.parse(readFileSync(file, 'utf8')))) return;
    } catch {
      // not written yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`settings.json never held the expected values: ${existsSync(file) ? readFileSync(file, 'utf8') : 'missing'}`);
}

async function openApp(prog) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(prog.url);
  return { page, errors };
}

// The terms commands belong to the settings module; without them the gate shows its
// error and no check box, and the tests that need an open app cannot run.
async function termsReady(t, page) {
  const dialog = page.getByRole('dialog', { name: 'Welcome to Brannock' });
  await dialog.waitFor();
  await page.waitForFunction(() => document.querySelector('[role=dialog] input[type=checkbox], [role=dialog] .error-line'));
  if ((await dialog.getByRole('checkbox').count()) === 0) {
    throw new Error(`the terms dialog shows no checkbox: ${await dialog.locator('.error-line').innerText()}`);
  }
  return true;
}

async function acceptTerms(t, page) {
  if (!(await termsReady(t, page))) return false;
  const dialog = page.getByRole('dialog', { name: 'Welcome to Brannock' });
  await dialog.getByRole('checkbox').check();
  await dialog.getByRole('button', { name: 'Agree and continue' }).click();
  await dialog.waitFor({ state: 'detached' });
  return true;
}

test('the terms gate keeps the app closed until the box is ticked and Agree is pressed', async (t) => {
  const prog = await startProgram();
  try {
    const { page, errors } = await openApp(prog);
    if (!(await termsReady(t, page))) return;
    const dialog = page.getByRole('dialog', { name: 'Welcome to Brannock' });
    await dialog.waitFor();
    const agree = dialog.getByRole('button', { name: 'Agree and continue' });
    assert.equal(await agree.isDisabled(), true);
    // The application behind the dialog is inert.
    assert.equal(await page.locator('.gated').getAttribute('inert'), '');
    await dialog.getByRole('checkbox').check();
    assert.equal(await agree.isDisabled(), false);
    await agree.click();
    await dialog.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    // Accepted terms hold across a reload.
    await page.reload();
    await page.getByRole('navigation', { name: 'Pages' }).waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('navigation switches pages and remembers folded groups across a reload', async (t) => {
  const prog = await startProgram();
  try {
    const { page } = await openApp(prog);
    if (!(await acceptTerms(t, page))) return;
    const nav = page.getByRole('navigation', { name: 'Pages' });
    await nav.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    assert.equal(await nav.getByRole('button', { name: 'Settings', exact: true }).getAttribute('aria-current'), 'page');

    // The group that holds the current page cannot be folded.
    const setup = nav.getByRole('button', { name: /Setup$/ });
    assert.equal(await setup.isDisabled(), true);
    assert.equal(await setup.getAttribute('title'), 'The page you are on is in this group');

    // Folding another group hides its pages and survives a reload.
    await nav.getByRole('button', { name: /Make music$/ }).click();
    assert.equal(await nav.getByRole('button', { name: 'Karaoke' }).count(), 0);
    await page.reload();
    await nav.waitFor();
    await nav.getByRole('button', { name: /Make music$/ }).waitFor();
    assert.equal(await nav.getByRole('button', { name: 'Karaoke' }).count(), 0);
    assert.match(await page.evaluate(() => localStorage.getItem('brannock.nav.open')), /"music":false/);
    await nav.getByRole('button', { name: /Make music$/ }).click();
    await nav.getByRole('button', { name: 'Karaoke' }).click();
    await page.getByRole('heading', { name: 'Karaoke', level: 1 }).waitFor();
  } finally {
    await prog.stop();
  }
});

test('the Settings page reads and changes a setting through the back end', async (t) => {
  const prog = await startProgram();
  try {
    const { page } = await openApp(prog);
    if (!(await acceptTerms(t, page))) return;
    const nav = page.getByRole('navigation', { name: 'Pages' });
    await nav.getByRole('button', { name: 'Settings', exact: true }).click();
    const startOn = page.getByRole('radiogroup', { name: 'Start on' });
    await startOn.waitFor();
    const mixer = startOn.getByRole('radio', { name: 'Mixer' });
    const tray = page.getByRole('switch', { name: 'Start without opening its window when you log in' });
    const before = await tray.isChecked();
    await mixer.click();
    await page.waitForFunction(() => document.querySelector('[role=radio][aria-checked=true]')?.textContent === 'Mixer');
    // The page holds its controls while a change is on its way (a forced click would be lost).
    for (let i = 0; i < 200 && !(await tray.isEnabled()); i++) await new Promise((r) => setTimeout(r, 50));
    await tray.click({ force: true });
    // Both changes are on disk before the page is reloaded.
    await waitForSettings(prog, (st) => st.startPage === 'mixer' && st.startMinimized === !before);

    // A fresh page reads the stored values: the start page is now the Mixer.
    await page.reload();
    await page.getByRole('heading', { name: 'Mixer', level: 1 }).waitFor();
    await nav.getByRole('button', { name: 'Settings', exact: true }).click();
    await startOn.waitFor();
    assert.equal(await mixer.getAttribute('aria-checked'), 'true');
    assert.equal(await page.getByRole('switch', { name: 'Start without opening its window when you log in' }).isChecked(), !before);
  } finally {
    await prog.stop();
  }
});

test('an error the back end reports is shown as text', async (t) => {
  const prog = await startProgram();
  try {
    const { page } = await openApp(prog);
    if (!(await acceptTerms(t, page))) return;
    await page.getByRole('navigation', { name: 'Pages', exact: true }).getByRole('button', { name: 'Sing', exact: true }).click();
    await page.getByRole('heading', { name: 'Sing', level: 1 }).waitFor();
    // A song whose music file does not decode: its start fails, and the page shows the
    // back end's sentence, markup-looking file name and all, as plain text.
    const junk = join(prog.home, '<img src=x onerror=alert(1)>.mp3');
    writeFileSync(junk, 'not a song');
    const refused = await page.evaluate((file) => new Promise((resolve) => {
      const ws = new WebSocket(`ws://${location.host}/bridge?window=main`);
      ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: 'sing_start', args: { req: { source: 'file', file } } }));
      ws.onmessage = (m) => {
        const msg = JSON.parse(m.data);
        if (msg.id === 1) { ws.close(); resolve(msg); }
      };
    }), junk);
    assert.equal(refused.ok, false);
    const alert = page.locator('[data-page=sing]').getByRole('alert');
    await alert.waitFor();
    assert.equal((await alert.locator('.banner-body').innerText()).trim(), String(refused.value));
    // Text only: the banner holds no markup made from the back end's answer.
    assert.equal(await alert.locator('.banner-body *').count(), 0);
  } finally {
    await prog.stop();
  }
});

function rawRequest(url, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { headers });
    req.on('response', (res) => resolve(res.statusCode));
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(101);
    });
    req.on('error', reject);
    req.end();
  });
}

test('the browser host asks for the token, its own Host and its own Origin', async (t) => {
  const prog = await startProgram();
  try {
    const base = new URL(prog.url);
    const token = base.searchParams.get('t');
    const origin = `http://127.0.0.1:${base.port}`;
    const cookie = `bnk_token_${base.port}=${token}`;
    const ws = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
    const cases = [
      ['no token', `${origin}/`, {}, 403],
      ['wrong token', `${origin}/?t=${'0'.repeat(64)}`, {}, 403],
      ['the link', prog.url, {}, 303],
      ['cookie', `${origin}/`, { Cookie: cookie }, 200],
      ['foreign Host', `${origin}/`, { Cookie: cookie, Host: `evil.example:${base.port}` }, 403],
      ['bridge without token', `${origin}/bridge`, { ...ws, Origin: origin }, 403],
      ['bridge from another origin', `${origin}/bridge`, { ...ws, Cookie: cookie, Origin: 'http://evil.example' }, 403],
      ['bridge', `${origin}/bridge`, { ...ws, Cookie: cookie, Origin: origin }, 101],
    ];
    for (const [name, url, headers, want] of cases) assert.equal(await rawRequest(url, headers), want, name);
  } finally {
    await prog.stop();
  }
});

async function openSettings(t, prog) {
  const { page, errors } = await openApp(prog);
  if (!(await acceptTerms(t, page))) return null;
  await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
  return { page, errors };
}

const card = (page, title) => page.locator('section.card', { has: page.getByRole('heading', { name: title, level: 2, exact: true }) });

test('the Last hour card shows the rows the back end recorded', async (t) => {
  // Ten minutes of history ending two minutes ago, in the day files of their local dates.
  const now = Math.floor(Date.now() / 1000);
  const files = {};
  for (let t = now - 720; t < now - 120; t++) {
    const d = new Date(t * 1000);
    const name = `history/${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}.jsonl`;
    const row = { t, lufsShort: -18.0, lufsIntegrated: -19.0, noiseFloorDb: -62.0, gainDb: 4.0, speech: 0.5, spectralTilt: -6.0, sibilance: 0.2, peakIn: -3.0 };
    files[name] = (files[name] ?? '') + JSON.stringify(row) + '\n';
  }
  const prog = await startProgram({ files });
  try {
    const opened = await openSettings(t, prog);
    if (!opened) return;
    const { page, errors } = opened;
    const lastHour = card(page, 'Last hour');
    await lastHour.getByText('10 min recorded, speech 50 %').waitFor();
    const loudness = lastHour.locator('figure', { hasText: 'Loudness (LUFS-S)' });
    assert.equal(await loudness.locator('strong').innerText(), '-18.0');
    assert.equal(await loudness.getByRole('img').count(), 1);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('the backups card makes a backup by hand and lists it', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openSettings(t, prog);
    if (!opened) return;
    const { page, errors } = opened;
    const backups = card(page, 'Settings backups');
    await backups.getByText(/^newest \d+ \+ one a day for \d+ days$/).waitFor();
    const rows = backups.getByRole('list', { name: 'Backups' }).getByRole('listitem');
    const before = await rows.count();
    await backups.getByRole('button', { name: 'Back up now' }).click();
    await backups.getByText('Backed up.').waitFor();
    assert.equal(await rows.count(), before + 1);
    // Newest first: the new row is the one made by hand, with its files counted.
    const first = rows.first();
    assert.equal(await first.locator('.pill').innerText(), 'by hand');
    assert.match(await first.innerText(), /\d+ files, \d+(\.\d)? (B|KB)/);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('the updates card shows what the back end found on the release site', async (t) => {
  // A release site on the loopback address: first nothing published, then a newer version.
  let manifest = null;
  const site = http.createServer((req, res) => {
    if (manifest && req.url.startsWith('/update/latest.json')) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(manifest));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  const prog = await startProgram({ env: { BRANNOCK_UPDATE_SITE: `http://127.0.0.1:${site.address().port}/` } });
  try {
    const opened = await openSettings(t, prog);
    if (!opened) return;
    const { page } = opened;
    const updates = card(page, 'Updates');
    const check = updates.getByRole('button', { name: 'Check for updates' });
    await check.click();
    await updates.getByText('No release has been published yet (the update manifest returned 404).').waitFor();

    manifest = {
      version: '99.0.0', notes: '<b>Faster</b> start', pub_date: '2030-01-02T03:04:05Z',
      platforms: { 'linux-x86_64': { url: 'http://127.0.0.1:1/brannock.deb', signature: 'unused' } },
    };
    await check.click();
    await updates.getByText('Version 99.0.0 is available').waitFor();
    assert.match(await updates.innerText(), /published 2030-01-02/);
    // The release notes are text, never markup.
    const notes = updates.locator('pre.notes');
    assert.equal(await notes.innerText(), '<b>Faster</b> start');
    assert.equal(await notes.locator('b').count(), 0);
    assert.equal(await updates.getByRole('button', { name: 'Install and restart' }).isEnabled(), true);
    // The frame's banner follows the same status event.
    await page.getByText('Brannock 99.0.0 is ready.').waitFor();
  } finally {
    await prog.stop();
    site.close();
  }
});

function apiGet(port, path, token) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path, headers: token ? { Authorization: `Bearer ${token}` } : {} }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', () => resolve(0));
  });
}

test('the Automation card switches the local API on, moves it and renews its token', async (t) => {
  const first = await reservedPort();
  const prog = await startProgram({ settings: { apiPort: first } });
  try {
    const { page } = await openApp(prog);
    if (!(await acceptTerms(t, page))) return;
    const nav = page.getByRole('navigation', { name: 'Pages' });
    await nav.getByRole('button', { name: 'Settings', exact: true }).click();
    const card = page.locator('section.card', { has: page.getByRole('heading', { name: 'Automation', level: 2 }) });
    const toggle = card.getByRole('switch', { name: 'Let scripts control Brannock' });
    await toggle.waitFor();
    assert.equal(await toggle.isChecked(), false);
    await card.getByText('off', { exact: true }).waitFor();
    // This build has no command-line tool and Linux no Stream Deck app: neither section is
    // shown, and neither is named anywhere on the card.
    await card.getByText('Your scripts send it with every request; copy it only for them.').waitFor();
    const text = await card.innerText();
    assert.doesNotMatch(text, /bnkctl|Stream Deck|Command line|is installed|Exit codes/);
    assert.equal(await card.getByRole('button', { name: /Stream Deck/ }).count(), 0);

    await toggle.click({ force: true });
    await card.getByText(`API on 127.0.0.1:${first}`).waitFor();
    assert.equal(await apiGet(first, '/v1/ping'), 200);
    await waitForSettings(prog, (st) => st.apiEnabled === true && /^[0-9a-f]{64}$/.test(st.apiToken ?? ''));

    const second = await reservedPort();
    const portField = card.getByLabel('Port');
    await portField.fill(String(second));
    await portField.press('Enter');
    await card.getByText(`API on 127.0.0.1:${second}`).waitFor();
    assert.equal(await apiGet(second, '/v1/ping'), 200);
    assert.equal(await apiGet(first, '/v1/ping'), 0);
    await card.getByText(`http://127.0.0.1:${second}/v1`).waitFor();

    await card.getByRole('button', { name: 'Show token' }).click();
    const tokenCell = card.locator('dt:text-is("Token") + dd');
    const before = (await tokenCell.innerText()).trim();
    assert.match(before, /^[0-9a-f]{64}$/);
    assert.equal(await apiGet(second, '/v1/status', before), 200);
    await card.getByRole('button', { name: 'Regenerate' }).click();
    await page.waitForFunction((old) => {
      const dd = [...document.querySelectorAll('dt')].find((d) => d.textContent === 'Token')?.nextElementSibling;
      return dd && /^[0-9a-f]{64}$/.test(dd.textContent.trim()) && dd.textContent.trim() !== old;
    }, before);
    const after = (await tokenCell.innerText()).trim();
    assert.equal(await apiGet(second, '/v1/status', before), 401);
    assert.equal(await apiGet(second, '/v1/status', after), 200);
    await waitForSettings(prog, (st) => st.apiToken === after && st.apiPort === second);

    // Off again: the pill says so and nothing answers.
    await toggle.click({ force: true });
    await card.getByText('off', { exact: true }).waitFor();
    assert.equal(await apiGet(second, '/v1/ping'), 0);
  } finally {
    await prog.stop();
  }
});

// The Voices page against the real back end: the card of one module, found by its title.
function voiceCard(page, title) {
  return page.locator('[data-page=voices] section.card', { has: page.getByRole('heading', { name: title, level: 2 }) });
}

async function openVoices(t, prog) {
  const { page, errors } = await openApp(prog);
  if (!(await acceptTerms(t, page))) return {};
  await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Voices', exact: true }).click();
  await page.getByRole('heading', { name: 'Voices', level: 1 }).waitFor();
  await voiceCard(page, 'Voice FX').waitFor();
  return { page, errors };
}

test('the Voices page: echo time at the tempo, push-to-voice without a hotkey, the hotkey list, modules not built', async (t) => {
  const prog = await startProgram();
  try {
    const { page, errors } = await openVoices(t, prog);
    if (!page) return;
    const fx = voiceCard(page, 'Voice FX');
    await fx.getByRole('switch', { name: /: (On|Off)$/ }).click({ force: true });
    const echo = voiceCard(page, '6 · Echo');
    await echo.getByText('250 ms', { exact: true }).waitFor();
    assert.match(await echo.innerText(), /120 BPM, set or tapped on Live Tune/);
    await echo.getByRole('switch', { name: /: (On|Off)$/ }).click({ force: true });
    await echo.getByRole('radio', { name: '1/8 dotted' }).click();
    await echo.getByText('375 ms', { exact: true }).waitFor();
    await echo.getByRole('radio', { name: '1/8 triplet' }).click();
    await echo.getByText('167 ms', { exact: true }).waitFor();

    // Push-to-voice with no hotkey bound: the red pill and the warning.
    await fx.getByRole('switch', { name: 'Push-to-voice' }).click({ force: true });
    await fx.getByText('no push-to-voice hotkey set').waitFor();
    await fx.getByText('Push-to-voice is on but no hotkey is bound, so the effect stays off. Set one in the Hotkeys card below.').waitFor();

    // The hotkeys list every bindable action; the modulators show their eight slots.
    await voiceCard(page, 'Hotkeys').locator('.hotkey-row', { hasText: 'DMCA guard on/off' }).waitFor();
    await voiceCard(page, 'Modulators').getByText('0 moving').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.mod-row').length === 8);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('the Voices page steps, saves and deletes voice presets', async (t) => {
  const prog = await startProgram();
  try {
    const { page, errors } = await openVoices(t, prog);
    if (!page) return;
    const select = page.locator('[data-page=voices] .preset-bar select');
    await page.waitForFunction(() => document.querySelectorAll('[data-page=voices] .preset-bar select option').length >= 9);
    assert.equal(await select.locator('option:checked').innerText(), 'Custom');
    await page.getByTitle('Next preset (hotkey: Next voice preset)').click();
    await page.waitForFunction(() => document.querySelector('[data-page=voices] .preset-bar select option:checked')?.textContent === 'Clean');
    await page.getByTitle('Previous preset (hotkey: Previous voice preset)').click();
    await page.waitForFunction(() => document.querySelector('[data-page=voices] .preset-bar select option:checked')?.textContent === 'Vocoder');
    assert.equal(await voiceCard(page, '3 · Vocoder').getByRole('switch', { name: /: (On|Off)$/ }).isChecked(), true);

    const name = page.getByPlaceholder('Save the current voice as…');
    await name.fill('vocoder');
    assert.equal(await page.getByRole('button', { name: 'Overwrite' }).count(), 1);
    await name.fill('My robot');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('[data-page=voices] .preset-bar select option:checked')?.textContent === 'My robot ·');
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByText('Delete “My robot”?').waitFor();
    await page.getByRole('button', { name: 'Yes, delete' }).click();
    await page.waitForFunction(() => document.querySelector('[data-page=voices] .preset-bar select option:checked')?.textContent === 'My robot (unsaved)');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
