// The "Heads up" notices in Chromium against the real back end on the simulated machine
// with two music apps playing: they wait behind the terms dialog, take one line above the
// page (the newest and the count; the rest a click on the count away) instead of lying over
// its controls, one that arrives while a page is shown waits
// behind the count beside the brand (so nothing moves under the pointer), a copy of one
// already up is not stacked, they name the page whose control they mean, stay dismissed
// over a restart until their problem has gone and come back, and never count Brannock's
// own karaoke backing as desktop music.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, command, card, until } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const spotifyPlays = { pid: 4100, image: '/usr/bin/spotify', name: 'Spotify', tone: { frequency: 440, amplitude: 0.2 } };
// Spotify's songs have quiet stretches: still the same problem, told once.
const scenario = {
  processes: [
    { ...spotifyPlays, tone: { ...spotifyPlays.tone, onS: 5, offS: 3 } },
    { pid: 4200, image: '/usr/bin/rhythmbox', name: 'Rhythmbox', tone: { frequency: 550, amplitude: 0.2 } },
  ],
};
const guardNotice = (app) => `The replay buffer records ${app} (the whole desktop). Turn on the DMCA guard on the Record page to keep music off your VOD.`;

// The music-guard notices the watchdog keeps, newer than record `after` (the time stamps
// have whole seconds, so two runs can share one).
async function guardRecords(page, after = 0) {
  const s = await command(page, 'watchdog_status');
  return s.history.filter((h) => h.kind === 'dmca' && h.id > after);
}

async function agree(page) {
  const dialog = page.getByRole('dialog', { name: 'Welcome to Brannock' });
  await dialog.getByRole('checkbox').check();
  await dialog.getByRole('button', { name: 'Agree and continue' }).click();
  await dialog.waitFor({ state: 'detached' });
}

