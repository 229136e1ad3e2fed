// The takes panel's data: the take tools' state, read on open, again whenever a job ends
// (so new outputs show) and whenever a recording or replay starts, ends or is saved (so
// a new take shows at once), the job list from "takes:state", and the open transcript.
import { replay, takes } from '../../lib/api';
import { errorText } from '../../lib/bridge';
import { appInfo, onWindows } from '../../lib/platform';
import { finishedCount, recordingsKey, type Chapter } from '../../lib/takes';

export type TakesPanel = ReturnType<typeof createTakesState>;

export function createTakesState() {
  const s = $state<{
    state: any; error: string | null; take: string | null; transcript: any; shown: boolean; windows: boolean | null;
  }>({ state: null, error: null, take: null, transcript: undefined, shown: false, windows: null });
  let gone = false;
  let finished = -1;
  let recordings: string | null = null;
  const offs: (() => void)[] = [];

  function recorder(state: any) {
    const key = recordingsKey(state);
    if (recordings !== null && key !== recordings) reread();
    recordings = key;
  }

  async function reread() {
    try {
      const v: any = await takes.state();
      if (gone) return;
      s.state = v;
      finished = finishedCount(v?.jobs);
      const list: any[] = v?.takes ?? [];
      if (!list.some((t) => t.id === s.take)) {
        s.take = list[0]?.id ?? null;
        s.shown = false;
        s.transcript = undefined;
      }
    } catch (e) {
      if (!gone) s.error = errorText(e);
    }
  }

  function jobs(list: any) {
    if (gone || !Array.isArray(list)) return;
    if (s.state) s.state = { ...s.state, jobs: list };
    if (finishedCount(list) !== finished) {
      finished = finishedCount(list);
      // A finished transcription replaces the transcript on show.
      reread().then(() => { if (s.shown && s.take) readTranscript(s.take); });
    }
  }

  async function run<T>(call: () => Promise<T>): Promise<T | undefined> {
    s.error = null;
    try {
      return await call();
    } catch (e) {
      if (!gone) s.error = errorText(e);
      return undefined;
    }
  }

  /** A queued job shows at once; its events follow. */
  async function queue(call: () => Promise<unknown>) {
    if ((await run(call)) !== undefined) await reread();
  }

  async function readTranscript(take: string) {
    const v = await run(() => takes.transcript(take));
    if (!gone && s.take === take) s.transcript = v ?? null;
  }

  return {
    get s() { return s; },
    get current(): any { return (s.state?.takes ?? []).find((t: any) => t.id === s.take) ?? null; },
    reread,
    queue,
    run,

    mount() {
      reread();
      takes.onState(jobs).then((u) => (gone ? u() : offs.push(u))).catch(() => {});
      replay.onState((v) => { if (!gone) recorder(v); }).then((u) => (gone ? u() : offs.push(u))).catch(() => {});
      appInfo().then((i) => { if (!gone) s.windows = onWindows(i); }).catch(() => {});
    },
    unmount() {
      gone = true;
      offs.forEach((o) => o());
    },

    choose(id: string) {
      s.take = id;
      s.shown = false;
      s.transcript = undefined;
    },

    async toggleTranscript() {
      if (s.shown) { s.shown = false; return; }
      if (!s.take) return;
      s.shown = true;
      await readTranscript(s.take);
    },

    /** Sends the whole list; the answer is the transcript as stored. */
    async setChapters(list: Chapter[]) {
      const take = s.take;
      if (!take) return;
      const v = await run(() => takes.chapters(take, list.map(({ t, title }) => ({ t, title }))));
      if (v !== undefined && !gone && s.take === take) s.transcript = v;
    },

    playAt(at: number) {
      const take = s.take;
      if (take) run(() => takes.playAt(take, at));
    },
  };
}
