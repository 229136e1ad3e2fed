// The Mixer page's logic apart from its components: channels and strips, the write
// overlay that keeps controls still while commands run, the drag that moves an app
// between strips, meters, the mic strip's warnings and the producer chip's text.

export type ChannelId = 'game' | 'chat' | 'media' | 'aux';

export const CHANNELS: { id: ChannelId; label: string; color: string }[] = [
  { id: 'game', label: 'Game', color: '#0e8a67' },
  { id: 'chat', label: 'Chat', color: '#1673b8' },
  { id: 'media', label: 'Media', color: '#c02a7a' },
  { id: 'aux', label: 'Aux', color: '#7a45d0' },
];
export const COLORS = { master: '#4a6cf0', mic: '#a87200', soundboard: '#c2410c' };

export interface ChannelRow {
  id: string;
  volume: number;
  mute: boolean;
  output: string | null;
}
export interface ChannelsState {
  channels: ChannelRow[];
  apps: Record<string, { channel: string | null; trim: number }>;
  chatMix: number;
}

/** The state's channels, or the four at full volume without assignments. */
export function channelsOf(state: any): ChannelsState {
  const c = state?.channels;
  if (c && Array.isArray(c.channels)) {
    return { channels: c.channels, apps: c.apps ?? {}, chatMix: typeof c.chatMix === 'number' ? c.chatMix : 0 };
  }
  return {
    channels: CHANNELS.map((ch) => ({ id: ch.id, volume: 1, mute: false, output: null })),
    apps: {},
    chatMix: 0,
  };
}

export function channelRow(state: any, id: string): ChannelRow {
  return channelsOf(state).channels.find((c) => c.id === id) ?? { id, volume: 1, mute: false, output: null };
}

/** The app's channel, or null for none. */
export function appChannel(state: any, exe: string): string | null {
  return channelsOf(state).apps[exe]?.channel ?? null;
}

function rank(state: string): number {
  switch (state) {
    case 'active': return 0;
    case 'inactive': return 1;
    case 'pinned': return 2;
    default: return 3;
  }
}

/** The apps a strip holds (null: the master's "No channel" tray), system sounds left out,
 * active, inactive, pinned, the rest, then by name without case. */
export function stripApps(state: any, channel: string | null): any[] {
  const apps: any[] = (state?.apps ?? []).filter((a: any) => !a.systemSounds && appChannel(state, a.exe) === channel);
  return apps.sort((a, b) => rank(a.state) - rank(b.state) || String(a.name).toLowerCase().localeCompare(String(b.name).toLowerCase()));
}

/** Closed apps (sessions gone) and muted ones do not count for a strip's level. */
export function channelPeak(apps: any[]): number {
  let peak = -60;
  for (const a of apps) {
    if (a.mute || a.state === 'expired' || typeof a.peakDb !== 'number' || !Number.isFinite(a.peakDb)) continue;
    peak = Math.max(peak, a.peakDb);
  }
  return peak;
}

/** A fader meter's height in percent; 0 while muted or unknown. */
export function meterHeight(peakDb: number | null | undefined, muted: boolean): number {
  if (muted || typeof peakDb !== 'number' || !Number.isFinite(peakDb)) return 0;
  return Math.min(100, Math.max(0, ((peakDb + 60) / 60) * 100));
}
export const meterIsHot = (peakDb: number | null | undefined) => typeof peakDb === 'number' && peakDb > -6;

/** "balanced", "game +30", "chat +30" for the ChatMix balance -1…1. */
export function chatMixText(mix: number): string {
  const n = Math.round(Math.abs(mix) * 100);
  if (n === 0) return 'balanced';
  return `${mix < 0 ? 'game' : 'chat'} +${n}`;
}

/** "ChatMix · balanced", "ChatMix · game +30", "ChatMix · chat +30". */
export const chatMixLabel = (mix: number) => `ChatMix · ${chatMixText(mix)}`;

export const isDucked = (app: any) => typeof app?.duckedDb === 'number' && app.duckedDb > 0;

/** The avatar colour of an executable name. */
export function avatarColor(exe: string): string {
  let h = 0;
  for (let i = 0; i < exe.length; i++) h = (Math.imul(h, 31) + exe.charCodeAt(i)) >>> 0;
  return `hsl(${h % 360}, 55%, 45%)`;
}

// ---- the write overlay ----------------------------------------------------------------

