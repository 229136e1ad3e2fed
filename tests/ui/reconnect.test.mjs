// A page left open while Brannock quits and starts again: the new run takes the port and
// the token the last one kept for the user, so the page reconnects by itself; a run with
// another token never lets the old page in and it says so, until the new link is opened.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage, card } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Every file under a folder, with its text.
function filesUnder(dir) {
  const out = [];
  for (const e of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (e.isFile()) out.push(join(e.parentPath ?? e.path, e.name));
  }
  return out;
}

// The status of a bridge upgrade with this cookie (101 when the bridge opened).
function bridgeAnswer(origin, cookie) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${origin}/bridge`, {
      headers: { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Origin: origin, Cookie: cookie },
    });
    req.on('response', (res) => resolve(res.statusCode));
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve(101);
    });
    req.on('error', reject);
    req.end();
  });
}

test('a page left open across a quit and a new start reconnects; a page with another token does not', async (t) => {
  const runs = [await startProgram()];
  const home = runs[0].home;
  try {
    const opened = await openPage(browser, t, runs[0], 'Settings');
    if (!opened) return;
    const { page, errors } = opened;
    const first = new URL(runs[0].url);
    const token = first.searchParams.get('t');
    const origin = `http://127.0.0.1:${first.port}`;

    // The address is kept for the user, readable by nobody else, and no log names the token.
    const kept = join(home, 'run', 'brannock-browser.json');
    assert.equal(statSync(kept).mode & 0o777, 0o600);
    assert.deepEqual(JSON.parse(readFileSync(kept, 'utf8')), { port: Number(first.port), token });

    // Quit, and start again as the same user: the same link, and the page comes back.
    await runs[0].stop({ keepHome: true });
    // The frame's own notice (cards whose calls were cut off say so in their own banners).
    const alert = page.locator('.connection-lost[role=alert]');
    // Reconnecting, or after a few seconds away that Brannock is not running.
    await alert.filter({ hasText: /The connection to Brannock was lost|Brannock is not running/ }).waitFor({ timeout: 15000 });
    runs.push(await startProgram({ home }));
    assert.equal(runs[1].url, runs[0].url);
    await alert.waitFor({ state: 'detached', timeout: 30000 });
    const backups = card(page, 'Settings backups');
    await backups.getByRole('button', { name: 'Back up now' }).click();
    await backups.getByText('Backed up.').waitFor();
    for (const f of filesUnder(join(home, '.config'))) assert.ok(!readFileSync(f).includes(token), `${f} holds the token`);

    // A run with another token on the same port: the old page is refused and says so.
    await runs[1].stop({ keepHome: true });
    writeFileSync(kept, JSON.stringify({ port: Number(first.port), token: 'f'.repeat(64) }));
    runs.push(await startProgram({ home }));
    const third = new URL(runs[2].url);
    assert.equal(third.port, first.port);
    assert.notEqual(third.searchParams.get('t'), token);
    const refused = alert.filter({ hasText: 'Brannock was started again with a new link' });
    await refused.waitFor({ timeout: 30000 });
    assert.equal(await bridgeAnswer(origin, `bnk_token_${first.port}=${token}`), 403);
    // It keeps trying and keeps being refused.
    await page.waitForTimeout(3000);
    assert.equal(await refused.count(), 1);

    // Opening the new link in this browser lets the old page in as well.
    const tab = await browser.context.newPage();
    await tab.goto(runs[2].url);
    await alert.waitFor({ state: 'detached', timeout: 30000 });
    await backups.getByRole('button', { name: 'Back up now' }).click();
    await backups.getByText('Backed up.').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    for (const r of runs) await r.stop({ keepHome: true });
    rmSync(home, { recursive: true, force: true });
  }
});
