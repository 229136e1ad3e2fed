// The engine parameters as a page edits them: a change shows at once, one write per path
// is in flight (a newer value waits, only the newest), the answer becomes the record, and
// a failure shows its text and reads the record again.
import { engine } from './api';
import { errorText } from './bridge';
import { patchParams } from './params';

export function useEngineParams() {
  const s = $state<{ params: any; error: string | null }>({ params: null, error: null });
  const running = new Set<string>();
  const held = new Map<string, unknown>();

  async function reread() {
    try {
      s.params = await engine.params();
    } catch {
      // The error line already says why.
    }
  }

  async function write(path: string, value: unknown): Promise<void> {
    if (s.params) s.params = patchParams($state.snapshot(s.params), path, value);
    if (running.has(path)) {
      held.set(path, value);
      return;
    }
    running.add(path);
    try {
      s.params = await engine.set(path, value);
      s.error = null;
    } catch (e) {
      s.error = errorText(e);
      await reread();
    } finally {
      running.delete(path);
      if (held.has(path)) {
        const next = held.get(path);
        held.delete(path);
        if (JSON.stringify(next) !== JSON.stringify(value)) void write(path, next);
      }
    }
  }

  return {
    get params() { return s.params; },
    set params(p: any) { s.params = p; },
    get error() { return s.error; },
    set error(e: string | null) { s.error = e; },
    /** True while a write runs (events of the parameters are stale then). */
    get writing() { return running.size > 0; },
    write,
    reread,
  };
}