/** Lays pending values over a mixer state; keys name what they change. */
export function overlay(state: any, pending: Map<string, unknown>): any {
  if (!state || pending.size === 0) return state;
  // A plain copy (the state may be a reactive proxy, which structured cloning refuses).
  const s = JSON.parse(JSON.stringify(state));
  const ch = channelsOf(s);
  s.channels = { channels: ch.channels.map((c) => ({ ...c })), apps: { ...ch.apps }, chatMix: ch.chatMix };
  const app = (exe: string) => (s.apps ?? []).find((a: any) => a.exe === exe);
  const endpoint = (id: string) => (s.endpoints ?? []).find((e: any) => e.id === id);
  const channel = (id: string) => s.channels.channels.find((c: any) => c.id === id);
  for (const [key, v] of pending) {
    const cut = key.indexOf(':');
    const kind = key.slice(0, cut);
    const name = key.slice(cut + 1);
    switch (kind) {
      case 'av': { const a = app(name); if (a) a.volume = v; break; }
      case 'am': { const a = app(name); if (a) a.mute = v; break; }
      case 'ao': { const a = app(name); if (a) a.output = v === 'default' ? { target: 'default', endpointId: null, endpointName: null } : { ...a.output, target: 'endpoint', endpointId: v }; break; }
      case 'pin': { const a = app(name); if (a) a.pinned = v; break; }
      case 'ev': { const e = endpoint(name); if (e) e.volume = v; break; }
      case 'em': { const e = endpoint(name); if (e) e.mute = v; break; }
      case 'out': s.output = v; break;
      case 'cv': { const c = channel(name); if (c) c.volume = v; break; }
      case 'cm': { const c = channel(name); if (c) c.mute = v; break; }
      case 'co': { const c = channel(name); if (c) c.output = v; break; }
      case 'mix': s.channels.chatMix = v; break;
      case 'as': s.channels.apps[name] = { channel: v as string | null, trim: s.channels.apps[name]?.trim ?? 1 }; break;
      default: break;
    }
  }
  return s;
}

/** Keyed writes: one command per key in flight, the newest value waits and follows; an
 * answer (a mixer state) is taken when no newer value waits; a failure drops the value. */
export class MixerWrites {
  readonly pending = new Map<string, unknown>();
  private readonly running = new Set<string>();
  private readonly fresher = new Set<string>();

  constructor(private readonly take: (state: any) => void, private readonly failed: (e: unknown) => void) {}

  /** True while anything waits or runs. */
  get busy() {
    return this.pending.size > 0 || this.running.size > 0;
  }

  write(key: string, value: unknown, send: (v: unknown) => Promise<any>): void {
    this.pending.set(key, value);
    if (this.running.has(key)) {
      this.fresher.add(key);
      return;
    }
    void this.run(key, send);
  }

  private async run(key: string, send: (v: unknown) => Promise<any>) {
    this.running.add(key);
    for (;;) {
      const value = this.pending.get(key);
      this.fresher.delete(key);
      try {
        const answer = await send(value);
        if (this.fresher.has(key)) continue;
        this.pending.delete(key);
        this.take(answer);
      } catch (e) {
        if (this.fresher.has(key)) continue;
        this.pending.delete(key);
        this.failed(e);
      }
      break;
    }
    this.running.delete(key);
  }
}

// ---- dragging an app onto a strip ---------------------------------------------------------

export const DRAG_START_PX = 5;

/** A drag armed by pressing on a chip; it starts once the pointer moved more than 5 px. */
export class ChipDrag {
  started = false;
  constructor(readonly exe: string, readonly from: string | null, private readonly x0: number, private readonly y0: number) {}
  move(x: number, y: number): boolean {
    if (!this.started && Math.hypot(x - this.x0, y - this.y0) > DRAG_START_PX) this.started = true;
    return this.started;
  }
}

/** What a drop sends: the channel to assign (null: none), or undefined for nothing. A
 * strip's target is "none" for the master strip, else its channel id. */
export function dropChannel(from: string | null, target: string): string | null | undefined {
  const to = target === 'none' ? null : target;
  return to === from ? undefined : to;
}

/** The drag label's place: 12 px right of and 8 px below the pointer. */
export const dragLabelAt = (x: number, y: number) => ({ left: x + 12, top: y + 8 });

// ---- the mic strip ------------------------------------------------------------------------

export { CLIP_TEXT };
export const CLIP_TIP =
  'The raw input reached full scale before any processing. Lower the mic\'s own gain (Mic page) or the ' + osText('Windows', 'system') + ' input level; the gain fader here comes after the clip.';
