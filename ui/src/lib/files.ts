// The shell's file dialogs for the pages. In the desktop window they are the native
// dialogs; a browser page uses the browser's own file picker and download, and the
// bytes travel over the bridge.
import { inBrowser, openDialog, saveDialog, shell } from './bridge';

export const AUDIO_EXTENSIONS = ['wav', 'mp3', 'flac', 'ogg', 'm4a', 'aiff'];

type Filters = { name: string; extensions: string[] }[];

/** One audio file chosen by the user, or null when the dialog was cancelled. */
export async function pickAudioFile(title: string): Promise<string | null> {
  const r = await openDialog(title, [{ name: title, extensions: AUDIO_EXTENSIONS }]);
  return typeof r === 'string' && r !== '' ? r : null;
}

/** Base64 of bytes, in slices so large files do not overflow the call stack. */
export function toBase64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

export function fromBase64(data: string): Uint8Array<ArrayBuffer> {
  const text = atob(data);
  const out = new Uint8Array(text.length);
  for (let i = 0; i < text.length; ++i) out[i] = text.charCodeAt(i);
  return out;
}

const MAX_UPLOAD = 12 * 1024 * 1024;

// The browser's picker; null when the user cancels.
function browserPick(filters: Filters): Promise<File | null> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = filters.flatMap((f) => f.extensions.map((e) => `.${e}`)).join(',');
    input.style.display = 'none';
    document.body.appendChild(input);
    const done = (f: File | null) => {
      input.remove();
      resolve(f);
    };
    input.addEventListener('change', () => done(input.files?.[0] ?? null), { once: true });
    input.addEventListener('cancel', () => done(null), { once: true });
    input.click();
  });
}

const MAX_TEXT_FILE = 1024 * 1024;

/**
 * A small text file chosen by the user, read here in the page (the picker works in the
 * desktop window and in a browser alike); null when the user cancelled.
 */
export async function pickTextFile(filters: Filters): Promise<{ name: string; text: string } | null> {
  const file = await browserPick(filters);
  if (!file) return null;
  if (file.size > MAX_TEXT_FILE) throw `${file.name} is too large for a text profile (at most 1 MB)`;
  return { name: file.name, text: await file.text() };
}

/**
 * A file to open, as a path the program can read, with `done` to call when the
 * program has read it; null when the user cancelled.
 */
export async function chooseFileToOpen(title: string, filters: Filters): Promise<{ path: string; name: string; done: () => void } | null> {
  if (!inBrowser()) {
    const r = await openDialog(title, filters);
    return typeof r === 'string' && r !== '' ? { path: r, name: r, done: () => {} } : null;
  }
  const file = await browserPick(filters);
  if (!file) return null;
  if (file.size > MAX_UPLOAD) throw `${file.name} is too large to hand over here (at most 12 MB)`;
  const data = toBase64(new Uint8Array(await file.arrayBuffer()));
  const path: string = await shell('dialog.upload', { name: file.name, data });
  return { path, name: file.name, done: () => void shell('dialog.discard', { path }).catch(() => {}) };
}

/** A back-end text about a handed-over file, naming the file the user picked instead of its stand-in. */
export function pickedWords(text: string, chosen: { path: string; name: string }): string {
  return chosen.path && chosen.path !== chosen.name ? text.split(chosen.path).join(chosen.name) : text;
}

/**
 * Saves what `write(path)` writes: through the save dialog, or in a browser as a
 * download. Resolves to where it went (a path, or the downloaded file's name), or null
 * when the user cancelled.
 */
export async function saveFile(title: string, defaultName: string, filters: Filters, write: (path: string) => Promise<void>): Promise<{ where: string; download: boolean } | null> {
  if (!inBrowser()) {
    const path = await saveDialog(title, defaultName, filters);
    if (!path) return null;
    await write(path);
    return { where: path, download: false };
  }
  const path: string = await shell('dialog.save_target', { name: defaultName });
  try {
    await write(path);
  } catch (e) {
    shell('dialog.discard', { path }).catch(() => {});
    throw e;
  }
  const got: { name: string; data: string } = await shell('dialog.download', { path });
  const url = URL.createObjectURL(new Blob([fromBase64(got.data)], { type: 'application/zip' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = got.name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
  return { where: got.name, download: true };
}
