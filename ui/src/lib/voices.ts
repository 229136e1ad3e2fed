// Texts and rules of the Voices page that do not need the page: echo divisions and
// times, latency texts, the preset choices, hotkey mode choices and the modulator steps.
import { osText } from './platform';
import { ECHO_DIVISIONS } from './choices';
import { andList, signed } from './format';
import { micToMic } from './chain';

export { CARRIERS, ECHO_DIVISIONS, HARMONY_PRESETS, KEYS, PATTERN_RATES, PATTERNS, SCALES } from './choices';

/** The echo time badge: 60 000 ÷ tempo × beats of the division, rounded, in ms. */
export function echoTimeMs(tempo: number | null | undefined, division: string): number {
  const t = typeof tempo === 'number' && tempo > 0 ? tempo : 120;
  const beats = ECHO_DIVISIONS.find((d) => d.value === division)?.beats ?? 0.5;
  return Math.round((60000 / t) * beats);
}

/** "<x.x> ms". */
export const msText = (ms: number) => `${ms.toFixed(1)} ms`;

/** Semitones signed with one decimal: "+2.5 st", "-3.0 st", "0.0 st". */
export const stText = (v: number) => `${signed(v)} st`;

export const percentText = (v: number) => `${Math.round(v * 100)} %`;

/** Cents off or corrected, signed: "+12 ¢", "-3 ¢", "0 ¢". */
export const centsText = (c: number) => `${signed(c, 0)} ¢`;

/** The Voice FX stage line: "Stage latency …" (0.0 ms when the effects add none), its
 *  parts, and the total while running. */
export function stageLatencyText(status: any, hasModel: boolean, runningMs: number | null): string {
  const raw = Number(status?.stageLatencyMs);
  // 0 while running: the sound server has not told the streams' timing yet.
  const total = runningMs !== null && runningMs > 0 ? `${Math.round(runningMs)} ms ${micToMic()} in total` : null;
  if (!Number.isFinite(raw)) return total ?? 'Stage latency not known yet';
  const stage = Math.max(0, raw);
  const pitch = Number(status?.pitchLatencyMs ?? 0);
  const neural = Number(status?.neuralLatencyMs ?? 0);
  let text = `Stage latency ${msText(stage)}`;
  const parts: string[] = [];
  if (pitch > 0) parts.push(`pitch ${msText(pitch)}`);
  if (hasModel && neural > 0) parts.push(`model ${msText(neural)}`);
  if (parts.length) text += ` (${parts.join(', ')})`;
  if (total) text += ` · ${total}`;
  return text;
}

export type PresetInfo = { name: string; builtIn?: boolean };

/** The preset select: the list (user presets marked " ·"), with the current voice first
 *  as "<name> (unsaved)" or "Custom" when it is not one of them. */
export function presetOptions(presets: PresetInfo[], current: string | null | undefined): { value: string; label: string }[] {
  const opts = presets.map((p) => ({ value: p.name, label: p.builtIn ? p.name : `${p.name} ·` }));
  if (!current || !presets.some((p) => p.name === current)) {
    opts.unshift({ value: '__current__', label: current ? `${current} (unsaved)` : 'Custom' });
  }
  return opts;
}

/** The presets' footnote: where they live and which of the listed ones came with the program. */
export function presetsNote(presets: PresetInfo[], folder: string): string {
  const builtIns = presets.filter((p) => p.builtIn).map((p) => p.name);
  const lead = `Presets live in ${folder}.`;
  if (builtIns.length === 0) return lead;
  return `${lead} ${andList(builtIns)} ${builtIns.length === 1 ? 'is' : 'are'} built in.`;
}

/** "Overwrite" when a preset of the same name (ignoring case) exists. */
export function saveLabel(presets: PresetInfo[], name: string, saving: boolean): string {
  if (saving) return 'Saving…';
  const t = name.trim().toLowerCase();
  return t && presets.some((p) => p.name.toLowerCase() === t) ? 'Overwrite' : 'Save';
}

/** The mode choices of a hotkey row (none for push-to-talk and the rest). */
export function hotkeyModes(action: string): { value: string; label: string }[] {
  if (action.endsWith('Toggle') || action === 'musicLockKey' || action.startsWith('pluginsBypass') ||
      /^pluginMic\d+Bypass/.test(action))
    return [{ value: 'press', label: 'Press: on / off' }, { value: 'hold', label: 'Hold: on while held' }];
  if (['pushToVoice', 'hearRaw', 'hardTune', 'harmonyHold'].includes(action))
    return [{ value: 'press', label: 'While held' }, { value: 'toggle', label: 'Latch: press on, press off' }];
  return [];
}

/** A row's label with the push-to-talk and push-to-voice notes. */
export function hotkeyLabel(b: { action: string; label?: string }): string {
  const base = b.label ?? b.action;
  if (b.action === 'pushToTalk') return `${base} · mic muted unless held`;
  if (b.action === 'pushToVoice') return `${base} · effect only while held (needs push-to-voice on)`;
  return base;
}

