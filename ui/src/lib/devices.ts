// Our own virtual endpoints under friendly names, on the outside virtual cable and on
// the own driver alike.

export type DeviceRole = 'mic' | 'micFeed' | 'micFeed16' | 'speakers' | 'speakersReturn';

export const FRIENDLY: Record<DeviceRole, string> = {
  mic: 'Brannock Mic',
  micFeed: 'Brannock Mic feed',
  micFeed16: 'Brannock Mic feed 16ch',
  speakers: 'Brannock Speakers',
  speakersReturn: 'Brannock Speakers return',
};

// The cable's endpoints carry the vendor in brackets: "CABLE Output (VB-Audio Virtual Cable)".
function cableName(name: string, base: string): boolean {
  if (name === base) return true;
  if (!name.startsWith(`${base} (`)) return false;
  return name.slice(base.length + 2).startsWith('VB-Audio');
}

export function deviceRole(name: string | null | undefined): DeviceRole | null {
  if (!name) return null;
  if (cableName(name, 'CABLE Output')) return 'mic';
  if (cableName(name, 'CABLE Input')) return 'micFeed';
  if (cableName(name, 'CABLE In 16ch')) return 'micFeed16';
  if (cableName(name, 'CABLE-A Input')) return 'speakers';
  if (cableName(name, 'CABLE-A Output')) return 'speakersReturn';
  if (name.startsWith('Brannock Microphone (Input)')) return 'micFeed';
  if (name.startsWith('Brannock Microphone')) return 'mic';
  if (name.startsWith('Brannock Speakers (Loopback)')) return 'speakersReturn';
  if (name.startsWith('Brannock Speakers') && name.includes('(Brannock Virtual Audio)')) return 'speakers';
  return null;
}

/** The role's friendly name, else the name itself; empty for none. */
export function friendlyName(name: string | null | undefined): string {
  if (!name) return '';
  const role = deviceRole(name);
  return role ? FRIENDLY[role] : name;
}

/** Where a virtual endpoint comes from, to tell two of the same role apart: off Windows
 * Brannock's own devices are the sound server's, made by Brannock, not a driver's. */
function origin(name: string): string {
  if (name.startsWith('Brannock ')) return osText('Brannock driver', "Brannock's own");
  if (/^CABLE/.test(name) && name.includes('VB-Audio')) return osText('VB-CABLE', 'virtual cable');
  return name;
}

/**
 * Labels for the devices of one list: the friendly name, and where two devices would
 * read the same (the own driver's and the cable's Brannock Speakers), which one it is.
 */
export function deviceLabeler(names: (string | null | undefined)[]): (name: string) => string {
  const seen = new Map<string, number>();
  for (const n of new Set(names.filter((x): x is string => !!x))) {
    const f = friendlyName(n);
    seen.set(f, (seen.get(f) ?? 0) + 1);
  }
  return (name: string) => {
    const f = friendlyName(name);
    return (seen.get(f) ?? 0) > 1 && f !== name ? `${f} (${origin(name)})` : f;
  };
}

/** The feed and return endpoints are plumbing, hidden or marked in device lists. */
export function isInternalEndpoint(name: string | null | undefined): boolean {
  const r = deviceRole(name);
  return r === 'micFeed' || r === 'micFeed16' || r === 'speakersReturn';
}

/**
 * One of Brannock's own devices: its virtual mics and their feeds, Brannock Speakers and
 * its return, or a VB-Audio cable standing in for one. As the chain's input, the monitor or
 * where the mixer plays, such a device would feed Brannock its own sound.
 */
export function isOwnDevice(name: string | null | undefined): boolean {
  if (!name) return false;
  if (deviceRole(name) || name.includes('(Brannock Virtual Audio)')) return true;
  return /^CABLE\b/.test(name) && name.includes('VB-Audio');
}

export type FollowFeature = 'monitor' | 'speakers' | 'mixer';
export const FOLLOW_VALUE = '__follow__';
export const FOLLOW_LABEL = 'Follow my headphones (default)';
export const OFF_LABEL: Record<FollowFeature, string> = { monitor: 'Off (no monitor)', speakers: 'None', get mixer() { return osText('Windows default', 'System default'); } };

/** The selector's value for a follow row of the audio setup state. */
export function followValue(row: { follows?: boolean; device?: string | null } | null | undefined): string {
  if (row?.follows) return FOLLOW_VALUE;
  return row?.device ? row.device : 'off';
}import { osText } from './platform';


/** An endpoint of a BEACN Mic, the hardware microphone the Mic page serves (its mic or its headphones). */
export function isHardwareMicName(name: string | null | undefined): boolean {
  return !!name && /\bbeacn\b/i.test(name);
}

/** Whether a BEACN Mic is here: the hardware module holds it or sees it on USB, or one of
 * its endpoints is listed. */
export function hardwareMicPresent(hw: any, names: Iterable<string | null | undefined>): boolean {
  if (hw?.connected === true || hw?.micOnUsb === true) return true;
  for (const n of names) if (isHardwareMicName(n)) return true;
  return false;
}
