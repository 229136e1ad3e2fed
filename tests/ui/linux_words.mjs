// The page check of the Linux words tests: every page, as a new user meets it, read for
// Windows words (Windows, its folders, ".exe" names, its device roles, its ducking) and
// Windows advice (drivers, VB-CABLE and administrator steps for the program's own devices,
// DPC latency, power plans, the registry, device naming), for a tool this build does
// not have and for a device's raw id in place of its name, the Health page with a sound
// check's report among them. What the machine itself names (its devices: the simulated
// one keeps VB-Audio cables) is the system's, not the program's, and is left out of the
// reading; a device of Brannock's own is read for the one name every page gives it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { command, startProgram, startPulse, until } from './harness.mjs';

// What the user reads: the text, and the words of titles, labels, placeholders and options.
function shownWords() {
  const parts = [document.body.innerText];
  for (const el of document.querySelectorAll('[title], [aria-label], [placeholder], option, [alt]')) {
    for (const a of ['title', 'aria-label', 'placeholder', 'alt']) {
      const v = el.getAttribute(a);
      if (v) parts.push(v);
    }
    if (el.tagName === 'OPTION') parts.push(el.textContent ?? '');
  }
  return parts.join('\n');
}

const FORBIDDEN = [
  [/windows/i, 'Windows'],
  [/%APPDATA%/i, '%APPDATA%'],
  [/\bWinUSB\b/i, 'WinUSB'],
  [/\.exe\b/i, '.exe'],
  [/(^|[\s"'(])[A-Za-z]:\\/, 'a drive-letter path'],
  [/all three roles/i, "Windows' three device roles"],
  [/communications/i, "Windows' communications device role"],
  [/\bBrannock(?:'s)?(?: Virtual Audio| own)? driver\b|\bits driver\b|\binstall the driver\b|\(driver\)/i, 'a Brannock driver'],
  [/VB-CABLE/i, 'VB-CABLE'],
  [/VB-Audio/i, 'VB-Audio'],
  [/\bDPC\b/i, "Windows' DPC latency"],
  [/turns everything else down/i, "Windows' communications ducking"],
  [/bnkctl/, 'a command-line tool this build does not have'],
  [/Stream Deck/i, 'a Stream Deck app Linux does not have'],
  [/administrator/i, 'administrator rights'],
  [/\.ps1\b|DRIVER\.md/i, "the driver package's scripts"],
  [/Device Manager|Terminal \(Admin\)/i, 'Windows tools'],
  [/power plan/i, 'a Windows power plan'],
  [/selective suspend/i, "Windows' USB selective suspend"],
  [/\bregistry\b/i, 'the registry'],
  [/Name the Brannock devices|password once/i, "Windows' device naming"],
  [/\{0\.0\.[01]\.[0-9a-f]{8}\}/i, 'a raw device id'],
  [/mic-to-cable/i, 'a cable where the voice goes to Brannock Mic'],
];

// A device of Brannock's own goes by one name on every page ("Brannock Mic feed", not what
// the system calls it): read before the machine's names are taken out. On a sound server
// nothing is a virtual cable either (`server`): Brannock's devices are its own.
const ONE_NAME = [
  [/\(Brannock Virtual Audio\)/, "a device of Brannock's own under the system's name"],
  [/Brannock (Microphone|Stream Mic|Chat Mic) \(Input\)/, "a feed of Brannock's own under the system's name"],
];
const ON_A_SERVER = [[/virtual cable/i, "Brannock's own device called a virtual cable"]];

// Every page, its folded parts and the removal preview: the lines with Windows words, or a
// device of Brannock's own under another name than its one, and the tab they were read in.
// `soundCheck`: a sound check runs meanwhile and its report is read too; `prepare(page)`:
// what the run does first (a fix applied), once past the terms; `server`: the run is on a
// real sound server, where no device is a cable.
export async function windowsWords(browser, prog, { soundCheck = true, prepare, server = false } = {}) {
  const page = await browser.context.newPage();
  await page.goto(prog.url);
  const dialog = page.getByRole('dialog', { name: 'Welcome to Brannock' });
  await dialog.waitFor();
  await page.waitForFunction(() => document.querySelector('[role=dialog] input[type=checkbox]'));
  const opening = await page.evaluate(shownWords);
  await dialog.getByRole('checkbox').check();
  await dialog.getByRole('button', { name: 'Agree and continue' }).click();
  await dialog.waitFor({ state: 'detached' });
  if (prepare) await prepare(page);
  // A sound check's report names the power state: it runs while the pages are read.
  if (soundCheck) await command(page, 'doctor_run_check');

  const nav = page.getByRole('navigation', { name: 'Pages' });
  // Every group open, so every page has its button.
  for (const head of await nav.locator('.nav-group-head[aria-expanded="false"]').all()) await head.click();
  const labels = (await nav.locator('.nav-item').allInnerTexts()).map((s) => s.trim()).filter(Boolean);
  assert.ok(labels.length >= 15, `only ${labels.length} pages in the navigation`);

  // The machine's own device names, longest first (one may hold another).
  const devices = [...new Set(((await command(page, 'engine_list_devices')) ?? []).map((d) => d.name).filter(Boolean))]
    .sort((a, b) => b.length - a.length);
  const found = [];
  const named = [...ONE_NAME, ...(server ? ON_A_SERVER : [])];
  const check = (where, text) => {
    for (const line of text.split('\n')) {
      const own = devices.reduce((l, name) => l.split(name).join('"…"'), line);
      for (const [re, name] of FORBIDDEN) if (re.test(own)) found.push(`${where}: ${name} in "${line.trim().slice(0, 160)}"`);
      for (const [re, name] of named) if (re.test(line)) found.push(`${where}: ${name} in "${line.trim().slice(0, 160)}"`);
    }
  };
  check('welcome', opening);
  for (const label of labels) {
    await nav.getByRole('button', { name: label, exact: true }).click();
    await page.getByRole('heading', { name: label, level: 1 }).waitFor();
    // Let the page's first answers and events arrive.
    await page.waitForTimeout(1500);
    // What folds away is read too.
    await page.evaluate(() => document.querySelectorAll('details').forEach((d) => (d.open = true)));
    // Let what opened render its contents.
    await page.waitForTimeout(200);
    check(label, await page.evaluate(shownWords));
  }

  // The sound check's report, on the Health page.
  if (soundCheck) {
    await until('the sound check reported', async () => (await command(page, 'doctor_status'))?.report, 60000);
    await nav.getByRole('button', { name: 'Health', exact: true }).click();
    await page.getByTestId('check-report').waitFor();
    check('Health, the sound check report', await page.evaluate(shownWords));
  }

  // What the removal would change and leave behind, as the Settings page previews it.
  await nav.getByRole('button', { name: 'Settings', exact: true }).click();
  const remove = page.locator('section.card', { has: page.getByRole('heading', { name: 'Remove Brannock', level: 2, exact: true }) });
  await remove.getByRole('button', { name: 'Remove Brannock cleanly…' }).click();
  await remove.getByText('This will:').waitFor();
  await page.evaluate(() => document.querySelectorAll('details').forEach((d) => (d.open = true)));
  await remove.getByText('What stays behind, and why').waitFor();
  check('Remove Brannock', await remove.evaluate((el) => el.innerText));
  return { found, page };
}

const pactl = (server, ...args) => execFileSync('pactl', [`--server=${server}`, ...args], { encoding: 'utf8' });

// Takes away a sink of the program's and the source over its monitor, as another program
// may: on PulseAudio the modules that hold them, on PipeWire (where they are nodes the
// program owns) the nodes themselves. `source` names the source when it has a name of its own.
function unloadDevice(server, name, source = '') {
  const lines = pactl(server, 'list', 'short', 'modules').split('\n');
  // The source over the sink's monitor first: it goes with the sink otherwise.
  const over = lines.filter((l) => l.includes(`master=${name}.`));
  const sink = lines.filter((l) => l.includes(`sink_name=${name}`));
  for (const line of [...over, ...sink]) pactl(server, 'unload-module', line.split(/\s+/)[0]);
  if (over.length + sink.length > 0 || !server.endsWith('/pulse/native')) return;
  const remote = `${server.slice('unix:'.length, -'/pulse/native'.length)}/pipewire-0`;
  const nodes = execFileSync('pw-cli', ['-r', remote, 'ls', 'Node'], { encoding: 'utf8' });
  for (const node of [source, name].filter(Boolean)) {
    const at = nodes.indexOf(`node.name = "${node}"`);
    if (at < 0) continue;
    const id = [...nodes.slice(0, at).matchAll(/\bid (\d+),/g)].pop()?.[1];
    if (id) execFileSync('pw-cli', ['-r', remote, 'destroy', id], { encoding: 'utf8' });
  }
}

// The page check on the Linux platform against a private sound server (`pipewire`: PipeWire
// with its PulseAudio server, else the PulseAudio daemon), the Streamer preset on; with
// `dropChat` the Chat Mic's devices are taken away first, and the notice's remedy (a start
// of Brannock) is then carried out and seen to work. Skips where the server is not installed.
export async function soundServerWords(browser, t, { pipewire = false, dropChat = false } = {}) {
  const pulse = await startPulse({ pipewire });
  if (pulse.missing) {
    t.skip(pulse.missing);
    return;
  }
  try {
    const env = { BRANNOCK_PLATFORM: 'linux', PULSE_SERVER: pulse.server };
    const prog = await startProgram({ env });
    try {
      const prepare = async (page) => {
        await command(page, 'vmics_apply_preset', { preset: 'streamer' });
        if (!dropChat) return;
        unloadDevice(pulse.server, 'brannock_chat_feed', 'brannock_chat_mic');
        await until('the Chat Mic without a device', async () => /Chat Mic has no device/.test((await command(page, 'vmics_state')).notice ?? ''));
      };
      const { found, page } = await windowsWords(browser, prog, { prepare, soundCheck: !dropChat, server: true });
      assert.deepEqual(found, []);
      // The pages were read on that server: its test devices are the program's devices.
      const devices = JSON.stringify(await command(page, 'engine_list_devices'));
      for (const name of ['Test Mic', 'Test Output']) assert.ok(devices.includes(name), `${name} is not among ${devices}`);
      if (!dropChat) return;
      // What the notice offers is what a start of Brannock does on this server.
      const { notice } = await command(page, 'vmics_state');
      assert.match(notice, /Chat Mic has no device: starting Brannock again adds Brannock's Stream Mic and Chat Mic to the sound server\./);
      await prog.stop({ keepHome: true });
      const again = await startProgram({ env, home: prog.home });
      try {
        const next = await browser.context.newPage();
        await next.goto(again.url);
        await until('the Chat Mic back after a start', async () => {
          const st = await command(next, 'vmics_state');
          return !st.notice && st.outputs?.find((o) => o.id === 'chat')?.capture;
        });
      } finally {
        await again.stop();
      }
    } finally {
      await prog.stop();
    }
  } finally {
    await pulse.stop();
  }
}
