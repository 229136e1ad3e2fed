// The app lists of the Record and Routing pages hold what is there: programs that run or
// are on this machine, each app once under its own name (two programs of one player
// executable apart, streams without a process apart), and the apps that record offered a
// mic. On a private PulseAudio with the Linux platform, and on the simulated machine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { accessSync, constants, mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { card, command, launchBrowser, openPage, startProgram, startPulse, until } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Music players of both systems that the default lists name.
const LINUX_PLAYERS = ['amarok', 'audacious', 'clementine', 'deadbeef', 'elisa', 'lollypop', 'rhythmbox', 'strawberry', 'tidal-hifi'];
const WINDOWS_PLAYERS = ['foobar2000.exe', 'musicbee.exe', 'aimp.exe', 'winamp.exe'];

// Whether this machine has the program itself (then the page may list it).
function onThisMachine(name) {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    try {
      accessSync(join(dir, name), constants.X_OK);
      return true;
    } catch {}
  }
  for (const dir of ['/usr/share/applications', '/usr/local/share/applications', '/var/lib/flatpak/exports/share/applications']) {
    try {
      accessSync(join(dir, `${name}.desktop`));
      return true;
    } catch {}
  }
  return false;
}

test('on a sound server the lists hold the programs that run or are here, each app apart', async (t) => {
  const pulse = await startPulse();
  if (pulse.missing) {
    t.skip(pulse.missing);
    return;
  }
  const others = [];
  // A player that is here but does not run: its desktop entry in the user's folder.
  const home = mkdtempSync(join(tmpdir(), 'bnk-ui-'));
  mkdirSync(join(home, '.local', 'share', 'applications'), { recursive: true });
  writeFileSync(join(home, '.local', 'share', 'applications', 'org.strawberrymusicplayer.strawberry.desktop'),
    '[Desktop Entry]\nType=Application\nName=Strawberry\nExec=strawberry %U\n');
  try {
    const prog = await startProgram({ home, env: { BRANNOCK_PLATFORM: 'linux', PULSE_SERVER: pulse.server } });
    try {
      const env = { ...process.env, PULSE_SERVER: pulse.server };
      const play = (name) => spawn('pacat', ['--playback', '--device=bnk_test_out', `--client-name=${name}`, '/dev/zero'], { env, stdio: 'ignore' });
      const room = play('Room voice'), spotify = play('Spotify');
      const recorder = spawn('parecord', ['--device=bnk_test_mic', '--client-name=OBS Studio', '--raw', '/dev/null'], { env, stdio: 'ignore' });
      others.push(room, spotify, recorder);
      const { page, errors } = await openPage(browser, t, prog, 'Record');

      // Two programs of one player executable are two apps under their own names.
      const mixer = await until('both players in the mixer', async () => {
        const m = await command(page, 'mixer_state');
        return [room, spotify].every((p) => m.apps.some((a) => a.pids.includes(p.pid))) ? m : null;
      });
      const of = (p) => mixer.apps.filter((a) => a.pids.includes(p.pid));
      assert.deepEqual(of(room).map((a) => [a.exe, a.name, a.pids]), [['pacat (room voice)', 'Room voice', [room.pid]]]);
      assert.deepEqual(of(spotify).map((a) => [a.exe, a.name, a.pids]), [['pacat (spotify)', 'Spotify', [spotify.pid]]]);

      // Record › Apps: the two players apart; of the players not running only the one here.
      const rows = card(page, 'Record everything').locator('table tbody tr');
      await rows.filter({ hasText: 'Room voice' }).first().waitFor();
      await rows.filter({ hasText: 'Strawberry' }).filter({ hasText: 'not running' }).waitFor();
      const texts = await rows.allInnerTexts();
      assert.equal(texts.filter((r) => r.startsWith('Room voice')).length, 1, JSON.stringify(texts));
      assert.equal(texts.filter((r) => r.startsWith('Spotify pacat (spotify)')).length, 1, JSON.stringify(texts));
      for (const name of LINUX_PLAYERS.filter((n) => n !== 'strawberry' && !onThisMachine(n)))
        assert.ok(!texts.some((r) => r.includes(` ${name}`)), `${name} is not here: ${JSON.stringify(texts)}`);
      assert.ok(!texts.some((r) => r.includes('.exe')), JSON.stringify(texts));

      // What counts as music: no Windows player, no player that is not here.
      const guard = await command(page, 'dmca_state');
      assert.ok(guard.music.includes('strawberry'), JSON.stringify(guard.music));
      for (const name of [...WINDOWS_PLAYERS, ...LINUX_PLAYERS.filter((n) => n !== 'strawberry' && !onThisMachine(n))])
        assert.ok(!guard.music.includes(name), `${name} counts as music: ${JSON.stringify(guard.music)}`);
      const pills = await card(page, 'DMCA guard').locator('[data-music] .pill').allInnerTexts();
      assert.ok(pills.includes('strawberry') && !pills.some((p) => /foobar2000|musicbee|aimp|winamp|amarok/i.test(p)), JSON.stringify(pills));

      // Send an app to a mic: the recorder, though it plays nothing (parecord is pacat).
      await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Routing', exact: true }).click();
      const send = page.locator('[data-send="pacat (obs studio)"]');
      await send.waitFor();
      assert.equal(await send.locator('span').first().innerText(), 'OBS Studio');
      assert.deepEqual(errors, []);
    } finally {
      for (const c of others) c.kill('SIGTERM');
      await prog.stop();
    }
  } finally {
    await pulse.stop();
  }
});

