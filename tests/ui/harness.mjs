// Starts the program with the browser front-end on the simulated machine and a
// fresh data folder, and drives Debian's Chromium through playwright-core.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createRequire } from 'node:module';
import { connect, createServer } from 'node:net';

const require = createRequire(new URL('../../ui/package.json', import.meta.url));
const { chromium } = require('playwright-core');

export const BRANNOCK = process.env.BRANNOCK_BIN;
export const CHROMIUM = process.env.CHROMIUM_BIN ?? '/usr/bin/chromium';

// `files`: paths under the data folder and their contents, laid out before the start.
// `scenario`: the simulated machine's live audio (see src/platform/sim/sim_scenario.hpp),
// written to the run's folder and named through BRANNOCK_SIM_SCENARIO.
// `home`: the folder of an earlier run (stopped with `keepHome`), for a new start of the
// same user. `bin`: another path of the program (a link with files of its own beside it).
export async function startProgram({ settings, env: extra, files, scenario, home: earlier, bin = BRANNOCK } = {}) {
  if (!BRANNOCK) throw new Error('BRANNOCK_BIN is not set');
  const home = earlier ?? mkdtempSync(join(tmpdir(), 'bnk-ui-'));
  const config = join(home, '.config');
  if (settings) {
    mkdirSync(join(config, 'Brannock'), { recursive: true });
    writeFileSync(join(config, 'Brannock', 'settings.json'), JSON.stringify(settings));
  }
  for (const [rel, text] of Object.entries(files ?? {})) {
    const path = join(config, 'Brannock', rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, text);
  }
  // A runtime folder of its own, so no other running program takes this start over.
  const runtime = join(home, 'run');
  mkdirSync(runtime, { mode: 0o700, recursive: true });
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: config, XDG_RUNTIME_DIR: runtime, BRANNOCK_PLATFORM: 'sim', BRANNOCK_FRONTEND: 'browser', ...extra };
  if (scenario) {
    writeFileSync(join(home, 'scenario.json'), JSON.stringify(scenario));
    env.BRANNOCK_SIM_SCENARIO = join(home, 'scenario.json');
  }
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(bin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`no link within 60 s; stderr: ${err}`)), 60000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/Open (http:\/\/127\.0\.0\.1:\d+\/\?t=[0-9a-f]+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`brannock exited with ${code}: ${err}`)));
  });
  return {
    url,
    home,
    pid: child.pid,
    // Whether the program still runs (a restart replaces it in place: the same process).
    running: () => child.exitCode === null && child.signalCode === null,
    // Ends the program with SIGTERM; resolves to how it ended ({ code, signal }). The
    // run's folder goes too, unless `keepHome` keeps it for a new start.
    async stop({ keepHome = false } = {}) {
      if (child.exitCode === null && child.signalCode === null) {
        const done = new Promise((r) => child.on('exit', r));
        child.kill('SIGTERM');
        await Promise.race([done, new Promise((r) => setTimeout(r, 10000))]);
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      }
      if (!keepHome) rmSync(home, { recursive: true, force: true });
      return { code: child.exitCode, signal: child.signalCode };
    },
  };
}

export const PULSE_DAEMON = process.env.BNK_PULSE_DAEMON_BIN;

