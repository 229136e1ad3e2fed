// The Health page in Chromium against the real back end on the simulated machine: the
// safety buffer pinned by a size choice and back to auto-tune, the dropout counters
// following "doctor:live", a sound check started and cancelled, game mode switched by
// hand with its changes listed and a setting saved, and the program run as a user whose
// audio threads get no real-time scheduling.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chmodSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BRANNOCK, startProgram, launchBrowser, openPage, command } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const card = (page, title) => page.locator('section.card', { has: page.getByRole('heading', { name: title, level: 2, exact: true }) });

async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function engineFile(prog) {
  try {
    return JSON.parse(readFileSync(join(prog.home, '.config', 'Brannock', 'engine.json'), 'utf8'));
  } catch {
    return null;
  }
}

test('the safety buffer, the live counters and a cancelled sound check', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Health');
    if (!opened) return;
    const { page, errors } = opened;
    await card(page, 'Bluetooth headsets')
      .getByText('No Bluetooth headset is connected. When one is, Brannock watches for apps that switch it to mono "call mode" and offers the fix.', { exact: true })
      .waitFor();

    // Choosing a size while auto-tuning pins the buffer first, then sets the size.
    const safety = card(page, 'Safety buffer');
    await safety.getByText('Auto-tune: 0 dropouts in the last minute', { exact: false }).waitFor();
    await safety.getByRole('radio', { name: '20 ms' }).click();
    await until('the pinned size in engine.json', () => {
      const b = engineFile(prog)?.buffer;
      return b?.autoTune === false && b?.safetyMs === 20;
    });
    await safety.getByTestId('tune-line').filter({ hasText: 'Pinned at 20 ms.' }).waitFor();
    assert.equal(await safety.getByRole('radio', { name: 'Pinned' }).getAttribute('aria-checked'), 'true');
    await safety.locator('.pill', { hasText: '+20 ms' }).waitFor();
    await safety.getByRole('radio', { name: 'Auto-tune' }).click();
    await until('auto-tune back on', () => engineFile(prog)?.buffer?.autoTune === true);

    // The counters follow "doctor:live": a reset made elsewhere moves "since".
    const dropouts = card(page, 'Dropouts and glitches');
    await dropouts.locator('.stat', { hasText: 'Last minute' }).filter({ hasText: '0' }).waitFor();
    const since = await dropouts.getByTestId('live-since').innerText();
    // "since" is shown to the second: a reset a second later must read differently.
    await new Promise((r) => setTimeout(r, 1100));
    await command(page, 'doctor_reset');
    await until('a new since time', async () => (await dropouts.getByTestId('live-since').innerText()) !== since);
    await dropouts.getByText('The mic chain is stopped; counters move while audio flows.').waitFor();

    // A sound check runs in real time here: start, progress, cancel.
    const check = card(page, 'Sound check');
    await check.getByRole('button', { name: 'Run sound check' }).click();
    await check.getByTestId('check-progress').filter({ hasText: /^Listening… \d+ \/ 30 s$/ }).waitFor();
    await check.getByText('0 glitches so far').waitFor();
    await check.getByRole('button', { name: 'Cancel' }).click();
    await check.getByText('Sound check cancelled.').waitFor();
    await check.getByRole('button', { name: 'Run sound check' }).waitFor();

    // Game mode: switched on by hand, what it does, back to automatic, a setting saved.
    const game = card(page, 'Game mode');
    await game.getByText('Status: Off', { exact: true }).waitFor();
    assert.equal(await game.getByTestId('perf-error').count(), 0);
    assert.equal(await game.getByRole('button', { name: 'Back to automatic' }).count(), 0);
    await game.getByRole('switch', { name: 'Game mode', exact: true }).check({ force: true });
    await game.getByText(/^Status: On \(turned on by hand\) since /).waitFor();
    await game.locator('.pill', { hasText: /^on$/ }).waitFor();
    await game.getByText('Game mode is doing this now:').waitFor();
    await game.getByText('Your mic keeps flowing; nothing is muted', { exact: true }).waitFor();
    await game.getByText('Meters, spectrum and app updates at a fifth of the rate', { exact: true }).waitFor();
    await game.getByRole('button', { name: 'Back to automatic' }).click();
    // The switch-on time is not when it went off: an inactive mode shows no time.
    await game.getByText('Status: Off', { exact: true }).waitFor();
    await until('no manual choice', async () => (await game.getByRole('button', { name: 'Back to automatic' }).count()) === 0);
    await game.getByRole('switch', { name: 'Slow meters, spectrum and app updates' }).uncheck({ force: true });
    const perfFile = join(prog.home, '.config', 'Brannock', 'performance.json');
    await until('gameSlowMeters saved', () => {
      try {
        return JSON.parse(readFileSync(perfFile, 'utf8')).gameSlowMeters === false;
      } catch {
        return false;
      }
    });
    // The same switch as the tray's and the API's: the state follows a change made elsewhere.
    await command(page, 'game_mode_toggle');
    await game.getByText(/^Status: On \(turned on by hand\)/).waitFor();
    assert.equal(await game.getByText('Meters, spectrum and app updates at a fifth of the rate').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('the headsets card: each headset with its mode, the apps on its mic, its recording settings and the mic to use instead', async (t) => {
  const prog = await startProgram({
    scenario: {
      headsets: [{ model: 'Buds', kind: 'classic' }, { model: 'Pods', kind: 'leAudio' }],
      processes: [{ pid: 4200, image: '/opt/discord/discord', name: 'Discord', flow: 'capture', endpoint: 'Headset (Buds Hands-Free AG Audio)', tone: {} }],
    },
  });
  try {
    const opened = await openPage(browser, t, prog, 'Health');
    if (!opened) return;
    const { page, errors } = opened;
    const hs = card(page, 'Bluetooth headsets');
    await hs.getByText(/^Bluetooth headsets play stereo music \(A2DP\) or carry the microphone \(Hands-Free\), not both/).waitFor();
    const buds = hs.getByTestId('headset').filter({ hasText: 'Buds' });
    const pods = hs.getByTestId('headset').filter({ hasText: 'Pods' });
    await buds.locator('.pill', { hasText: 'call mode' }).waitFor();
    await buds.getByText('Recording from its mic: Discord', { exact: true }).waitFor();
    assert.match(await buds.innerText(), /Headphones \(Buds Stereo\) · Headset \(Buds Hands-Free AG Audio\) · \d+(\.\d)? kHz (mono|\d ch)/);
    await pods.locator('.pill', { hasText: 'LE Audio' }).waitFor();
    // Only a Classic headset's Hands-Free mic has settings to switch off.
    assert.equal(await pods.getByRole('button', { name: 'Recording settings (to disable its Hands-Free mic)' }).count(), 0);
    await hs.getByText('Mic to talk into instead: "Microphone (USB Audio Device)".', { exact: true }).waitFor();
    // The call-mode finding with its fix; the good ones stay out.
    const report = await command(page, 'headset_state');
    const callMode = report.findings.find((f) => f.severity === 'high');
    assert.ok(callMode, JSON.stringify(report.findings));
    await hs.locator('li', { hasText: callMode.title }).getByText(`Fix: ${callMode.fix}`, { exact: true }).waitFor();
    for (const f of report.findings.filter((f) => f.severity === 'ok')) assert.equal(await hs.getByText(f.title, { exact: true }).count(), 0, f.title);

    await buds.getByRole('button', { name: 'Recording settings (to disable its Hands-Free mic)' }).click();
    await page.locator('.banner', { hasText: 'Sound settings opened on the input devices' }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('a sound check runs to its report', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Health');
    if (!opened) return;
    const { page, errors } = opened;
    const check = card(page, 'Sound check');
    await check.getByRole('button', { name: 'Run sound check' }).click();
    await check.getByTestId('check-progress').filter({ hasText: /^Listening… \d+ \/ 30 s$/ }).waitFor();
    // Thirty seconds of listening, then the analysis and the report.
    const report = check.getByTestId('check-report');
    await report.waitFor({ timeout: 60000 });
    await report.getByText(/^Checked at .+ over 30 s/).waitFor();
    await report.getByRole('heading', { name: 'Devices in the path' }).waitFor();
    await check.getByRole('button', { name: 'Run again' }).waitFor();
    assert.equal(await check.getByTestId('check-progress').count(), 0);
    // Units and separators are written one way: "0.04 ms", "Plan: … · Plugged in".
    const words = await report.innerText();
    assert.doesNotMatch(words, /\d(ms|dB|Hz|kHz)\b/, 'a number against its unit');
    assert.doesNotMatch(words, /\S·|·\S/, 'a separator without its spaces');
    const status = await command(page, 'doctor_status');
    assert.equal(status.check.running, false);
    assert.equal(Math.round(status.report.durationS), 30);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// The program as a user without real-time rights and without RealtimeKit (no system bus):
// "nobody" when the tests run as root (whose own rights the kernel would honour), else
// this user with its real-time limit at 0.
function asUserWithoutRealtime() {
  const dir = mkdtempSync(join(tmpdir(), 'bnk-nort-'));
  const bin = join(dir, 'brannock');
  writeFileSync(bin, `#!/bin/sh
ulimit -r 0 2>/dev/null
if [ "$(id -u)" = 0 ]; then
  chown -R nobody:nogroup "$HOME"
  exec setpriv --reuid=nobody --regid=nogroup --clear-groups -- "$BNK_REAL_BIN" "$@"
fi
exec "$BNK_REAL_BIN" "$@"
`);
  chmodSync(bin, 0o755);
  chmodSync(dir, 0o755);
  return { bin, env: { BNK_REAL_BIN: BRANNOCK, DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/system_bus_socket' }, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

test('audio threads at normal priority: the dropouts card says so, why, and what to install', async (t) => {
  const user = asUserWithoutRealtime();
  const prog = await startProgram({
    bin: user.bin,
    env: user.env,
    files: {
      'engine.json': JSON.stringify({ inputDevice: 'Microphone (USB Audio Device)', outputDevice: 'Speakers (Realtek(R) Audio)' }),
      'run-state.json': JSON.stringify({ mic: true, speakers: false }),
    },
  });
  try {
    const opened = await openPage(browser, t, prog, 'Health');
    if (!opened) return;
    const { page, errors } = opened;
    const line = card(page, 'Dropouts and glitches').getByTestId('realtime-line');
    await line.waitFor();
    const text = await line.innerText();
    assert.match(text, /^Brannock's audio threads run without real-time priority\. /);
    assert.match(text, /no system bus/);
    assert.match(text, /each gap is counted under Dropouts and glitches/);
    assert.match(text, /Fix: Install RealtimeKit, which gives desktop audio programs real-time priority: sudo apt install rtkit/);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
    user.remove();
  }
});
