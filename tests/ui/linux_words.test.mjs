// Every page as a new Linux user meets it on the simulated machine with a voice, a guest
// mic and three Linux apps playing: no page names Windows, its folders or ".exe" files.
// (linux_words_pulse.test.mjs reads the same pages on the Linux platform itself.)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser } from './harness.mjs';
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
    assert.deepEqual((await windowsWords(browser, prog)).found, []);
  } finally {
    await prog.stop();
  }
});
