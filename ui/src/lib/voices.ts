// Texts and rules of the Voices page that do not need the page: echo divisions and
// times, latency texts, the preset choices, hotkey mode choices and the modulator steps.

export const ECHO_DIVISIONS = [
  { value: '1/4', label: '1/4', hint: 'A quarter note: one beat', beats: 1 },
  { value: '1/8', label: '1/8', hint: 'An eighth note: half a beat', beats: 0.5 },
  { value: '1/8d', label: '1/8 dotted', hint: 'A dotted eighth: three quarters of a beat', beats: 0.75 },
  { value: '1/8t', label: '1/8 triplet', hint: 'An eighth-note triplet: a third of a beat', beats: 1 / 3 },
  { value: '1/16', label: '1/16', hint: 'A sixteenth: a quarter of a beat', beats: 0.25 },
];

/** The echo time badge: 60 000 ÷ tempo × beats of the division, rounded, in ms. */
export function echoTimeMs(tempo: number | null | undefined, division: string): number {
  const t = typeof tempo === 'number' && tempo > 0 ? tempo : 120;
  const beats = ECHO_DIVISIONS.find((d) => d.value === division)?.beats ?? 0.5;
  return Math.round((60000 / t) * beats);
}

/** "<x.x> ms". */
export const msText = (ms: number) => `${ms.toFixed(1)} ms`;

/** Semitones signed with one decimal: "+2.5 st", "-3.0 st", "0.0 st". */
export function stText(v: number): string {
  const r = Math.round(v * 10) / 10;
  return `${r > 0 ? '+' : ''}${r.toFixed(1)} st`;
}

export const percentText = (v: number) => `${Math.round(v * 100)} %`;

/** The Voice FX stage line: "Stage latency …", its parts, and the total while running. */
export function stageLatencyText(status: any, hasModel: boolean, runningMs: number | null): string {
  const stage = Number(status?.stageLatencyMs ?? 0);
  const pitch = Number(status?.pitchLatencyMs ?? 0);
  const neural = Number(status?.neuralLatencyMs ?? 0);
  let text = `Stage latency ${stage > 0 ? msText(stage) : '—'}`;
  const parts: string[] = [];
  if (pitch > 0) parts.push(`pitch ${msText(pitch)}`);
  if (hasModel && neural > 0) parts.push(`model ${msText(neural)}`);
  if (parts.length) text += ` (${parts.join(', ')})`;
  if (runningMs !== null) text += ` · ${Math.round(runningMs)} ms mic-to-cable in total`;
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
