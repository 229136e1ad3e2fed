// Every page as a new user meets it on a laptop screen, on the simulated machine with a
// voice, a guest mic and four Linux apps playing (one with a long name, one on the Mixer's
// Aux strip with an output of its own): no page is wider than its window at 1280×800 and
// at the desktop window's 900×600 minimum, no card is wider than itself and nothing but a
// wide table scrolls sideways inside the page (the Mixer's board fits), no number is split
// from its unit and no short name is squeezed onto three lines (the Speakers page's apps),
// no drop-down cuts its label nor a field its placeholder, every switch names what
// it switches and says its state, every meter's number carries its unit and agrees with
// its bar, the words are a user's (no raw numbers, "(s)" plurals, developer terms, one
// spelling of centre and plug-in, a unit after a space, separators with their spaces), and
// every text stands out from its background (4.5:1).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import { startProgram, launchBrowser, command, until } from './harness.mjs';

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
    { pid: 4400, image: '/usr/lib/chromium/chromium', name: 'Chromium Web Browser', tone: { frequency: 330, amplitude: 0.2 } },
  ],
};

// What stands out on the page now: how far it scrolls sideways, the widest element that
// reaches past the window, cards wider than themselves, cut drop-down labels, switches
// without a name of their own, meter numbers without a unit, wording a user should not
// meet, and text whose contrast with what lies behind it is below 4.5:1.
function look() {
  const width = document.documentElement.clientWidth;
  const out = { scroll: document.documentElement.scrollWidth, width, widest: null, switches: [], meters: [], internal: [], cards: [], boxes: [], broken: [], selects: [], words: [], contrast: [] };
  // Texts meant for the program's developer, not its user.
  for (const line of document.body.innerText.split('\n'))
    if (/is not registered|invalid args `|missing required key|Could not resolve host|expected a value for key/.test(line))
      out.internal.push(line.trim().slice(0, 160));
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.right > 0 && r.bottom > 0 && getComputedStyle(el).visibility !== 'hidden';
  };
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
  // A card holds its content: what is wider (a table) scrolls inside a box of its own.
  for (const c of document.querySelectorAll('section.card')) {
    if (!visible(c) || c.scrollWidth <= c.clientWidth + 1) continue;
    const title = c.querySelector('h2')?.textContent?.trim() ?? '(untitled)';
    let wide = '';
    const box = c.getBoundingClientRect();
    for (const el of c.querySelectorAll('*')) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.right > box.right + 1) { wide = `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`; break; }
    }
    out.cards.push(`"${title}" is ${c.scrollWidth} px wide in ${c.clientWidth} (${wide})`);
  }
  // Only a wide table scrolls sideways inside the page; anything else that does hides part
  // of itself (a board of strips, a row of controls).
  for (const el of document.querySelectorAll('body *')) {
    const ox = getComputedStyle(el).overflowX;
    if ((ox !== 'auto' && ox !== 'scroll') || el.matches('.table-scroll, textarea, pre, select, input') || !visible(el)) continue;
    if (el.scrollWidth > el.clientWidth + 1)
      out.boxes.push(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} scrolls: ${el.scrollWidth} px in ${el.clientWidth}`);
  }
  // Text squeezed where it must stay whole: a value split from its unit ("100" above "%"),
  // or a name of a few words in a table or on a strip broken onto three lines or more.
  // (Running text may wrap anywhere.)
  const lines = (range) => new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  const texts0 = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = texts0.nextNode(); node; node = texts0.nextNode()) {
    const el = node.parentElement;
    const t = node.textContent;
    if (!el || !t.trim() || !visible(el) || el.closest('[aria-hidden=true], svg, option, select')) continue;
    const range = document.createRange();
    for (const m of t.trim().length <= 16 ? t.matchAll(/\d+(?:\.\d+)? (?:%|dB|ms|Hz|kHz|s|min)(?![\w])/g) : []) {
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      if (lines(range) > 1) out.broken.push(`"${m[0]}" is split over two lines (${el.tagName.toLowerCase()}.${[...el.classList].join('.')})`);
    }
    const words = t.trim().split(/\s+/);
    if (words.length >= 2 && words.length <= 4 && t.trim().length <= 40 && el.closest('td, th, .strip')) {
      range.selectNodeContents(node);
      const n = lines(range);
      if (n >= 3) out.broken.push(`"${t.trim()}" takes ${n} lines (${el.tagName.toLowerCase()}.${[...el.classList].join('.')})`);
    }
  }
  // A drop-down shows its chosen label whole (the arrow takes about 20 px).
  const ctx = document.createElement('canvas').getContext('2d');
  for (const sel of document.querySelectorAll('select')) {
    if (!visible(sel)) continue;
    const text = sel.options[sel.selectedIndex]?.text ?? '';
    const st = getComputedStyle(sel);
    ctx.font = `${st.fontWeight} ${st.fontSize} ${st.fontFamily}`;
    const need = ctx.measureText(text).width + parseFloat(st.paddingLeft) + parseFloat(st.paddingRight) + 20;
    if (need > sel.getBoundingClientRect().width + 1) out.selects.push(`"${text}" needs ${Math.round(need)} px in ${Math.round(sel.getBoundingClientRect().width)}`);
  }
  // An empty field shows its placeholder whole: a cut one reads as half a sentence.
  for (const inp of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    if (!visible(inp) || inp.value !== '') continue;
    const st = getComputedStyle(inp);
    ctx.font = `${st.fontWeight} ${st.fontSize} ${st.fontFamily}`;
    const text = inp.getAttribute('placeholder');
    const room = inp.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
    if (ctx.measureText(text).width > room + 1) out.selects.push(`placeholder "${text}" needs ${Math.round(ctx.measureText(text).width)} px in ${Math.round(room)}`);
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
  // The words: what the page shows, and the names and hints of its controls.
  const texts = [document.body.innerText];
  for (const el of document.querySelectorAll('[title], [aria-label], [placeholder], option'))
    for (const v of [el.getAttribute('title'), el.getAttribute('aria-label'), el.getAttribute('placeholder'), el.tagName === 'OPTION' ? el.textContent : null])
      if (v) texts.push(v);
  const WORDS = [
    [/\d+\.\d{4,}/, 'a raw number'],
    [/\w\((s|es)\)/, 'a "(s)" plural'],
    [/\bcenter(s|ed)?\b/i, '"center" (the program writes "centre")'],
    [/\bplugins?\b/i, '"plugin" (the program writes "plug-in")'],
    [/\(Phase \d\w*\)|sentryDsn|a developer can|\bdocs\/[A-Z_]+\.md\b|licenses?\/|LICENSE/, 'a developer\'s word'],
    [/%[A-Z]+%/, 'a Windows folder variable'],
    [/\[\d+, \d+, [a-z]+\]/, 'a tensor shape'],
    [/\d(ms|dB|Hz|kHz|LUFS)\b|\d%/, 'a unit without its space'],
    [/\S·|·\S/, 'a separator without its spaces'],
  ];
  for (const t of texts)
    for (const line of t.split('\n'))
      for (const [re, what] of WORDS) if (re.test(line)) out.words.push(`${what}: "${line.trim().slice(0, 140)}"`);
  // Contrast of each text against the colours behind it (WCAG's relative luminance).
  const rgba = (c) => (c.match(/[\d.]+/g) ?? []).map(Number);
  const lum = ([r, g, b]) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const over = (top, under) => {
    const a = top[3] ?? 1;
    return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a));
  };
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c.length >= 3 && (c[3] ?? 1) > 0) layers.push(c);
      if (c.length >= 3 && (c[3] ?? 1) >= 1) break;
    }
    let under = [255, 255, 255];
    if (layers.length && (layers[layers.length - 1][3] ?? 1) >= 1) under = layers.pop().slice(0, 3);
    else under = matchMedia('(prefers-color-scheme: dark)').matches ? [10, 20, 32] : [246, 248, 250];
    while (layers.length) under = over(layers.pop(), under);
    return under;
  };
  const seen = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    if (!el || !node.textContent.trim() || !visible(el) || el.closest('[aria-hidden=true], .gated, svg')) continue;
    const st = getComputedStyle(el);
    // Disabled controls, and parts shown dimmed because they are off, are exempt.
    if (el.closest('button:disabled, input:disabled, select:disabled, fieldset:disabled, .disabled, .dim, .closed, .undone, .skipped')) continue;
    let opacity = 1;
    for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
    const bg = background(el);
    const fg = over([...rgba(st.color).slice(0, 3), (rgba(st.color)[3] ?? 1) * opacity], bg);
    const [a, b] = [lum(fg), lum(bg)].sort((x, y) => y - x);
    const ratio = (a + 0.05) / (b + 0.05);
    if (ratio >= 4.5) continue;
    const key = `${st.color} on ${bg.map(Math.round).join(',')}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.contrast.push(`${ratio.toFixed(2)}:1 for "${node.textContent.trim().slice(0, 40)}" (${el.tagName.toLowerCase()}.${[...el.classList].join('.')}: ${key})`);
  }
  return out;
}

const SIZES = [[1280, 800], [900, 600]];

test('every page fits 1280×800 and 900×600, names its switches, gives its meters units, speaks plainly and stands out', async () => {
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

    // An app on the Mixer's Aux strip, which plays on a device of its own.
    const mix = await until('the mixer lists the apps', async () => {
      const m = await command(page, 'mixer_state');
      return (m.apps ?? []).some((a) => a.name === 'VLC') && m;
    });
    const vlc = mix.apps.find((a) => a.name === 'VLC');
    const speakers = mix.endpoints.find((e) => /Realtek/.test(e.name));
    assert.ok(speakers, 'the simulated machine has its speakers');
    await command(page, 'channel_assign', { exe: vlc.exe, channel: 'aux' });
    await command(page, 'channel_set', { id: 'aux', patch: { output: speakers.id } });

    const nav = page.getByRole('navigation', { name: 'Pages' });
    for (const head of await nav.locator('.nav-group-head[aria-expanded="false"]').all()) await head.click();
    const labels = (await nav.locator('.nav-item').allInnerTexts()).map((s) => s.trim()).filter(Boolean);
    assert.ok(labels.length >= 15, `only ${labels.length} pages in the navigation`);

    const found = new Set();
    for (const label of labels) {
      await nav.getByRole('button', { name: label, exact: true }).click();
      await page.getByRole('heading', { name: label, level: 1 }).waitFor();
      // Let the page's first answers and events arrive.
      await page.waitForTimeout(1500);
      // What folds away is looked at too.
      await page.evaluate(() => document.querySelectorAll('details').forEach((d) => (d.open = true)));
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        // Let the page's own resize handling lay it out again.
        await page.waitForTimeout(200);
        const l = await page.evaluate(look);
        const at = `${label} at ${width}×${height}`;
        if (l.scroll > l.width) found.add(`${at}: ${l.scroll} px wide (${l.widest?.what} reaches ${l.widest?.right})`);
        for (const c of l.cards) found.add(`${at}: card ${c}`);
        for (const b of l.boxes) found.add(`${at}: ${b}`);
        for (const b of l.broken) found.add(`${at}: ${b}`);
        for (const c of l.selects) found.add(`${at}: ${c.startsWith('placeholder') ? '' : 'drop-down '}${c}`);
        if (width === 1280) {
          for (const s of l.switches) found.add(`${label}: switch ${s}`);
          for (const m of l.meters) found.add(`${label}: meter ${m}`);
          for (const t of l.internal) found.add(`${label}: internal text "${t}"`);
          for (const w of l.words) found.add(`${label}: ${w}`);
          for (const c of l.contrast) found.add(`${label}: contrast ${c}`);
        }
      }
      await page.setViewportSize({ width: 1280, height: 800 });
    }
    // The dark scheme's colours too.
    await page.emulateMedia({ colorScheme: 'dark' });
    for (const label of labels) {
      await nav.getByRole('button', { name: label, exact: true }).click();
      await page.getByRole('heading', { name: label, level: 1 }).waitFor();
      // Let the page's first answers arrive before its colours are read.
      await page.waitForTimeout(500);
      for (const c of (await page.evaluate(look)).contrast) found.add(`${label} (dark): contrast ${c}`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
    // About names the program file that runs.
    await nav.getByRole('button', { name: 'Settings', exact: true }).click();
    const exe = await page.locator('dt', { hasText: /^Executable$/ }).locator('xpath=following-sibling::dd[1]').innerText();
    assert.equal(exe, realpathSync(process.env.BRANNOCK_BIN));
    if (process.env.BNK_FOUND_FILE) (await import('node:fs')).writeFileSync(process.env.BNK_FOUND_FILE, [...found].join('\n'));
    assert.deepEqual([...found], []);

    // After a quit the page says how to open Brannock again, rather than waiting for ever.
    await prog.stop();
    await page.getByRole('alert').filter({ hasText: 'Brannock is not running' }).waitFor({ timeout: 30000 });
    assert.match(await page.getByRole('alert').innerText(), /run brannock in a terminal/);
  } finally {
    await prog.stop();
  }
});
