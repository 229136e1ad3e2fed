// Browser tests of the Meters page against the real back end on the simulated machine,
// whose microphone plays a steady tone (the test-only scenario).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startProgram, launchBrowser, command } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SETTINGS = { termsAcceptedAt: '2026-01-01T00:00:00Z', termsVersion: '2026-10-06', startPage: 'meters' };
const SCENARIO = { microphones: [{ tone: { frequency: 1000, amplitude: 0.2 } }] };

const card = (page, title) => page.locator('section.card', { has: page.getByRole('heading', { name: title, level: 2, exact: true }) });

async function until(fn, what, tries = 400) {
  for (let i = 0; i < tries; i++) {
    try {
      if (await fn()) return;
    } catch {
      // not there yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`never: ${what}`);
}

// Opens the program on a page, recording the commands the page sends.
async function open(prog, label) {
  const page = await browser.context.newPage();
  const errors = [];
  const sent = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('websocket', (ws) => ws.on('framesent', (f) => sent.push(String(f.payload))));
  await page.goto(prog.url);
  await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: label, exact: true }).click();
  await page.getByRole('heading', { name: label, level: 1 }).waitFor();
  return { page, errors, sent };
}

test('verdicts against a custom target, the custom field and leaving the page', async () => {
  const prog = await startProgram({ settings: SETTINGS, scenario: SCENARIO });
  try {
    // The chain runs from the Chain page, then the meters read the steady tone.
    const { page, errors, sent } = await open(prog, 'Chain');
    await card(page, 'Routing').getByRole('button', { name: 'Start', exact: true }).click();
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Meters', exact: true }).click();
    await page.getByRole('heading', { name: 'Meters', level: 1 }).waitFor();
    const target = card(page, 'Target');
    const raw = card(page, 'Mic (raw)');
    await raw.waitFor();

    // Custom moves the true-peak field below and shows the custom target field.
    assert.equal(await target.getByLabel('Custom target').count(), 0);
    await target.getByLabel('Loudness target').selectOption({ label: 'Custom' });
    await target.getByLabel('Custom target').waitFor();
    assert.equal(await target.locator('.custom-target').getByLabel('True-peak ceiling').count(), 1);

    // The integrated loudness of the tone, once it is the verdict's basis and steady.
    const integrated = async () => Number(await raw.locator('.stat.integrated b').innerText());
    let level = NaN;
    await until(async () => {
      const a = await integrated();
      await new Promise((r) => setTimeout(r, 1200));
      const b = await integrated();
      level = b;
      return Number.isFinite(a) && Math.abs(a - b) < 0.02;
    }, 'a steady integrated loudness');

    const setTarget = async (v) => {
      const field = target.getByLabel('Custom target');
      await field.fill(String(v));
      await field.blur();
    };
    const pills = () => raw.locator('.verdict .pill').allInnerTexts();
    // 0.8 LU over is on target; 1.3 LU over reads so, in red.
    await setTarget(Math.round((level - 0.8) * 100) / 100);
    await until(async () => (await pills()).includes('on target'), 'on target');
    await setTarget(Math.round((level - 1.3) * 100) / 100);
    await until(async () => (await pills()).includes('1.3 LU over'), '1.3 LU over');
    const over = raw.locator('.verdict .pill', { hasText: '1.3 LU over' });
    assert.ok(await over.evaluate((e) => e.classList.contains('red')));
    // The engine's saver writes a moment after the change.
    await until(() => {
      try {
        return JSON.parse(readFileSync(join(prog.home, '.config', 'Brannock', 'engine.json'), 'utf8')).meters?.target === 'custom';
      } catch {
        return false;
      }
    }, 'the custom target in engine.json');

    // Leaving the page stops the watch.
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Chain', exact: true }).click();
    await until(() => sent.some((s) => s.includes('meters_watch') && s.includes('false')), 'meters_watch off');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('snapshots are saved, compared, loaded and deleted', async () => {
  const prog = await startProgram({ settings: SETTINGS });
  try {
    const { page, errors } = await open(prog, 'Meters');
    const ab = card(page, 'A/B and snapshots');
    await ab.getByText('No snapshots yet.').waitFor();
    await ab.getByText('No comparison open.').waitFor();
    await ab.getByPlaceholder('Snapshot name').fill('  Late night  ');
    await ab.getByRole('button', { name: 'Save snapshot' }).click();
    const row = ab.locator('[data-snapshot="Late night"]');
    await row.waitFor();
    const file = JSON.parse(readFileSync(join(prog.home, '.config', 'Brannock', 'snapshots.json'), 'utf8'));
    assert.equal(file.version, 1);
    assert.equal(file.snapshots[0].name, 'Late night');
    assert.ok('gate' in file.snapshots[0].chain);

    await row.getByRole('button', { name: 'Compare' }).click();
    const chainAb = ab.locator('.ab-list li[data-block=chain]');
    await chainAb.waitFor();
    await chainAb.getByText('Whole mic chain').waitFor();
    await chainAb.getByText('A = B', { exact: false }).waitFor();
    await row.getByRole('button', { name: 'Load' }).click();
    await ab.getByText('No comparison open.').waitFor();

    // A snapshot that is gone answers with its error; the list follows the answer.
    await row.getByRole('button', { name: 'Delete' }).click();
    await ab.getByText('No snapshots yet.').waitFor();
    const after = JSON.parse(readFileSync(join(prog.home, '.config', 'Brannock', 'snapshots.json'), 'utf8'));
    assert.deepEqual(after.snapshots, []);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

// A loud mic with the chain's limiter off and 12 dB of gain: the raw mic clips at full scale
// and the recorder's mix goes over it; each card says so with what to turn down, the
// verdict pills read one by one with what they mean, and every figure of the page (and of
// the Chain page beside it) has the one minus sign.
test('a clipping mic and the recorder over full scale say what to turn down; pills read on their own', async () => {
  const prog = await startProgram({ settings: SETTINGS, scenario: { microphones: [{ tone: { frequency: 1000, amplitude: 1 } }] } });
  try {
    const { page, errors } = await open(prog, 'Chain');
    await command(page, 'engine_set', { path: 'limiter.enabled', value: false });
    await command(page, 'engine_set', { path: 'gain.mode', value: 'manual' });
    await command(page, 'engine_set', { path: 'gain.db', value: 12 });
    await card(page, 'Routing').getByRole('button', { name: 'Start', exact: true }).click();
    await card(page, 'Meters').getByRole('meter', { name: 'Reduction' }).waitFor();
    const minus = (text) => text.split('\n').filter((l) => l.includes('\u2212'));
    assert.deepEqual(minus(await page.locator('#main').innerText()), [], 'the Chain page');
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Meters', exact: true }).click();
    const recorder = card(page, 'Recorder');
    await recorder.locator('[data-over]').getByText(
      'Over full scale: it distorts in the mixes and on playback. Turn down the soundboard (Soundboard page) or your mic (Set my level on the Mic page).',
      { exact: true },
    ).waitFor({ timeout: 20000 });
    const raw = card(page, 'Mic (raw)');
    await raw.locator('[data-over]').getByText(
      "Input clipping: the raw input reached full scale before any processing. Turn down the mic's own gain (Mic page, or the microphone's knob) or its input level in the sound settings.",
      { exact: true },
    ).waitFor({ timeout: 20000 });

    // The mic's loudness and its true peak, each its own pill: apart, and each with what it means.
    const pills = raw.locator('header .pill');
    await until(async () => (await pills.count()) === 2 && /LU over$/.test(await pills.first().innerText()), 'the raw mic over its target and its ceiling');
    // (Read at one moment with the header's text: the loudness moves while the tone plays.)
    const [shown, headerLines] = await raw.locator('header').evaluate((h) => [
      [...h.querySelectorAll('.pill')].map((e) => {
        const r = e.getBoundingClientRect();
        return { text: e.textContent, title: e.getAttribute('title') ?? '', left: r.left, right: r.right };
      }),
      h.innerText.split('\n').slice(1),
    ]);
    assert.match(shown[0].text, /^\d+\.\d LU over$/);
    assert.match(shown[0].title, /LU louder than the -16 LUFS target/);
    assert.equal(shown[1].text, 'over -1.0 dBTP');
    assert.match(shown[1].title, /^The true peak went over the -1\.0 dBTP ceiling/);
    assert.ok(shown[1].left - shown[0].right >= 4, `the pills touch: ${JSON.stringify(shown)}`);
    assert.deepEqual(headerLines, [shown[0].text, shown[1].text]);
    // The recorder's true peak over full scale reads as an overload, with its plus sign.
    assert.match(await recorder.locator('.stat', { hasText: 'True peak' }).innerText(), /^True peak \+\d+\.\d dBTP$/);

    await card(page, 'Gain reduction').getByText('Compressor').waitFor();
    assert.deepEqual(minus(await page.locator('#main').innerText()), [], 'the Meters page');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
