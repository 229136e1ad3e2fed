// Front-end-wide MIDI and comparison stores: filled on first use by one state call and
// one subscription that live as long as the page; every change re-renders their users.
import { midi, compare } from './api';
import { sameTarget, type MidiTarget } from './midi';

type MidiState = { mappings?: any[]; learn?: { target?: MidiTarget } | null; [k: string]: unknown };

const midiBox = $state<{ state: MidiState | null; learnMode: boolean }>({ state: null, learnMode: false });
let midiStarted = false;

export function ensureMidi() {
  if (midiStarted) return;
  midiStarted = true;
  midi.state().then((s) => (midiBox.state = s)).catch(() => {});
  midi.onState((s) => (midiBox.state = s)).catch(() => {});
}

export const midiStore = {
  get state() {
    return midiBox.state;
  },
  get learnMode() {
    return midiBox.learnMode;
  },
  /** Turning learn mode off cancels a learn in progress. */
  setLearnMode(on: boolean) {
    midiBox.learnMode = on;
    if (!on && midiBox.state?.learn) runMidi(() => midi.cancelLearn()).catch(() => {});
  },
  mappingsFor(target: MidiTarget): any[] {
    return (midiBox.state?.mappings ?? []).filter((m) => sameTarget(m.target, target));
  },
  armed(target: MidiTarget): boolean {
    return sameTarget(midiBox.state?.learn?.target, target);
  },
  learn(target: MidiTarget) {
    return runMidi(() => midi.learn(target, 'press', false));
  },
};

/** Runs a MIDI command and keeps its answer as the new state. */
export async function runMidi<T = any>(call: () => Promise<T>): Promise<T> {
  const r = await call();
  if (r && typeof r === 'object') midiBox.state = r as MidiState;
  return r;
}

type CompareState = {
  blocks?: { id: string; label?: string; active: 'a' | 'b'; trimDb?: number; settling?: boolean; differs?: boolean; gainA?: number | null; gainB?: number | null }[];
  focus?: string | null;
  snapshots?: { name: string; savedAt: string }[];
};

const compareBox = $state<{ state: CompareState | null }>({ state: null });
let compareStarted = false;

export function ensureCompare() {
  if (compareStarted) return;
  compareStarted = true;
  compare.state().then((s) => (compareBox.state = s)).catch(() => {});
  compare.onState((s) => (compareBox.state = s)).catch(() => {});
}

export const compareStore = {
  get state() {
    return compareBox.state;
  },
  block(id: string) {
    return compareBox.state?.blocks?.find((b) => b.id === id) ?? null;
  },
};

/** Runs a compare command and keeps its answer as the new state. */
export async function runCompare<T = any>(call: () => Promise<T>): Promise<T> {
  const r = await call();
  if (r && typeof r === 'object') compareBox.state = r as CompareState;
  return r;
}
