// The running program under what a hostile page, a browser user and a restart do to
// it: every call answered, no stalled host, local redirects, file transfer through the
// browser, the connection-lost banner across a restart, and a clean exit on SIGTERM.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Sends raw texts over a second bridge socket of the page and collects every answer
// until `last` (a well-formed call sent after them) is answered.
async function rawCalls(page, texts, timeout = 20000) {
  return page.evaluate(
    ({ texts, timeout }) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(`ws://${location.host}/bridge`);
        const got = [];
        const timer = setTimeout(() => reject(new Error(`only ${got.length} answers: ${JSON.stringify(got).slice(0, 400)}`)), timeout);
        ws.onmessage = (ev) => {
          const m = JSON.parse(ev.data);
          got.push(m);
          // Calls may answer out of order: wait for every readable id and the last call.
          const wanted = texts.map((t) => { try { return JSON.parse(t).id; } catch { return undefined; } })
            .filter((id) => typeof id === 'number');
          const have = new Set(got.map((x) => x.id));
          if (have.has(999999) && wanted.every((id) => have.has(id))) {
            clearTimeout(timer);
            ws.close();
            resolve(got);
          }
        };
        ws.onopen = () => {
          for (const t of texts) ws.send(t);
          ws.send(JSON.stringify({ id: 999999, cmd: 'app_info', args: {} }));
        };
        ws.onerror = () => reject(new Error('the bridge socket failed'));
      }),
    { texts, timeout },
  );
}

test('hostile calls are answered, refused when too deep, and the program keeps serving', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Settings');
    if (!opened) return;
    const { page } = opened;
    const deep = (n) => '['.repeat(n) + ']'.repeat(n);
    const texts = [
      `{"id":1,"cmd":"engine_set","args":{"path":"denoise.strength","value":${deep(160000)}}}`,
      `{"id":2,"cmd":"settings_set","args":{"key":"startPage","value":${deep(160000)}}}`,
      `{"id":3,"cmd":"shell:event.emit","args":{"event":"x","payload":${deep(100000)}}}`,
      '{"id":4,"cmd":"engine_set","args":{',
      '{"id":5,"cmd":["engine_set"]}',
      '{"id":6,"cmd":"engine_set","args":[]}',
      '{"id":7,"cmd":"engine_set"} trailing',
      `{"id":8,"cmd":"settings_get","args":{"pad":"${'x'.repeat(1 << 20)}"}}`,
      '{"cmd":"engine_set"}',
    ];
    const got = await rawCalls(page, texts);
    const byId = new Map();
    for (const m of got) if (typeof m.id === 'number') byId.set(m.id, (byId.get(m.id) ?? []).concat([m]));
    for (const id of [1, 2, 3, 5, 6, 8]) assert.equal(byId.get(id)?.length, 1, `call ${id} answered once`);
    for (const id of [1, 2, 3]) assert.match(String(byId.get(id)[0].value), /nests more than 127/);
    for (const id of [5, 6]) assert.equal(byId.get(id)[0].ok, false);
    // No JSON (4, 7), so no object with an id, or an object without one: answered with id null.
    const nulls = got.filter((m) => m.id === null);
    assert.equal(nulls.length, 3, JSON.stringify(nulls));
    for (const m of nulls) assert.equal(m.ok, false);
    assert.equal(byId.get(8)[0].ok, true);
    assert.equal(byId.get(999999)[0].ok, true);
    assert.ok(prog.running(), 'the program still runs');
  } finally {
    const end = await prog.stop();
    assert.deepEqual(end, { code: 0, signal: null }, 'SIGTERM ends the program with code 0');
  }
});

test('a FIFO import is refused at once and other calls are not held up', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Settings');
    if (!opened) return;
    const fifo = join(prog.home, 'pipe.zip');
    execFileSync('mkfifo', [fifo]);
    const started = Date.now();
    const got = await rawCalls(opened.page, [JSON.stringify({ id: 1, cmd: 'backups_import', args: { path: fifo } })], 10000);
    const answer = got.find((m) => m.id === 1);
    assert.equal(answer.ok, false);
    assert.equal(answer.value, `${fifo} is not a Brannock backup zip.`);
    assert.ok(Date.now() - started < 10000);
  } finally {
    await prog.stop();
  }
});

