// Texts and figures of the Record page.

/** Sizes in decimal units: "1.2 GB", "28 MB", "12 KB", "512 B". */
export function decimalSize(bytes: number): string {
  const b = Math.max(0, Number(bytes) || 0);
  if (b >= 1e9) return `${(b / 1e9).toFixed(1)} GB`;
  if (b >= 1e6) return `${Math.round(b / 1e6)} MB`;
  if (b >= 1e3) return `${Math.round(b / 1e3)} KB`;
  return `${Math.round(b)} B`;
}

/** The replay buffer's memory as the page shows it (what it holds and what it would at
 *  the chosen length, both as the program counts them): one decimal in MB. */
export function memoryText(bytes: unknown): string {
  const b = typeof bytes === 'number' && Number.isFinite(bytes) ? Math.max(0, bytes) : 0;
  return `${(b / 1e6).toFixed(1)} MB`;
}

/** Hours of recording the disk still holds above the floor; "10+" from ten hours. */
export function roomFor(freeBytes: number | null | undefined, minFreeBytes: number, bytesPerSecond: number): string {
  if (freeBytes === null || freeBytes === undefined || !(bytesPerSecond > 0)) return '…';
  const h = Math.max(0, freeBytes - minFreeBytes) / bytesPerSecond / 3600;
  return h >= 10 ? '10+' : h.toFixed(1);
}

/** The trim handles: start at least 0.05 s before the end, within the replay, on 0.01 s steps. */
export function trimHandles(start: number, end: number, duration: number, moved: 'start' | 'end'): [number, number] {
  const r = (v: number) => Math.round(v * 100) / 100;
  const d = r(Math.max(duration, 0));
  let s = Math.min(Math.max(r(start), 0), Math.max(d - 0.05, 0));
  let e = Math.min(Math.max(r(end), Math.min(0.05, d)), d);
  if (e - s < 0.05 - 1e-9) {
    if (moved === 'start') s = Math.max(r(e - 0.05), 0);
    else e = Math.min(r(s + 0.05), d);
  }
  return [r(s), r(e)];
}

/** The subtitle of a recording row. */
export function recordingNote(r: any, running: boolean): string {
  let t: string;
  if (running) t = 'recording now';
  else if (r.incomplete) t = 'no session.json (still being written, or the app stopped)';
  else t = r.hasVod ? 'stream + VOD mix' : 'stream mix';
  if (r.stoppedBecause === 'lowDisk') t += ' · stopped: disk nearly full';
  else if (r.stoppedBecause === 'quit') t += ' · stopped: app closed';
  return t;
}

/** The banner after a recording: "<name>: <duration>, <n> tracks, stream mix, VOD mix." */
export function lastSessionText(l: any, duration: (s: number) => string): string {
  const parts = [`${duration(l.durationS ?? 0)}`, `${(l.tracks ?? []).length} tracks`];
  if (l.streamMix) parts.push('stream mix');
  if (l.vodMix) parts.push('VOD mix');
  let t = `${l.name}: ${parts.join(', ')}.`;
  if (l.stoppedBecause === 'lowDisk') t += ' Stopped because the disk was nearly full.';
  else if (l.stoppedBecause === 'error') t += ' Stopped because writing failed.';
  return t;
}

/** A trimmed sound's default name: "Replay " and the file name without its date part. */
export function trimSoundName(typed: string, replayName: string): string {
  const t = typed.trim();
  return t ? t.slice(0, 60) : `Replay ${replayName.slice(11)}`;
}

/**
 * The guard's music list as pills: each program once (the list holds a program under its
 * Windows and its Linux name), without ".exe", the karaoke backing by what it is.
 */
export function musicPills(music: string[] | null | undefined): string[] {
  const out: string[] = [];
  for (const m of music ?? []) {
    const label = m === 'brannock-karaoke.exe' ? 'the karaoke backing' : m.replace(/\.exe$/i, '');
    if (!out.some((o) => o.toLowerCase() === label.toLowerCase())) out.push(label);
  }
  return out;
}
