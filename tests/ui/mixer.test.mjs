// The Mixer page in Chromium against the real back end on the simulated machine: the
// board, dragging apps between strips, the warnings and the soundboard pads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, onSoundServer, openPage, until, writeWavSamples } from './harness.mjs';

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

const SPOTIFY = { pid: 4100, image: 'C:\\Apps\\Spotify.exe', name: 'Spotify', tone: { frequency: 440, amplitude: 0.2 } };

// The commands the page sends over the bridge, by name.
async function watchCommands(page) {
  await page.evaluate(() => {
    window.__sent = [];
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function (data) {
      try {
        const m = JSON.parse(data);
        if (m.cmd) window.__sent.push({ cmd: m.cmd, args: m.args });
      } catch {}
      return send.call(this, data);
    };
  });
  return async (cmd) => (await page.evaluate(() => window.__sent)).filter((s) => s.cmd === cmd);
}

const channelOf = async (page, exe) => (await command(page, 'mixer_state')).channels.apps?.[exe]?.channel ?? null;

test('a press that moves 5 px is a click; a drag lights up the strip under it and assigns the app there', async (t) => {
  const prog = await startProgram({ scenario: { processes: [SPOTIFY] } });
  try {
    const opened = await openPage(browser, t, prog, 'Mixer');
    if (!opened) return;
    const { page, errors } = opened;
    // The whole board in view, so every strip is under the pointer's reach.
    await page.setViewportSize({ width: 1900, height: 1100 });
    const sent = await watchCommands(page);
    const chip = () => page.locator('.chip[data-exe="spotify.exe"] .chip-top');
    const strip = (name) => page.getByRole('region', { name: `${name} strip` });
    // A music player starts in Media.
    await strip('Media').locator('.chip[data-exe="spotify.exe"]').waitFor();
    const centre = async (loc) => {
      const b = await loc.boundingBox();
      return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
    };
    const drag = async (to, { escape = false } = {}) => {
      const at = await centre(chip());
      await page.mouse.move(at.x, at.y);
      await page.mouse.down();
      await page.mouse.move(to.x, to.y, { steps: 12 });
      await page.locator('.drag-label', { hasText: 'Spotify' }).waitFor();
      if (escape) await page.keyboard.press('Escape');
      await page.mouse.up();
    };

    // 5 px of travel is still a click: no drag, nothing sent.
    const at = await centre(chip());
    await page.mouse.move(at.x, at.y);
    await page.mouse.down();
    await page.mouse.move(at.x + 3, at.y + 4, { steps: 4 });
    assert.equal(await page.locator('.mixer-page.dragging').count(), 0);
    assert.equal(await page.locator('.drag-label').count(), 0);
    await page.mouse.up();
    // Nothing must be sent: give a send the time it would take.
    await page.waitForTimeout(300);
    assert.equal((await sent('channel_assign')).length, 0);

    // A real drag: the label follows, the strip under the pointer is the only one lit.
    const game = await centre(strip('Game'));
    const at0 = await centre(chip());
    await page.mouse.move(at0.x, at0.y);
    await page.mouse.down();
    await page.mouse.move(game.x, game.y, { steps: 12 });
    await page.locator('.drag-label', { hasText: 'Spotify' }).waitFor();
    await page.locator('section.strip.drop-hover[data-drop="game"]').waitFor();
    assert.equal(await page.locator('.drop-hover').count(), 1);
    await page.mouse.up();
    await strip('Game').locator('.chip[data-exe="spotify.exe"]').waitFor();
    await until('the mixer to hold the app in Game', async () => (await channelOf(page, 'spotify.exe')) === 'game');
    assert.equal(await page.locator('.drop-hover').count(), 0);
    assert.equal((await sent('channel_assign')).length, 1);

    // Dropped back onto its own strip, or let go with Escape first: nothing is sent.
    await drag(await centre(strip('Game')));
    await drag(await centre(strip('Aux')), { escape: true });
    // Nothing more must be sent: give a send the time it would take.
    await page.waitForTimeout(300);
    assert.equal((await sent('channel_assign')).length, 1);
    assert.equal(await channelOf(page, 'spotify.exe'), 'game');

    // The master strip takes it out of every channel.
    await drag(await centre(strip('Master')));
    await until('the app to leave its channel', async () => (await channelOf(page, 'spotify.exe')) === null);
    await strip('Master').locator('.chip[data-exe="spotify.exe"]').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// A full-scale 220 Hz tone for 0.8 s, then 0.4 s of faint hiss: the input's noise floor
// follows the hiss, so the tone counts as speech however long the page takes.
function toneWithHiss() {
  let seed = 12345;
  const hiss = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return (seed / 2147483648 - 0.5) * 2e-4;
  };
  return Array.from({ length: 57600 }, (_, i) => (i < 38400 ? Math.sin((2 * Math.PI * 220 * i) / 48000) : hiss()));
}

test('the mic strip warns of clipping and of talking while muted, and a missing routing interface is said once', async (t) => {
  const scratch = mkdtempSync(join(tmpdir(), 'bnk-mixer-'));
  t.after(() => rmSync(scratch, { recursive: true, force: true }));
  const wav = writeWavSamples(join(scratch, 'tone.wav'), toneWithHiss());
  const prog = await startProgram({
    scenario: {
      microphones: [{ wav, loop: true }],
      processes: [SPOTIFY],
      faults: ['appPolicy'],
    },
  });
  try {
    const opened = await openPage(browser, t, prog, 'Mixer');
    if (!opened) return;
    const { page, errors } = opened;
    await page.getByText(/^Per-app output routing is unavailable on this sound server \(/).waitFor();
    for (const ch of ['Game', 'Chat', 'Media', 'Aux'])
      assert.equal(await page.getByLabel(`${ch} output`, { exact: true }).isDisabled(), true, ch);
    // Faders still work without it.
    assert.equal(await page.getByRole('region', { name: 'Game strip' }).getByRole('slider').first().isDisabled(), false);

    await command(page, 'engine_set', { path: 'denoise.enabled', value: false });
    await command(page, 'engine_start');
    const strip = page.getByRole('region', { name: 'Mic strip' });
    await strip.getByRole('status').filter({ hasText: 'Input clipping: lower the mic level' }).waitFor({ timeout: 20000 });
    await command(page, 'engine_set', { path: 'muted', value: true });
    await strip.getByRole('status').filter({ hasText: 'You’re muted' }).waitFor({ timeout: 20000 });
    await command(page, 'engine_stop');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('the pads show the first eight sounds and "1 more ›" opens the Soundboard page', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Mixer');
    if (!opened) return;
    const { page, errors } = opened;
    const pads = page.getByRole('region', { name: 'Soundboard' });
    await pads.getByText('No sounds yet.').waitFor();
    for (let i = 1; i <= 9; i++) {
      const path = writeWavSamples(join(prog.home, `pad${i}.wav`), Array.from({ length: 4800 }, (_, k) => 0.2 * Math.sin((2 * Math.PI * 440 * k) / 48000)));
      await command(page, 'sound_import', { path });
    }
    // The page reads the library when it opens.
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Soundboard', exact: true }).click();
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Mixer', exact: true }).click();
    await pads.locator('button.pad').nth(7).waitFor();
    assert.equal(await pads.locator('button.pad').count(), 8);
    const more = pads.getByRole('button', { name: '1 more ›' });
    await more.click();
    await page.getByRole('heading', { name: 'Soundboard', level: 1 }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test("an app's mute in its channel is kept over a restart, like its volume beside it", async (t) => {
  const scenario = { processes: [{ pid: 4100, image: '/usr/bin/spotify', name: 'Spotify', tone: { frequency: 440, amplitude: 0.2 } }] };
  let prog = await startProgram({ scenario });
  try {
    const opened = await openPage(browser, t, prog, 'Mixer');
    if (!opened) return;
    const { page, errors } = opened;
    await command(page, 'channel_assign', { exe: 'spotify', channel: 'media' });
    const media = page.getByRole('region', { name: 'Media strip' });
    await media.getByRole('slider', { name: 'Spotify volume' }).waitFor();
    await command(page, 'mixer_set_app_volume', { exe: 'spotify', volume: 0.5 });
    await media.getByRole('button', { name: 'Mute Spotify' }).click();
    await media.getByRole('button', { name: 'Unmute Spotify' }).waitFor();

    await prog.stop({ keepHome: true });
    prog = await startProgram({ scenario, home: prog.home });
    await page.goto(prog.url);
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Mixer', exact: true }).click();
    await until('Spotify back, still muted', async () => {
      const app = (await command(page, 'mixer_state')).apps.find((a) => a.exe === 'spotify');
      return app && Math.abs(app.volume - 0.5) < 0.01 && app.mute === true;
    });
    await media.getByRole('button', { name: 'Unmute Spotify' }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// On a private PipeWire, apps of one player executable are sorted by the name their stream
// gives (a music player's) and by the media role it states (music, game); an app that says
// neither stays out of the channels.
test('on PipeWire the strips take apps by their stream name and media role', async (t) => {
  await onSoundServer(t, { pipewire: true }, async (prog, pulse) => {
    const env = { ...process.env, PULSE_SERVER: pulse.server };
    const play = (...props) => spawn('pacat', ['--playback', '--device=bnk_test_out', ...props, '/dev/zero'], { env, stdio: 'ignore' });
    const players = [play('--client-name=Rhythmbox'), play('--client-name=SuperTuxKart', '--property=media.role=game'),
      play('--client-name=Tunes', '--property=media.role=music'), play('--client-name=Plain')];
    try {
      const { page, errors } = await openPage(browser, t, prog, 'Mixer');
      const strip = (name) => page.getByRole('region', { name: `${name} strip` }).getByLabel('Apps');
      await strip('Media').getByText('Rhythmbox', { exact: true }).waitFor();
      await strip('Media').getByText('Tunes', { exact: true }).waitFor();
      await strip('Game').getByText('SuperTuxKart', { exact: true }).waitFor();
      const apps = await until('the plain stream in the mixer', async () => {
        const a = (await command(page, 'mixer_state')).channels.apps ?? {};
        return Object.keys(a).length >= 3 && (await page.getByText('Plain', { exact: true }).count()) > 0 ? a : null;
      });
      assert.deepEqual(Object.entries(apps).filter(([k]) => /plain/.test(k)).map(([, v]) => v.channel ?? null).filter(Boolean), []);
      for (const name of ['Game', 'Chat', 'Media', 'Aux']) assert.equal(await strip(name).getByText('Plain', { exact: true }).count(), 0, name);
      assert.deepEqual(errors, []);
    } finally {
      players.forEach((p) => p.kill());
    }
  });
});
