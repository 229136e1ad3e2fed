// A level at or over full scale, said where the level shows, with what to turn down: one
// rule for Audio setup, Record's tracks and the Meters page's points. A device's raw
// capture cannot pass full scale, so reaching it there is a clip; a mix or a chain's
// output can go over, and only going over is said.
import { osText } from './platform';

/** A raw capture counts as clipping from this peak on; the Mixer's mic strip warns from it too. */
export const CLIP_DB = -1;

export const CLIP_TEXT = 'Input clipping: lower the mic level';

/** Whether a source is a device's raw capture, by its track or point id. */
export const clipsAtCapture = (id: string) => id === 'micRaw' || /^cohost:[^:]+:raw$/.test(id);

/** What to turn down when a source goes over full scale, by its track or point id. */
export function turnDownText(id: string, name = ''): string {
  const inputLevel = osText('the Windows input level', 'its input level in the sound settings');
  if (id === 'micRaw') return `the mic's own gain (Mic page, or the microphone's knob) or ${inputLevel}`;
  if (/^cohost:[^:]+:raw$/.test(id)) return `${name.replace(/ \(raw\)$/, '') || 'that mic'}'s own gain or ${inputLevel}`;
  if (id === 'mic' || id.startsWith('cohost:')) return 'the mic: Set my level on the Mic page, or the gain on the Chain page';
  if (id === 'soundboard') return 'the soundboard (its volume on the Soundboard page)';
  if (id === 'recorder') return 'the soundboard (Soundboard page) or your mic (Set my level on the Mic page)';
  if (id === 'desktop' || id === 'desktopNoMusic') return 'the apps that play (their volume on the Mixer page)';
  if (id.startsWith('app:')) return `${name || id.slice(4)} (its volume on the Mixer page)`;
  if (id.startsWith('vmic:')) return `what plays into ${name.replace(/ \(what it sent\)$/, '') || 'that virtual mic'} (Routing › Virtual mics)`;
  if (id === 'looper') return 'the looper (Looper page)';
  if (id === 'instrument') return 'the instrument (its level on the Voices page)';
  return name || id;
}

/** That a raw capture clips, where what to turn down is said beside it already. */
export const CLIP_FACT = 'Input clipping: the raw input reached full scale before any processing.';

/** The sentence for a raw capture that clips. */
export const clipText = (id: string, name = '') => `${CLIP_FACT} Turn down ${turnDownText(id, name)}.`;

/**
 * The sentence for a source whose peak is at full scale (a raw capture) or over it (any
 * other), with what to turn down; null below. The figure itself is the meter's beside it.
 */
export function fullScaleText(id: string, name: string, peakDb: unknown): string | null {
  if (typeof peakDb !== 'number' || !Number.isFinite(peakDb)) return null;
  if (clipsAtCapture(id)) return peakDb >= CLIP_DB ? clipText(id, name) : null;
  if (peakDb <= 0) return null;
  return `Over full scale: it distorts in the mixes and on playback. Turn down ${turnDownText(id, name)}.`;
}
