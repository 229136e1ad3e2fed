// The action pattern of the Settings cards: one action at a time under a busy key; a
// text reply becomes the notice, a record replaces the status, an error the banner.
import { errorText } from './bridge';

export function cardActions(reread: () => void, take?: (record: any) => void) {
  const s = $state<{ busy: string | null; error: string | null; notice: string | null }>({ busy: null, error: null, notice: null });
  return {
    get busy() { return s.busy; },
    get error() { return s.error; },
    set error(v: string | null) { s.error = v; },
    get notice() { return s.notice; },
    set notice(v: string | null) { s.notice = v; },
    /** Runs one action; resolves to its reply, or undefined when it failed (or another runs). */
    async run<T = any>(key: string, call: () => Promise<T>, handle = true): Promise<T | undefined> {
      if (s.busy) return undefined;
      s.busy = key;
      s.error = null;
      s.notice = null;
      try {
        const r = await call();
        if (!handle) {
          // The caller takes the reply itself.
        } else if (typeof r === 'string') {
          s.notice = r;
          reread();
        } else if (r && typeof r === 'object' && take) take(r);
        return r;
      } catch (e) {
        s.error = errorText(e);
        reread();
        return undefined;
      } finally {
        s.busy = null;
      }
    },
  };
}

/** Runs `fn` every `ms` until the returned stop function is called. */
export function every(ms: number, fn: () => void): () => void {
  const t = setInterval(fn, ms);
  return () => clearInterval(t);
}