test('on the simulated machine a recorder that plays nothing is offered a mic', async (t) => {
  const recorder = { pid: 4500, image: '/usr/bin/obs', name: 'OBS Studio', flow: 'capture', tone: { frequency: 300, amplitude: 0.1 } };
  const prog = await startProgram({
    files: { 'vmics.json': JSON.stringify({ outputs: [{ id: 'stream', enabled: true }] }) },
    scenario: { processes: [recorder] },
  });
  try {
    const { page, errors } = await openPage(browser, t, prog, 'Routing');
    const row = page.locator('[data-send="obs"]');
    await row.locator('[data-route]').getByText('not using a Brannock mic').waitFor();
    assert.equal(await row.locator('span').first().innerText(), 'OBS Studio');
    await row.getByRole('button', { name: 'Stream Mic', exact: true }).click();
    await row.locator('[data-route]').getByText(/records from Stream Mic|sent to Stream Mic/).waitFor();
    // The kept route the button shows pressed comes with the routing list, which the page
    // fetches again after the send's own answer.
    await row.getByRole('button', { name: 'Stream Mic', exact: true, pressed: true }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// The server's own module streams carry no process and no client: each is an app of its
// own, under the stream's name, and turning one down leaves the other.
test('on PipeWire streams without a process are apps of their own', async (t) => {
  const pulse = await startPulse({ pipewire: true });
  if (pulse.missing) {
    t.skip(pulse.missing);
    return;
  }
  try {
    const prog = await startProgram({ env: { BRANNOCK_PLATFORM: 'linux', PULSE_SERVER: pulse.server } });
    try {
      const { page, errors } = await openPage(browser, t, prog, 'Mixer');
      for (const name of ['LoopOne', 'LoopTwo'])
        execFileSync('pactl', [`--server=${pulse.server}`, 'load-module', 'module-loopback', 'source=bnk_test_mic', 'sink=bnk_test_out',
          `sink_input_properties=media.name=${name}`]);
      const loops = async () => (await command(page, 'mixer_state')).apps.filter((a) => a.name.startsWith('Loop'));
      const apps = await until('both loopbacks in the mixer', async () => {
        const l = await loops();
        return l.length === 2 ? l : null;
      });
      assert.deepEqual(apps.map((a) => a.name).sort(), ['LoopOne', 'LoopTwo']);
      assert.notEqual(apps[0].exe, apps[1].exe);
      assert.ok(apps.every((a) => a.sessions.length === 1), JSON.stringify(apps));
      const one = apps.find((a) => a.name === 'LoopOne');
      await command(page, 'mixer_set_app_volume', { exe: one.exe, volume: 0.25 });
      await until('one loop turned down', async () => {
        const l = await loops();
        return l.find((a) => a.name === 'LoopOne')?.volume < 0.3 && l.find((a) => a.name === 'LoopTwo')?.volume > 0.99;
      });
      assert.deepEqual(errors, []);
    } finally {
      await prog.stop();
    }
  } finally {
    await pulse.stop();
  }
});
