// Other apps on the mic, in Chromium against the real back end on the simulated machine:
// Discord runs and its own settings file (its Local Storage under the home folder) says
// Krisp is on. The Health page's card shows the findings, carries out the ducking fix and
// puts it back, and opens Discord's voice settings; the Chain page's noise-suppression
// note names Discord.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync, existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const card = (page, title) => page.locator('section.card', { has: page.getByRole('heading', { name: title, level: 2, exact: true }) });

function varint(n) {
  const out = [];
  while (n >= 0x80) {
    out.push((n & 0x7f) | 0x80);
    n >>>= 7;
  }
  out.push(n);
  return Buffer.from(out);
}

// A LevelDB write-ahead log with one batch putting Discord's voice settings.
function discordLog(settings) {
  const key = Buffer.from('_https://discord.com\u0000\u0001MediaEngineStore', 'latin1');
  const value = Buffer.concat([Buffer.from([1]), Buffer.from(JSON.stringify(settings), 'latin1')]);
  const head = Buffer.alloc(12);
  head.writeBigUInt64LE(7n, 0);
  head.writeUInt32LE(1, 8);
  const batch = Buffer.concat([head, Buffer.from([1]), varint(key.length), key, varint(value.length), value]);
  const rec = Buffer.alloc(7);
  rec.writeUInt16LE(batch.length, 4);
  rec[6] = 1;
  return Buffer.concat([rec, batch]);
}

test('the Health card: findings, the ducking fix and its undo, Discord opened; the Chain note', async (t) => {
  const prog = await startProgram({
    scenario: { processes: [{ pid: 4300, image: 'C:\\Apps\\Discord.exe', name: 'Discord', tone: { frequency: 300, amplitude: 0.05 } }] },
  });
  try {
    const dir = join(prog.home, '.config', 'discord', 'Local Storage', 'leveldb');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, '000003.log'), discordLog({ noiseCancellation: true, echoCancellation: false, automaticGainControl: false }));

    const opened = await openPage(browser, t, prog, 'Health');
    if (!opened) return;
    const { page, errors } = opened;
    const stacked = card(page, 'Other apps on your mic');
    await stacked.getByRole('button', { name: 'Check again' }).click();
    await stacked.getByText("Discord's noise suppression is also cleaning your voice").waitFor();
    await stacked.getByText('The producer will not push suppression harder while Discord also suppresses noise.').waitFor();
    await stacked.getByText('The system turns your other sounds down during calls').waitFor();

    // The ducking fix, recorded in stacked-originals.json and shown as a change.
    await stacked.getByRole('button', { name: 'Stop the system turning sounds down' }).click();
    await page.getByText('The system will no longer turn other sounds down during calls.').waitFor();
    const changes = stacked.getByTestId('stacked-changes');
    await changes.getByText('Ducking during calls').waitFor();
    await changes.getByText(/it was not set/).waitFor();
    const file = join(prog.home, '.config', 'Brannock', 'stacked-originals.json');
    assert.ok(existsSync(file));
    assert.equal(JSON.parse(readFileSync(file, 'utf8')).changes[0].target, 'ducking');
    await page.getByRole('button', { name: 'OK', exact: true }).click();

    // Put back: the change leaves the card and the file.
    await changes.getByRole('button', { name: 'Put it back' }).click();
    await page.getByText('Ducking during calls is back the way it was.').waitFor();
    await changes.waitFor({ state: 'detached' });
    assert.deepEqual(JSON.parse(readFileSync(file, 'utf8')).changes, []);
    await page.getByRole('button', { name: 'OK', exact: true }).click();

    // Discord's own voice settings page.
    await stacked.getByRole('button', { name: 'Open Discord voice settings' }).first().click();
    await page.getByText('Discord opened on Voice & Video.', { exact: false }).waitFor();
    assert.deepEqual(errors, []);

    // The Chain page's noise-suppression card names the other suppressor.
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Chain', exact: true }).click();
    await page.getByRole('heading', { name: 'Chain', level: 1 }).waitFor();
    await page.getByText('Discord also suppresses noise on your voice: see Health › Other apps on your mic.').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
