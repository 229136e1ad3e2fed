// Browser tests of the plug-in rack panel against the real back end and the real plug-in
// host on the simulated machine. The stored racks hold the host's internal test plug-ins
// (scanned into the stored cache), so they load and run; a VST3 entry of the cache is the
// one the add list offers (it cannot load here, which the slot then shows).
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

const SETTINGS = { termsAcceptedAt: '2026-01-01T00:00:00Z', termsVersion: '2026-10-06', startPage: 'sing' };
const card = (page, title) => page.locator('section.card', { has: page.getByRole('heading', { name: title, level: 2, exact: true }) });

function cls(kind, path, uid, name, vendor, outputs = 1) {
  return { kind, path, uid, name, vendor, version: '1', category: 'Fx', inputs: outputs, outputs, monoOk: outputs === 1,
    stereoOk: outputs === 2, latency: 0, hasEditor: false, params: 1 };
}

const CACHE = {
  entries: [
    { path: 'internal:stereo', size: 0, mtime: 0, classes: [cls('internal', 'internal:stereo', 'stereo', 'Test stereo', 'Brannock', 2)], skipped: [], error: null },
    { path: 'internal:gain', size: 0, mtime: 0, classes: [cls('internal', 'internal:gain', 'gain', 'Test gain', 'Brannock')], skipped: [], error: null },
    { path: '/opt/fake/Comp.vst3', size: 0, mtime: 0, classes: [cls('vst3', '/opt/fake/Comp.vst3', 'c0mp', 'Comp', 'Acme')], skipped: [], error: null },
  ],
  scannedAt: '2026-01-01T10:00:00Z',
};

const slot = (key, uid, kind = 'internal', path = `internal:${uid}`) =>
  ({ key, kind, path, uid, name: '', vendor: 'Brannock', bypass: false, fold: 'sum' });

function config(micPost) {
  const rack = (slots) => ({ bypass: false, mode: 'same', budgetMs: 5, slots });
  return {
    version: 1,
    racks: { micPre: rack([slot(1, 'stereo'), slot(2, 'gain')]), micPost: rack(micPost), speakers: rack([]) },
    folders: [],
    blocklist: [],
    nextKey: 100,
  };
}

const stored = (prog) => JSON.parse(readFileSync(join(prog.home, '.config', 'Brannock', 'plugins.json'), 'utf8'));

