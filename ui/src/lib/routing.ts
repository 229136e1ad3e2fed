// The Routing page's pure parts: the grid's rows and columns from the routing snapshot,
// the refusals its controls say, the rows of "Send an app to a mic", and the delayed
// writer of the virtual microphones' level sliders.
import { osText } from './platform';
import { friendlyName, isHardwareMicName } from './devices';

/** `refusal`: why its cells cannot take an app now (a virtual mic that is off), as the
 *  program words it; the cells are disabled with it. */
export type Column = { target: string; label: string; tooltip: string; sub: string; present: boolean; refusal?: string | null };
export type Row = {
  pid: number; exe: string; label: string; active: boolean; endpoints: string[];
  remembered: boolean; route: { target: string; endpointName: string | null } | null;
};

/** The label of a process: its display name unless it is a resource reference ("@..."). */
export function rowLabel(displayName: string, exe: string, pid: number): string {
  if (displayName && !displayName.startsWith('@')) return displayName;
  const base = exe.replace(/\.exe$/i, '');
  return base || `pid ${pid}`;
}

export function isRememberedTarget(t: string): boolean {
  return t === 'brannock' || t.startsWith('vmic:');
}

/** Capture sessions merged by process id; active first, then label, then pid. */
export function gridRows(snap: any): Row[] {
  const byPid = new Map<number, Row>();
  for (const s of snap?.sessions ?? []) {
    if (s.flow !== 'capture' || !s.pid || s.systemSounds) continue;
    let r = byPid.get(s.pid);
    if (!r) {
      r = { pid: s.pid, exe: s.exe ?? '', label: rowLabel(s.displayName ?? '', s.exe ?? '', s.pid), active: false,
        endpoints: [], remembered: false, route: snap?.routes?.[String(s.pid)] ?? null };
      byPid.set(s.pid, r);
    }
    if (s.state === 'active') r.active = true;
    const on = friendlyName(s.endpointName);
    if (on && !r.endpoints.includes(on)) r.endpoints.push(on);
  }
  const rules = snap?.rules ?? [];
  const rows = [...byPid.values()];
  for (const r of rows) r.remembered = rules.some((x: any) => x.exe === r.exe && isRememberedTarget(x.target));
  rows.sort((a, b) => (a.active !== b.active ? (a.active ? -1 : 1) : a.label.localeCompare(b.label) || a.pid - b.pid));
  return rows;
}

/** The grid's columns; a virtual microphone without an endpoint gets none. */
export function gridColumns(snap: any): Column[] {
  const cols: Column[] = [{
    target: 'brannock', label: 'Brannock mic',
    tooltip: osText('Processed: the software chain\'s output on Brannock Mic (the Brannock driver or VB-CABLE)',
      'Processed: the software chain\'s output on Brannock Mic (a virtual source Brannock adds to the sound server)'),
    sub: snap?.brannock ? friendlyName(snap.brannock.name) : 'not installed', present: !!snap?.brannock,
  }];
  for (const v of snap?.vmics ?? []) {
    if (!v.endpoint) continue;
    const name = friendlyName(v.endpoint.name);
    cols.push({ target: v.target, label: v.label, tooltip: `Its own mix (Routing › Virtual mics): ${name}`,
      sub: name, present: true, refusal: typeof v.refusal === 'string' && v.refusal ? withoutCode(v.refusal) : null });
  }
  cols.push({ target: 'raw', label: rawLabel(snap), tooltip: 'The microphone straight from the hardware, no software chain',
    sub: snap?.raw ? friendlyName(snap.raw.name) : 'not found', present: !!snap?.raw });
  cols.push({ target: 'default', label: osText('Windows default', 'System default'),
    tooltip: osText('No preference: follows whatever Windows has as the default mic', 'No preference: follows whatever the system has as the default mic'),
    sub: snap?.defaults?.capture ? friendlyName(snap.defaults.capture.name) : 'none', present: true });
  return cols;
}

/** The raw column's name: the BEACN Mic's where the raw mic is one, else the plain words
 * (the mic the user has is named beneath). */
export function rawLabel(snap: any): string {
  return isHardwareMicName(snap?.raw?.name) ? 'Raw BEACN mic' : 'Raw mic';
}

/** The row's current target; none counts as "default". */
export function currentTarget(r: Row): string {
  return r.route?.target ?? 'default';
}

/** The column the Windows default microphone matches. */
export function defaultColumn(snap: any): string {
  const def = snap?.defaults?.capture?.id;
  if (!def) return 'default';
  if (snap?.brannock?.id === def) return 'brannock';
  if (snap?.raw?.id === def) return 'raw';
  for (const v of snap?.vmics ?? []) if (v.endpoint?.id === def) return v.target;
  return 'default';
}

