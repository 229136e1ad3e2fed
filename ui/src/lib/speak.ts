// The type-to-speak input's pure parts: history stepping and the phase line.

export const SPEAK_MAX = 500;

/** Position in the history: null while typing, else an index into it (oldest first). */
export type HistoryCursor = { pos: number | null; saved: string };

/**
 * One arrow step through the history. Returns the new text and cursor, or null when the
 * key does nothing (a line break in the text, an empty history, or down while typing).
 */
export function historyStep(dir: 'up' | 'down', text: string, history: string[], cur: HistoryCursor): { text: string; cur: HistoryCursor } | null {
  if (text.includes('\n') || history.length === 0) return null;
  if (dir === 'up') {
    if (cur.pos === null) return { text: history[history.length - 1], cur: { pos: history.length - 1, saved: text } };
    const pos = Math.max(0, cur.pos - 1);
    return { text: history[pos], cur: { pos, saved: cur.saved } };
  }
  if (cur.pos === null) return null;
  if (cur.pos + 1 >= history.length) return { text: cur.saved, cur: { pos: null, saved: '' } };
  return { text: history[cur.pos + 1], cur: { pos: cur.pos + 1, saved: cur.saved } };
}

/** The speak state's history as texts (entries may be texts or records with a text). */
export function historyTexts(h: unknown): string[] {
  if (!Array.isArray(h)) return [];
  return h.map((e) => (typeof e === 'string' ? e : typeof e?.text === 'string' ? e.text : '')).filter((t) => t !== '');
}

export function phaseText(state: { phase?: string; raw?: boolean; queued?: number } | null | undefined): string {
  if (!state || !state.phase || state.phase === 'idle') return '';
  const base =
    state.phase === 'starting' ? 'starting the mic chain…'
    : state.phase === 'loadingVoice' ? 'loading voice…'
    : state.phase === 'synthesizing' ? 'getting the words ready…'
    : state.phase === 'speaking' ? (state.raw ? 'speaking (as is)' : 'speaking')
    : state.phase;
  return (state.queued ?? 0) > 0 ? `${base} · ${state.queued} waiting` : base;
}
