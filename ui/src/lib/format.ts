// Texts shared by the pages.

/** Seconds as h:mm:ss from one hour on, else m:ss. */
export function elapsed(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

/** A time as local date and time; a value that is no valid time is shown as it comes. */
export function localDateTime(v: unknown): string {
  if (v === null || v === undefined) return '';
  const d = typeof v === 'number' ? new Date(v < 1e12 ? v * 1000 : v) : new Date(String(v));
  return isNaN(d.getTime()) ? String(v) : d.toLocaleString();
}

/** Bytes below 1024 as "n B", else kilobytes with one decimal. */
export function sizeText(bytes: number): string {
  return bytes < 1024 ? `${bytes} B` : `${(bytes / 1024).toFixed(1)} KB`;
}

/** Page ids, labels and groups of the navigation. */
export type PageId =
  | 'sing' | 'audioSetup' | 'karaoke' | 'looper' | 'record' | 'soundboard' | 'mic' | 'chain' | 'voices'
  | 'producer' | 'cohosts' | 'mixer' | 'speakers' | 'meters' | 'routing' | 'midi' | 'health' | 'settings';

export const TOP_PAGES: { id: PageId; label: string }[] = [
  { id: 'sing', label: 'Sing' },
  { id: 'audioSetup', label: 'Audio setup' },
];

export const GROUPS: { id: string; label: string; pages: { id: PageId; label: string }[] }[] = [
  { id: 'music', label: 'Make music', pages: [
    { id: 'karaoke', label: 'Karaoke' }, { id: 'looper', label: 'Looper' },
    { id: 'record', label: 'Record' }, { id: 'soundboard', label: 'Soundboard' } ] },
  { id: 'voice', label: 'My voice', pages: [
    { id: 'mic', label: 'Mic' }, { id: 'chain', label: 'Chain' }, { id: 'voices', label: 'Voices' },
    { id: 'producer', label: 'Producer' }, { id: 'cohosts', label: 'Co-hosts' } ] },
  { id: 'sound', label: 'Sound', pages: [
    { id: 'mixer', label: 'Mixer' }, { id: 'speakers', label: 'Speakers' }, { id: 'meters', label: 'Meters' } ] },
  { id: 'setup', label: 'Setup', pages: [
    { id: 'routing', label: 'Routing' }, { id: 'midi', label: 'MIDI' }, { id: 'health', label: 'Health' },
    { id: 'settings', label: 'Settings' } ] },
];

export function isPageId(v: unknown): v is PageId {
  return typeof v === 'string' && (TOP_PAGES.some((p) => p.id === v) || GROUPS.some((g) => g.pages.some((p) => p.id === v)));
}

/** The start page from the settings' startPage. */
export function startPageFrom(startPage: unknown): PageId {
  return startPage === 'sing' ? 'sing' : 'mixer';
}

/** "1 take", "3 takes": a count with its word, never "(s)". */
export function count(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

/**
 * The parts of a line joined by " · ", the empty ones left out. Built in code because a
 * separator written at the start of a markup block loses its leading space.
 */
export function dotted(...parts: (string | false | null | undefined)[]): string {
  return parts.filter((p): p is string => typeof p === 'string' && p !== '').join(' · ');
}

// Every page writes a negative number with the hyphen-minus, as a number's own text has
// it ("-12.0 dB" from toFixed): helpers that add a sign use the same one.
export const MINUS = '-';

/** A figure with its sign and `decimals` places: "+2.9", "-9.9", "0.0" (zero, also after rounding, unsigned). */
export function signed(v: number, decimals = 1): string {
  const t = Math.abs(v).toFixed(decimals);
  if (Number(t) === 0) return t;
  return `${v > 0 ? '+' : MINUS}${t}`;
}

/** A gain in dB with its sign: "+2.9 dB", "-9.9 dB", "0.0 dB". */
export const signedDb = (v: number) => `${signed(v)} dB`;

/** An amount taken away, in dB: "-6.0 dB" for 6 (the sign says it goes down). */
export const cutDb = (v: number, decimals = 1) => `${signed(-Math.abs(v), decimals)} dB`;

/**
 * A level's figure with its unit, as the meters show it: "-inf" at or below the meters'
 * floor of -60, else one decimal, with a plus sign above full scale so an overload reads
 * as one ("+6.6 dB").
 */
export function levelText(db: number | null | undefined, unit = 'dB'): string {
  if (typeof db !== 'number' || !Number.isFinite(db) || db <= -60) return `-inf ${unit}`;
  return `${signed(db)} ${unit}`;
}

/** "A", "A and B", "A, B and C": names in a sentence. */
export function andList(xs: string[]): string {
  return xs.length > 1 ? `${xs.slice(0, -1).join(', ')} and ${xs[xs.length - 1]}` : xs[0] ?? '';
}
