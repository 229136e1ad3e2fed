// The logic behind the shared controls, kept apart from the markup so it can be tested.
import { andList, levelText } from './format';

/** Decimals of a step, so that stepping never leaves binary noise (0.30000000000000004). */
function decimals(step: number): number {
  const s = String(step);
  if (s.includes('e-')) return Number(s.split('e-')[1]);
  return s.includes('.') ? s.split('.')[1].length : 0;
}

/** A value snapped to the step grid from the minimum and clamped to the range. */
export function snap(v: number, min: number, max: number, step: number): number {
  if (!Number.isFinite(v)) return min;
  const c = Math.min(max, Math.max(min, v));
  if (!(step > 0)) return c;
  // Rounded first so that 0.35 / 0.1 (3.4999…) counts as the half step it is.
  const n = Math.round(Number(((c - min) / step).toFixed(9)));
  const out = Number((min + n * step).toFixed(decimals(step) + decimals(min)));
  return out > max ? Number((out - step).toFixed(decimals(step) + decimals(min))) : out;
}

/** The value after a key press on a slider, or null when the key is not a slider key. */
export function sliderKey(key: string, value: number, min: number, max: number, step: number): number | null {
  switch (key) {
    case 'ArrowRight': case 'ArrowUp': return snap(value + step, min, max, step);
    case 'ArrowLeft': case 'ArrowDown': return snap(value - step, min, max, step);
    case 'PageUp': return snap(value + 10 * step, min, max, step);
    case 'PageDown': return snap(value - 10 * step, min, max, step);
    case 'Home': return snap(min, min, max, step);
    case 'End': return snap(max, min, max, step);
    default: return null;
  }
}

/** The slider's value text: the formatter's, else the value as is for whole steps, else one decimal; then the unit. */
export function sliderText(value: number, step = 0.1, unit = '', format?: (v: number) => string): string {
  if (format) return format(value);
  const v = Number.isInteger(step) ? String(value) : value.toFixed(1);
  return `${v}${unit}`;
}

/** Meter bar width in percent on the −60…0 dB scale. */
export function meterPercent(db: number | null | undefined): number {
  if (typeof db !== 'number' || !Number.isFinite(db)) return 0;
  return Math.min(100, Math.max(0, ((db + 60) / 60) * 100));
}

/** A meter's figure with its unit: dB for levels, LUFS for loudness. */
export const meterText = levelText;

export const meterHot = (db: number | null | undefined) => typeof db === 'number' && db > -6;

/** The key of a physical key code; pure modifiers name nothing. */
function keyPart(code: string): string | null {
  if (/^(Control|Shift|Alt|Meta|OS)(Left|Right)?$/.test(code)) return null;
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^Arrow(Up|Down|Left|Right)$/.exec(code);
  if (m) return m[1];
  return code || null;
}

/** "Ctrl+Shift+M" for a key press, or null when only modifiers are down. */
export function hotkeyText(e: { code: string; ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }): string | null {
  const key = keyPart(e.code);
  if (!key) return null;
  const parts: string[] = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.shiftKey) parts.push('Shift');
  if (e.altKey) parts.push('Alt');
  if (e.metaKey) parts.push('Win');
  parts.push(key);
  return parts.join('+');
}

export function hotkeyTitle(value: string | null, error: string | null | undefined): string {
  if (error) return error;
  return value ? `${value} — click to change` : 'Click, then press the key combination';
}

/** "#rrggbb" from "#rgb", "rrggbb" or "#RRGGBB"; null for anything else. */
export function parseHex(v: unknown): string | null {
  if (typeof v !== 'string') return null;
  const m = /^#?([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(v.trim());
  if (!m) return null;
  const h = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1];
  return `#${h.toLowerCase()}`;
}

export function rgbToHex(c: { r: number; g: number; b: number }): string {
  const p = (n: number) => Math.round(Math.min(255, Math.max(0, Number(n) || 0))).toString(16).padStart(2, '0');
  return `#${p(c.r)}${p(c.g)}${p(c.b)}`;
}

export function hexToRgb(hex: string): { r: number; g: number; b: number } | null {
  const h = parseHex(hex);
  if (!h) return null;
  return { r: parseInt(h.slice(1, 3), 16), g: parseInt(h.slice(3, 5), 16), b: parseInt(h.slice(5, 7), 16) };
}

