// The Phone remote card in Chromium against the real back end on the simulated machine:
// turning the remote on, showing the code, address and QR on request, a phone pairing
// with that code over loopback, and Regenerate locking the phone out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, openPage, reservedPort, until } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});


test('the card turns the remote on, shows the code only on request, and a new token locks the phone out', async (t) => {
  const port = await reservedPort();
  const prog = await startProgram({ settings: { remotePort: port } });
  try {
    const opened = await openPage(browser, t, prog, 'Settings');
    if (!opened) return;
    const { page, errors } = opened;
    await page.getByRole('switch', { name: 'Enable Brannock Remote on this network' }).check({ force: true });
    await page.getByText(`listening on port ${port}`).waitFor();
    // Nothing to scan or type until asked.
    assert.equal(await page.getByAltText('Pairing QR code').count(), 0);
    assert.equal(await page.getByLabel('Pairing code').count(), 0);

    await page.getByRole('button', { name: 'Show pairing code' }).click();
    await page.getByAltText('Pairing QR code').waitFor();
    const code = (await page.getByLabel('Pairing code').innerText()).replace(/\D/g, '');
    assert.equal(code.length, 6);
    await page.getByText(new RegExp(`^http://192\\.168\\.1\\.20:${port}/#t=[0-9a-f]{64}$`)).waitFor();

    // A phone (over loopback) pairs with the code and drives the desktop.
    const base = `http://127.0.0.1:${port}`;
    const paired = await fetch(`${base}/api/pair`, { method: 'POST', body: JSON.stringify({ code }), headers: { 'Content-Type': 'application/json' } });
    assert.equal(paired.status, 200);
    const { token } = await paired.json();
    assert.match(token, /^[0-9a-f]{64}$/);
    const ping = await fetch(`${base}/api/cmd`, { method: 'POST', body: JSON.stringify({ cmd: 'ping' }), headers: { Authorization: `Bearer ${token}` } });
    assert.equal(ping.status, 200);

    await page.getByRole('button', { name: 'Regenerate' }).first().click();
    // The old token stops working once the desktop has handled the click.
    const after = await until('the old token refused', async () => {
      const r = await fetch(`${base}/api/cmd`, { method: 'POST', body: JSON.stringify({ cmd: 'ping' }), headers: { Authorization: `Bearer ${token}` } });
      return r.status === 200 ? null : r;
    });
    assert.equal(after.status, 401);

    await page.getByRole('button', { name: 'Hide pairing code' }).click();
    await page.getByRole('button', { name: 'Show pairing code' }).waitFor();
    assert.equal(await page.getByAltText('Pairing QR code').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
