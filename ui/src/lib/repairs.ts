// The self-healing card's repair list: repeats of one finding folded into one row with a
// count, and whether this session left anything that still needs a look.

export interface RepairRow {
  /** The newest record of the group. */
  entry: any;
  /** How many records the row stands for. */
  count: number;
}

const keyOf = (h: any) => `${h?.kind ?? ''}\n${h?.message ?? ''}\n${!!h?.ok}\n${!!h?.fixed}`;

/** Folds records with the same kind, message and outcome; the history comes newest first. */
export function foldRepairs(history: any[]): RepairRow[] {
  const rows: RepairRow[] = [];
  const at = new Map<string, RepairRow>();
  for (const h of history) {
    const k = keyOf(h);
    const row = at.get(k);
    if (row) row.count += 1;
    else {
      const r = { entry: h, count: 1 };
      at.set(k, r);
      rows.push(r);
    }
  }
  return rows;
}

/** Notices of this session that were neither fixed nor dismissed. */
export function openNotices(history: any[], sessionStartedAt: unknown): any[] {
  const since = typeof sessionStartedAt === 'string' && sessionStartedAt !== '' ? sessionStartedAt : null;
  return history.filter((h) => !(h.ok && h.fixed) && h.dismissed !== true && (since === null || String(h.at) >= since));
}
