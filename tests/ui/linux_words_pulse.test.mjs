// Every page as a new Linux user meets it on the Linux platform itself, against a private
// PulseAudio daemon of the test's own (null sinks and a test microphone), the Streamer
// preset on: no page names Windows, its folders or ".exe" files, or gives Windows advice,
// the sound check's report among them. (linux_words_pipewire.test.mjs reads them on
// PipeWire.) Skipped only where PulseAudio is not installed.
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

test('on the Linux platform with its own PulseAudio daemon, no page speaks of Windows either', async (t) => {
  await soundServerWords(browser, t);
});