test('the token link redirects only to a path of this server', async () => {
  const prog = await startProgram();
  try {
    const u = new URL(prog.url);
    const token = u.searchParams.get('t');
    for (const target of [`//evil.example/?t=${token}`, `/\\evil.example/?t=${token}`, `/settings?t=${token}&x=1`]) {
      const res = await new Promise((resolve, reject) => {
        http.get({ host: u.hostname, port: u.port, path: target }, resolve).on('error', reject);
      });
      res.resume();
      assert.equal(res.statusCode, 303);
      const loc = res.headers.location;
      assert.ok(loc.startsWith('/') && !loc.startsWith('//') && !loc.startsWith('/\\'), `${target} -> ${loc}`);
    }
  } finally {
    await prog.stop();
  }
});

test('backups export, import and "Download my data" work through the browser', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Settings');
    if (!opened) return;
    const { page: p } = opened;
    const card = p.locator('.card', { has: p.getByRole('heading', { name: 'Settings backups' }) });
    await card.getByRole('button', { name: 'Back up now' }).click();
    await card.getByText('Backed up.').waitFor();

    const [download] = await Promise.all([p.waitForEvent('download'), card.getByRole('button', { name: 'Export…' }).first().click()]);
    const saved = join(prog.home, 'exported.zip');
    await download.saveAs(saved);
    assert.match(download.suggestedFilename(), /^Brannock-settings-.*\.zip$/);
    assert.equal(readFileSync(saved).subarray(0, 2).toString('latin1'), 'PK');
    await card.getByText(/^Downloaded Brannock-settings-/).waitFor();

    const [chooser] = await Promise.all([p.waitForEvent('filechooser'), card.getByRole('button', { name: 'Import…' }).click()]);
    await chooser.setFiles(saved);
    await card.getByText('Imported as a new backup (top of the list). Restore it to use it.').waitFor();
    // The handed-over copy is gone once the import read it.
    let left = 'x';
    for (let i = 0; i < 50 && left !== ''; i++) {
      left = execFileSync('find', [join(prog.home, 'run'), '-name', 'exported.zip']).toString().trim();
      if (left !== '') await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(left, '');

    // A file that is not a zip gives the import's own error.
    const text = join(prog.home, 'notes.zip');
    writeFileSync(text, 'not a zip');
    const [chooser2] = await Promise.all([p.waitForEvent('filechooser'), card.getByRole('button', { name: 'Import…' }).click()]);
    await chooser2.setFiles(text);
    await card.getByText(/notes\.zip is not a Brannock backup zip\./).waitFor();

    const [mine] = await Promise.all([p.waitForEvent('download'), p.getByRole('button', { name: 'Download my data…' }).click()]);
    assert.match(mine.suggestedFilename(), /^Brannock-my-data-.*\.zip$/);
    const minePath = join(prog.home, 'mine.zip');
    await mine.saveAs(minePath);
    assert.equal(readFileSync(minePath).subarray(0, 2).toString('latin1'), 'PK');
  } finally {
    await prog.stop();
  }
});

test('this platform\'s own words on Linux', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Settings');
    if (!opened) return;
    const { page: p } = opened;
    const folder = join(prog.home, '.config', 'Brannock');
    await p.getByText(`Settings persist in ${folder}/settings.json.`, { exact: false }).waitFor();
    await p.getByText('Start at login').waitFor();
    await p.getByRole('heading', { name: 'System default microphone' }).waitFor();
    assert.equal(await p.getByText('%APPDATA%').count(), 0);
    assert.equal(await p.getByText('Start with Windows').count(), 0);
  } finally {
    await prog.stop();
  }
});

test('a restore restarts the program in place; the page shows the banner and reconnects', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Settings');
    if (!opened) return;
    const { page: p } = opened;
    const card = p.locator('.card', { has: p.getByRole('heading', { name: 'Settings backups' }) });
    await card.getByRole('button', { name: 'Back up now' }).click();
    await card.getByText('Backed up.').waitFor();
    await card.getByRole('button', { name: 'Restore…' }).first().click();
    await card.getByRole('button', { name: 'Restore', exact: true }).click();
    const banner = p.getByRole('alert').filter({ hasText: 'The connection to Brannock was lost. Reconnecting…' });
    await banner.waitFor({ timeout: 15000 });
    await banner.waitFor({ state: 'detached', timeout: 30000 });
    // The same process serves again, on the same address, and the page works.
    assert.ok(prog.running());
    await p.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
    await card.getByRole('button', { name: 'Back up now' }).click();
    await card.getByText('Backed up.').waitFor();
  } finally {
    const end = await prog.stop();
    assert.deepEqual(end, { code: 0, signal: null });
  }
});
