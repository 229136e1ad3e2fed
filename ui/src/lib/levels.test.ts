import { describe, expect, it } from 'vitest';
import { fullScaleText } from './levels';

describe('a level at full scale', () => {
  const over = (what: string) => `Over full scale: it distorts in the mixes and on playback. Turn down ${what}.`;
  const clip = (what: string) => `Input clipping: the raw input reached full scale before any processing. Turn down ${what}.`;
  const rawMic = "the mic's own gain (Mic page, or the microphone's knob) or its input level in the sound settings";
  it.each([
    // A mix or a chain's output says so only once it is over.
    ['desktop', 'Desktop (everything you hear)', 2.5, over('the apps that play (their volume on the Mixer page)')],
    ['app:spotify', 'Spotify', 0.4, over('Spotify (its volume on the Mixer page)')],
    ['vmic:1', 'Stream Mic (what it sent)', 1, over('what plays into Stream Mic (Routing › Virtual mics)')],
    ['recorder', 'Recorder', 2.4, over('the soundboard (Soundboard page) or your mic (Set my level on the Mic page)')],
    ['desktop', 'Desktop', 0, null], ['mic', 'Mic', -0.5, null], ['mic', 'Mic', null, null],
    // A device's raw capture cannot go over: reaching full scale is the clip.
    ['micRaw', 'Mic (raw)', 0, clip(rawMic)],
    ['micRaw', 'Mic (raw)', -1, clip(rawMic)],
    ['micRaw', 'Mic (raw)', -1.1, null],
    ['cohost:2:raw', 'Guest (raw)', -0.2, clip("Guest's own gain or its input level in the sound settings")],
    ['cohost:2', 'Guest (processed)', -0.2, null],
  ])('%s (%s) at %s', (id, name, peak, text) => {
    expect(fullScaleText(id, name, peak)).toBe(text);
  });
});
