// Waveforms in Chromium against the real back end on the simulated machine: a recorded
// Sing take and an imported soundboard pad each show the shape of their own audio (a
// tone where it sounds, a flat line where it is silent).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, openPage, command, card, until, writeWavSamples } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const PAIRS = 64;

// The bars a waveform draws: each one's top and bottom, read back from the drawing.
async function bars(locator) {
  return locator.locator('rect').evaluateAll((rs) => rs.map((r) => {
    const top = -Number(r.getAttribute('y'));
    return { top, bottom: top - Number(r.getAttribute('height')) };
  }));
}

// Each stretch's highest and lowest sample, the first channel of a 16-bit or float WAV.
function stretchesOfWav(path) {
  const b = readFileSync(path);
  let at = 12, channels = 1, bits = 16, float = false, data = null;
  while (at + 8 <= b.length) {
    const id = b.toString('ascii', at, at + 4);
    const size = b.readUInt32LE(at + 4);
    if (id === 'fmt ') {
      const tag = b.readUInt16LE(at + 8);
      channels = b.readUInt16LE(at + 10);
      bits = b.readUInt16LE(at + 22);
      float = tag === 3 || (tag === 0xfffe && b.readUInt16LE(at + 32) === 3);
    } else if (id === 'data') {
      data = b.subarray(at + 8, Math.min(b.length, at + 8 + size));
    }
    at += 8 + size + (size & 1);
  }
  const step = (bits / 8) * channels;
  const n = Math.floor(data.length / step);
  const sample = (i) => (float ? data.readFloatLE(i * step) : data.readInt16LE(i * step) / 32767);
  const out = [];
  for (let k = 0; k < PAIRS; k++) {
    let lo = 0, hi = 0;
    for (let i = Math.floor((n * k) / PAIRS); i < Math.floor((n * (k + 1)) / PAIRS); i++) {
      const x = sample(i);
      if (x < lo) lo = x;
      if (x > hi) hi = x;
    }
    out.push({ top: Math.min(hi, 1), bottom: Math.max(lo, -1) });
  }
  return out;
}

// Bars as drawn: a silent stretch keeps a hair of height.
const drawn = (s) => ({ top: s.top, bottom: Math.min(s.bottom, s.top - 0.02) });
const close = (a, b) => Math.abs(a - b) <= 0.01;
// The bars of two drawings that differ.
const differing = (shown, expected) =>
  shown.map((b, i) => [i, b, expected[i]]).filter(([, b, e]) => !e || !close(b.top, e.top) || !close(b.bottom, e.bottom));

test('a recorded take shows the shape of its vocal', async (t) => {
  // A voice in bursts: 0.7 s of tone, 0.7 s of silence.
  const prog = await startProgram({ scenario: { microphones: [{ tone: { frequency: 220, amplitude: 0.4, onS: 0.7, offS: 0.7 } }] } });
  try {
    const { page, errors } = await openPage(browser, t, prog, 'Sing');
    const pick = card(page, 'Pick your song');
    await pick.getByRole('button', { name: /^Just my voice/ }).click();
    await pick.getByText('Play a click to keep time').waitFor();
    await pick.getByPlaceholder('My song').fill('Bursts');
    await pick.getByRole('button', { name: 'Use this' }).click();
    const rec = card(page, 'Record');
    await rec.getByRole('button', { name: 'Record', exact: true }).waitFor({ timeout: 60000 });
    await rec.getByRole('button', { name: 'Record', exact: true }).click();
    await until('three seconds recorded', async () => /^0:0[3-9]$/.test(await rec.locator('[data-timer]').innerText().catch(() => '')), 30000);
    await rec.getByRole('button', { name: 'Stop', exact: true }).click();
    const decision = rec.locator('[data-decision]');
    const wave = decision.getByRole('img', { name: 'Take 1: waveform' });
    await wave.waitFor({ timeout: 30000 });

    const shown = await bars(wave);
    assert.equal(shown.length, PAIRS);
    const st = await command(page, 'sing_state');
    const expected = stretchesOfWav(join(st.song.folder, st.song.takes[0].vocal)).map(drawn);
    assert.deepEqual(differing(shown, expected), [], 'bars that differ from the take\'s own samples');
    // The bursts are in it: loud stretches and flat ones.
    assert.ok(shown.some((b) => b.top > 0.2), 'no loud stretch');
    assert.ok(shown.some((b) => b.top - b.bottom <= 0.02), 'no silent stretch');

    // Kept, the take list shows it; reopened from "Your songs", it is read from the file.
    await decision.getByRole('button', { name: 'Keep' }).click();
    const listed = rec.locator('[data-take="1"]').getByRole('img', { name: 'Take 1: waveform' });
    await listed.waitFor();
    assert.deepEqual(differing(await bars(listed), shown), []);
    await command(page, 'sing_open', { name: 'Bursts' });
    await listed.waitFor();
    assert.deepEqual(differing(await bars(listed), shown), []);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('an imported pad shows silence flat and its tone burst in the middle', async (t) => {
  let prog = await startProgram();
  try {
    const { page, errors } = await openPage(browser, t, prog, 'Soundboard');
    // 1 s of silence, 1 s of a tone at half scale, 1 s of silence.
    const samples = Array.from({ length: 3 * 48000 }, (_, i) => (i >= 48000 && i < 96000 ? 0.5 * Math.sin((2 * Math.PI * 440 * i) / 48000) : 0));
    const file = writeWavSamples(join(prog.home, 'Burst.wav'), samples);
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.getByRole('button', { name: 'Import…' }).click()]);
    await chooser.setFiles(file);
    const wave = page.getByRole('list', { name: 'Sounds' }).getByRole('img', { name: 'Burst: waveform' });
    await wave.waitFor();
    const shown = await bars(wave);
    assert.equal(shown.length, PAIRS);
    // Stretches of 3/64 s: 0-20 and 43-63 wholly silent, 22-41 wholly in the tone.
    for (const [i, b] of shown.entries()) {
      if (i <= 20 || i >= 43) assert.ok(close(b.top, 0) && close(b.bottom, -0.02), `bar ${i} is not flat: ${JSON.stringify(b)}`);
      else if (i >= 22 && i <= 41) assert.ok(close(b.top, 0.5) && close(b.bottom, -0.5), `bar ${i} does not show the tone: ${JSON.stringify(b)}`);
    }

    assert.deepEqual(errors, []);

    // After a restart the pad's sound is decoded again and its waveform comes back.
    await prog.stop({ keepHome: true });
    prog = await startProgram({ home: prog.home });
    await page.goto(prog.url);
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Soundboard', exact: true }).click();
    await wave.waitFor({ timeout: 20000 });
    assert.deepEqual(differing(await bars(wave), shown), []);
  } finally {
    await prog.stop();
  }
});