test('notices wait for the terms, stack above the page, lead to the guard and stay dismissed', async () => {
  let prog = await startProgram({ scenario });
  try {
    const page = await browser.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(prog.url);
    await page.getByRole('dialog', { name: 'Welcome to Brannock' }).waitFor();
    await until('both guard notices recorded', async () => (await guardRecords(page)).length >= 2);
    // Behind the dialog nothing is shown, and nothing times out unread.
    assert.equal(await page.locator('.notice').count(), 0);
    await agree(page);

    const panel = page.getByRole('region', { name: 'Notices' });
    const spotify = panel.locator('.notice', { hasText: guardNotice('Spotify') });
    const count = panel.getByRole('button', { name: /^2 notices/ });
    await count.waitFor();
    // One line: the newest notice and the count; in the page's flow, above its heading, so
    // no control lies under a notice.
    await panel.locator('.notice.line').waitFor();
    assert.equal(await panel.locator('.notice').count(), 1);
    const layout = await page.evaluate(() => {
      const p = document.querySelector('section.notices');
      const h = document.querySelector('#main h1');
      const r = p.getBoundingClientRect();
      return { position: getComputedStyle(p).position, height: r.height, bottom: r.bottom, top: h.getBoundingClientRect().top };
    });
    assert.equal(layout.position, 'static');
    assert.ok(layout.height <= 48, `the notices take ${layout.height} px`);
    assert.ok(layout.top >= layout.bottom, `the page heading (${layout.top}) starts under the notices (${layout.bottom})`);
    // The rest a click away: every notice in full.
    await count.click();
    assert.equal(await count.getAttribute('aria-expanded'), 'true');
    await spotify.waitFor();
    await panel.locator('.notice', { hasText: guardNotice('Rhythmbox') }).waitFor();

    // The named page holds the guard's switch.
    await spotify.getByRole('button', { name: 'Open Record' }).click();
    await page.getByRole('heading', { name: 'Record', level: 1 }).waitFor();
    await card(page, 'DMCA guard').getByRole('switch', { name: /: Off$/ }).waitFor();
    await spotify.waitFor({ state: 'detached' });

    // Followed, not dismissed: the next run shows both again, from its history.
    const restart = async () => {
      const last = Math.max(...(await command(page, 'watchdog_status')).history.map((h) => h.id));
      await prog.stop({ keepHome: true });
      prog = await startProgram({ scenario, home: prog.home });
      await page.goto(prog.url);
      await until('the guard noticed again in the new run', async () => (await guardRecords(page, last)).length >= 2);
      await page.reload();
      await page.locator('section.notices[data-read]').waitFor({ state: 'attached' });
      return guardRecords(page, last);
    };
    let records = await restart();
    assert.deepEqual(records.map((h) => !!h.dismissed), [false, false]);
    await count.click();

    // One is dismissed; then both problems go and come back (the guard on and off again).
    // The dismissed one returns, once, and waits behind the count while the page is shown,
    // so the page stays put; the one still up is not stacked a second time.
    const rhythmbox = panel.locator('.notice', { hasText: guardNotice('Rhythmbox') });
    await rhythmbox.getByRole('button', { name: 'Dismiss' }).click();
    await until('the dismissal kept', async () => (await guardRecords(page)).some((h) => h.dismissed && h.message === guardNotice('Rhythmbox')));
    const headingTop = () => page.evaluate(() => document.querySelector('#main h1').getBoundingClientRect().top);
    const before = await headingTop();
    const told = Math.max(...records.map((h) => h.id));
    await command(page, 'dmca_toggle', { on: true });
    await command(page, 'dmca_toggle', { on: false });
    const back = await until('both told again', async () => {
      const r = await guardRecords(page, told);
      return r.length >= 2 && r;
    });
    assert.deepEqual(back.map((h) => !!h.dismissed), [false, false]);
    // The count beside the brand says it is a new one, not the one the panel counts.
    const badge = page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: '1 new notice', exact: true });
    await badge.waitFor();
    assert.equal(await headingTop(), before);
    assert.equal(await panel.getByRole('button', { name: /^1 notice/ }).count(), 1);
    await badge.click();
    await count.waitFor();
    if ((await count.getAttribute('aria-expanded')) !== 'true') await count.click();
    await rhythmbox.waitFor();
    assert.equal(await spotify.count(), 1);
    await badge.waitFor({ state: 'detached' });

    // Self-healing: the devices check out, but not "everything" while notices are open;
    // each finding is listed once with how often it came.
    const nav = page.getByRole('navigation', { name: 'Pages' });
    await nav.getByRole('button', { name: 'Settings', exact: true }).click();
    const healing = card(page, 'Self-healing');
    await healing.getByRole('button', { name: 'Check now' }).click();
    await healing.getByText('Your devices and routes check out. 2 notices below still need a look.').waitFor();
    assert.equal(await healing.getByText('Everything checks out.').count(), 0);
    const row = healing.locator('li.list-row', { hasText: guardNotice('Spotify') });
    assert.equal(await row.count(), 1);
    await row.getByText('3 times').waitFor();

    // "Dismiss all" empties the panel, and both causes stay dismissed over a restart.
    if ((await count.getAttribute('aria-expanded')) !== 'true') await count.click();
    await panel.getByRole('button', { name: 'Dismiss all', exact: true }).click();
    assert.equal(await page.locator('.notice').count(), 0);
    await until('the dismissals kept', async () => (await guardRecords(page)).every((h) => h.dismissed));
    records = await restart();
    assert.deepEqual(records.map((h) => !!h.dismissed), [true, true]);
    // The page is up and has read the history: nothing to show.
    await page.getByRole('navigation', { name: 'Pages' }).waitFor();
    await page.locator('section.notices[data-read]').waitFor({ state: 'attached' });
    assert.equal(await page.locator('.notice').count(), 0);
    await nav.getByRole('button', { name: 'Settings', exact: true }).click();
    await healing.getByRole('button', { name: 'Check now' }).click();
    await healing.getByText('Everything checks out.').waitFor();
    await healing.locator('li.list-row', { hasText: guardNotice('Rhythmbox') }).getByText('4 times').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await prog.stop();
  }
});

test("karaoke's own backing is not desktop music for the replay buffer", async () => {
  const prog = await startProgram({ scenario: { processes: [spotifyPlays] } });
  try {
    const page = await browser.context.newPage();
    await page.goto(prog.url);
    await agree(page);
    await command(page, 'output_set', { path: 'outputDevice', value: 'Headphones (Sim Headset)' });
    await command(page, 'output_start');
    await command(page, 'karaoke_set', { path: 'app', value: 'spotify.exe' });
    // The mixer may not have seen the app yet: the first tries can be refused.
    await until('karaoke on', async () => (await command(page, 'karaoke_toggle', { on: true }).catch(() => null))?.on === true);
    // The guard passes every 2 s while an app plays: watch it for longer than that, so one
    // pass at least ran with karaoke on, and until it has seen Spotify play.
    const replayWarned = (st) => st.warnings.filter((w) => w.target === 'replay').map((w) => w.exe);
    const since = Date.now();
    await until('the guard has passed with karaoke on and seen Spotify', async () => {
      const st = await command(page, 'dmca_state');
      assert.ok(!replayWarned(st).some((exe) => /karaoke/i.test(exe)), JSON.stringify(st.warnings));
      return Date.now() - since > 2500 && replayWarned(st).includes('spotify');
    });
    const st = await command(page, 'dmca_state');
    assert.ok(st.music.includes('brannock-karaoke.exe'));
    assert.deepEqual(replayWarned(st), ['spotify']);
    const records = await guardRecords(page);
    assert.ok(records.every((h) => !/karaoke/i.test(h.message)), JSON.stringify(records));
    assert.equal(await page.locator('.notice', { hasText: /karaoke/i }).count(), 0);
  } finally {
    await prog.stop();
  }
});
