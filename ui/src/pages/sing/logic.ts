// The Sing page's rules: which step shows, which steps may be opened, the texts made
// from the Sing state, and the debounce of the mix sliders. Kept apart from the page so
// they can be tested.

export type Step = 1 | 2 | 3 | 4;
export const STEP_TITLES: Record<Step, string> = {
  1: 'Pick your song',
  2: 'Record',
  3: 'Make it sound professional',
  4: 'Listen',
};
export const RENDER_STEPS = ['Cleaning up your voice', 'Tuning your voice', 'Shaping your voice', 'Adding space', 'Mixing with the music', 'Finishing'];

/** Minutes and two-digit seconds: 75.4 → "1:15". */
export function clock(seconds: number | null | undefined): string {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/**
 * Why the finished song is longer than its take: the echo and reverb ring out after the
 * last word, and the song fades out after them. Null when the two are about the same.
 */
export function songLengthNote(render: any, take: any): string | null {
  const song = Number(render?.seconds), sung = Number(take?.seconds);
  if (!Number.isFinite(song) || !Number.isFinite(sung) || song - sung < 0.5) return null;
  const which = take?.n != null ? ` ${take.n}` : '';
  return `The song is ${clock(song)} long: your take${which} (${clock(sung)}) and ${(song - sung).toFixed(1)} s after it for the echo and reverb to ring out and fade.`;
}

const hasRender = (st: any) => !!st?.song?.lastRender;
const hasTakes = (st: any) => (st?.song?.takes?.length ?? 0) > 0;

/** The step a state opens on. */
export function startStep(st: any): Step {
  if (!st?.song) return 1;
  if (st.recording || st.lastTake != null) return 2;
  if (st.job) return 3;
  if (hasRender(st)) return 4;
  if (hasTakes(st)) return 3;
  return 2;
}

/** Whether a command's answer replaces the state shown. The answer can arrive after an
 * event built later (a take finished while the answer was on its way); the one built last
 * holds. Events come in order and always apply, also after a restart numbers anew. */
export function answerIsNewer(shown: any, answer: any): boolean {
  return typeof shown?.seq !== 'number' || typeof answer?.seq !== 'number' || answer.seq > shown.seq;
}

/** The step after a new state arrived while `step` showed (`before` is the earlier state). */
export function followStep(step: Step, before: any, st: any): Step {
  if (step === 1 && !before?.song && st?.song) return 2;
  if (step === 3 && !st?.job && st?.song?.lastRender?.mix && before?.song?.lastRender?.mix !== st.song.lastRender.mix) return 4;
  return step;
}

/** Whether a step's button can be pressed. */
export function stepEnabled(st: any, step: Step): boolean {
  if (st?.recording) return false;
  if (step === 1) return true;
  if (step === 2) return !!st?.song;
  if (step === 3) return hasTakes(st);
  return hasRender(st);
}

/** "Music from Spotify · Your song is in A minor · 120 beats a minute". */
export function songFacts(song: any): string {
  if (!song) return '';
  const src = song.source ?? {};
  const parts = [src.kind === 'app' ? `Music from ${src.appName || 'an app'}` : src.kind === 'file' ? 'Music from a file' : 'Just your voice'];
  if (song.key?.name) parts.push(`Your song is in ${song.key.name}`);
  if (song.tempo != null) parts.push(`${Math.round(song.tempo)} beats a minute`);
  return parts.join(' · ');
}

/** One line of "Your songs". */
export function songLine(s: any): string {
  const from = s.source === 'app' ? 'from an app' : s.source === 'file' ? 'from a file' : 'just your voice';
  const parts = [s.name, `${s.takes} take${s.takes === 1 ? '' : 's'}`, from];
  if (s.key) parts.push(s.key);
  if (s.finished) parts.push('made pro');
  return parts.join(' · ');
}

/** The apps of the "Which app" list: playing first, then by name. */
export function sortedApps(apps: any[]): any[] {
  return [...(apps ?? [])].sort((a, b) => (a.playing === b.playing ? String(a.name).localeCompare(String(b.name)) : a.playing ? -1 : 1));
}

/** The app to preselect: the chosen one, else the first one playing. */
export function preselectApp(apps: any[], chosen: string | null): string | null {
  if (chosen) return chosen;
  return sortedApps(apps).find((a) => a.playing)?.exe ?? null;
}

/** The check's icon. */
export function checkIcon(state: string): string {
  return state === 'ok' ? '✓' : state === 'warn' ? '!' : state === 'bad' ? '✕' : '?';
}

/**
 * The button beside a readiness check: a mic that is there but stopped can be started
 * here and now (picking the song starts it too); a missing mic or a speaker is set up in
 * Audio setup; the music check needs none.
 */
export function checkButton(id: string, c: { state?: string } | null | undefined): { action: 'startMic' | 'audioSetup'; label: string } | null {
  if (!c || id === 'music' || c.state === 'ok') return null;
  if (id === 'mic' && c.state === 'warn') return { action: 'startMic', label: 'Start my mic now' };
  return { action: 'audioSetup', label: 'Fix in Audio setup' };
}

/** The level bar's words. */
export function levelWords(levelDb: number, tooLoud: boolean): string {
  if (tooLoud) return 'Too loud: back off the mic a little';
  return levelDb > -45 ? 'Good' : 'Sing…';
}

/** The record timer. */
export function timerText(rec: any): string {
  if (!rec) return '0:00';
  if (rec.phase === 'countIn') return 'Get ready…';
  if (rec.phase === 'finishing') return 'Saving…';
  return clock(rec.elapsedS);
}

/** A mix slider's word; `kind` picks the words of its two ends. */
export function sliderWord(kind: 'voice' | 'echo' | 'tuning', v: number): string {
  if (Math.abs(v) <= 0.03) return 'as made';
  if (kind === 'voice') return v > 0 ? 'louder' : 'softer';
  if (kind === 'echo') return v > 0 ? 'more' : 'less';
  if (v > 0.85) return 'hard (robot)';
  return v > 0 ? 'more' : 'less';
}

export function nudgeWord(ms: number): string {
  if (ms === 0) return 'in sync';
  return ms > 0 ? `later by ${Math.round(ms)} ms` : `earlier by ${Math.round(-ms)} ms`;
}

/** Where "▶" starts the song: the last position, unless that is within 1 s of the end. */
export function playFrom(positionS: number, durationS: number): number {
  if (!(positionS > 0) || positionS >= durationS - 1) return 0;
  return positionS;
}

/** The six render steps marked done ("✓"), current ("…") or waiting ("·") by the job's step. */
export function renderMarks(job: any): { title: string; mark: string }[] {
  const at = job?.state === 'queued' ? -1 : RENDER_STEPS.indexOf(job?.step ?? '');
  return RENDER_STEPS.map((title, i) => ({ title, mark: at < 0 ? '·' : i < at ? '✓' : i === at ? '…' : '·' }));
}

/** The progress bar's label. */
export function renderLabel(job: any): string {
  if (job?.state === 'queued') return 'Waiting for another job to finish…';
  if (!RENDER_STEPS.includes(job?.step)) return job?.step ?? '';
  return `${Math.round((job?.progress ?? 0) * 100)} %`;
}

/** The take "Make it pro" works on: the chosen one, else the newest. */
export function workingTake(song: any): number | null {
  if (song?.chosen != null) return song.chosen;
  const takes = song?.takes ?? [];
  return takes.length ? takes[takes.length - 1].n : null;
}

/** Who made the render and how. */
export function madeBy(render: any, hasAiKey: boolean): string {
  if (render?.engine === 'ai') return `AI producer: ${render.explanation || 'made its changes (no words given).'}`;
  return `Automatic: settings picked from the style and how your voice sounds${hasAiKey ? '.' : ' (no AI used).'}`;
}

/** Sends only the last of a burst of changes, `wait` ms after it (timers injectable for tests). */
export class Debounce<T> {
  private timer: unknown = null;
  constructor(
    private wait: number,
    private send: (v: T) => void,
    private setTimer: (fn: () => void, ms: number) => unknown = (fn, ms) => setTimeout(fn, ms),
    private clearTimer: (id: unknown) => void = (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
  ) {}
  push(v: T) {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = this.setTimer(() => {
      this.timer = null;
      this.send(v);
    }, this.wait);
  }
  cancel() {
    if (this.timer !== null) this.clearTimer(this.timer);
    this.timer = null;
  }
}
