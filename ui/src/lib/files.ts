// The shell's file dialogs for the pages. In the desktop window they are the native
// dialogs; a browser page uses the browser's own file picker and download, and the
// bytes travel over the bridge.
import { inBrowser, openDialog, saveDialog, shell } from './bridge';
import { replay } from './api';

export const AUDIO_EXTENSIONS = ['wav', 'mp3', 'flac', 'ogg', 'm4a', 'aiff'];

export type Filters = { name: string; extensions: string[] }[];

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

/** A file the user chose, as a path the program can read; call `done` once the program has used it. */
export type ChosenFile = { path: string; name: string; done: () => void };

export type ChooseOptions = {
  /**
   * The program goes on using the path (a setting names the file). In a browser page the
   * file is then kept in the program's own files folder instead of being removed after use.
   */
  keep?: boolean;
};

// Decoded bytes per piece sent over the bridge (its messages stay far below their cap).
const UPLOAD_PIECE = 3 * 1024 * 1024;

/** Hands a file picked in the browser to the program in pieces; resolves to its path there. */
export async function uploadFile(file: Blob & { name: string }, keep: boolean): Promise<string> {
  const id: string = await shell('dialog.upload_begin', { name: file.name, size: file.size, keep });
  try {
    for (let at = 0; at < file.size; at += UPLOAD_PIECE) {
      const piece = new Uint8Array(await file.slice(at, at + UPLOAD_PIECE).arrayBuffer());
      await shell('dialog.upload_chunk', { id, data: toBase64(piece) });
    }
    return await shell<string>('dialog.upload_end', { id });
  } catch (e) {
    shell('dialog.upload_cancel', { id }).catch(() => {});
    throw e;
  }
}

/**
 * A file to open: the native dialog in the desktop window, the browser's own picker and
 * an upload over the bridge in a browser page. Null when the user cancelled.
 */
export async function chooseFileToOpen(title: string, filters: Filters, options: ChooseOptions = {}): Promise<ChosenFile | null> {
  if (!inBrowser()) {
    const r = await openDialog(title, filters);
    if (typeof r !== 'string' || r === '') return null;
    return { path: r, name: r.split('/').pop() ?? r, done: () => {} };
  }
  // The picker opens first, while the click that asked for it still counts.
  const file = await browserPick(filters);
  if (!file) return null;
  const path = await uploadFile(file, !!options.keep);
  const done = options.keep ? () => {} : () => void shell('dialog.discard', { path }).catch(() => {});
  return { path, name: file.name, done };
}

/** One audio file chosen by the user (see chooseFileToOpen), or null when cancelled. */
export function pickAudioFile(title: string, options: ChooseOptions = {}): Promise<ChosenFile | null> {
  return chooseFileToOpen(title, [{ name: title, extensions: AUDIO_EXTENSIONS }], options);
}

/** Runs `use(path)` on a chosen file and lets go of the file afterwards, whatever happened. */
export async function withChosenFile<T>(chosen: ChosenFile | null, use: (path: string) => Promise<T>): Promise<T | null> {
  if (!chosen) return null;
  try {
    return await use(chosen.path);
  } finally {
    chosen.done();
  }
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
  const type = /\.zip$/i.test(got.name) ? 'application/zip' : 'application/octet-stream';
  const url = URL.createObjectURL(new Blob([fromBase64(got.data)], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = got.name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
  return { where: got.name, download: true };
}

/** A file Brannock made in its Music folder, saved where the user says (a download in a browser page). */
export function downloadMusicFile(path: string): Promise<{ where: string; download: boolean } | null> {
  const name = path.split('/').pop() || 'file';
  const ext = /\.([A-Za-z0-9]+)$/.exec(name)?.[1]?.toLowerCase();
  const filters = ext ? [{ name: ext.toUpperCase(), extensions: [ext] }] : [];
  return saveFile('Save a copy', name, filters, (to) => replay.copyOut(path, to).then(() => {}));
}
