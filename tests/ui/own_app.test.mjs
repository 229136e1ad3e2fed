// On a private PipeWire with its PulseAudio server: with the mic chain and the speakers
// chain running (Brannock's own recordings and playbacks on the server), another program
// recording and another playing, no list offers Brannock itself as an app (Routing, the
// Mixer, Speakers › Apps, the ducking rules' apps, the Record page's apps that the DMCA
// guard and the VOD mix go by), the other programs are offered, and no page shows a raw
// device id. Skipped only where PipeWire is not installed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { card, command, launchBrowser, openPage, startProgram, startPulse, until } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const PLAYER = 'pacat (tone)';

// An endpoint id as the platform forms one ("{0.0.1.00000000}.{bnk_test_mic}").
const RAW_ID = /\{0\.0\.[01]\.[0-9a-f]{8}\}/i;

// The process ids of the server's streams of a kind ("sink-inputs", "source-outputs").
function streamPids(server, kind) {
  const text = execFileSync('pactl', [`--server=${server}`, 'list', kind], { encoding: 'utf8', env: { ...process.env, LC_ALL: 'C' } });
  return [...text.matchAll(/application\.process\.id = "(\d+)"/g)].map((m) => Number(m[1]));
}

test('on PipeWire Brannock is offered as an app nowhere, and no page shows a device id', async (t) => {
  const pulse = await startPulse({ pipewire: true });
  if (pulse.missing) {
    t.skip(pulse.missing);
    return;
  }
  const others = [];
  try {
    const prog = await startProgram({ env: { BRANNOCK_PLATFORM: 'linux', PULSE_SERVER: pulse.server } });
    try {
      const { page, errors } = await openPage(browser, t, prog, 'Routing');
      await command(page, 'engine_start');
      await command(page, 'output_start');
      const env = { ...process.env, PULSE_SERVER: pulse.server };
      const recorder = spawn('parecord', ['--device=bnk_test_mic', '--client-name=Recorder', '--raw', '/dev/null'], { env, stdio: 'ignore' });
      // A shared player is the app its stream names ("pacat (tone)").
      const player = spawn('pacat', ['--playback', '--device=bnk_test_out', '--client-name=Tone', '/dev/zero'], { env, stdio: 'ignore' });
      others.push(recorder, player);
      // Brannock's own streams are on the server under its process id, the others' too.
      await until("Brannock's and the other programs' streams on the server", () => {
        const rec = streamPids(pulse.server, 'source-outputs'), play = streamPids(pulse.server, 'sink-inputs');
        return rec.includes(prog.pid) && play.includes(prog.pid) && rec.includes(recorder.pid) && play.includes(player.pid);
      });

      // The lists behind every page: the other programs, never Brannock.
      const { sessions } = await until('the recorder in the routing list', async () => {
        const s = await command(page, 'routing_sessions');
        return s.sessions.some((x) => x.pid === recorder.pid) ? s : null;
      });
      assert.deepEqual(sessions.filter((x) => x.pid === prog.pid), []);
      const mixer = await until('the player in the mixer', async () => {
        const m = await command(page, 'mixer_state');
        return m.apps.some((a) => a.pids.includes(player.pid)) ? m : null;
      });
      assert.deepEqual(mixer.apps.filter((a) => a.pids.includes(prog.pid) || a.exe === 'brannock').map((a) => a.exe), []);
      const replay = await command(page, 'replay_state');
      assert.ok(replay.apps.some((a) => a.exe === PLAYER), JSON.stringify(replay.apps));
      assert.ok(!replay.apps.some((a) => a.exe === 'brannock'), JSON.stringify(replay.apps));

      const nav = page.getByRole('navigation', { name: 'Pages' });
      const go = async (label) => {
        await nav.getByRole('button', { name: label, exact: true }).click();
        await page.getByRole('heading', { name: label, level: 1 }).waitFor();
      };
      const noId = async (where) => {
        const text = await page.locator('body').innerText();
        assert.doesNotMatch(text, RAW_ID, `${where} shows a device id`);
      };

      // Routing: a row for the recorder, none for Brannock.
      await page.getByRole('button', { name: 'Rescan' }).click();
      await page.locator(`tr[data-pid="${recorder.pid}"]`).waitFor();
      assert.equal(await page.locator(`tr[data-pid="${prog.pid}"]`).count(), 0);
      await noId('Routing');

      // The Mixer's strips and Speakers › Apps: the player, not Brannock.
      await go('Mixer');
      await page.locator(`.chip[data-exe="${PLAYER}"]`).first().waitFor();
      assert.equal(await page.locator('.chip[data-exe="brannock"]').count(), 0);
      await noId('Mixer');
      await go('Speakers');
      const apps = card(page, 'Apps');
      await apps.locator(`tr[data-app="${PLAYER}"]`).waitFor();
      assert.equal(await apps.locator('tr[data-app="brannock"]').count(), 0);
      // The apps a ducking rule can pick.
      await card(page, 'Ducking').getByRole('button', { name: 'Add rule' }).click();
      const picks = await page.getByRole('group', { name: 'Turn down' }).getByRole('button').allInnerTexts();
      assert.ok(picks.includes(PLAYER) && !picks.includes('brannock'), JSON.stringify(picks));
      await noId('Speakers');

      // Record: the apps to tag as music (the DMCA guard's list) or record on their own.
      await go('Record');
      const record = card(page, 'Record everything');
      const rows = record.locator('table tbody tr');
      await rows.filter({ hasText: 'pacat' }).first().waitFor();
      assert.equal(await rows.filter({ hasText: /brannock/i }).count(), 0);
      await noId('Record');
      assert.deepEqual(errors, []);
    } finally {
      for (const c of others) c.kill('SIGTERM');
      await prog.stop();
    }
  } finally {
    await pulse.stop();
  }
});
