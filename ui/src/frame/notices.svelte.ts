// The watchdog's notices, shared by the panel above the page and the count beside the
// brand. A notice that arrives while a page is shown waits behind the count: the panel
// only changes when the user opens a page or the count, so nothing moves under the
// pointer. They wait behind the terms dialog; a copy of a notice already up is not added
// again; a notice the user dismisses stays dismissed (the back end keeps it) until its
// cause has gone and come back.
import { watchdog } from '../lib/api';

export type Notice = {
  id: string; kind?: string; ok: boolean; fixed: boolean; message: string; action?: string; actionArg?: string;
  result?: string; error?: string; busy?: boolean;
};

export type NoticeStore = ReturnType<typeof createNoticeStore>;

const SELF_CLEARING = ['openHealth', 'openCohosts', 'openAudioSetup'];

export function createNoticeStore() {
  const s = $state({ all: [] as Notice[], shown: [] as string[], expired: [] as string[], read: false, readable: false });
  const seen = new Set<string>();
  const timers = new Map<string, ReturnType<typeof setTimeout>>();
  const pending: string[] = [];

  function remove(id: string) {
    s.all = s.all.filter((n) => n.id !== id);
    s.shown = s.shown.filter((x) => x !== id);
    s.expired = s.expired.filter((x) => x !== id);
    clearTimeout(timers.get(id));
    timers.delete(id);
  }

  // A notice that clears itself leaves after 12 s, once it could be read; one on the
  // panel stays until the panel next changes.
  function expire(id: string) {
    timers.delete(id);
    if (s.shown.includes(id)) s.expired = [...s.expired, id];
    else remove(id);
  }
  const schedule = (id: string) => timers.set(id, setTimeout(() => expire(id), 12000));

  function add(n: any) {
    if (!n || n.id === undefined || seen.has(String(n.id)) || n.dismissed === true) return;
    const id = String(n.id);
    seen.add(id);
    const notice: Notice = { id, kind: n.kind ?? undefined, ok: !!n.ok, fixed: !!n.fixed, message: String(n.message ?? ''), action: n.action ?? undefined, actionArg: n.actionArg ?? undefined };
    // The same notice again while one is up: it is told already.
    if (s.all.some((o) => o.kind === notice.kind && o.message === notice.message)) return;
    const list = [...s.all, notice];
    // The newest four.
    while (list.length > 4) {
      const old = list.shift()!;
      clearTimeout(timers.get(old.id));
      timers.delete(old.id);
    }
    s.all = list;
    if (!notice.action || (notice.fixed && SELF_CLEARING.includes(notice.action))) {
      if (s.readable) schedule(id);
      else pending.push(id);
    }
  }

  return {
    get all() { return s.all; },
    /** What the panel shows: the notices present when it last changed. */
    get shown() { return s.all.filter((n) => s.shown.includes(n.id)); },
    /** Notices not on the panel yet. */
    get waiting() { return s.all.filter((n) => !s.shown.includes(n.id)).length; },
    get read() { return s.read; },

    /** The panel takes every notice there is (a page opened, or the count clicked). */
    reveal() {
      for (const id of s.expired) remove(id);
      s.shown = s.all.map((n) => n.id);
    },
    /** The terms were accepted: notices may be read and may start to clear themselves. */
    readable() {
      if (s.readable) return;
      s.readable = true;
      for (const id of pending.splice(0)) if (s.all.some((n) => n.id === id)) schedule(id);
    },
    add,
    remove,
    patch(id: string, p: Partial<Notice>) {
      s.all = s.all.map((n) => (n.id === id ? { ...n, ...p } : n));
    },
    /** The user's own dismissal, kept by the back end. */
    dismiss(id: string) {
      remove(id);
      watchdog.dismiss(id).catch(() => {});
    },

    mount(): () => void {
      let off: (() => void) | undefined;
      let gone = false;
      watchdog.status().then((st: any) => {
        if (gone) return;
        // This run's own records: by id where told (a start's stamp has whole seconds, and a
        // restart within one would take in the last run's), else by time.
        const first = st?.sessionFirstId;
        const since = st?.sessionStartedAt;
        const ours = (h: any) => (typeof first === 'number' ? h.id >= first : since === undefined || since === null || h.at >= since);
        const hist = Array.isArray(st?.history) ? [...st.history].reverse() : [];
        for (const h of hist) if (ours(h)) add(h);
        s.read = true;
      }).catch(() => {});
      watchdog.onRepair(add).then((u) => (gone ? u() : (off = u)));
      return () => {
        gone = true;
        off?.();
        timers.forEach((t) => clearTimeout(t));
      };
    },
  };
}
