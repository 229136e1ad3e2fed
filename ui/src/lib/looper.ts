// The Looper page's pure parts: the one-button label, the state pills, the memory text
// and the pedal's press-and-hold rule.

export type TrackState = 'empty' | 'countIn' | 'recording' | 'playing' | 'overdubbing' | 'stopped';

/** What the one button does next on a track in this state. */
export function pedalLabel(state: string): string {
  switch (state) {
    case 'empty': return 'Record';
    case 'countIn': return 'Cancel';
    case 'recording': return 'Play';
    case 'playing': return 'Overdub';
    default: return 'Play';
  }
}

export function statePill(state: string): { text: string; tone: 'grey' | 'red' | 'green' } {
  switch (state) {
    case 'countIn': return { text: 'count-in', tone: 'red' };
    case 'recording': return { text: 'recording', tone: 'red' };
    case 'playing': return { text: 'playing', tone: 'green' };
    case 'overdubbing': return { text: 'overdubbing', tone: 'red' };
    case 'stopped': return { text: 'stopped', tone: 'grey' };
    default: return { text: 'empty', tone: 'grey' };
  }
}

/** Bytes as whole MiB: "59 MB". */
export function mbText(bytes: number): string {
  return `${Math.round(bytes / (1024 * 1024))} MB`;
}

/** The loop buffers the settings take: (4 + undo levels + 2) layers of the longest loop. */
export function memoryBytes(maxSeconds: number, undoLevels: number): number {
  return (4 + undoLevels + 2) * maxSeconds * 48000 * 4;
}

/** A track has content: a loop, a take or steps to redo. */
export function hasContent(t: any): boolean {
  return !!t && (t.state !== 'empty' || (t.redo ?? 0) > 0);
}

/** The pedal sends "release" only after a hold of at least this long. */
export const HOLD_MS = 1000;

/** The press gesture: cycle on press, release when held long enough. */
export class Pedal {
  private pressedAt: number | null = null;
  constructor(private send: (op: 'cycle' | 'release') => void, private now: () => number = () => performance.now()) {}
  down() {
    if (this.pressedAt !== null) return;
    this.pressedAt = this.now();
    this.send('cycle');
  }
  up() {
    if (this.pressedAt === null) return;
    const held = this.now() - this.pressedAt;
    this.pressedAt = null;
    if (held >= HOLD_MS) this.send('release');
  }
}

export const BEATS = [2, 3, 4, 5, 6, 7, 8, 12];
export const LONGEST = [16, 32, 64, 90, 120];
export const UNDO_LEVELS = [0, 1, 2, 3, 4, 6, 8];
export const INPUTS = [
  { value: 'voice', label: 'My voice (processed)' },
  { value: 'voicePreFx', label: 'My voice before the voice changer' },
  { value: 'instrument', label: 'The instrument' },
  { value: 'voiceAndInstrument', label: 'Voice + instrument' },
];

/** The instrument's pill. */
export function instrumentPill(st: any): { text: string; tone: 'grey' | 'red' | 'green' | 'blue' } {
  const i = st?.instrument ?? {};
  if (!st?.settings?.instrument?.enabled) return { text: 'off', tone: 'grey' };
  if (!st.engineRunning) return { text: 'waiting for the chain', tone: 'grey' };
  if (i.live) return { text: `${Math.round(i.latencyMs ?? 0)} ms to your ears`, tone: 'green' };
  if (i.running) return { text: 'starting…', tone: 'blue' };
  return { text: 'not running', tone: 'red' };
}

/** A track's time: its loop length, or while the first pass records, how much is recorded so far. */
export function trackSeconds(t: any): number {
  const len = Number(t?.lengthS) || 0;
  if (len > 0 || t?.state !== 'recording') return len;
  return Math.max(Number(t?.positionS) || 0, 0);
}
