import { describe, expect, it } from 'vitest';
import { ParamWriter, addOptions, fileName, latencyLine, needsFold, rackPill, rackRetryKey, slotDetail, tooLate, visibleParams } from './plugins';

describe('plugin rack panel rules', () => {
  it('names the rack state in its pill', () => {
    const cases: [any, string, string][] = [
      [{ bypass: true, status: 'running' }, 'bypassed', 'grey'],
      [{ status: 'off' }, 'no plug-ins', 'grey'],
      [{ status: 'starting' }, 'starting…', 'blue'],
      [{ status: 'running' }, 'running', 'green'],
      [{ status: 'restarting' }, 'restarting after a crash', 'red'],
      [{ status: 'failed' }, 'host failed', 'red'],
    ];
    for (const [rack, text, tone] of cases) expect(rackPill(rack)).toEqual({ text, tone });
  });

  it('offers Retry on a rack given up on, through a plug-in that may run', () => {
    const slots = [{ key: 4, disabled: 'Crashed 3 times' }, { key: 7, disabled: null }];
    expect(rackRetryKey({ status: 'failed', gaveUp: true, slots })).toBe(7);
    expect(rackRetryKey({ status: 'failed', gaveUp: false, slots })).toBeNull();
    expect(rackRetryKey({ status: 'restarting', slots })).toBeNull();
    expect(rackRetryKey({ status: 'failed', gaveUp: true, slots: [slots[0]] })).toBeNull();
  });

  it('lists scanned effects without the internal ones, with their latency', () => {
    const opts = addOptions([
      { kind: 'internal', name: 'Test gain', vendor: 'Brannock', latency: 0 },
      { kind: 'vst3', name: 'Comp', vendor: '', latency: 96 },
      { kind: 'clap', name: 'EQ', vendor: 'Acme', latency: 0 },
    ]);
    expect(opts).toEqual([
      { value: 1, label: 'Comp (unknown, VST3, 2.0 ms)' },
      { value: 2, label: 'EQ (Acme, CLAP)' },
    ]);
  });

  it('says how much latency the rack cannot make up for', () => {
    expect(latencyLine({ latencyMs: 12, pluginLatencyMs: 2 })).toBe('Adds 12.0 ms to the chain (plug-ins 2.0 ms).');
    expect(latencyLine({ latencyMs: 1010, pluginLatencyMs: 2000, uncompensatedMs: 990 })).toBe(
      'Adds 1010.0 ms to the chain (plug-ins 2000.0 ms). 990.0 ms of it cannot be made up for.');
  });

  it('is red only above one late block in a hundred', () => {
    expect(tooLate({ blocks: 100, misses: 1 })).toBe(false);
    expect(tooLate({ blocks: 100, misses: 2 })).toBe(true);
    expect(tooLate({ blocks: 0, misses: 0 })).toBe(false);
  });

  it('shows at most 200 parameters until filtered', () => {
    const params = Array.from({ length: 300 }, (_, i) => ({ id: i, name: i === 250 ? 'Drive' : `P${i}` }));
    expect(visibleParams(params, '')).toMatchObject({ total: 300 });
    expect(visibleParams(params, '').shown.length).toBe(200);
    expect(visibleParams(params, 'drive').shown.map((p) => p.id)).toEqual([250]);
  });

  it('describes slots, folds and file names', () => {
    expect(slotDetail({ loaded: true, latencyMs: 0, adapt: 'direct' }, 120)).toBe('no latency · 120 µs per block');
    expect(slotDetail({ loaded: true, latencyMs: 2, adapt: 'stereo out folded' }, undefined)).toBe('2.0 ms latency · stereo out folded');
    expect(slotDetail({ loaded: false }, undefined)).toBe('not loaded');
    expect(slotDetail({ loaded: false, disabled: 'x' }, undefined)).toBe('');
    expect(needsFold({ channels: 1 }, { loaded: true, outputs: 2 })).toBe(true);
    expect(needsFold({ channels: 2 }, { loaded: true, outputs: 2 })).toBe(false);
    expect(needsFold({ channels: 1 }, { loaded: true, outputs: 1, adapt: 'direct' })).toBe(false);
    expect(fileName('C:\\VST\\a.vst3')).toBe('a.vst3');
    expect(fileName('/usr/lib/vst3/b.vst3')).toBe('b.vst3');
  });

  it('keeps one write per parameter in flight and sends the newest next', async () => {
    const sent: number[] = [];
    let release: () => void = () => {};
    const w = new ParamWriter((_, v) => {
      sent.push(v);
      return new Promise<void>((r) => (release = r));
    });
    w.set(1, 0.1);
    w.set(1, 0.2);
    w.set(1, 0.3);
    expect(sent).toEqual([0.1]);
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([0.1, 0.3]);
  });
});