export const MAX_STEPS = 16;
/** One step more (a new step starts at 0.5), at most 16. */
export function addStep(steps: number[]): number[] {
  return steps.length >= MAX_STEPS ? steps : [...steps, 0.5];
}
/** One step less, at least 1. */
export function removeStep(steps: number[]): number[] {
  return steps.length <= 1 ? steps : steps.slice(0, -1);
}

/** A modulator's live value on its meter: LFOs from -1..1, the others 0..1, as a percentage. */
export function modulatorMeter(kind: string, value: number): number {
  const v = Number.isFinite(value) ? value : 0;
  const pct = kind === 'lfo' ? ((v + 1) / 2) * 100 : v * 100;
  return Math.min(100, Math.max(0, pct));
}

/** A modulator row's summary. */
export function modulatorSummary(slot: any, targetLabel: string | null): string {
  if (!slot) return 'empty';
  if (slot.enabled && slot.target) {
    const d = Math.round(Number(slot.depth ?? 0) * 100);
    return `${slot.kind} → ${targetLabel ?? slot.target} (${d >= 0 ? '+' : ''}${d} %)`;
  }
  if (slot.target) return `${targetLabel ?? slot.target} (off)`;
  return 'empty';
}

// ---- the singing cards ----

/** "one step per <…>" of the pitch pattern line. */
export const patternStepText = (rate: string) => (rate === '1/8t' ? 'eighth-note triplet' : `${rate} note`);

/** Retune speed: "Hard (0 ms)", "Natural (<n> ms)" from 300, else "<n> ms". */
export function retuneText(ms: number): string {
  const n = Math.round(ms);
  if (n <= 0) return 'Hard (0 ms)';
  if (n >= 300) return `Natural (${n} ms)`;
  return `${n} ms`;
}

/** "<n> BPM", with one decimal only for halves. */
export function tempoText(bpm: number): string {
  const r = Math.round(bpm * 2) / 2;
  return `${Number.isInteger(r) ? r.toFixed(0) : r.toFixed(1)} BPM`;
}

const DEGREES: [number, string][] = [
  [7, 'Octave above'], [5, '6th above'], [4, '5th above'], [3, '4th above'], [2, '3rd above'], [1, '2nd above'],
  [-1, '2nd below'], [-2, '3rd below'], [-3, '4th below'], [-4, '5th below'], [-5, '6th below'], [-7, 'Octave below'],
];

/** The in-key interval choices, with "<±n> steps" for a stored value not among them. */
export function degreeOptions(current: number): { value: number; label: string }[] {
  const opts = DEGREES.map(([value, label]) => ({ value, label }));
  if (!opts.some((o) => o.value === current)) opts.push({ value: current, label: `${signed(current, 0)} steps` });
  return opts;
}

export const semitoneText = (v: number) => `${signed(Math.round(v), 0)} st`;

/** Formant of a harmony voice: "yours (0)" or "<±x.x> st". */
export const harmonyFormantText = (v: number) => (Math.abs(v) < 0.05 ? 'yours (0)' : stText(v));

export const dbText = (v: number) => `${Math.round(v * 10) / 10} dB`;

/** The harmony voices as four editors: missing ones count as off, 2, degrees, 0, 0, -3 dB, 0.3. */
export function harmonyVoices(list: unknown): any[] {
  const given = Array.isArray(list) ? list : [];
  return [0, 1, 2, 3].map((i) => ({
    enabled: false, interval: 2, unit: 'degrees', formant: 0, pan: 0, levelDb: -3, humanize: 0.3, ...(given[i] ?? {}),
  }));
}

/** The beat light: on while ((phase + elapsed ÷ period) mod 1) < 0.15. */
export function beatOn(phase: number, periodMs: number, elapsedMs: number): boolean {
  if (!(periodMs > 0)) return false;
  const x = (((phase + elapsedMs / periodMs) % 1) + 1) % 1;
  return x < 0.15;
}

/** A voice in the speak list: "<name> (<language>, natural)", ", natural" only when natural. */
export const voiceLabel = (v: { name?: string; language?: string; natural?: boolean }) =>
  `${v.name ?? ''} (${v.language ?? ''}${v.natural ? ', natural' : ''})`;

/** The phrase editor's rows as stored: rows with text only, labels as typed. */
export function phrasesToSave(rows: { label: string; text: string }[]): { label: string; text: string }[] {
  return rows.filter((r) => r.text.trim() !== '').map((r) => ({ label: r.label, text: r.text }));
}

/** The speak card's lead-in. */
export function speakLead(raw: boolean, preset: string | null | undefined, fxOn: boolean, boxShortcut: string | null): string {
  let t = `Type and press Enter: it goes out on your virtual mic in ${osText('a Windows voice', 'a system voice')} `;
  if (raw) t += 'as is (no voice changer)';
  else {
    t += preset ? `through your voice “${preset}”` : 'through your voice effects as they are set now (no preset)';
    if (!fxOn) t += ', even while Voice FX is off for your mic';
  }
  t += '. You hear it in your headphones; record everything keeps it on the mic track.';
  if (!boxShortcut) t += ' Set a hotkey for the speak box in Hotkeys below to type mid-game.';
  return t;
}

