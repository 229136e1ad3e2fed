// The pages' file pickers in a browser page: the browser's own picker, the file handed
// to the program in pieces over the bridge, a file for one use removed once it was used,
// a file a setting names kept in the program's own files folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage, writeWavSamples, until, card } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Files waiting in the browser host's staging folders of this run.
function staged(home) {
  const out = [];
  const walk = (dir) => {
    for (const e of readdirSync(dir, { withFileTypes: true })) {
      const p = join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else out.push(p);
    }
  };
  for (const e of readdirSync(join(home, 'run'))) if (e.startsWith('brannock-files-')) walk(join(home, 'run', e));
  return out;
}

async function choose(page, button, file) {
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), button.click()]);
  await chooser.setFiles(file);
}

async function goTo(page, label) {
  await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: label, exact: true }).click();
  await page.getByRole('heading', { name: label, level: 1 }).waitFor();
}

test('a file for one use is handed over in pieces and removed after it was used', async (t) => {
  const prog = await startProgram();
  try {
    const { page, errors } = await openPage(browser, t, prog, 'Soundboard');
    await page.getByText('No sounds yet').waitFor();
    // 40 s of sound (3.8 MB): more than one piece of the hand-over.
    const samples = Array.from({ length: 48000 * 40 }, (_, i) => 0.2 * Math.sin((2 * Math.PI * 330 * i) / 48000));
    const wav = writeWavSamples(join(prog.home, 'Long Laugh.wav'), samples);
    await choose(page, page.getByRole('button', { name: 'Import…' }), wav);
    await page.getByRole('list', { name: 'Sounds' }).getByRole('listitem').filter({ hasText: 'Long Laugh' }).waitFor();
    const copy = join(prog.home, '.config', 'Brannock', 'sounds', '1-Long-Laugh.wav');
    assert.ok(readFileSync(copy).equals(readFileSync(wav)), 'the library holds the chosen file byte for byte');
    await until('the handed-over copy to be removed', () => staged(prog.home).length === 0);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('a file a setting names is kept for the next start', async (t) => {
  const prog = await startProgram();
  try {
    const { page, errors } = await openPage(browser, t, prog, 'Looper');
    const ir = writeWavSamples(join(prog.home, 'Room IR.wav'), Array.from({ length: 4800 }, (_, i) => Math.exp(-i / 400)));
    await choose(page, page.getByRole('button', { name: 'Load IR…' }), ir);
    const kept = join(prog.home, '.config', 'Brannock', 'files', 'Room IR.wav');
    await page.getByRole('button', { name: 'Change…' }).waitFor();
    assert.ok(readFileSync(kept).equals(readFileSync(ir)));
    assert.equal(statSync(join(prog.home, '.config', 'Brannock', 'files')).mode & 0o777, 0o700);
    const looperJson = join(prog.home, '.config', 'Brannock', 'looper.json');
    await until('looper.json to name the kept file', () => existsSync(looperJson) && readFileSync(looperJson, 'utf8').includes(JSON.stringify(kept).slice(1, -1)));
    assert.deepEqual(staged(prog.home), []);

    // The backing track of karaoke the same way; choosing the same file again keeps one copy.
    await goTo(page, 'Karaoke');
    await card(page, 'Karaoke').getByRole('radio', { name: /A backing track/ }).check();
    const track = writeWavSamples(join(prog.home, 'Song.wav'), Array.from({ length: 48000 }, (_, i) => 0.1 * Math.sin(i / 10)));
    for (let round = 0; round < 2; round++) {
      await choose(page, page.getByRole('button', { name: round === 0 ? 'Load a file…' : 'Change file…' }), track);
      await page.getByRole('button', { name: 'Change file…' }).waitFor();
    }
    // A song's music file: the song keeps naming it.
    await goTo(page, 'Sing');
    await page.getByRole('button', { name: /Use a music file/ }).click();
    const music = writeWavSamples(join(prog.home, 'Backing.wav'), Array.from({ length: 48000 }, (_, i) => 0.1 * Math.sin(i / 7)));
    await choose(page, page.getByRole('button', { name: 'Pick a music file…' }), music);
    await page.getByRole('button', { name: 'Pick another file…' }).waitFor();
    await page.getByText('Backing.wav', { exact: true }).waitFor();
    const files = () => readdirSync(join(prog.home, '.config', 'Brannock', 'files')).sort().join(', ');
    await until('one kept copy of each file', () => files() === 'Backing.wav, Room IR.wav, Song.wav');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
