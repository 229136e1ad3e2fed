// The Soundboard page's rules that need no page: which dropped files are sounds, the
// texts of a slot, the trim range, the MIDI range and the one-write-in-flight writer.

export const DROP_EXTENSIONS = ['.wav', '.mp3', '.flac', '.ogg', '.m4a', '.aiff'];

/** Whether a path names a file the page imports (by its extension, any case). */
export function isSoundPath(path: string): boolean {
  const p = path.toLowerCase();
  return DROP_EXTENSIONS.some((e) => p.endsWith(e));
}

/** Local paths of a drop's "text/uri-list" (file: URIs only; comments skipped). */
export function pathsFromUriList(list: string): string[] {
  const out: string[] = [];
  for (const line of list.split(/\r?\n/)) {
    const t = line.trim();
    if (!t || t.startsWith('#')) continue;
    try {
      const u = new URL(t);
      if (u.protocol !== 'file:' || (u.host && u.host !== 'localhost')) continue;
      out.push(decodeURIComponent(u.pathname));
    } catch {
      // not a URI
    }
  }
  return out;
}

/** The dropped paths the page imports, in their order. */
export function droppedSounds(uriList: string, plainPaths: string[] = []): string[] {
  return [...pathsFromUriList(uriList), ...plainPaths].filter(isSoundPath);
}

export function volumePercent(v: unknown): number {
  return Math.round((typeof v === 'number' ? v : 1) * 100);
}

/** "1.5 s" and, when the volume is not 100 %, " · 80 %". */
export function slotText(sound: { durationSecs?: number; volume?: number }): string {
  const secs = `${(sound.durationSecs ?? 0).toFixed(1)} s`;
  const pct = volumePercent(sound.volume);
  return pct === 100 ? secs : `${secs} · ${pct} %`;
}

export function slotTitle(sound: { hold?: boolean; loop?: boolean }, playing: boolean, missing = false): string {
  if (missing) return 'The file of this sound is gone: import it again, or delete the pad';
  if (sound.hold) return 'Hold to play';
  if (sound.loop && playing) return 'Click to stop';
  return 'Click to play';
}

const MIB = 1024 * 1024;
/** "<n> sounds · <cache> MB of <cap> MB decoded in memory · up to 16 at once". */
export function cacheLine(count: number, cacheBytes: number, capBytes: number): string {
  return `${count} ${count === 1 ? 'sound' : 'sounds'} · ${Math.round(cacheBytes / MIB)} MB of ${Math.round(capBytes / MIB)} MB decoded in memory · up to 16 at once`;
}

export function statusLine(running: boolean, standaloneDevice: string | null | undefined): string {
  return running ? 'mixed into the virtual mic and monitor' : `chain stopped: playing on ${standaloneDevice || 'the default output'}`;
}

/** The trim range after a change: inside the take, the start at least 0.01 s before the end. */
export function clampRange(start: number, end: number, take: number, moved: 'start' | 'end'): [number, number] {
  const r = (v: number) => Math.round(v * 100) / 100;
  let s = Math.min(Math.max(r(start), 0), Math.max(r(take) - 0.01, 0));
  let e = Math.min(Math.max(r(end), 0.01), r(take));
  if (s > e - 0.01) {
    if (moved === 'start') e = Math.min(r(s + 0.01), r(take));
    else s = Math.max(r(e - 0.01), 0);
  }
  return [r(s), r(e)];
}

/** "From" sets low; high follows within 21 notes above it and at most 127. */
export function rangeFrom(low: number, high: number): { low: number; high: number } {
  return { low, high: Math.min(127, Math.max(low, Math.min(high, low + 21))) };
}

/** The notes "To" offers. */
export function toChoices(low: number): number[] {
  const out: number[] = [];
  for (let n = low; n <= Math.min(127, low + 21); n++) out.push(n);
  return out;
}

export const CHOP_DEGREES = [-7, -5, -3, -1, 0, 1, 2, 3, 4, 5, 6, 7, 9, 11, 14];
export const degreeText = (d: number) => (d > 0 ? `+${d}` : String(d));

/**
 * One write per key in flight; while one runs only the newest value waits, and it is
 * written when the running one ends (unless it equals what was just written).
 */
export function latestWriter<V>(write: (key: string, value: V) => Promise<void>) {
  const running = new Set<string>();
  const waiting = new Map<string, V>();
  async function run(key: string, value: V) {
    running.add(key);
    let current = value;
    try {
      for (;;) {
        await write(key, current).catch(() => {});
        if (!waiting.has(key)) break;
        const next = waiting.get(key) as V;
        waiting.delete(key);
        if (Object.is(next, current)) break;
        current = next;
      }
    } finally {
      running.delete(key);
    }
  }
  return (key: string, value: V): Promise<void> | void => {
    if (running.has(key)) {
      waiting.set(key, value);
      return;
    }
    return run(key, value);
  };
}

/** Whether a sound's waveform may still come: decoded after start-up, unless its file is gone. */
export function waitingForWaveforms(lib: { sounds?: { id: number }[]; waveforms?: Record<string, unknown>; missing?: number[] } | null): boolean {
  if (!lib) return false;
  const missing = new Set(lib.missing ?? []);
  return (lib.sounds ?? []).some((s) => !lib.waveforms?.[s.id] && !missing.has(s.id));
}
