// The Co-hosts page's logic, kept apart from its markup so it can be tested: the guest
// device options, the state pills, the auto-mix bar and the texts built from the status.
import { deviceRole, friendlyName } from './devices';
import type { Device } from './chain';

export const PICK = '__pick__';

export type Tone = 'blue' | 'grey' | 'green' | 'red';

/**
 * A guest's device options: "Pick a device…", then every capture device that is not the
 * user's own input, not one of our virtual endpoints and not named "Brannock…" or
 * "CABLE…"; a chosen device that is not connected comes second as "<name> (not connected)".
 */
export function guestDeviceOptions(devices: Device[], ownInput: string | null | undefined,
  chosen: string | null | undefined): { value: string; label: string }[] {
  const own = ownInput ?? devices.find((d) => d.direction === 'capture' && d.isDefault)?.name ?? null;
  const usable = devices.filter((d) => d.direction === 'capture' && d.name !== own && deviceRole(d.name) === null
    && !d.name.startsWith('Brannock') && !d.name.startsWith('CABLE'));
  const opts = [{ value: PICK, label: 'Pick a device…' }];
  if (chosen && !devices.some((d) => d.direction === 'capture' && d.name === chosen))
    opts.push({ value: chosen, label: `${chosen} (not connected)` });
  for (const d of usable) opts.push({ value: d.name, label: friendlyName(d.name) });
  return opts;
}

const PILLS: Record<string, { text: string; tone: Tone }> = {
  off: { text: 'off', tone: 'grey' },
  waiting: { text: 'waiting', tone: 'grey' },
  running: { text: 'live', tone: 'green' },
  paused: { text: 'paused', tone: 'red' },
  missing: { text: 'not connected', tone: 'red' },
  error: { text: 'error', tone: 'red' },
};

export function statePill(state: string | null | undefined): { text: string; tone: Tone } {
  return PILLS[state ?? 'off'] ?? PILLS.off;
}

/** A state whose message is a warning. */
export const warnState = (state: string | null | undefined) => state === 'paused' || state === 'missing' || state === 'error';

/** How far the auto-mixer turns a mic down: the bar's share (0..1) and its text. */
export function automixBar(gainDb: number | null | undefined): { share: number; text: string } {
  const g = typeof gainDb === 'number' && Number.isFinite(gainDb) ? gainDb : -100;
  if (g <= -99) return { share: 1, text: 'out' };
  const down = Math.min(40, Math.max(0, -g));
  if (g > -0.5) return { share: down / 40, text: 'open' };
  return { share: down / 40, text: `${Math.round(down)} dB` };
}

/** The distance between two mics from the measured acoustic delay, in metres, one decimal. */
export function micDistance(acousticMs: number): string {
  return Math.max(0, acousticMs * 0.343).toFixed(1);
}

const signedInt = (v: number) => {
  const n = Math.round(v);
  return n > 0 ? `+${n}` : `${n}`;
};

/** The line under a running guest: its clock, its delay, the bleed line-up and dropouts. */
export function clockLine(mic: any): string {
  let line = `Clock ${signedInt(Number(mic?.driftPpm ?? 0))} ppm · reaches the mix ${Math.round(Number(mic?.latencyMs ?? 0))} ms after it was captured`;
  if (mic?.measured && typeof mic?.acousticMs === 'number') line += ` · lined up from the bleed (mics ~${micDistance(mic.acousticMs)} m apart)`;
  const drops = Number(mic?.underruns ?? 0);
  if (drops > 0) line += ` · ${drops} dropout${drops === 1 ? '' : 's'}`;
  return line;
}

/** "Strips + mixer": µs of one 10 ms block in ms, two decimals. */
export const costText = (costUs: number | null | undefined) => (Number(costUs ?? 0) / 1000).toFixed(2);

/** The user's mic and every running guest. */
export const micsLive = (status: any) => 1 + (status?.mics ?? []).filter((m: any) => m?.state === 'running').length;

/** The text of a check button: the phase and its seconds while a check runs. */
export function checkButton(check: any): string {
  if (check?.step === 'quiet') return `Quiet… ${Math.ceil(Number(check.secondsLeft ?? 0))} s`;
  if (check?.step === 'talk') return `Talk… ${Math.ceil(Number(check.secondsLeft ?? 0))} s`;
  return 'Check level';
}

export const checking = (check: any) => check?.step === 'quiet' || check?.step === 'talk';

/** A name field's value to save: trimmed, at most 40 characters, non-empty and changed; else null. */
export function nameToSave(text: string, current: string | null | undefined): string | null {
  const t = text.trim().slice(0, 40);
  if (!t || t === (current ?? '')) return null;
  return t;
}
