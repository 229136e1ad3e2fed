// The Soundboard page in Chromium against the real back end on the simulated machine:
// import through the file picker and by dropping files, play and stop, edit, delete,
// record from the microphone and keep a part of the take.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { startProgram, launchBrowser, openPage, writeWavSamples } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A 48 kHz mono WAV of a tone.
function writeWav(path, seconds, freq = 440) {
  const samples = Array.from({ length: Math.round(48000 * seconds) }, (_, i) => (8000 / 32767) * Math.sin((2 * Math.PI * freq * i) / 48000));
  return writeWavSamples(path, samples);
}

// Imports a file through the Import… button and the browser's file picker.
async function importByPicker(page, file) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Import…' }).click()]);
  await chooser.setFiles(file);
}

function openSoundboard(t, prog) {
  return openPage(browser, t, prog, 'Soundboard');
}

// A command sent over the page's own bridge connection (for what other pages set).
async function command(page, cmd, args) {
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

test('sounds are imported by picker and by drop, played, stopped, edited and deleted', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openSoundboard(t, prog);
    if (!opened) return;
    const { page, errors } = opened;
    await page.getByText('No sounds yet').waitFor();
    const slots = page.getByRole('list', { name: 'Sounds' }).getByRole('listitem');

    // The browser's own file picker; the file is handed over to the program.
    const first = writeWav(join(prog.home, 'Big_Laugh.wav'), 3);
    await importByPicker(page, first);
    await slots.filter({ hasText: 'Big Laugh' }).waitFor();
    assert.ok(existsSync(join(prog.home, '.config', 'Brannock', 'sounds', '1-Big-Laugh.wav')));

    // Dropped files: sounds imported in order, other files ignored.
    const drops = [writeWav(join(prog.home, 'drum-hit.wav'), 0.5, 220), join(prog.home, 'notes.txt'), writeWav(join(prog.home, 'Airhorn.WAV'), 0.5, 880)];
    writeFileSync(drops[1], 'not a sound');
    const uris = drops.map((p) => pathToFileURL(p).href).join('\r\n');
    await page.evaluate((uris) => {
      const dt = new DataTransfer();
      dt.setData('text/uri-list', uris);
      window.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, cancelable: true }));
      window.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, cancelable: true }));
    }, uris);
    await slots.nth(2).waitFor();
    assert.deepEqual(await slots.locator('.slot-name').allInnerTexts(), ['Big Laugh', 'drum hit', 'Airhorn']);
    await page.getByText('3 sounds ·').waitFor();

    // The desktop window names dropped files itself, by their paths.
    const bell = writeWav(join(prog.home, 'Bell.wav'), 0.3, 1000);
    await command(page, 'shell:event.emit_to', { target: 'main', event: 'window:files-dropped', payload: { paths: [drops[1], bell] } });
    await slots.filter({ hasText: 'Bell' }).waitFor();
    await page.getByText('4 sounds ·').waitFor();

    // Play and stop: the stop button shows while the sound plays.
    const laugh = slots.filter({ hasText: 'Big Laugh' });
    await laugh.getByRole('button', { name: /Big Laugh/ }).first().click();
    await laugh.getByRole('button', { name: 'Stop Big Laugh' }).waitFor();
    await laugh.getByRole('button', { name: 'Stop Big Laugh' }).click();
    await laugh.getByRole('button', { name: 'Stop Big Laugh' }).waitFor({ state: 'detached' });

    // Edit: rename, then delete another sound.
    await laugh.getByRole('button', { name: 'Edit Big Laugh' }).click();
    await page.getByRole('heading', { name: 'Edit “Big Laugh”' }).waitFor();
    await page.getByRole('textbox', { name: 'Name' }).fill('Giggle');
    await page.getByRole('button', { name: 'Rename' }).click();
    await slots.filter({ hasText: 'Giggle' }).waitFor();
    await page.getByRole('button', { name: 'Close' }).click();
    await slots.filter({ hasText: 'drum hit' }).getByRole('button', { name: 'Edit drum hit' }).click();
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByText('Delete the file too?').waitFor();
    await page.getByRole('button', { name: 'Yes, delete' }).click();
    await slots.filter({ hasText: 'drum hit' }).waitFor({ state: 'detached' });
    assert.equal(await slots.count(), 3);

    // A path that is not a file: the error line says so.
    await command(page, 'shell:event.emit_to', { target: 'main', event: 'window:files-dropped', payload: { paths: [join(prog.home, 'nothing.wav')] } });
    await page.getByRole('alert').filter({ hasText: 'nothing.wav is not a file' }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('a take recorded from the microphone becomes a sound', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openSoundboard(t, prog);
    if (!opened) return;
    const { page, errors } = opened;
    const record = page.getByRole('main').getByRole('button', { name: 'Record', exact: true });
    await record.waitFor();
    // Without a microphone chosen on the Chain page the recorder cannot start.
    await command(page, 'engine_set', { path: 'inputDevice', value: null });
    await page.waitForFunction(() => document.querySelector('button[title="Choose an input device on the Chain page"]'));
    assert.equal(await record.isDisabled(), true);
    assert.equal(await record.getAttribute('title'), 'Choose an input device on the Chain page');

    // The Chain page's choice of microphone, made over the bridge.
    await command(page, 'engine_set', { path: 'inputDevice', value: 'Microphone (USB Audio Device)' });
    await page.waitForFunction(() => !document.querySelector('button[title="Choose an input device on the Chain page"]'));
    assert.equal(await record.getAttribute('title'), 'Records Microphone (USB Audio Device)');
    await record.click();
    const stop = page.getByRole('button', { name: /^Stop \(\d+ \/ 30 s\)$/ });
    await stop.waitFor();
    await page.getByText('Recording the raw microphone (Microphone (USB Audio Device))… stops by itself at 30 s.').waitFor();
    // Let 1.5 s of the take record.
    await page.waitForTimeout(1500);
    await stop.click();
    await page.getByText(/^take \d\.\d\d s, peak -?\d+\.\d dBFS$/).waitFor();

    // Keep a part: the end 0.2 s earlier.
    const end = page.getByRole('slider', { name: 'End' });
    await end.focus();
    for (let i = 0; i < 20; i++) await end.press('ArrowLeft');
    const save = page.getByRole('button', { name: /^Save \d\.\d\d s as a sound$/ });
    const label = await save.innerText();
    await page.getByRole('textbox', { name: 'Name for the new sound' }).fill('My take');
    await save.click();
    const slot = page.getByRole('list', { name: 'Sounds' }).getByRole('listitem').filter({ hasText: 'My take' });
    await slot.waitFor();
    const kept = Number(label.match(/\d\.\d\d/)[0]);
    assert.match(await slot.innerText(), new RegExp(`${kept.toFixed(1)} s`));
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('a sound becomes a chop pad, plays its degrees, and a grab needs the replay buffer', async (t) => {
  const prog = await startProgram();
  try {
    const opened = await openSoundboard(t, prog);
    if (!opened) return;
    const { page, errors } = opened;
    await page.getByText('No sounds yet').waitFor();
    const slots = page.getByRole('list', { name: 'Sounds' }).getByRole('listitem');
    // A tone at D4 (293.66 Hz): degree 0 lands on the key's nearest note.
    const tone = writeWav(join(prog.home, 'Hum.wav'), 1, 293.66);
    await importByPicker(page, tone);
    const hum = slots.filter({ hasText: 'Hum' });
    await hum.waitFor();

    await hum.getByRole('button', { name: 'Edit Hum' }).click();
    const card = page.locator('section.card', { has: page.getByRole('heading', { name: 'Vocal chop', exact: true }) });
    await card.getByText('Make this sound a chop pad').waitFor();
    await card.getByRole('switch', { name: 'Plain sound' }).check({ force: true });
    await card.getByText('Sung at D4').waitFor();
    const degrees = card.getByRole('group', { name: 'Degrees' });
    assert.deepEqual(await degrees.getByRole('button').allInnerTexts(),
      ['-7', '-5', '-3', '-1', '0', '+1', '+2', '+3', '+4', '+5', '+6', '+7', '+9', '+11', '+14']);
    // The range of a fresh pad: 22 keys from C4.
    assert.equal(await card.getByRole('combobox', { name: 'To' }).evaluate((s) => s.options[s.selectedIndex]?.text), 'A5');
    await degrees.getByRole('button', { name: '+2' }).click();
    await hum.getByRole('button', { name: 'Stop Hum' }).waitFor();
    await degrees.getByRole('button', { name: '0', exact: true }).click();

    // "Grab last phrase" without the replay buffer: the page's error line says why.
    await page.getByRole('button', { name: 'Grab last phrase' }).click();
    await page.getByRole('alert').filter({ hasText: 'replay buffer' }).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