// A private sound server of the test's own (null sinks and a test microphone), by the
// helper the sound-server tests' daemon is built into: the PulseAudio daemon, or with
// `pipewire` PipeWire with its PulseAudio server. Resolves to { server, stop } or, only
// when a package is not installed, to { missing: why }; any other trouble throws.
export async function startPulse({ pipewire = false } = {}) {
  if (!PULSE_DAEMON) throw new Error('BNK_PULSE_DAEMON_BIN is not set');
  const child = spawn(PULSE_DAEMON, pipewire ? ['pipewire'] : [], { stdio: ['pipe', 'pipe', 'pipe'] });
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const line = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`the sound server did not start within 30 s: ${err}`)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, nl));
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      resolve(out || `failed the helper exited with ${code}: ${err}`);
    });
  });
  const [word, ...rest] = line.split(' ');
  const text = rest.join(' ');
  if (word === 'missing') return { missing: text };
  if (word !== 'server') {
    child.kill('SIGTERM');
    throw new Error(`the private ${pipewire ? 'PipeWire' : 'PulseAudio daemon'} did not start: ${text}`);
  }
  return {
    server: text,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const done = new Promise((r) => child.on('exit', r));
      child.stdin.end();
      await Promise.race([done, new Promise((r) => setTimeout(r, 10000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    },
  };
}

// Runs `body(prog, pulse)` with the program on the Linux platform against a private sound
// server of its own (as `startPulse`), and stops both after; skips the test where the
// server is not installed. `env`: more of the program's environment.
export async function onSoundServer(t, { pipewire = false, env = {} } = {}, body) {
  const pulse = await startPulse({ pipewire });
  if (pulse.missing) {
    t.skip(pulse.missing);
    return;
  }
  try {
    const prog = await startProgram({ env: { BRANNOCK_PLATFORM: 'linux', PULSE_SERVER: pulse.server, ...env } });
    try {
      await body(prog, pulse);
    } finally {
      await prog.stop();
    }
  } finally {
    await pulse.stop();
  }
}

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'bnk-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1180, height: 760 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens the program in a new tab, accepts the terms and goes to a page by its navigation
// label; throws when the terms dialog cannot be agreed to.
export async function openPage(browser, t, prog, label) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(prog.url);
  const dialog = page.getByRole('dialog', { name: 'Welcome to Brannock' });
  await dialog.waitFor();
  await page.waitForFunction(() => document.querySelector('[role=dialog] input[type=checkbox], [role=dialog] .error-line'));
  // A broken terms dialog must fail the suite, not pass it by skipping.
  if ((await dialog.getByRole('checkbox').count()) === 0) {
    throw new Error(`the terms dialog shows no checkbox: ${await dialog.innerText()}`);
  }
  await dialog.getByRole('checkbox').check();
  await dialog.getByRole('button', { name: 'Agree and continue' }).click();
  await dialog.waitFor({ state: 'detached' });
  await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: label, exact: true }).click();
  await page.getByRole('heading', { name: label, level: 1 }).waitFor();
  return { page, errors };
}

// A command sent over the page's own bridge connection (for what the page under test
// does not show); resolves to its answer, rejects with its error text.
export async function command(page, cmd, args = {}) {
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

// A 48 kHz mono 16-bit WAV file of samples in -1..1 (clipped); returns the path.
export function writeWavSamples(path, samples) {
  const data = Buffer.alloc(samples.length * 2);
  samples.forEach((v, i) => data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(v * 32767))), i * 2));
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(48000, 24);
  h.writeUInt32LE(96000, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  writeFileSync(path, Buffer.concat([h, data]));
  return path;
}

// A card of the page by its heading.
export const card = (page, title) => page.locator('section.card', { has: page.getByRole('heading', { name: title, level: 2, exact: true }) });

// Polls `check` until it answers something truthy (which it returns), or fails after `ms`.
export async function until(what, check, ms = 20000) {
  const end = Date.now() + ms;
  for (;;) {
    const last = await check();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A loopback port for a server the program opens itself, kept from everyone else until
// the program binds it: a port merely found free and let go can be taken by another test
// (its own pick of a free port, an outgoing connection) before the program gets there.
// The port's one connection is closed from the listening side first, which leaves that
// side in TIME_WAIT for a minute: the kernel's choice of a free port passes over it, and
// the program's bind (with SO_REUSEADDR, as every listener of the program has) takes it.
export function reservedPort() {
  return new Promise((resolve, reject) => {
    const srv = createServer((s) => s.destroy());
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      const c = connect(port, '127.0.0.1');
      c.once('error', reject);
      c.on('close', () => srv.close(() => resolve(port)));
    });
  });
}
