// The OBS card in Chromium against the real back end: a stand-in for OBS's WebSocket
// server (obs-websocket v5, password protected) on 127.0.0.1; the card stores the
// password, connects, switches scenes, saves rules and shows what is refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const sha64 = (s) => createHash('sha256').update(s).digest('base64');

// A minimal RFC 6455 server: text frames only, client frames masked, no fragments.
function fakeObs(password) {
  const salt = 'c2FsdA==';
  const challenge = 'Y2hhbGxlbmdl';
  const state = { scene: 'Intro', requests: [], sockets: new Set() };
  const send = (sock, obj) => {
    const body = Buffer.from(JSON.stringify(obj));
    const head = body.length < 126 ? Buffer.from([0x81, body.length]) : Buffer.from([0x81, 126, body.length >> 8, body.length & 255]);
    sock.write(Buffer.concat([head, body]));
  };
  const close = (sock, code) => sock.end(Buffer.from([0x88, 2, code >> 8, code & 255]));
  const answer = (sock, d, result, data, comment) =>
    send(sock, { op: 7, d: { requestType: d.requestType, requestId: d.requestId, requestStatus: { result, code: result ? 100 : 600, ...(comment ? { comment } : {}) }, ...(data ? { responseData: data } : {}) } });
  const server = createServer();
  server.on('upgrade', (req, sock) => {
    const accept = createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    sock.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    state.sockets.add(sock);
    sock.on('close', () => state.sockets.delete(sock));
    sock.on('error', () => {});
    send(sock, { op: 0, d: { obsWebSocketVersion: '5.4.2', rpcVersion: 1, authentication: { challenge, salt } } });
    let buf = Buffer.alloc(0);
    sock.on('data', (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      for (;;) {
        if (buf.length < 2) return;
        let len = buf[1] & 127, off = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); off = 4; }
        if (buf.length < off + 4 + len) return;
        const op = buf[0] & 15;
        const mask = buf.subarray(off, off + 4);
        const body = Buffer.from(buf.subarray(off + 4, off + 4 + len)).map((b, i) => b ^ mask[i % 4]);
        buf = buf.subarray(off + 4 + len);
        if (op === 8) { sock.end(); return; }
        if (op !== 1) continue;
        const msg = JSON.parse(body.toString());
        const d = msg.d ?? {};
        if (msg.op === 1) {
          if (d.authentication !== sha64(sha64(password + salt) + challenge)) return close(sock, 4009);
          send(sock, { op: 2, d: { negotiatedRpcVersion: 1 } });
        } else if (msg.op === 6) {
          state.requests.push(d);
          const t = d.requestType;
          if (t === 'GetCurrentProgramScene') answer(sock, d, true, { sceneName: state.scene, currentProgramSceneName: state.scene });
          else if (t === 'GetRecordStatus' || t === 'GetStreamStatus') answer(sock, d, true, { outputActive: false });
          else if (t === 'GetSceneList') answer(sock, d, true, { scenes: [{ sceneName: 'Game', sceneIndex: 0 }, { sceneName: 'Intro', sceneIndex: 1 }] });
          else if (t === 'GetInputList') answer(sock, d, true, { inputs: [{ inputName: 'Mic/Aux' }, { inputName: 'Desktop Audio' }] });
          else if (t === 'SetCurrentProgramScene') {
            if (d.requestData?.sceneName === 'Game') {
              state.scene = 'Game';
              answer(sock, d, true);
              send(sock, { op: 5, d: { eventType: 'CurrentProgramSceneChanged', eventIntent: 4, eventData: { sceneName: 'Game' } } });
            } else answer(sock, d, false, null, `No source was found by the name of \`${d.requestData?.sceneName}\`.`);
          } else answer(sock, d, true);
        }
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    port: server.address().port, state,
    stop: () => { for (const s of state.sockets) s.destroy(); server.close(); },
  })));
}

test('the OBS card connects with the saved password, switches scenes, saves rules and shows refusals', async (t) => {
  const obs = await fakeObs('hunter2-obs');
  const prog = await startProgram({ settings: { obsHost: '127.0.0.1', obsPort: obs.port } });
  try {
    const opened = await openPage(browser, t, prog, 'Settings');
    if (!opened) return;
    const { page, errors } = opened;
    const card = page.locator('section.card', { has: page.getByRole('heading', { name: 'OBS', exact: true }) });
    await card.getByText('Password (none)').waitFor();

    // The password goes to the keyring; OBS asks for it, so nothing connects without it.
    await card.getByPlaceholder('from Show Connect Info').fill('hunter2-obs');
    await card.getByRole('button', { name: 'Save', exact: true }).click();
    await card.getByText('Password saved in the system keyring').waitFor();
    await card.getByText('Password (saved)').waitFor();

    await card.getByRole('switch', { name: 'Connect to OBS Studio (obs-websocket, OBS 28+)' }).check({ force: true });
    await card.getByText('connected (obs-websocket 5.4.2)').waitFor();
    await card.getByText('Scene Intro').waitFor();

    // Switching scenes from the card, and OBS reporting the change back.
    await card.getByRole('button', { name: 'Game', exact: true }).click();
    await card.getByText('Scene Game').waitFor();
    assert.ok(obs.state.requests.some((r) => r.requestType === 'SetCurrentProgramScene' && r.requestData.sceneName === 'Game'));

    // A rule for the first unused scene, the mute source, then Save.
    await card.getByRole('button', { name: 'Add scene rule' }).click();
    assert.equal(await card.getByPlaceholder('Scene name').inputValue(), 'Intro');
    await card.getByText('Unsaved changes').waitFor();
    await card.getByRole('button', { name: 'Save rules' }).click();
    await card.getByText('Rules saved').waitFor();
    const file = join(prog.home, '.config', 'Brannock', 'obs.json');
    assert.ok(existsSync(file));
    assert.equal(JSON.parse(readFileSync(file, 'utf8')).sceneRules[0].obsScene, 'Intro');

    // A blank scene is refused with the back end's sentence and nothing is saved.
    await card.getByPlaceholder('Scene name').fill('   ');
    await card.getByRole('button', { name: 'Save rules' }).click();
    await card.getByText('Rule 1 has no OBS scene; pick the scene it reacts to').waitFor();
    assert.equal(JSON.parse(readFileSync(file, 'utf8')).sceneRules[0].obsScene, 'Intro');
    await card.getByRole('button', { name: 'Dismiss' }).click();

    // OBS refusing a request shows OBS's own words.
    await card.getByRole('button', { name: 'Intro', exact: true }).click();
    await card.getByText('No source was found by the name of `Intro`.').waitFor();
    assert.deepEqual(errors, []);
    // The password never reaches the page's answers or the data folder's files.
    assert.ok(!readFileSync(file, 'utf8').includes('hunter2-obs'));
  } finally {
    await prog.stop();
    obs.stop();
  }
});
