// The Debian package made from this build, unpacked into a scratch root (`dpkg -x`) and
// started there on the simulated machine with the browser front-end; and a `cmake
// --install` into a prefix of its own. In both the launcher in bin starts the program in
// libexec, which finds its helpers (the plug-in host, the speech recogniser), its ONNX
// Runtime and its documents from where it lies.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const BUILD = process.env.BNK_BUILD_DIR;
const CPACK = process.env.BNK_CPACK ?? 'cpack';
const CMAKE = process.env.BNK_CMAKE ?? 'cmake';

const scratch = mkdtempSync(join(tmpdir(), 'bnk-install-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { encoding: 'utf8', maxBuffer: 64 << 20, ...opts });

// What an installed tree must hold, relative to its prefix.
const LAYOUT = [
  'bin/brannock',
  'libexec/brannock/brannock',
  'libexec/brannock/bnk-pluginhost',
  'libexec/brannock/whisper-cli',
  'lib/brannock/libonnxruntime.so.1',
  'share/applications/brannock.desktop',
  'share/metainfo/com.moravel.brannock.metainfo.xml',
  'share/icons/hicolor/scalable/apps/brannock.svg',
  'share/icons/hicolor/48x48/apps/brannock.png',
  'share/icons/hicolor/256x256/apps/brannock.png',
  'share/doc/brannock/UDEV.md',
  'share/doc/brannock/licences/whisper.cpp.txt',
];

// The repair names the document where this copy's documents are installed.
function repairPointsHere(prefix) {
  const r = spawnSync(join(prefix, 'bin/brannock'), ['--repair-mic'], {
    encoding: 'utf8',
    env: { ...process.env, HOME: scratch, XDG_CONFIG_HOME: join(scratch, 'config'), BRANNOCK_PLATFORM: 'linux' },
  });
  assert.equal(r.status, 3, r.stderr);
  assert.match(r.stdout, new RegExp(`described in ${join(prefix, 'share/doc/brannock/UDEV.md').replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}:`));
}

// A stop signal sent as soon as the launcher has handed over, while the program's
// libraries still load, ends the run through its shutdown with code 0.
async function stopsAtOnce(prefix) {
  const home = mkdtempSync(join(scratch, 'stop-'));
  mkdirSync(join(home, 'run'), { mode: 0o700 });
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_RUNTIME_DIR: join(home, 'run'),
    BRANNOCK_PLATFORM: 'sim', BRANNOCK_FRONTEND: 'browser', BRANNOCK_LOG: 'info' };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const program = join(prefix, 'libexec/brannock/brannock');
  const child = spawn(join(prefix, 'bin/brannock'), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  // 'close' comes once the output is read too.
  const end = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  const exe = () => { try { return readlinkSync(`/proc/${child.pid}/exe`); } catch { return null; } };
  const deadline = Date.now() + 30000;
  while (exe() !== program && Date.now() < deadline && child.exitCode === null);
  assert.equal(exe(), program, `the launcher did not start ${program}: ${log}`);
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 30000);
  const result = await end;
  clearTimeout(timer);
  assert.deepEqual(result, { code: 0, signal: null }, log);
  assert.match(log, /brannock: stopping on signal 15/);
  assert.match(log, /brannock: exiting with code 0/);
}

let deb;
let root;
before(() => {
  const out = join(scratch, 'pkg');
  run(CPACK, ['-G', 'DEB', '--config', join(BUILD, 'CPackConfig.cmake'), '-B', out]);
  deb = join(out, readdirSync(out).find((f) => f.endsWith('.deb')));
  root = join(scratch, 'root');
  run('dpkg', ['-x', deb, root]);
});

test('the package holds the install layout and depends on what the program loads', () => {
  for (const rel of LAYOUT) assert.ok(existsSync(join(root, 'usr', rel)), `the package lacks /usr/${rel}`);
  // The launcher runs without the loader: no interpreter, no libraries.
  assert.doesNotMatch(run('readelf', ['-l', join(root, 'usr/bin/brannock')]), /program interpreter/);
  const depends = run('dpkg-deb', ['-f', deb, 'Depends']);
  // From the program itself, its plug-in host, the recogniser (OpenMP's runtime), and the
  // desktop window and decoder it carries.
  for (const pkg of ['libc6', 'libpulse0', 'libstdc++6', 'libgomp1', 'libwebkit2gtk-4.1-0', 'libayatana-appindicator3-1', 'libavcodec59'])
    assert.match(depends, new RegExp(`(^|, )${pkg.replace(/[.+]/g, '\\$&')}( |,|$)`), `Depends lacks ${pkg}: ${depends}`);
  assert.equal(run('dpkg-deb', ['-f', deb, 'Package']).trim(), 'brannock');
  // The recogniser, stripped as packed, still runs; whisper.cpp's licence comes with it.
  assert.match(run(join(root, 'usr/libexec/brannock/whisper-cli'), ['--version']), /^whisper\.cpp version: \d+\.\d+\.\d+$/m);
  assert.match(readFileSync(join(root, 'usr/share/doc/brannock/licences/whisper.cpp.txt'), 'utf8'), /^MIT License/);
});

test('the desktop entry and the metainfo pass their validators and name this version', () => {
  run('desktop-file-validate', [join(root, 'usr/share/applications/brannock.desktop')]);
  run('appstreamcli', ['validate', '--no-net', join(root, 'usr/share/metainfo/com.moravel.brannock.metainfo.xml')]);
  const entry = readFileSync(join(root, 'usr/share/applications/brannock.desktop'), 'utf8');
  assert.match(entry, /^Exec=brannock$/m);
  assert.match(entry, /^Categories=AudioVideo;Audio;$/m);
  const version = run(join(root, 'usr/bin/brannock'), ['--version']).trim().replace(/^brannock /, '');
  const info = readFileSync(join(root, 'usr/share/metainfo/com.moravel.brannock.metainfo.xml'), 'utf8');
  assert.equal(info.match(/<release version="([^"]+)"/)?.[1], version, 'the newest release in the metainfo');
});

test('the unpacked program runs from its root: it answers, finds its helper and runtime, and quits cleanly', async () => {
  const program = join(root, 'usr/bin/brannock');
  process.env.BRANNOCK_BIN = program;
  const { startProgram, launchBrowser, command, until } = await import('../ui/harness.mjs');
  repairPointsHere(join(root, 'usr'));
  // A rack with the plug-in host's own test gain: it runs only when the host is found.
  const cls = { kind: 'internal', path: 'internal:gain', uid: 'gain', name: 'Test gain', vendor: 'Brannock', version: '1',
    category: 'Fx', inputs: 1, outputs: 1, monoOk: true, stereoOk: false, latency: 0, hasEditor: false, params: 1 };
  const rack = (slots) => ({ bypass: false, mode: 'same', budgetMs: 5, slots });
  const plugins = { version: 1, folders: [], blocklist: [], nextKey: 10,
    racks: { micPre: rack([{ key: 1, kind: 'internal', path: 'internal:gain', uid: 'gain', name: '', vendor: 'Brannock', bypass: false, fold: 'sum' }]),
      micPost: rack([]), speakers: rack([]) } };
  const cache = { entries: [{ path: 'internal:gain', size: 0, mtime: 0, classes: [cls], skipped: [], error: null }], scannedAt: '2026-01-01T10:00:00Z' };
  const prog = await startProgram({
    settings: { termsAcceptedAt: '2026-01-01T00:00:00Z', termsVersion: '2026-10-06' },
    env: { BNK_PLUGINHOST_INTERNAL: '1', ORT_DYLIB_PATH: '' },
    files: { 'plugins.json': JSON.stringify(plugins), 'plugin-cache.json': JSON.stringify(cache) },
  });
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    const answer = await page.goto(prog.url);
    assert.equal(answer.status(), 200);
    const info = await command(page, 'app_info');
    assert.equal(info.exePath, join(root, 'usr/libexec/brannock/brannock'));
    assert.equal(info.package, null, 'an unpacked copy belongs to no package');
    // ONNX Runtime from /usr/lib/brannock beside the program, not from the environment.
    const karaoke = await command(page, 'karaoke_state');
    assert.equal(karaoke.models.find((m) => m.id === 'spleeter')?.runtime, true, 'the neural runtime is found');
    // The recogniser from libexec/brannock beside the program.
    const { whisper } = await command(page, 'takes_state');
    assert.equal(whisper.runtimePath, join(root, 'usr/libexec/brannock/whisper-cli'));
    assert.equal(whisper.runtimeOrigin, 'program');
    let rack;
    await until('the rack\'s plug-in host to run', async () => {
      rack = (await command(page, 'plugins_state')).racks.find((r) => r.id === 'micPre');
      return rack.status === 'running' || rack.status === 'failed';
    });
    assert.equal(rack.status, 'running', rack.error);
  } finally {
    await browser.close();
    const end = await prog.stop();
    assert.deepEqual(end, { code: 0, signal: null });
  }
  await stopsAtOnce(join(root, 'usr'));
});

test('cmake --install lays out a prefix whose program finds its files there', async () => {
  const prefix = join(scratch, 'prefix');
  run(CMAKE, ['--install', BUILD, '--prefix', prefix]);
  for (const rel of LAYOUT) assert.ok(existsSync(join(prefix, rel)), `the prefix lacks ${rel}`);
  repairPointsHere(prefix);
  await stopsAtOnce(prefix);
});
