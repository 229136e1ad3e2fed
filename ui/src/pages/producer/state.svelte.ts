// The assistant's state as the Producer page's cards share it: read once, followed by
// "assistant:state", and written through the assistant's commands. Macro and match-amount
// changes show at once, one write per key in flight with the newest value sent after it;
// other actions run under one busy flag and take their answer as the new state, unless an
// event came while they ran: every change is announced, so that event is at least as new
// (a cancel answers with the job still running, and the job's end may be announced first).
import { assistant, mixer } from '../../lib/api';
import { errorText } from '../../lib/bridge';

export function createAssistantState() {
  const s = $state<{ a: any; error: string | null; busy: boolean; apps: any[] }>({ a: null, error: null, busy: false, apps: [] });
  const running = new Map<string, boolean>();
  const waiting = new Map<string, () => Promise<any>>();
  let gone = false;
  let events = 0;

  const reread = () => assistant.state().then((v) => { if (!gone) s.a = v; }).catch(() => {});

  async function coalesced(key: string, send: () => Promise<any>) {
    if (running.get(key)) {
      waiting.set(key, send);
      return;
    }
    running.set(key, true);
    let next: (() => Promise<any>) | undefined = send;
    while (next) {
      try {
        const v = await next();
        if (!waiting.has(key)) s.a = v;
        s.error = null;
      } catch (e) {
        s.error = errorText(e);
        reread();
      }
      next = waiting.get(key);
      waiting.delete(key);
    }
    running.set(key, false);
  }

  async function act(fn: () => Promise<any>): Promise<boolean> {
    s.busy = true;
    const seen = events;
    try {
      const v = await fn();
      if (events === seen) s.a = v;
      s.error = null;
      return true;
    } catch (e) {
      s.error = errorText(e);
      reread();
      return false;
    } finally {
      s.busy = false;
    }
  }

  function moveMacro(id: string, value: number) {
    if (s.a) {
      const m = (s.a.macros ?? []).find((x: any) => x.id === id);
      if (m) m.value = value;
      s.a.centred = false;
    }
    coalesced(`macro:${id}`, () => assistant.macroValue(id, value));
  }

  function setAmount(amount: number) {
    if (s.a?.match) s.a.match.amount = amount;
    coalesced('match:amount', () => assistant.referenceMatch(null, amount));
  }

  const readApps = () =>
    mixer.state().then((m: any) => { if (!gone) s.apps = m?.apps ?? []; }).catch((e) => { if (!gone) s.error = errorText(e); });

  function mount() {
    const offs: (() => void)[] = [];
    reread().then(() => { if (!s.a && !gone) assistant.state().catch((e) => (s.error = errorText(e))); });
    assistant.onState((v) => {
      if (gone) return;
      events += 1;
      s.a = v;
    }).then((u) => (gone ? u() : offs.push(u)));
    readApps();
    return () => {
      gone = true;
      offs.forEach((u) => u());
    };
  }

  return { s, mount, act, moveMacro, setAmount, readApps };
}

export type AssistantPageState = ReturnType<typeof createAssistantState>;