export const MUTED_TEXT = 'You’re muted';
export const MUTED_TIP = 'Your mic is muted but you are talking';

/** The warning over the mic strip: a clip holds 3 s, speech while muted 1.5 s and wins;
 * the text stays while the warning fades out. */
export class MicWarnings {
  private clipUntil = -Infinity;
  private mutedUntil = -Infinity;
  private clips: number | null = null;
  last: { text: string; tip: string } | null = null;

  /** One "engine:meters" event; `muted` is the engine parameters' mute. */
  meters(m: any, muted: boolean, now: number) {
    const count = typeof m?.clipCount === 'number' ? m.clipCount : null;
    const peak = m?.peakIn;
    if ((count !== null && this.clips !== null && count > this.clips) || (typeof peak === 'number' && peak >= CLIP_DB))
      this.clipUntil = now + 3000;
    if (count !== null) this.clips = count;
    if (m?.speechActive && muted) this.mutedUntil = now + 1500;
  }

  /** The warning now (shown or fading), and whether it is in force. */
  at(now: number): { text: string; tip: string; on: boolean } | null {
    if (now < this.mutedUntil) this.last = { text: MUTED_TEXT, tip: MUTED_TIP };
    else if (now < this.clipUntil) this.last = { text: CLIP_TEXT, tip: CLIP_TIP };
    else return this.last ? { ...this.last, on: false } : null;
    return { ...this.last, on: true };
  }
}

/** The gain fader's value text: "auto", or signed dB. */
export function gainText(db: number, auto: boolean): string {
  if (auto) return 'auto';
  const v = Math.round(db * 2) / 2;
  return `${v > 0 ? '+' : ''}${v.toFixed(1)} dB`;
}

// ---- the producer chip --------------------------------------------------------------------

export function producerChipText(st: any): string {
  const autoRules = Object.values(st?.settings?.auto ?? {}).some((v) => v === true);
  // Without a key the slow loop cannot run, whatever its switch says.
  const noKey = st?.apiKeyPresent === false;
  const slowOn = !!st?.settings?.slowEnabled && !noKey;
  if (!st?.autoGain && !autoRules && !slowOn) return 'off';
  if (!st?.engineRunning) return 'engine stopped';
  const parts: string[] = [];
  if (st?.fastRunning && (autoRules || st?.autoGain)) parts.push('rules');
  if (slowOn) parts.push(st?.slow?.state === 'calling' ? 'Claude thinking' : 'Claude');
  if (parts.length === 1 && parts[0] === 'rules' && noKey) return 'on · rules only';
  if (parts.length) return `on · ${parts.join(' + ')}`;
  return String(st?.slow?.detail || st?.slow?.state || '');
}

/** Whether an action event replaces the one shown (the same action, or a newer one). */
export function newerAction(shown: any, next: any): boolean {
  if (!shown) return true;
  if (next?.id === shown.id) return true;
  return Number(next?.at ?? 0) >= Number(shown?.at ?? 0);
}

// ---- soundboard pads ----------------------------------------------------------------------

export const PAD_COUNT = 8;

export function pads(sounds: any[]): { shown: any[]; more: number } {
  const list = Array.isArray(sounds) ? sounds : [];
  return { shown: list.slice(0, PAD_COUNT), more: Math.max(0, list.length - PAD_COUNT) };
}

export function padTip(sound: any, playing: boolean): string {
  if (sound?.hold) return 'Hold to play';
  if (playing) return `Stop "${sound?.name}"`;
  return `Play "${sound?.name}"${sound?.hotkey ? ` (${sound.hotkey})` : ''}`;
}

export function padText(sound: any, playing: boolean): string {
  if (playing) return sound?.hold ? 'playing' : '■ stop';
  if (sound?.hold) return 'hold';
  return `${Number(sound?.durationSecs ?? 0).toFixed(1)} s`;
}

// ---- texts ---------------------------------------------------------------------------------

export const sceneTip = (s: any) => `${count(s?.apps ?? 0, 'app')} · output ${s?.outputName ?? osText('Windows default', 'system default')}`;

export function routingWarning(state: any): string | null {
  if (!state || state.policyAvailable) return null;
  return `Per-app output routing is unavailable on this ${osText('Windows build', 'sound server')} (${state.policyError ?? 'unknown'}), so channel output pickers are off. Faders and mutes still work.`;
}

export const duckedCount = (state: any) => (state?.apps ?? []).filter(isDucked).length;import { osText } from './platform';
import { count } from './format';
import { CLIP_DB, CLIP_TEXT } from './levels';

