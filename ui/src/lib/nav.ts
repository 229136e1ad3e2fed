// Fold state of the navigation groups, kept in local storage.
export const NAV_KEY = 'brannock.nav.open';

export type FoldState = Record<string, boolean>;

export function readFolds(storage: Pick<Storage, 'getItem'> | undefined): FoldState {
  try {
    const raw = storage?.getItem(NAV_KEY);
    if (!raw) return {};
    const v = JSON.parse(raw);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    const out: FoldState = {};
    for (const [k, b] of Object.entries(v)) if (typeof b === 'boolean') out[k] = b;
    return out;
  } catch {
    return {};
  }
}

export function writeFolds(storage: Pick<Storage, 'setItem'> | undefined, folds: FoldState) {
  try {
    storage?.setItem(NAV_KEY, JSON.stringify(folds));
  } catch {
    // A failed write only costs the remembered fold state.
  }
}

/** A group is open unless its entry is false. */
export function isOpen(folds: FoldState, group: string): boolean {
  return folds[group] !== false;
}
