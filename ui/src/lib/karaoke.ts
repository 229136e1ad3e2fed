// The Karaoke page's texts and choices, kept apart from the page so they can be tested.

/** Minutes and two-digit seconds: 75.4 → "1:15". */
export function clock(seconds: number | null | undefined): string {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** Bytes as mebibytes with one decimal. */
export function mib(bytes: number | null | undefined): string {
  return ((Number(bytes) || 0) / (1024 * 1024)).toFixed(1);
}

/** The play position rounded to 0.1 s, as a loop point. */
export function loopPoint(positionS: number | null | undefined): number {
  return Math.round((Number(positionS) || 0) * 10) / 10;
}

/** "The loop needs B after A." applies: looping with B not more than 0.1 s after A. */
export function loopBackwards(player: any): boolean {
  if (!player?.loopOn) return false;
  return !((player.loopEndS ?? 0) - (player.loopStartS ?? 0) > 0.1 + 1e-9);
}

export function transposeText(v: number): string {
  if (v === 0) return '0 (original key)';
  return `${v > 0 ? '+' : ''}${v} semitones`;
}

export function bleedText(v: number): string {
  if (v === 0) return '0 % (removed)';
  if (v === 100) return '100 % (original)';
  return `${v} %`;
}

/** The "App" choices: music apps marked, playing ones said, a chosen app that is gone kept. */
export function appOptions(apps: any[], chosen: string | null | undefined): { value: string | null; label: string }[] {
  const out: { value: string | null; label: string }[] = [{ value: null, label: 'choose…' }];
  for (const a of apps ?? []) out.push({ value: a.exe, label: `${a.music ? '♪ ' : ''}${a.name}${a.playing ? ' (playing)' : ''}` });
  if (chosen && !(apps ?? []).some((a) => a.exe === chosen)) out.push({ value: chosen, label: `${chosen} (not running)` });
  return out;
}

/** Whether the on switch may move: off is always possible; on needs the chain and a source. */
export function canSwitch(st: any): boolean {
  if (!st) return false;
  if (st.on) return true;
  if (!st.speakersRunning) return false;
  if (st.settings?.source === 'file') return !!st.player?.loaded;
  return !!st.settings?.app;
}

/** The OBS note under the overlay's address. Without the local API there is no address to
 * add yet, so the note says what the card will show once it is on; nothing until the answer. */
export function overlayNote(overlay: any, failed: boolean): string | null {
  const draws = 'It draws your pitch against the song\'s melody, the score and the streak.';
  if (failed || !overlay) return null;
  if (!overlay.apiEnabled || !overlay.url) {
    return `Once the local API is on, this card shows the overlay's address to add in OBS as a Browser source (800 × 300 works well). ${draws}`;
  }
  return `In OBS: add a Browser source with this URL (800 × 300 works well). It is transparent, works only on this PC, and the token in the URL is the API's (Regenerate in Settings › Automation changes it). ${draws}`;
}

/** How to add the runtime a neural model needs, under its row; null while it is there. */
export function runtimeNote(m: any, st: any): string | null {
  if (m.id === 'center' || m.runtime) return null;
  const doc = typeof st?.runtimeDoc === 'string' && st.runtimeDoc ? st.runtimeDoc : 'VOICE.md in Brannock\'s documentation';
  return `This model runs in ONNX Runtime (libonnxruntime.so.1), which Brannock did not find. How to add it: ${doc}, "Where the runtime is looked for".`;
}

/** The pills of one model row: what is missing of an optional model is grey (its row has
 * the way to get it: a download, a file to load, or the note on the runtime). */
export function modelPills(m: any, st: any): { tone: 'green' | 'grey' | 'blue'; text: string }[] {
  const out: { tone: 'green' | 'grey' | 'blue'; text: string }[] = [];
  if (m.installed) out.push({ tone: 'green', text: 'ready' });
  else out.push({ tone: 'grey', text: m.id === 'waveform' ? 'no file' : 'not downloaded' });
  if (m.id !== 'center' && !m.runtime) out.push({ tone: 'grey', text: 'ONNX Runtime not found: see VOICE.md' });
  if (st?.on && st?.model === m.id) out.push({ tone: 'blue', text: `in use · ${st.provider ?? 'cpu'}` });
  return out;
}

/** The start's refusal while the backing-track source has no track. */
export const NEEDS_TRACK = 'Load a backing track first';

/** Karaoke waits for a backing track: the file source is chosen and none is loaded. */
export function waitsForTrack(st: any): boolean {
  return st?.settings?.source === 'file' && !st?.player?.loaded;
}

/** An error for the page's banner: none when it only says what the backing-track card
 * already asks for, beside its load button. */
export function bannerError(st: any, text: string | null | undefined): string | null {
  if (!text) return null;
  return waitsForTrack(st) && text === NEEDS_TRACK ? null : text;
}

/** "Late blocks": an alarm only while karaoke runs and past the one every start has. */
export function lateTone(st: any): 'red' | 'muted' | undefined {
  if (!st?.on) return 'muted';
  return Number(st?.underruns) > 1 ? 'red' : undefined;
}