async function until(check, what) {
  for (let i = 0; i < 200; i++) {
    try { if (await check()) return; } catch { /* not written yet */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// A page on the Chain page, collecting the page's uncaught errors.
async function chainPage(prog) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(prog.url);
  await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Chain', exact: true }).click();
  return { page, errors };
}

test('the mic racks load stored plug-ins and take folds, bypasses, moves, adds and removals', async () => {
  const eight = Array.from({ length: 8 }, (_, i) => slot(10 + i, 'gain'));
  const prog = await startProgram({
    settings: SETTINGS,
    env: { BNK_PLUGINHOST_INTERNAL: '1' },
    files: { 'plugins.json': JSON.stringify(config(eight)), 'plugin-cache.json': JSON.stringify(CACHE) },
  });
  try {
    const { page, errors } = await chainPage(prog);
    const pre = card(page, 'Plug-ins: Mic: before the voice');
    await pre.getByText('running', { exact: true }).waitFor({ timeout: 20000 });
    await pre.locator('li.slot').nth(1).getByText('no latency').waitFor();

    // A stereo plug-in on the mono mic offers its fold.
    const stereo = pre.locator('li.slot[data-key="1"]');
    await stereo.getByText('Stereo plug-in on a mono mic:').waitFor();
    await stereo.getByRole('radio', { name: 'Left only' }).click();
    await until(() => stored(prog).racks.micPre.slots[0].fold === 'left', 'the fold');

    // Bypass one plug-in, then move it up.
    // The rack is busy until the fold is applied; a click before that is ignored.
    const bypass = pre.locator('li.slot[data-key="2"]').getByRole('switch', { name: 'Bypass' });
    await until(() => bypass.isEnabled(), 'the rack to be ready');
    await bypass.check({ force: true });
    await until(() => stored(prog).racks.micPre.slots[1].bypass === true, 'the bypass');
    await pre.locator('li.slot[data-key="2"]').getByRole('button', { name: '↑' }).click();
    await until(() => stored(prog).racks.micPre.slots[0].key === 2, 'the move');
    await until(async () => (await pre.locator('li.slot').first().getAttribute('data-key')) === '2', 'the page to show the move');

    // Add the scanned VST3 (its module is not on this system: the slot names the
    // missing file), then remove it again.
    const select = pre.getByRole('combobox', { name: 'Add a plug-in' });
    await select.selectOption({ label: 'Comp (Acme, VST3)' });
    await pre.getByRole('button', { name: 'Add', exact: true }).click();
    await pre.locator('li.slot').nth(2).getByText('Comp', { exact: true }).waitFor();
    await pre.locator('li.slot').nth(2).getByText('/opt/fake/Comp.vst3 is not a VST3 module', { exact: false }).waitFor();
    await until(() => stored(prog).racks.micPre.slots.length === 3, 'the add');
    await pre.locator('li.slot').nth(2).getByRole('button', { name: 'Remove' }).click();
    await until(() => stored(prog).racks.micPre.slots.length === 2, 'the removal');

    // A full rack offers no more.
    const post = card(page, 'Plug-ins: Mic: after the chain');
    await post.getByText('A rack holds 8 plug-ins.').waitFor();
    assert.equal(await post.getByRole('combobox', { name: 'Add a plug-in' }).isDisabled(), true);

    // The scan card: one effect of the cache per class, and a retry that comes back.
    const scan = card(page, 'Plug-in scan');
    await scan.getByText(/^3 effects found/).waitFor();
    const state = await command(page, 'plugins_state');
    assert.equal(state.racks[0].slots.length, 2);
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('a rack whose plug-in misses its blocks turns its meter red and suggests the next block; the Meters page lists the racks', async () => {
  const cfg = config([slot(20, 'hang:30', 'internal', 'internal:hang:30')]);
  const cache = structuredClone(CACHE);
  cache.entries.push({ path: 'internal:hang:30', size: 0, mtime: 0, classes: [cls('internal', 'internal:hang:30', 'hang:30', 'Test hang', 'Brannock')], skipped: [], error: null });
  const prog = await startProgram({
    settings: SETTINGS,
    env: { BNK_PLUGINHOST_INTERNAL: '1' },
    scenario: { microphones: [{ tone: { frequency: 220, amplitude: 0.3, onS: 0.8, offS: 0.4 } }] },
    files: { 'plugins.json': JSON.stringify(cfg), 'plugin-cache.json': JSON.stringify(cache) },
  });
  try {
    const { page } = await chainPage(prog);
    const post = card(page, 'Plug-ins: Mic: after the chain');
    await post.getByText('running', { exact: true }).waitFor({ timeout: 20000 });
    await command(page, 'engine_start');
    await post.locator('.meter-line.late').waitFor({ timeout: 20000 });
    await post.getByText('The plug-ins are often too slow for the same block', { exact: false }).waitFor();

    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Meters', exact: true }).click();
    await page.getByText(/^Plug-in racks: Mic: before the voice adds \d+\.\d ms · Mic: after the chain adds/).waitFor();
  } finally {
    await prog.stop();
  }
});

test('a finished scan re-reads the catalogue the add lists offer', async () => {
  const prog = await startProgram({
    settings: SETTINGS,
    env: { BNK_PLUGINHOST_INTERNAL: '1' },
    files: { 'plugins.json': JSON.stringify(config([])), 'plugin-cache.json': JSON.stringify(CACHE) },
  });
  try {
    const { page, errors } = await chainPage(prog);
    const post = card(page, 'Plug-ins: Mic: after the chain');
    const comp = post.getByRole('combobox', { name: 'Add a plug-in' }).locator('option', { hasText: 'Comp (Acme, VST3)' });
    await until(async () => (await comp.count()) === 1, 'the cached catalogue in the add list');

    // No plug-in folder holds a file, so the scan empties the catalogue; the list follows it.
    const scan = card(page, 'Plug-in scan');
    await scan.getByRole('button', { name: 'Scan', exact: true }).click();
    await scan.getByText(/^0 effects found/).waitFor({ timeout: 20000 });
    await until(async () => (await comp.count()) === 0, 'the add list to drop what the scan no longer found');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('a plug-in with 300 parameters shows 200 of them until a filter narrows the list', async () => {
  const cfg = config([slot(30, 'params:300', 'internal', 'internal:params:300')]);
  const cache = structuredClone(CACHE);
  cache.entries.push({ path: 'internal:params:300', size: 0, mtime: 0,
    classes: [{ ...cls('internal', 'internal:params:300', 'params:300', 'Test params', 'Brannock'), params: 300 }], skipped: [], error: null });
  const prog = await startProgram({
    settings: SETTINGS,
    env: { BNK_PLUGINHOST_INTERNAL: '1' },
    files: { 'plugins.json': JSON.stringify(cfg), 'plugin-cache.json': JSON.stringify(cache) },
  });
  try {
    const { page, errors } = await chainPage(prog);
    const post = card(page, 'Plug-ins: Mic: after the chain');
    await post.getByText('running', { exact: true }).waitFor({ timeout: 20000 });
    const row = post.locator('li.slot').first();
    await row.getByRole('button', { name: 'Parameters (300)' }).click();
    const sliders = row.getByRole('slider');
    await row.getByText('Showing 200 of 300; filter to find the rest.').waitFor();
    assert.equal(await sliders.count(), 200);
    assert.equal(await row.getByText('Param 250', { exact: true }).count(), 0);

    // A filter reaches the parameters past the first 200, and the note goes.
    const filter = row.getByPlaceholder('Filter 300 parameters');
    await filter.fill('Param 25');
    await until(async () => (await sliders.count()) === 11, 'Param 25 and Param 250 to 259');
    await row.getByText('Param 259', { exact: true }).waitFor();
    assert.equal(await row.getByText(/^Showing 200 of/).count(), 0);
    await filter.fill('');
    await until(async () => (await sliders.count()) === 200, 'the first 200 again');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test('a rack whose host crashed five times in a row says that Brannock stopped restarting it, and Retry starts it again', async () => {
  // The first plug-in crashes its host three times and is set aside; the second twice more.
  const abort = (key) => slot(key, 'abort:1', 'internal', 'internal:abort:1');
  const cfg = config([abort(20), abort(21)]);
  const cache = structuredClone(CACHE);
  cache.entries.push({ path: 'internal:abort:1', size: 0, mtime: 0, classes: [cls('internal', 'internal:abort:1', 'abort:1', 'Test abort', 'Brannock')], skipped: [], error: null });
  const prog = await startProgram({
    settings: SETTINGS,
    env: { BNK_PLUGINHOST_INTERNAL: '1' },
    scenario: { microphones: [{ tone: { frequency: 220, amplitude: 0.3, onS: 0.8, offS: 0.4 } }] },
    files: { 'plugins.json': JSON.stringify(cfg), 'plugin-cache.json': JSON.stringify(cache) },
  });
  try {
    const { page, errors } = await chainPage(prog);
    await command(page, 'engine_start');
    const post = card(page, 'Plug-ins: Mic: after the chain');
    const words = 'The plug-in host crashed 5 times in a row, so Brannock stopped restarting it.';
    const banner = post.getByRole('alert').filter({ hasText: words });
    // Back-offs of 0.5, 1, 2 and 5 s come first.
    await banner.waitFor({ timeout: 60000 });
    // The words name the Retry beside them.
    assert.equal((await banner.innerText()).replace(/\s+/g, ' ').trim(), `${words} Retry to start it again. Retry`);
    await post.getByText('host failed', { exact: true }).waitFor();
    await banner.getByRole('button', { name: 'Retry' }).click();
    await until(async () => (await command(page, 'plugins_state')).racks[1].gaveUp === false, 'the rack to be retried');
    await until(async () => (await banner.count()) === 0, 'the page to drop the words');
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});
