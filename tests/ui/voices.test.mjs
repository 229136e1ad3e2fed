// The Voices page in Chromium against the real back end on the simulated machine: the
// Hotkeys card (capture a chord, switch push-to-talk, change a mode, remove a chord) and
// the singing cards (type to speak with its quick phrases, Live Tune's retune speed, a
// harmony voice stored off the list, and the Music card reading a song an application plays).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage, command, writeWavSamples } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Polls until `check` holds (CI machines are slow); the last failure is thrown.
async function eventually(check, timeout = 15000) {
  const until = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (e) {
      if (Date.now() > until) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}

const rowOf = (state, action) => state.bindings.find((b) => b.action === action);

test('hotkeys are captured, switched, moded and removed from the Voices page', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Voices');
    if (!opened) return;
    const { page, errors } = opened;
    const ptt = page.locator('.hotkey-row', { hasText: 'Push to talk' });
    await ptt.waitFor();

    // A captured chord is stored in its canonical text.
    await ptt.getByRole('button', { name: 'set hotkey' }).click();
    await ptt.getByRole('button', { name: 'press keys…' }).waitFor();
    await page.keyboard.press('Control+Alt+KeyK');
    await ptt.getByRole('button', { name: 'Ctrl+Alt+K' }).waitFor();
    await eventually(async () => assert.equal(rowOf(await command(page, 'hotkey_list', {}), 'pushToTalk').shortcut, 'Ctrl+Alt+K'));
    const file = join(prog.home, '.config', 'Brannock', 'hotkeys.json');
    assert.match(readFileSync(file, 'utf8'), /"shortcut": "Ctrl\+Alt\+K"/);

    // Push-to-talk on mutes the microphone.
    await ptt.getByRole('switch').check({ force: true });
    await eventually(async () => {
      assert.equal((await command(page, 'hotkey_list', {})).pushToTalkEnabled, true);
      assert.equal((await command(page, 'engine_params', {})).muted, true);
    });

    // The reserved chord is refused with its reason on the page.
    const fx = page.locator('.hotkey-row', { hasText: 'Voice FX on/off' });
    await fx.getByRole('button', { name: 'set hotkey' }).click();
    await page.keyboard.press('Control+Shift+KeyM');
    await page.getByRole('alert').filter({ hasText: 'Ctrl+Shift+M is reserved for the microphone mute' }).first().waitFor();

    // A toggle set to Hold.
    await fx.getByRole('button', { name: 'set hotkey' }).click();
    await page.keyboard.press('F6');
    await fx.getByRole('button', { name: 'F6' }).waitFor();
    await fx.getByRole('combobox').selectOption({ label: 'Hold: on while held' });
    await eventually(async () => assert.equal(rowOf(await command(page, 'hotkey_list', {}), 'voiceToggle').mode, 'hold'));

    // Removing the chord forgets it.
    await fx.getByRole('button', { name: 'Remove this hotkey' }).click();
    await fx.getByRole('button', { name: 'set hotkey' }).waitFor();
    await eventually(async () => assert.equal(rowOf(await command(page, 'hotkey_list', {}), 'voiceToggle').shortcut, null));
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// Polls `read` until `ok` holds for its value (generous: CI machines are slow).
async function until(read, ok, what, timeout = 20000) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await read();
    if (ok(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`${what}: last ${JSON.stringify(last)}`);
}

test('type to speak: say a line, edit the quick phrases', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Voices');
    if (!opened) return;
    const { page, errors } = opened;
    const card = page.locator('section.card', { has: page.getByRole('heading', { name: 'Type to speak', exact: true }) });
    await card.getByRole('button', { name: 'Be right back' }).waitFor();
    await card.getByText('starts the chain when you speak').waitFor();
    // A label too long for its button ends on a whole word; the tooltip says it all.
    const long = card.getByRole('button', { name: /^I can't talk/ });
    assert.equal(await long.innerText(), 'I can\'t talk right now, but I can hear\u2026');
    assert.equal(await long.getAttribute('title'), 'I can\'t talk right now, but I can hear you');

    // A typed line is queued and lands in the history, spoken or refused by the chain.
    await card.getByRole('textbox').first().fill('hello from the test');
    await card.getByRole('textbox').first().press('Enter');
    await until(() => command(page, 'speak_state'), (s) => s.history.includes('hello from the test') && s.phase === 'idle',
      'the line was handled');

    // The editor: 24 phrases at most; rows without text are dropped, empty labels kept.
    await card.getByRole('button', { name: 'Edit', exact: true }).click();
    const editor = card.getByTestId('phrase-editor');
    const add = editor.getByRole('button', { name: 'Add', exact: true });
    for (let i = 6; i < 24; i++) await add.click();
    assert.equal(await add.isDisabled(), true, 'Add stops at 24 phrases');
    const labels = editor.getByRole('textbox', { name: 'Button label' });
    const texts = editor.getByRole('textbox', { name: 'What it says' });
    assert.equal(await labels.count(), 24);
    await texts.nth(6).fill('Only text here');
    await editor.getByRole('button', { name: 'Save' }).click();
    await editor.waitFor({ state: 'detached' });
    const saved = await until(() => command(page, 'speak_settings'), (s) => s.phrases.length === 7, 'the phrases were saved');
    assert.deepEqual(saved.phrases[6], { label: 'Only text here', text: 'Only text here' });
    await card.getByRole('button', { name: 'Only text here' }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('Live Tune, Harmony and Music cards read the engine parameters', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openPage(browser, t, prog, 'Voices');
    if (!opened) return;
    const { page, errors } = opened;
    await command(page, 'engine_set', { path: 'tune.enabled', value: true });
    await command(page, 'engine_set', { path: 'tune.speedMs', value: 300 });
    const tune = page.locator('section.card', { has: page.getByRole('heading', { name: 'Live Tune', exact: true }) });
    await tune.getByText('Natural (300 ms)').first().waitFor();

    await command(page, 'engine_set', { path: 'harmony.voices.0.unit', value: 'degrees' });
    await command(page, 'engine_set', { path: 'harmony.voices.0.interval', value: 6 });
    const voice1 = page.getByTestId('harmony-voice-1');
    await until(() => voice1.getByRole('combobox', { name: 'Interval' }).evaluate((s) => s.options[s.selectedIndex]?.text),
      (text) => text === '+6 steps', 'the stored interval shows as steps');

    // The Music card reads the analyser: off until it is switched on.
    const music = page.locator('section.card', { has: page.getByRole('heading', { name: 'Music', exact: true }) });
    await music.getByRole('switch', { name: /: Off$/ }).waitFor();
    assert.equal(await music.locator('.banner.error').count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// A C major triad under a click at 120 bpm, 4 s of 48 kHz mono (it loops seamlessly).
function writeMusicWav(path) {
  const samples = Array.from({ length: 48000 * 4 }, (_, i) => {
    const t = i / 48000;
    let s = 0;
    for (const hz of [261.63, 329.63, 392.0]) s += 0.15 * Math.sin(2 * Math.PI * hz * t);
    const into = t % 0.5;
    if (into < 0.03) s += 0.5 * Math.exp(-into * 150) * Math.sin(2 * Math.PI * 3500 * t);
    return s;
  });
  return writeWavSamples(path, samples);
}

test('the Music card shows what the analyser hears in a playing application', async (t) => {
  const wav = writeMusicWav(join(mkdtempSync(join(tmpdir(), 'bnk-music-')), 'music.wav'));
  const prog = await startProgram({
    scenario: { processes: [{ pid: 4100, image: 'C:\\Apps\\Spotify.exe', name: 'Spotify', wav, loop: true }] },
  });
  try {
    const opened = await openPage(browser, t, prog, 'Voices');
    if (!opened) return;
    const { page, errors } = opened;
    const music = page.locator('section.card', { has: page.getByRole('heading', { name: 'Music', exact: true }) });
    await music.getByRole('switch', { name: /: Off$/ }).check({ force: true });
    await music.getByRole('switch', { name: 'Listening' }).waitFor();
    // Heard within seconds: the pill, the key with how sure it is, the tempo and the beat light.
    await music.getByText('hearing', { exact: true }).waitFor({ timeout: 30000 });
    await music.getByText('C major', { exact: true }).waitFor({ timeout: 30000 });
    assert.match(await music.locator('.reading .muted').first().innerText(), /^\d+ % sure/);
    await music.getByText('120 BPM').waitFor({ timeout: 30000 });
    // The light is on for 15 % of each beat: looked at on every frame, since a look every
    // 500 ms (the locator's retry pace) falls on the same phase of a 120 BPM beat each time.
    const light = await music.locator('.beat').elementHandle();
    await page.waitForFunction((el) => el.classList.contains('on'), light, { polling: 'raf', timeout: 30000 });
    await music.getByText(/^From Everything playing/).waitFor();
    const listen = music.getByRole('combobox', { name: 'Listen to' });
    assert.ok((await listen.locator('option').allInnerTexts()).includes('Spotify ♪'));

    // An application that plays nothing: the card waits and says why.
    await command(page, 'engine_set', { path: 'music.analyser.listen', value: 'app:vlc.exe' });
    await music.getByText('waiting for the source', { exact: true }).waitFor();
    await music.getByText('Vlc is not playing anything yet.').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
