import { describe, expect, it } from 'vitest';
import { foldRepairs, openNotices } from './repairs';

const rec = (id: number, message: string, over: any = {}) => ({ id, at: `2026-12-20T10:00:${String(id).padStart(2, '0')}+00:00`, kind: 'dmca', message, ok: true, fixed: false, ...over });

describe('repair list', () => {
  it('folds repeats of one finding into the newest with a count, keeping order', () => {
    const rows = foldRepairs([rec(5, 'a'), rec(4, 'b'), rec(3, 'a'), rec(2, 'a', { fixed: true }), rec(1, 'a')]);
    expect(rows.map((r) => [r.entry.id, r.count])).toEqual([[5, 3], [4, 1], [2, 1]]);
  });

  it('counts what this session left open: not fixed, not dismissed, not from an earlier run', () => {
    const h = [rec(5, 'open'), rec(4, 'fixed', { fixed: true }), rec(3, 'gone', { dismissed: true }), rec(2, 'failed', { ok: false }), rec(1, 'old')];
    expect(openNotices(h, '2026-12-20T10:00:02+00:00').map((r) => r.id)).toEqual([5, 2]);
    expect(openNotices(h, null).map((r) => r.id)).toEqual([5, 2, 1]);
  });
});
