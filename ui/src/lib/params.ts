// Labels and texts for engine parameter paths (producer log, mixer feed).

const FIXED: Record<string, string> = {
  'gate.threshold': 'Gate threshold', 'gate.range': 'Gate range', 'gate.release': 'Gate release', 'gate.enabled': 'Gate',
  'hpf.frequency': 'High-pass corner', 'hpf.enabled': 'High-pass',
  'denoise.strength': 'Noise suppression', 'denoise.enabled': 'Noise suppression',
  'gain.targetDb': 'Speech target', 'gain.maxDb': 'Max gain', 'gain.db': 'Gain', 'gain.mode': 'Gain mode', 'gain.trimDb': 'Input trim',
  'deesser.amount': 'De-esser amount', 'deesser.frequency': 'De-esser centre', 'deesser.enabled': 'De-esser',
  'limiter.ceiling': 'Limiter ceiling', 'limiter.enabled': 'Limiter',
  'mic.micGain': 'Mic gain (hardware)', 'mic.suppressor.sensitivity': 'Suppressor sensitivity (hardware)',
  'tone.tiltDb': 'Tone tilt', 'tone.presenceDb': 'Presence', 'tone.warmthDb': 'Warmth',
  'enhance.exciter.enabled': 'Exciter', 'enhance.exciter.amount': 'Exciter amount', 'enhance.exciter.freqHz': 'Exciter frequency',
  'enhance.bass.enabled': 'Bass enhancer', 'enhance.bass.amount': 'Bass enhancer amount', 'enhance.bass.freqHz': 'Bass enhancer frequency',
};

export function paramLabel(path: string): string {
  if (path in FIXED) return FIXED[path];
  let m = /^compressor\.([A-Za-z0-9]+)$/.exec(path);
  if (m) return `Compressor ${m[1].replace(/([A-Z])/g, ' $1').toLowerCase()}`;
  m = /^eq\.(\d)\.(.+)$/.exec(path);
  if (m) return `EQ band ${Number(m[1]) + 1} ${m[2]}`;
  return path;
}

export function valueText(v: unknown): string {
  if (v === null || v === undefined) return '—';
  if (typeof v === 'boolean') return v ? 'on' : 'off';
  if (typeof v === 'number') {
    if (Number.isInteger(v)) return String(v);
    return v.toFixed(Math.abs(v) < 1 ? 2 : 1);
  }
  return String(v);
}

/** Local time as hh:mm:ss; an unreadable time is shown unchanged. */
export function timeText(v: unknown): string {
  const d = typeof v === 'number' ? new Date(v < 1e12 ? v * 1000 : v) : new Date(String(v));
  if (v === null || v === undefined || isNaN(d.getTime())) return String(v ?? '');
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export function sourceText(s: string): string {
  return ({ fast: 'fast', slow: 'Claude', user: 'you', 'user-nl': 'you (NL)' } as Record<string, string>)[s] ?? s;
}

/** A copy of the parameters with one dotted path set, shown before the back end answers. */
export function patchParams<T>(params: T, path: string, value: unknown): T {
  const copy = structuredClone(params) as any;
  const set = (p: string) => {
    const keys = p.split('.');
    let o = copy;
    for (const k of keys.slice(0, -1)) {
      if (o[k] === null || typeof o[k] !== 'object') o[k] = {};
      o = o[k];
    }
    o[keys[keys.length - 1]] = value;
  };
  if (path === 'denoise.userStrength') {
    set('denoise.strength');
    set('denoise.ceiling');
  } else set(path);
  return copy;
}

/** A logged change as "<from> → <to>". */
export const changeText = (a: any) => `${valueText(a?.from)} → ${valueText(a?.to)}`;

/** A logged change in one line: "<parameter>[ hw]: <from> → <to> (<reason>)", as the log names it. */
export function actionText(a: any): string {
  const why = a?.reason ? ` (${a.reason})` : '';
  return `${paramLabel(String(a?.param ?? ''))}${a?.hardware ? ' hw' : ''}: ${changeText(a)}${why}${a?.applied === false ? ' (not applied)' : ''}`;
}
