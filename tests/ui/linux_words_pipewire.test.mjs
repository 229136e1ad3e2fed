// Every page as a new Linux user meets it on a private PipeWire with its PulseAudio server
// (null sinks and a test microphone), the Streamer preset on: no page names Windows, its
// folders or ".exe" files, or gives Windows advice, the sound check's report among them;
// then with the Chat Mic's devices taken away, as another program may do, where the
// notice's remedy must be what brings them back. Skipped only where PipeWire is not installed.
import { test, before, after } from 'node:test';
import { launchBrowser } from './harness.mjs';
import { soundServerWords } from './linux_words.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('on the Linux platform with a private PipeWire, no page speaks of Windows either', async (t) => {
  await soundServerWords(browser, t, { pipewire: true });
});

test('on PipeWire without the Chat Mic\'s devices, the pages say what brings them back', async (t) => {
  await soundServerWords(browser, t, { pipewire: true, dropChat: true });
});
