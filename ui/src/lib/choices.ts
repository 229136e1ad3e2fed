// The choices the desktop pages and the phone remote both offer, with their words: one
// list each, so the two read the same. Plain data, safe for either bundle.

/** The vocoder's carrier choices. */
export const CARRIERS = [
  { value: 'follow', label: 'Follows you', hint: 'The synth plays the note you sing' },
  { value: 'note', label: "Key's root", hint: 'One note: the root of the key set on Live Tune' },
  { value: 'chord', label: "Key's chord", hint: "The key's triad (root, third, fifth)" },
  { value: 'app', label: 'An app', hint: 'The app the Music card listens to (a synth in a DAW, a backing track) is the synth; the fast sidetone hears the key\'s chord instead' },
];

export const ECHO_DIVISIONS = [
  { value: '1/4', label: '1/4', hint: 'A quarter note: one beat', beats: 1 },
  { value: '1/8', label: '1/8', hint: 'An eighth note: half a beat', beats: 0.5 },
  { value: '1/8d', label: '1/8 dotted', hint: 'A dotted eighth: three quarters of a beat', beats: 0.75 },
  { value: '1/8t', label: '1/8 triplet', hint: 'An eighth-note triplet: a third of a beat', beats: 1 / 3 },
  { value: '1/16', label: '1/16', hint: 'A sixteenth: a quarter of a beat', beats: 0.25 },
];

export const KEYS = ['C', 'C#', 'D', 'D#', 'E', 'F', 'F#', 'G', 'G#', 'A', 'A#', 'B'];

export const SCALES = [
  { value: 'major', label: 'Major' }, { value: 'minor', label: 'Minor' },
  { value: 'harmonicMinor', label: 'Harmonic minor' }, { value: 'chromatic', label: 'Chromatic (every note)' },
  { value: 'majorPentatonic', label: 'Major pentatonic' }, { value: 'minorPentatonic', label: 'Minor pentatonic' },
  { value: 'blues', label: 'Blues' }, { value: 'dorian', label: 'Dorian' }, { value: 'phrygian', label: 'Phrygian' },
  { value: 'lydian', label: 'Lydian' }, { value: 'mixolydian', label: 'Mixolydian' }, { value: 'locrian', label: 'Locrian' },
];

export const PATTERNS = [
  { value: 'arpUp', label: 'Arpeggio up (1-3-5-8)' }, { value: 'arpDown', label: 'Arpeggio down (8-5-3-1)' },
  { value: 'arpUpDown', label: 'Arpeggio up and down' }, { value: 'trill', label: 'Trill up a step' },
  { value: 'trillDown', label: 'Trill down a step' }, { value: 'fifths', label: 'Root and fifth' },
  { value: 'octaves', label: 'Octave jumps' }, { value: 'steps', label: 'Scale run (up five, back)' },
];

export const PATTERN_RATES = [
  { value: '1/4', label: '1/4' }, { value: '1/8', label: '1/8' }, { value: '1/16', label: '1/16' },
  { value: '1/8t', label: '1/8 triplet' },
];

export const HARMONY_PRESETS = [
  { value: 'third', label: '3rd above', hint: 'One voice a third above, in the key' },
  { value: 'fifth', label: '5th above', hint: 'One voice a fifth above' },
  { value: 'thirdFifth', label: '3rd + 5th', hint: 'A third and a fifth above: a triad on every note' },
  { value: 'octaveDown', label: 'Octave down', hint: 'One voice an octave below, formants lowered a little' },
  { value: 'choir', label: 'Choir', hint: 'Four voices: a third and a fifth above, a fourth and an octave below, humanized' },
];

/** The lights' effects by id. */
export const LIGHT_EFFECTS: Record<string, string> = { voiceGlow: 'Voice glow', beatFlash: 'Beat flash', keyColours: 'Key colours', muteRed: 'Mute = red' };

/** The hardware mic's lighting modes. */
export const MIC_LIGHT_MODES = [
  { value: 'solid', label: 'Solid' }, { value: 'spectrum', label: 'Spectrum cycle' }, { value: 'gradient', label: 'Gradient' },
  { value: 'reactiveRing', label: 'Reactive ring' }, { value: 'reactiveMeterUp', label: 'Reactive meter (up)' },
  { value: 'reactiveMeterDown', label: 'Reactive meter (down)' }, { value: 'sparkleRandom', label: 'Sparkle (random)' },
  { value: 'sparkleMeter', label: 'Sparkle (meter)' },
];