/** Frequency text of the log slider: "2.50 kHz", "12.0 kHz", "120 Hz". */
export function frequencyText(hz: number): string {
  if (hz >= 1000) return `${(hz / 1000).toFixed(hz >= 10000 ? 1 : 2)} kHz`;
  return `${Math.round(hz)} Hz`;
}

/** The frequency for a log-slider position: 10 Hz steps from 1 kHz, 1 Hz below, clamped. */
export function frequencyFromPosition(x: number, min: number, max: number): number {
  const f = 2 ** x;
  const r = f >= 1000 ? Math.round(f / 10) * 10 : Math.round(f);
  return Math.min(max, Math.max(min, r));
}

/** Whether a number field's text commits: a finite number inside the range that differs. */
export function numberCommit(text: string, value: number, min: number, max: number): number | null {
  const t = text.trim();
  const n = Number(t);
  if (t === '' || !Number.isFinite(n) || n < min || n > max || n === value) return null;
  return n;
}

/** Port fields of the remote and the API. */
export const PORT_ERROR = 'The port must be a whole number between 1024 and 65535';
export function portCommit(text: string, current: number | null | undefined): { port?: number; error?: string } {
  const t = text.trim();
  const n = Number(t);
  if (t === '' || !Number.isInteger(n) || n < 1024 || n > 65535) return { error: PORT_ERROR };
  return n === current ? {} : { port: n };
}

/** A token as its first six characters, "…" and its last four, whatever its length. */
export function maskToken(t: string): string {
  return `${t.slice(0, 6)}…${t.slice(-4)}`;
}

/** The Automation card's words for the tools that use the local API: scripts always, the
 * command-line tool and the Stream Deck plug-in only where they are offered. */
export function automationTools(cli: boolean, deck: boolean): { switchLabel: string; clientKinds: string; tokenNote: string } {
  const users = ['scripts', ...(cli ? ['bnkctl'] : []), ...(deck ? ['Stream Deck'] : [])];
  const readers = [...(cli ? ['bnkctl'] : []), ...(deck ? ['the Stream Deck plug-in'] : [])];
  const list = andList;
  const reader = list(readers);
  return {
    switchLabel: `Let ${list(users)} control Brannock`,
    clientKinds: deck ? ' (Stream Deck, scripts)' : '',
    tokenNote: readers.length === 0
      ? 'Your scripts send it with every request; copy it only for them.'
      : `${reader.replace(/^the /, 'The ')} ${readers.length > 1 ? 'read the token themselves' : 'reads the token itself'}; copy it only for your own scripts.`,
  };
}

/** What follows the OBS connection's error: while nobody listens at OBS's address the
 * client looks every second and connects at once, so no countdown to a later attempt. */
export function obsRetryText(status: { looking?: boolean; retryInS?: number | null }): string {
  if (status.looking) return ' Looking for OBS every second: Brannock connects as soon as it is listening.';
  return status.retryInS ? ` Trying again in ${status.retryInS} s.` : '';
}

/** The switch's visible text: a bare "On" or "Off" label follows the switch. */
export function switchText(label: string, value: boolean): string {
  const t = label.trim();
  if (t === '') return '';
  return /^(on|off)$/i.test(t) ? (value ? 'On' : 'Off') : label;
}

/** Whether a switch's label only gives its state ("On", "Off · 3 s", "Enabled"), not what it switches. */
export const stateOnlyLabel = (label: string) => /^(on|off|enabled)?(\s|·|$)/i.test(label.trim());

/**
 * The accessible name of a switch: the name given; for a label that only gives the state,
 * the nearest heading before it (the stage or card it belongs to) with the shown text
 * ("Gate: On"); else none, and the label names it.
 */
export function switchName(shown: string, name: string | undefined, el: Element | null): string | undefined {
  if (name) return name;
  if (!stateOnlyLabel(shown) || !el) return undefined;
  const heading = headingBefore(el);
  if (!heading) return undefined;
  return shown.trim() === '' ? heading : `${heading}: ${shown.trim()}`;
}

const HEADINGS = 'h1, h2, h3, h4, h5, legend, th[scope="row"], .stage-name';

/** The text of the closest heading that comes before `el` inside one of its ancestors. */
export function headingBefore(el: Element): string | undefined {
  for (let a = el.parentElement; a; a = a.parentElement) {
    let found: Element | null = null;
    for (const h of a.querySelectorAll(HEADINGS)) {
      if (h.contains(el)) continue;
      if (h.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) found = h;
    }
    const text = found?.textContent?.replace(/\s+/g, ' ').trim();
    if (text) return text;
  }
  return undefined;
}
