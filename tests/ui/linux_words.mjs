// The page check of the Linux words tests: every page, as a new user meets it, read for
// Windows words (Windows, its folders, ".exe" names, its device roles) and Windows advice
// (drivers, VB-CABLE and administrator steps for the program's own devices, power plans,
// the registry, device naming), the Health page with a sound check's report among them.
import assert from 'node:assert/strict';
import { command, until } from './harness.mjs';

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
  [/administrator/i, 'administrator rights'],
  [/\.ps1\b|DRIVER\.md/i, "the driver package's scripts"],
  [/Device Manager|Terminal \(Admin\)/i, 'Windows tools'],
  [/power plan/i, 'a Windows power plan'],
  [/selective suspend/i, "Windows' USB selective suspend"],
  [/\bregistry\b/i, 'the registry'],
  [/Name the Brannock devices|password once/i, "Windows' device naming"],
];

// Every page, its folded parts and the removal preview: the lines with Windows words, and
// the tab they were read in. `soundCheck`: a sound check runs meanwhile and its report is
// read too; `prepare(page)`: what the run does first (a fix applied), once past the terms.
export async function windowsWords(browser, prog, { soundCheck = true, prepare } = {}) {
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

  const found = [];
  const check = (where, text) => {
    for (const [re, name] of FORBIDDEN) {
      const lines = text.split('\n').filter((l) => re.test(l));
      for (const l of lines) found.push(`${where}: ${name} in "${l.trim().slice(0, 160)}"`);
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

