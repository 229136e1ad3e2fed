// Every page as a new Linux user meets it on the Linux platform itself, against a private
// PulseAudio daemon of the test's own (null sinks and a test microphone): no page names
// Windows, its folders or ".exe" files. Skipped only where PulseAudio is not installed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, startPulse, launchBrowser, command } from './harness.mjs';
import { windowsWords } from './linux_words.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('on the Linux platform with its own sound server, no page speaks of Windows either', async (t) => {
  const pulse = await startPulse();
  if (pulse.missing) {
    t.skip(pulse.missing);
    return;
  }
  try {
    const prog = await startProgram({ env: { BRANNOCK_PLATFORM: 'linux', PULSE_SERVER: pulse.server } });
    try {
      const { found, page } = await windowsWords(browser, prog);
      assert.deepEqual(found, []);
      // The pages were read on that server: its test devices are the program's devices.
      const devices = JSON.stringify(await command(page, 'engine_list_devices'));
      for (const name of ['Test Mic', 'Test Output']) assert.ok(devices.includes(name), `${name} is not among ${devices}`);
    } finally {
      await prog.stop();
    }
  } finally {
    await pulse.stop();
  }
});
