// Texts that name a facility of the operating system: Windows keeps its own words,
// other systems get theirs (the data folder from app_info, "Start at login", "system
// default microphone").
import { app } from './api';
import { inBrowser } from './bridge';

let cached: Promise<any> | null = null;
let knownOs: string | null = null;

/** The program's app_info, asked once per page. */
export function appInfo(): Promise<any> {
  if (!cached) {
    cached = app.info().then((i: any) => {
      if (typeof i?.os === 'string' && i.os !== '') knownOs = i.os;
      return i;
    }).catch((e: unknown) => {
      cached = null;
      throw e;
    });
  }
  return cached;
}

/** Whether the program runs on Windows: from app_info's `os`, else from the browser's own guess. */
export function onWindows(info: any): boolean {
  if (typeof info?.os === 'string' && info.os !== '') return /^windows/i.test(info.os);
  return typeof navigator !== 'undefined' && /^win/i.test(navigator.platform ?? '');
}

export interface PlatformWords {
  /** The settings file's full path as the user finds it. */
  settingsFile: string;
  /** A file or folder in the data folder. */
  dataPath: (rel: string) => string;
  /** The start-at-sign-in switch. */
  startAtLogin: string;
  /** The system's default microphone, as a noun. */
  defaultMic: string;
  /** The system's name in "whenever <system> adds a device". */
  system: string;
}

export function platformWords(info: any): PlatformWords {
  const win = onWindows(info);
  const dir = typeof info?.dataDir === 'string' && info.dataDir !== '' ? info.dataDir : null;
  const sep = win ? '\\' : '/';
  const dataPath = (rel: string) =>
    dir ? `${dir}${sep}${win ? rel.replaceAll('/', '\\') : rel}` : win ? `%APPDATA%\\Brannock\\${rel.replaceAll('/', '\\')}` : `~/.config/Brannock/${rel}`;
  return {
    settingsFile: dataPath('settings.json'),
    dataPath,
    startAtLogin: win ? 'Start with Windows' : 'Start at login',
    defaultMic: win ? 'Windows default microphone' : 'system default microphone',
    system: win ? 'Windows' : 'the system',
  };
}

/** Whether the program runs on Windows, known at once: app_info's `os` once asked, else the browser's guess. */
export function hostIsWindows(): boolean {
  return onWindows(knownOs ? { os: knownOs } : null);
}

/** The Windows text on Windows, this system's own everywhere else. */
export function osText(windows: string, other: string): string {
  return hostIsWindows() ? windows : other;
}

/** Whether Brannock has a tray here: the desktop window has one, a page in a browser has none. */
export function hasTray(): boolean {
  return !inBrowser();
}

/** " (and from the tray)"-style additions only where there is a tray. */
export function trayText(text: string): string {
  return hasTray() ? text : '';
}
