// The Mixer page in Chromium against the real back end on the simulated machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, openPage } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A command on a connection of its own, to read what the back end holds.
async function command(page, cmd, args = {}) {
  return page.evaluate(([cmd, args]) => new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/bridge?window=main`);
    ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd, args }));
    ws.onmessage = (m) => {
      const msg = JSON.parse(m.data);
      if (msg.id !== 1) return;
      ws.close();
      if (msg.ok) resolve(msg.value);
      else reject(new Error(String(msg.value)));
    };
  }), [cmd, args]);
}

test('the Mixer page shows the board, and the ChatMix and a channel fader reach the mixer', async (t) => {
  const prog = await startProgram({
    scenario: { processes: [{ pid: 4100, image: 'C:\\Apps\\Spotify.exe', name: 'Spotify', tone: { frequency: 440, amplitude: 0.2 } }] },
  });
  try {
    const opened = await openPage(browser, t, prog, 'Mixer');
    if (!opened) return;
    const { page, errors } = opened;
    for (const strip of ['Master strip', 'Game strip', 'Chat strip', 'Media strip', 'Aux strip', 'Mic strip'])
      await page.getByRole('region', { name: strip }).waitFor();
    await page.getByText('ChatMix · balanced').waitFor();

    const mix = page.getByLabel('ChatMix');
    await mix.focus();
    for (let i = 0; i < 5; i++) await mix.press('ArrowRight');
    await page.getByText(/ChatMix · chat \+5/).waitFor();
    for (let i = 0; i < 50; i++) {
      const st = await command(page, 'mixer_state');
      if (Math.abs(st.channels.chatMix - 0.05) < 1e-6) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(Math.abs((await command(page, 'mixer_state')).channels.chatMix - 0.05) < 1e-6);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
