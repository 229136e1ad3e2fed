// Brannock's own virtual devices under one name each, on every page and the phone; which
// of them a device list may offer; the follow selector's values; the hardware microphone.
import { hostIsWindows, osText } from './platform';

export type DeviceRole = 'mic' | 'micFeed' | 'micFeed16' | 'speakers' | 'speakersReturn'
  | 'streamMic' | 'streamFeed' | 'chatMic' | 'chatFeed';

export const FRIENDLY: Record<DeviceRole, string> = {
  mic: 'Brannock Mic',
  micFeed: 'Brannock Mic feed',
  micFeed16: 'Brannock Mic feed 16ch',
  speakers: 'Brannock Speakers',
  speakersReturn: 'Brannock Speakers return',
  streamMic: 'Brannock Stream Mic',
  streamFeed: 'Brannock Stream Mic feed',
  chatMic: 'Brannock Chat Mic',
  chatFeed: 'Brannock Chat Mic feed',
};

// The cable's endpoints carry the vendor in brackets: "CABLE Output (VB-Audio Virtual Cable)".
function cableName(name: string, base: string): boolean {
  if (name === base) return true;
  if (!name.startsWith(`${base} (`)) return false;
  return name.slice(base.length + 2).startsWith('VB-Audio');
}

const CABLES: [string, DeviceRole][] = [
  ['CABLE Output', 'mic'], ['CABLE Input', 'micFeed'], ['CABLE In 16ch', 'micFeed16'], ['CABLE-A Input', 'speakers'],
  ['CABLE-A Output', 'speakersReturn'],
];

// A cable named by Brannock keeps its vendor: "Brannock Mic (VB-Audio Virtual Cable)".
function cableRole(name: string): DeviceRole | null {
  for (const [base, role] of CABLES) if (cableName(name, base) || (name !== FRIENDLY[role] && cableName(name, FRIENDLY[role]))) return role;
  return null;
}

/** An outside virtual cable (VB-Audio's), under its stock name or one of Brannock's. */
export function isOutsideCable(name: string | null | undefined): boolean {
  if (!name) return false;
  return (/^CABLE\b/.test(name) && name.includes('VB-Audio')) || cableRole(name) !== null;
}

export function deviceRole(name: string | null | undefined): DeviceRole | null {
  if (!name) return null;
  const cable = cableRole(name);
  if (cable) return cable;
  if (name.startsWith('Brannock Microphone (Input)')) return 'micFeed';
  if (name.startsWith('Brannock Microphone')) return 'mic';
  if (name.startsWith('Brannock Speakers (Loopback)')) return 'speakersReturn';
  if (name.startsWith('Brannock Speakers') && name.includes('(Brannock Virtual Audio)')) return 'speakers';
  if (name.startsWith('Brannock Stream Mic (Input)')) return 'streamFeed';
  if (name.startsWith('Brannock Stream Mic')) return 'streamMic';
  if (name.startsWith('Brannock Chat Mic (Input)')) return 'chatFeed';
  if (name.startsWith('Brannock Chat Mic')) return 'chatMic';
  return null;
}

/**
 * The one name a device goes by: Brannock's own devices by what they are ("Brannock Mic",
 * "Brannock Speakers"), everything else by the name the system gives it; empty for none.
 * Off Windows an outside cable is not one of Brannock's devices, whatever it was named,
 * so it keeps its own name (Windows uses the cables in their place).
 */
export function friendlyName(name: string | null | undefined): string {
  if (!name) return '';
  const role = deviceRole(name);
  if (!role || (!hostIsWindows() && isOutsideCable(name))) return name;
  return FRIENDLY[role];
}

/** Where a virtual endpoint comes from, to tell two of the same role apart. */
function origin(name: string): string {
  if (name.startsWith('Brannock ')) return osText('Brannock driver', "Brannock's own");
  if (isOutsideCable(name)) return osText('VB-CABLE', 'virtual cable');
  return name;
}

/**
 * Labels for the devices of one list: the friendly name, and where two devices would
 * read the same (on Windows the own driver's and the cable's Brannock Speakers), which one it is.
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
  return r === 'micFeed' || r === 'micFeed16' || r === 'speakersReturn' || r === 'streamFeed' || r === 'chatFeed';
}

/** The Brannock Mic's feed, where the chain plays the processed voice. */
export function isMicFeed(name: string | null | undefined): boolean {
  const r = deviceRole(name);
  return r === 'micFeed' || r === 'micFeed16';
}

/**
 * One of Brannock's own devices: its virtual mics and their feeds, Brannock Speakers and
 * its return, or a VB-Audio cable standing in for one. As the chain's input, the monitor or
 * where the mixer plays, such a device would feed Brannock its own sound.
 */
export function isOwnDevice(name: string | null | undefined): boolean {
  if (!name) return false;
  if (deviceRole(name) || name.includes('(Brannock Virtual Audio)') || name.startsWith('Brannock ')) return true;
  return isOutsideCable(name);
}

/**
 * The choices of "what the master controls" (the Speakers page's output, the Mixer's master
 * strip, the phone's output): the system default with the name of its device, then the outputs
 * under their names. Brannock's own devices are left out, unless one is the stored choice: the
 * master would turn down what plays into Brannock, not what the user hears.
 */
export function masterOutputChoices(endpoints: any[], chosen: string | null | undefined, defaultId: string | null | undefined,
  markCommunications = false): { id: string | null; label: string }[] {
  const eps = (endpoints ?? []).filter((e) => e && typeof e.id === 'string');
  const def = eps.find((e) => e.id === defaultId);
  const out: { id: string | null; label: string }[] = [
    { id: null, label: `${osText('Windows default', 'System default')} (${def ? friendlyName(def.name) : 'none'})` },
  ];
  const shown = eps.filter((e) => !isOwnDevice(e.name) || e.id === chosen);
  const label = deviceLabeler(shown.map((e) => e.name));
  for (const e of shown) {
    // The communications role is Windows' own: a sound server has one default output.
    const comms = markCommunications && e.isDefaultCommunications && hostIsWindows() ? ' (communications)' : '';
    out.push({ id: e.id, label: label(e.name ?? e.id) + comms });
  }
  return out;
}

export type FollowFeature = 'monitor' | 'speakers' | 'mixer';
export const FOLLOW_VALUE = '__follow__';
export const FOLLOW_LABEL = 'Follow my headphones (default)';
export const OFF_LABEL: Record<FollowFeature, string> = { monitor: 'Off (no monitor)', speakers: 'None', get mixer() { return osText('Windows default', 'System default'); } };

/** The selector's value for a follow row of the audio setup state. */
export function followValue(row: { follows?: boolean; device?: string | null } | null | undefined): string {
  if (row?.follows) return FOLLOW_VALUE;
  return row?.device ? row.device : 'off';
}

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
