// Every page as a new Linux user meets it on the simulated machine with a voice, a guest
// mic and three Linux apps playing, the Streamer preset on (so Stream Mic and Chat Mic,
// which this machine has no devices of its own for, show on Routing and in safe mode): no
// page names Windows, its folders or ".exe" files, or gives Windows advice, and the music
// players the DMCA guard counts are those this machine runs.
// (linux_words_pulse.test.mjs reads the same pages on the Linux platform itself.)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, command } from './harness.mjs';
import { windowsWords } from './linux_words.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const scenario = {
  microphones: [{ tone: { frequency: 220, amplitude: 0.3, onS: 0.8, offS: 0.4 } }],
  guests: [{ name: 'Guest Mic (USB PnP Audio)', tone: { frequency: 300 } }],
  processes: [
    { pid: 4100, image: '/usr/bin/spotify', name: 'Spotify', tone: { frequency: 440, amplitude: 0.2 } },
    { pid: 4200, image: '/opt/discord/discord', name: 'Discord', tone: { frequency: 550, amplitude: 0.2 } },
    { pid: 4300, image: '/usr/bin/vlc', name: 'VLC', tone: { frequency: 660, amplitude: 0.2 } },
  ],
};

test('no page speaks of Windows, its folders or .exe names on Linux', async () => {
  const prog = await startProgram({ scenario });
  try {
    const prepare = (page) => command(page, 'vmics_apply_preset', { preset: 'streamer' });
    const { found, page } = await windowsWords(browser, prog, { prepare });
    assert.deepEqual(found, []);
    // The players that count as music are the ones this machine runs (or has): the Linux
    // player that plays, no Windows player, none that is not on the machine.
    const nav = page.getByRole('navigation', { name: 'Pages' });
    await nav.getByRole('button', { name: 'Record', exact: true }).click();
    const music = page.locator('[data-music]');
    await music.locator('.pill', { hasText: 'spotify' }).waitFor();
    const pills = (await music.locator('.pill').allInnerTexts()).map((p) => p.trim());
    for (const player of ['rhythmbox', 'audacious', 'elisa', 'foobar2000', 'winamp']) assert.ok(!pills.includes(player), `${player} is among ${pills}`);
  } finally {
    await prog.stop();
  }
});