/**
 * The "Everything else" row's text: the default mic apps without a preference get, and,
 * where that is the device of another column (the raw mic, Brannock mic), that they hear
 * that column, which is where the row has its dot.
 */
export function everythingElseText(snap: any): string {
  const name = snap?.defaults?.capture ? friendlyName(snap.defaults.capture.name) : 'none';
  const text = `Apps without a preference use the ${osText('Windows', 'system')} default mic: ${name}`;
  const col = defaultColumn(snap);
  if (col === 'default') return text;
  const label = gridColumns(snap).find((c) => c.target === col)?.label;
  return label ? `${text}, so they hear ${label}` : text;
}

/** A refusal as the user reads it: the audio stack's result code is for the log, not for them. */
export function withoutCode(text: string): string {
  return text.replace(/\s*\(0x[0-9a-f]{8}\)/gi, '').trim();
}

/** Why no app's microphone can be set here (the sound server has no per-app choice), or null. */
export function policyRefusal(snap: any): string | null {
  if (!snap || snap.policy?.available !== false) return null;
  const why = typeof snap.policy?.error === 'string' ? withoutCode(snap.policy.error) : '';
  return why || `Per-app routing is unavailable on this ${osText('Windows build', 'sound server')}`;
}

/** Why an app cannot be sent to each virtual mic now, by output id ("main", "stream", "chat"). */
export function sendRefusals(snap: any): Record<string, string> {
  const out: Record<string, string> = {};
  const policy = policyRefusal(snap);
  for (const id of ['main', 'stream', 'chat']) {
    const v = (snap?.vmics ?? []).find((x: any) => x.target === `vmic:${id}`);
    const own = typeof v?.refusal === 'string' && v.refusal ? withoutCode(v.refusal) : null;
    const why = policy ?? own;
    if (why) out[id] = why;
  }
  return out;
}

export function dbText(v: number): string {
  const n = Math.round(v);
  return n > 0 ? `+${n} dB` : `${n} dB`;
}

/** Writes each key 200 ms after its last change; `pending` holds the moving values. */
export class DelayedWriter {
  pending = new Map<string, number>();
  private timers = new Map<string, ReturnType<typeof setTimeout>>();
  constructor(private send: (key: string, value: number) => void, private delayMs = 200) {}
  change(key: string, value: number) {
    this.pending.set(key, value);
    const t = this.timers.get(key);
    if (t) clearTimeout(t);
    this.timers.set(key, setTimeout(() => {
      this.timers.delete(key);
      const v = this.pending.get(key);
      this.pending.delete(key);
      if (v !== undefined) this.send(key, v);
    }, this.delayMs));
  }
  dispose() {
    for (const t of this.timers.values()) clearTimeout(t);
    this.timers.clear();
  }
}

/** An executable as the routes and the mixes both name it: lower case, without ".exe". */
const appKey = (exe: string) => String(exe ?? '').toLowerCase().replace(/\.exe$/, '');

/** The output a kept route sends the app's microphone to, if it is a Brannock mic. */
function ruleOutput(target: string): string | null {
  if (target === 'brannock') return 'main';
  const m = /^vmic:(.+)$/.exec(target ?? '');
  return m ? m[1] : null;
}

/**
 * The rows of "Send an app to a mic": the apps that record, from a Brannock mic or from
 * any microphone now (`recorders`: the routing grid's rows), and every app with a kept
 * route to one (also while it is closed), each with `sentTo`. An app that only plays has
 * no microphone to set.
 */
export function sendRows(apps: any[], rules: any[], recorders: Row[] = []): any[] {
  const sent = new Map<string, string>();
  for (const r of rules ?? []) {
    const out = ruleOutput(r?.target);
    if (out) sent.set(appKey(r.exe), out);
  }
  const rows = (apps ?? [])
    .filter((a: any) => (a.recordsFrom ?? []).length > 0 || sent.has(appKey(a.exe)))
    .map((a: any) => ({ ...a, recordsFrom: a.recordsFrom ?? [], sentTo: sent.get(appKey(a.exe)) ?? null }));
  for (const r of recorders) {
    const key = appKey(r.exe);
    if (!key || rows.some((a) => appKey(a.exe) === key)) continue;
    rows.push({ exe: r.exe, name: r.label, playing: false, recordsFrom: [], sentTo: sent.get(key) ?? null });
  }
  for (const r of rules ?? []) {
    const key = appKey(r?.exe);
    const out = sent.get(key);
    if (!out || rows.some((a) => appKey(a.exe) === key)) continue;
    rows.push({ exe: r.exe, name: key, playing: false, recordsFrom: [], sentTo: out });
  }
  return rows;
}
