// The Audio setup page's own rules: arrivals of the virtual devices, the output to
// offer next in the test dialogue, the advanced card's current choice and the meters.

export const FLOOR_DB = -60;

/** A row's status in words, as its icon names it. */
export const STATUS_NAMES: Record<string, string> = { ok: 'Working', warn: 'Needs a look', bad: 'Not working' };
export const POLL_MS = 2000;
export const METER_KEEPALIVE_MS = 10000;

export type Arrivals = { speakers: boolean; bnkMic: boolean };

// What turned present between two states; the first state never counts.
export function arrivals(prev: any | null, next: any): Arrivals {
  if (!prev) return { speakers: false, bnkMic: false };
  return {
    speakers: !prev?.speakers?.installed && !!next?.speakers?.installed,
    bnkMic: !prev?.bnkMic?.exists && !!next?.bnkMic?.exists,
  };
}

// While either virtual device is missing the state is re-read.
export function needsPoll(state: any | null): boolean {
  return !!state && (!state?.speakers?.installed || !state?.bnkMic?.exists);
}

// A level above this counts as hearing you: the set-up meter's own rule, so the line
// under the meter agrees with the row's "We can hear you" check.
export const HEARD_DB = -50;

// When the meter last heard you, in the past tense: a meter between two words reads -inf
// while the check still counts you as heard.
export function heardText(heardAt: number | null, now: number): string {
  if (heardAt === null) return 'Say something…';
  const s = Math.max(0, Math.floor((now - heardAt) / 1000));
  if (s < 1) return 'Heard you just now';
  return s < 90 ? `Heard you ${s} s ago` : `Heard you ${Math.round(s / 60)} min ago`;
}

// How a check reads: met, not met, or an optional extra that is not set (the back end
// ends those labels with "(optional)"), which is no failure and gets a neutral mark.
export function checkMark(c: { ok: boolean; label: string }): { mark: string; tone: 'ok' | 'no' | 'optional'; said: string } {
  if (c.ok) return { mark: '✓', tone: 'ok', said: ' (yes)' };
  if (/\(optional\)$/.test(c.label.trim())) return { mark: '○', tone: 'optional', said: ' (not set)' };
  return { mark: '✕', tone: 'no', said: ' (no)' };
}

// A note that sends the reader to a place on this page ("… (Audio setup › Your
// headphones).") reads here without the pointer to itself.
export function notesOnPage(notes: unknown): string[] {
  if (!Array.isArray(notes)) return [];
  return notes.map((n) => String(n).replace(/ \(Audio setup › [^)]*\)(?=\.?$)/, ''));
}

export function meterDb(level: number | null | undefined): number {
  return typeof level === 'number' && Number.isFinite(level) ? Math.max(FLOOR_DB, level) : FLOOR_DB;
}

// The next output to offer after the chosen headphones (from the first without one),
// wrapping round, skipping those tried; null when all were tried.
export function nextOutput(outputs: { id: string }[], chosenId: string | null, tried: string[]): { id: string } | null {
  if (outputs.length === 0) return null;
  const at = chosenId === null ? -1 : outputs.findIndex((o) => o.id === chosenId);
  for (let k = 1; k <= outputs.length; k++) {
    const o = outputs[(at + k + outputs.length) % outputs.length];
    if (!tried.includes(o.id)) return o;
  }
  return null;
}

export const OFF_LABEL: Record<string, string> = { monitor: 'Off (no monitor)', speakers: 'None', get mixer() { return osText('Windows default', 'System default'); } };
export const FOLLOW = '__follow__';
export const OFF = '__off__';

// The advanced card's current choice for a follow row.
export function followValue(row: any, outputs: { id: string; name: string }[]): string {
  if (row.follows) return FOLLOW;
  if (row.device == null) return OFF;
  const match = outputs.find((o) => o.name === row.device || o.id === row.device);
  return match ? match.name : row.device;
}

// The choices of one follow row: follow, off (for the speakers only while it is off),
// the stored device when it is not plugged in, then the outputs by name.
export function followOptions(row: any, outputs: { id: string; name: string; label: string }[]) {
  const opts: { value: string; label: string }[] = [{ value: FOLLOW, label: 'Follow my headphones (default)' }];
  const current = followValue(row, outputs);
  if (row.feature !== 'speakers' || current === OFF) opts.push({ value: OFF, label: OFF_LABEL[row.feature] ?? 'Off' });
  if (current !== FOLLOW && current !== OFF && !outputs.some((o) => o.name === current))
    opts.push({ value: current, label: `${row.deviceLabel ?? row.device} (not plugged in)` });
  for (const o of outputs) opts.push({ value: o.name, label: o.label });
  return opts;
}

// The first fix of the mic or Brannock Mic row that is not an install, from a row that
// needs one (an "ok" row's fix is an optional extra that would not help a silent test).
export function voiceFix(state: any): { action: string; label: string } | null {
  for (const key of ['mic', 'bnkMic']) {
    if (state?.rows?.[key]?.status === 'ok') continue;
    const fix = state?.rows?.[key]?.fix;
    if (fix && fix.action !== 'installCable' && fix.action !== 'installSpeakers') return fix;
  }
  return null;
}import { osText } from './platform';

