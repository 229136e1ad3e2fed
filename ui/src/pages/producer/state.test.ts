import { describe, expect, it, vi } from 'vitest';

// Each assistant call waits until the test answers it, and the test sends the events, so
// the order of answers and events is the test's.
const calls: { cmd: string; answer: (v: unknown) => void }[] = [];
let announce: (v: unknown) => void = () => {};
const call = (cmd: string) => () => new Promise((answer) => calls.push({ cmd, answer }));
vi.mock('../../lib/api', () => ({
  assistant: {
    state: call('state'),
    referenceCapture: call('capture'),
    referenceCancel: call('cancel'),
    onState: (h: (v: unknown) => void) => {
      announce = h;
      return Promise.resolve(() => {});
    },
  },
  mixer: { state: () => Promise.resolve({ apps: [] }) },
}));
vi.mock('../../lib/bridge', () => ({ errorText: (e: unknown) => String(e) }));

const { assistant } = (await import('../../lib/api')) as any;
const { createAssistantState } = await import('./state.svelte');

const running = { job: { kind: 'app', label: 'Listening to player.exe for 20 s' }, jobError: null };
const cancelled = { job: null, jobError: 'Cancelled' };

function mounted() {
  calls.length = 0;
  const st = createAssistantState();
  st.mount();
  calls.shift()!.answer({ job: null, jobError: null });
  return st;
}

describe("the Producer page's assistant state", () => {
  it("keeps the job's end when the cancel's answer comes after it", async () => {
    const st = mounted();
    const started = st.act(() => assistant.referenceCapture());
    calls.find((c) => c.cmd === 'capture')!.answer(running);
    await started;
    expect(st.s.a).toEqual(running);

    const cancel = st.act(() => assistant.referenceCancel());
    // The job saw the cancel and announced its end before the cancel was answered, with the
    // state as it was when the cancel came in.
    announce(cancelled);
    calls.find((c) => c.cmd === 'cancel')!.answer(running);
    await cancel;
    expect(st.s.a).toEqual(cancelled);
  });

  it('takes an answer that no event overtook', async () => {
    const st = mounted();
    announce(running);
    const cancel = st.act(() => assistant.referenceCancel());
    calls.find((c) => c.cmd === 'cancel')!.answer(cancelled);
    await cancel;
    expect(st.s.a).toEqual(cancelled);
    expect(st.s.busy).toBe(false);
  });
});
