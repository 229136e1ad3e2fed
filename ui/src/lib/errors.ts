// Error texts the back end meant for its own developer, turned into a sentence for the
// user that names the part of Brannock and what to do.

const FEATURES: Record<string, string> = {
  app: 'Brannock', audio: 'Audio setup', engine: 'The mic chain', output: 'The speakers chain', mixer: 'The Mixer',
  routing: 'Routing', vmics: 'The virtual mics', replay: 'The replay buffer', record: 'Recording', looper: 'The looper',
  karaoke: 'Karaoke', sing: 'Sing-along', takes: 'Takes', soundboard: 'The soundboard', speak: 'Type to speak',
  producer: 'The producer', assistant: 'The voice assistant', midi: 'MIDI', hotkeys: 'Hotkeys', lights: 'Lights',
  obs: 'OBS control', remote: 'The phone remote', plugins: 'Plug-ins', device: 'The microphone hardware',
  doctor: 'The sound check', watchdog: 'Self-healing', stacked: 'The double-processing check',
  anticheat: 'The anti-cheat check', perf: 'Game mode', headset: 'The headset check', cohost: 'Co-hosts',
  settings: 'Settings', updater: 'Updates', backups: 'Backups', dmca: 'The DMCA guard', compare: 'A/B compare',
};

function feature(command: string): string {
  return FEATURES[command.split('_')[0]] ?? 'This part of Brannock';
}

/** The user's sentence for a developer's text; other texts stay as they are. */
export function plainError(text: string): string {
  let m = /^state for parameter `[^`]*` of command `([^`]+)` is not registered/.exec(text);
  if (m) return `${feature(m[1])} is not running in Brannock right now. Restart Brannock; if it stays, send a problem report (Settings › About).`;
  m = /^invalid args `([^`]+)` for command `([^`]+)`/.exec(text) ?? /^command (\S+) (?:missing required key|expected a value for key) (\S+)/.exec(text);
  if (m) {
    const command = text.startsWith('invalid') ? m[2] : m[1];
    return `${feature(command)} could not read this request. Reload the page; if it stays, send a problem report (Settings › About).`;
  }
  return text;
}
