// The Lights & data card in Chromium against the real back end on the simulated machine:
// the preview polled every 125 ms, OSC targets saved and tested against a peer on this
// machine, a refused target shown, and a test Hue bridge paired.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createSocket } from 'node:dgram';
import { startProgram, launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A Hue bridge on loopback: pairing gives a key, the light list has one colour light.
function startBridge() {
  const requests = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, body });
      res.setHeader('Content-Type', 'application/json');
      if (req.method === 'POST' && req.url === '/api') res.end('[{"success":{"username":"ui-test-key"}}]');
      else if (req.method === 'GET' && req.url === '/api/ui-test-key/lights')
        res.end('{"1":{"name":"Desk lamp","state":{"xy":[0.3,0.3],"reachable":true}}}');
      else res.end('[{"success":{}}]');
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ server, requests, port: server.address().port })));
}

test('the card previews, sends OSC to a peer, refuses a public target and pairs a bridge', async (t) => {
  const bridge = await startBridge();
  const desk = createSocket('udp4');
  await new Promise((r) => desk.bind(0, '127.0.0.1', r));
  const deskPort = desk.address().port;
  const packets = [];
  desk.on('message', (m) => packets.push(m));
  const prog = await startProgram({ env: { BRANNOCK_LIGHTS_HUE_PORT: String(bridge.port) } });
  try {
    // Count the preview calls the page sends over its bridge.
    await browser.context.addInitScript(() => {
      window.__previews = 0;
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        if (typeof data === 'string' && data.includes('"lights_preview"')) window.__previews += 1;
        return send.call(this, data);
      };
    });
    const opened = await openPage(browser, t, prog, 'Settings');
    if (!opened) return;
    const { page, errors } = opened;
    const card = page.locator('section', { has: page.getByRole('heading', { name: 'Lights & data' }) }).last();
    await card.getByText('Music analyser off').waitFor();
    const before = await page.evaluate(() => window.__previews);
    // Count the page's previews over one second.
    await page.waitForTimeout(1000);
    const polled = (await page.evaluate(() => window.__previews)) - before;
    assert.ok(polled >= 5 && polled <= 10, `previews in one second: ${polled}`);

    // A public address is refused and nothing is saved.
    const targets = card.getByLabel('OSC targets');
    await targets.fill('8.8.8.8:9000');
    await card.getByRole('button', { name: 'Save targets' }).click();
    await card.getByText('8.8.8.8 is not on this PC or the local network').waitFor();
    await card.getByRole('button', { name: 'Dismiss' }).click();

    await targets.fill(`127.0.0.1:${deskPort}`);
    await card.getByRole('button', { name: 'Save targets' }).click();
    await card.getByText('OSC targets saved').waitFor();
    await card.getByRole('button', { name: 'Test', exact: true }).click();
    await card.getByText(`Sent /brannock/test to 127.0.0.1:${deskPort}`).waitFor();
    for (const end = Date.now() + 20000; packets.length === 0 && Date.now() < end;) await new Promise((r) => setTimeout(r, 20));
    assert.equal(packets.length, 1);
    assert.equal(packets[0].subarray(0, 16).toString('latin1'), '/brannock/test\0\0');

    // Pairing the test bridge lists its colour light.
    await card.getByLabel('Hue bridge address').fill('127.0.0.1');
    await card.getByRole('button', { name: 'Pair', exact: true }).click();
    await card.getByText('Paired with the Hue bridge').waitFor();
    await card.getByRole('switch', { name: 'Desk lamp' }).waitFor();
    assert.deepEqual(bridge.requests[0], { method: 'POST', url: '/api', body: '{"devicetype":"brannock#pc"}' });
    await card.getByRole('button', { name: 'Pair again' }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
    desk.close();
    bridge.server.close();
  }
});
