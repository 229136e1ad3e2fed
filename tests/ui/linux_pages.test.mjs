// Every page as a new user meets it on a laptop screen, on the simulated machine with a
// voice, a guest mic and three Linux apps playing: no page is wider than its window at
// 1280 and at 1024 pixels, every switch names what it switches and says its state, and
// every meter's number carries its unit and agrees with its bar.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startProgram, launchBrowser, until } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const scenario = {
  microphones: [{ tone: { frequency: 220, amplitude: 0.3, onS: 0.8, offS: 0.4 } }],
  guests: [{ name: 'Guest Mic (USB PnP Audio)', tone: { frequency: 300 } }],
  processes: [
    { pid: 4100, image: '/usr/bin/spotify', name: 'Spotify', tone: { frequency: 440, amplitude: 0.2 } },
    { pid: 4200, image: '/opt/discord/discord', name: 'Discord', tone: { frequency: 550, amplitude: 0.2 } },
    { pid: 4300, image: '/usr/bin/vlc', name: 'VLC', tone: { frequency: 660, amplitude: 0.2 } },
  ],
};

// What stands out on the page now: how far it scrolls sideways, the widest element that
// reaches past the window, switches without a name of their own, and meter numbers
// without a unit.
function look() {
  const width = document.documentElement.clientWidth;
  const out = { scroll: document.documentElement.scrollWidth, width, widest: null, switches: [], meters: [], internal: [] };
  // Texts meant for the program's developer, not its user.
  for (const line of document.body.innerText.split('\n'))
    if (/is not registered|invalid args `|missing required key|Could not resolve host|expected a value for key/.test(line))
      out.internal.push(line.trim().slice(0, 160));
  if (out.scroll > width) {
    let best = null;
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.right <= width + 1) continue;
      // The element itself reaches out, not only a child of it.
      if (!best || r.right > best.right) best = { right: Math.round(r.right), what: `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}` };
    }
    out.widest = best;
  }
  for (const sw of document.querySelectorAll('[role=switch]')) {
    const label = sw.closest('label');
    // textContent: a switch inside a closed fold-out is still read out.
    const shown = (label?.textContent ?? '').replace(/\s+/g, ' ').trim();
    const name = (sw.getAttribute('aria-label') ?? shown).trim();
    if (/^(on|off|enabled|)$/i.test(name)) out.switches.push(shown || '(no text)');
    // A switch that reads "On" must be on, one that reads "Off" must be off.
    if ((shown === 'On' && !sw.checked) || (shown === 'Off' && sw.checked)) out.switches.push(`"${shown}" while ${sw.checked ? 'on' : 'off'}`);
  }
  for (const n of document.querySelectorAll('.meter-num')) {
    const t = n.textContent.trim();
    // A number (or "-inf") needs its unit; a word ("out", "off") stands as it is.
    if (/\d|inf/.test(t) && !/(dB|LU|LUFS|%|ms|Hz)$/.test(t)) out.meters.push(`number "${t}" has no unit`);
  }
  // A bar and its number show the same level on the meters' -60..0 dB scale.
  for (const m of document.querySelectorAll('.meter[role=meter]')) {
    const bar = m.querySelector('.meter-bar');
    const num = m.querySelector('.meter-num')?.textContent?.trim() ?? '';
    if (!bar || num === '') continue;
    const width = parseFloat(bar.style.width);
    const db = /^-inf/.test(num) ? -60 : parseFloat(num);
    const want = Math.min(100, Math.max(0, ((db + 60) / 60) * 100));
    if (!(Math.abs(width - want) <= 1)) out.meters.push(`${num} beside a ${Math.round(width)} % bar`);
  }
  return out;
}

test('every page fits a 1280 and a 1024 pixel window, names its switches and gives its meters units', async () => {
  const prog = await startProgram({ scenario });
  try {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.goto(prog.url);
    const dialog = page.getByRole('dialog', { name: 'Welcome to Brannock' });
    await dialog.waitFor();
    await page.waitForFunction(() => document.querySelector('[role=dialog] input[type=checkbox]'));
    // The Terms and Privacy links open the maker's pages in a tab of their own (answered
    // here, so nothing leaves this machine).
    await browser.context.route(/\/(terms|privacy)$/, (r) => r.fulfill({ contentType: 'text/html', body: '<p>page</p>' }));
    for (const [name, path] of [['Terms of Service', '/terms'], ['Privacy Policy', '/privacy']]) {
      const [tab] = await Promise.all([browser.context.waitForEvent('page'), dialog.getByRole('link', { name }).click()]);
      await until(`the ${name} tab`, () => tab.url() !== 'about:blank' && tab.url());
      assert.ok(new URL(tab.url()).pathname.endsWith(path), `${name} opened ${tab.url()}`);
      await tab.close();
    }
    await dialog.getByRole('checkbox').check();
    await dialog.getByRole('button', { name: 'Agree and continue' }).click();
    await dialog.waitFor({ state: 'detached' });

    const nav = page.getByRole('navigation', { name: 'Pages' });
    for (const head of await nav.locator('.nav-group-head[aria-expanded="false"]').all()) await head.click();
    const labels = (await nav.locator('.nav-item').allInnerTexts()).map((s) => s.trim()).filter(Boolean);
    assert.ok(labels.length >= 15, `only ${labels.length} pages in the navigation`);

    const found = [];
    for (const label of labels) {
      await nav.getByRole('button', { name: label, exact: true }).click();
      await page.getByRole('heading', { name: label, level: 1 }).waitFor();
      // Let the page's first answers and events arrive.
      await page.waitForTimeout(1500);
      for (const width of [1280, 1024]) {
        await page.setViewportSize({ width, height: width === 1280 ? 800 : 768 });
        await page.waitForTimeout(200);
        const l = await page.evaluate(look);
        if (l.scroll > l.width) found.push(`${label} at ${width}: ${l.scroll} px wide (${l.widest?.what} reaches ${l.widest?.right})`);
        if (width === 1280) {
          for (const s of l.switches) found.push(`${label}: switch ${s}`);
          for (const m of l.meters) found.push(`${label}: meter ${m}`);
          for (const t of l.internal) found.push(`${label}: internal text "${t}"`);
        }
      }
      await page.setViewportSize({ width: 1280, height: 800 });
    }
    assert.deepEqual(found, []);

    // After a quit the page says how to open Brannock again, rather than waiting for ever.
    await prog.stop();
    await page.getByRole('alert').filter({ hasText: 'Brannock is not running' }).waitFor({ timeout: 30000 });
    assert.match(await page.getByRole('alert').innerText(), /run brannock in a terminal/);
  } finally {
    await prog.stop();
  }
});
