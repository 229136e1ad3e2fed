// Every page as a Linux user meets it when things are missing, on the simulated machine:
// none of Brannock's own devices on the system (so Audio setup, Speakers, Routing,
// Settings and the anti-cheat card say what brings them back) or only outside cables in
// their place, a BEACN Mic seen before but not plugged in or one on USB that cannot be
// opened, and the ducking fix applied. No page offers VB-CABLE, a driver, administrator
// steps or the registry there.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { startProgram, launchBrowser, command } from './harness.mjs';
import { windowsWords } from './linux_words.mjs';

let browser;
let scratch;
before(async () => {
  browser = await launchBrowser();
  scratch = mkdtempSync(join(tmpdir(), 'bnk-words-'));
});
after(async () => {
  await browser?.close();
  rmSync(scratch, { recursive: true, force: true });
});

// The simulated machine's own devices (its stand-in for a driver) and its outside cables.
const OWN = ['1.{sim-brannock-mic}', '0.{sim-brannock-mic-feed}', '0.{sim-brannock-stream-feed}', '0.{sim-brannock-chat-feed}',
  '0.{sim-brannock-speakers}', '1.{sim-brannock-speakers-loopback}'];
const CABLES = ['1.{sim-cable-output}', '0.{sim-cable-input}', '0.{sim-cable-a-input}', '1.{sim-cable-a-output}'];
// Gone for the whole run.
const away = (ids) => ids.map((i) => ({ endpoint: `{0.0.${i.slice(0, 1)}.00000000}.${i.slice(2)}`, returnAfterS: 3600 }));

const processes = [
  { pid: 4200, image: '/opt/discord/discord', name: 'Discord', tone: { frequency: 550, amplitude: 0.2 } },
  { pid: 4300, image: '/usr/bin/vlc', name: 'VLC', tone: { frequency: 660, amplitude: 0.2 } },
];

// A BEACN Mic's control interface this machine knows: not plugged in now, or plugged in
// without what the Windows driver needs to open it.
function beacn(present) {
  const file = join(scratch, `beacn-${present}.json`);
  const instance = { id: 'USB\\VID_33AE&PID_8001&MI_03\\7&2F1B3C&0&0003', present, guids: [] };
  writeFileSync(file, JSON.stringify({ mics: [], driver: { instances: [instance] } }));
  return file;
}

const cases = [
  { name: 'none of Brannock\'s own devices, a BEACN Mic seen before, the ducking fix applied', unplugged: [...OWN, ...CABLES], micPresent: false, ducking: true },
  { name: 'outside cables in place of Brannock\'s own devices, a BEACN Mic on USB that cannot be opened', unplugged: OWN, micPresent: true, ducking: false },
];

for (const c of cases) {
  test(`with ${c.name}, no page gives Windows advice on Linux`, async () => {
    const prog = await startProgram({ scenario: { processes, unplugged: away(c.unplugged) }, env: { BRANNOCK_SIM_BEACN: beacn(c.micPresent) } });
    try {
      const prepare = c.ducking ? (page) => command(page, 'stacked_fix', { target: 'ducking' }) : undefined;
      assert.deepEqual((await windowsWords(browser, prog, { soundCheck: false, prepare })).found, []);
    } finally {
      await prog.stop();
    }
  });
}
