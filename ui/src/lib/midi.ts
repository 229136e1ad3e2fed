// MIDI texts and target identity, shared by the learn tags and the MIDI page.

export type MidiTarget =
  | { kind: 'param'; path: string }
  | { kind: 'action'; action: Record<string, unknown> & { action?: string; soundId?: unknown } }
  | { kind: 'command'; command: string; arg: unknown };

export type MidiSource = { type: 'cc' | 'note' | 'pitchBend' | 'aftertouch' | 'program'; number?: number };

export type MidiCatalogue = {
  params?: { path: string; label: string; group?: string }[];
  actions?: { action: string; label: string }[];
  commands?: { command: string; label: string; names?: string[] }[];
};

const NOTE_NAMES = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];

/** 60 is C4. */
export function noteName(n: number): string {
  const i = ((Math.trunc(n) % 12) + 12) % 12;
  return `${NOTE_NAMES[i]}${Math.floor(n / 12) - 1}`;
}

export function sourceLabel(s: MidiSource | null | undefined): string {
  if (!s) return '';
  switch (s.type) {
    case 'cc': return `CC ${s.number}`;
    case 'note': return `note ${noteName(Number(s.number))}`;
    case 'pitchBend': return 'pitch bend';
    case 'aftertouch': return 'aftertouch';
    case 'program': return `program ${Number(s.number) + 1}`;
    default: return String((s as any).type ?? '');
  }
}

// Object keys in a fixed order so that two equal actions have one JSON form.
function canonical(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v && typeof v === 'object')
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical((v as any)[k])}`).join(',')}}`;
  return JSON.stringify(v ?? null);
}

export function sameTarget(a: MidiTarget | null | undefined, b: MidiTarget | null | undefined): boolean {
  if (!a || !b || a.kind !== b.kind) return false;
  if (a.kind === 'param') return a.path === (b as typeof a).path;
  if (a.kind === 'action') return canonical(a.action) === canonical((b as typeof a).action);
  return a.command === (b as any).command && canonical(a.arg) === canonical((b as any).arg);
}

export function targetLabel(t: MidiTarget | null | undefined, cat: MidiCatalogue | null | undefined): string {
  if (!t) return '';
  if (t.kind === 'param') return cat?.params?.find((p) => p.path === t.path)?.label ?? t.path;
  if (t.kind === 'action') {
    const name = String(t.action?.action ?? '');
    if (name === 'sound' && t.action.soundId !== undefined && t.action.soundId !== null) return `Sound #${t.action.soundId}`;
    return cat?.actions?.find((a) => a.action === name)?.label ?? name;
  }
  const label = cat?.commands?.find((c) => c.command === t.command)?.label ?? t.command;
  return `${label}: ${typeof t.arg === 'string' ? t.arg : canonical(t.arg)}`;
}

export function mappingLabel(m: { source: MidiSource; channel?: number | null; device?: string | null }): string {
  let s = sourceLabel(m.source);
  if (m.channel !== null && m.channel !== undefined) s += ` ch ${m.channel + 1}`;
  s += m.device ? ` on ${m.device}` : ' (any device)';
  return s;
}

/**
 * Why MIDI is not available, said once. On Windows its MIDI service gave the error; here
 * the error is the sequencer's own sentence, so it leads, with how to bring it back.
 */
export function unavailableText(onWindows: boolean, error: string | null | undefined): string {
  const why = (error ?? '').trim().replace(/\.$/, '');
  if (onWindows) return `Windows' MIDI service did not answer${why ? ` (${why})` : ''}. Plug a device in, or check Device Manager.`;
  const lead = why ? `${why.charAt(0).toUpperCase()}${why.slice(1)}` : "The system's MIDI service did not answer";
  return `${lead}. Plug a device in, or run "sudo modprobe snd-seq".`;
}
