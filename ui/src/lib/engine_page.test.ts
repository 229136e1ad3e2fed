import { describe, expect, it, vi } from 'vitest';

// Each engine call waits until the test answers it, so the order of answers and events
// is the test's.
const waiting: { cmd: string; answer: (v: unknown) => void }[] = [];
vi.mock('./api', () => ({
  engine: {
    set: () => new Promise((answer) => waiting.push({ cmd: 'set', answer })),
    params: () => new Promise((answer) => waiting.push({ cmd: 'params', answer })),
  },
}));
vi.mock('./bridge', () => ({ errorText: (e: unknown) => String(e) }));

const { engineParamsWriter } = await import('./engine_page');

const flush = () => new Promise((r) => setTimeout(r, 0));

function page() {
  const shown: any[] = [];
  const w = engineParamsWriter(() => true, (p) => shown.push(p), () => {});
  return { ...w, shown };
}

describe('engine parameter records on a page', () => {
  it('never shows an answer that an event overtook', async () => {
    const p = page();
    p.writer.write('muted', false);
    p.writer.write('gate.threshold', -54);
    // The threshold's event and answer come first; the mute's answer was made earlier.
    const newer = { muted: false, gate: { threshold: -54 } };
    p.shown.push(p.fromEvent(newer));
    waiting[1].answer(newer);
    await flush();
    waiting[0].answer({ muted: false, gate: { threshold: -55 } });
    await flush();
    expect(p.shown.at(-1)).toEqual(newer);
    waiting.length = 0;
  });

  it('shows answers and reads that no event overtook, with the writes still running laid over', async () => {
    const p = page();
    p.writer.write('muted', true);
    p.writer.write('gate.threshold', -50);
    waiting[0].answer({ muted: true, gate: { threshold: -55 } });
    await flush();
    expect(p.shown.at(-1)).toEqual({ muted: true, gate: { threshold: -50 } });
    void p.read();
    waiting[2].answer({ muted: true, gate: { threshold: -55 } });
    await flush();
    expect(p.shown.at(-1)).toEqual({ muted: true, gate: { threshold: -50 } });
    waiting[1].answer({ muted: true, gate: { threshold: -50 } });
    await flush();
    expect(p.shown.at(-1)).toEqual({ muted: true, gate: { threshold: -50 } });
    waiting.length = 0;
  });
});
