// The Speakers page's texts and rules of the mixer's app list, ducking rules, ducks in
// force and scenes. Pure functions of the mixer state.
import { osText } from './platform';
import { MINUS, count, cutDb } from './format';
import { deviceLabeler, friendlyName, isInternalEndpoint } from './devices';

export type DuckRule = {
  id: string; trigger: string; priorityExe: string; targetExes: 'everythingElse' | string[];
  amountDb: number; thresholdDb: number; attackMs: number; holdMs: number; releaseMs: number;
  enabled: boolean; mode: 'duck' | 'unmask' | string;
};

export const UNMASK_MAX_DB = 18;

// ---- applications ------------------------------------------------------------------------

const rank = (a: any) => (a?.pinned ? 0 : a?.state === 'active' ? 1 : a?.state === 'inactive' ? 2 : 3);

/** Pinned first, then active, inactive, the rest; by name without case. */
export function orderedApps(apps: any[]): any[] {
  return [...(apps ?? [])].sort((a, b) => rank(a) - rank(b) ||
    String(a?.name ?? '').toLowerCase().localeCompare(String(b?.name ?? '').toLowerCase()));
}

export function rowOpacity(app: any): number {
  if (app?.state === 'expired') return Math.max(0.15, 1 - (Number(app?.goneForMs) || 0) / 10000);
  if (app?.state === 'pinned') return 0.6;
  return 1;
}

export function appStatus(app: any): string {
  if (app?.state === 'pinned') return 'pinned · not running';
  if (app?.state === 'expired') return 'closed';
  if (app?.duckedDb > 0) return `ducked ${cutDb(Number(app.duckedDb))}`;
  if (app?.mute) return 'muted';
  if (app?.touched) return `${Math.round((Number(app?.volume) || 0) * 100)} %`;
  return 'Leave alone';
}

export function appDetail(app: any): string {
  let s = String(app?.exe ?? '');
  const pids = app?.pids ?? [];
  if (pids.length > 1) s += ` · ${pids.length} processes`;
  const on = [...new Set((app?.sessions ?? []).filter((x: any) => x?.state !== 'expired').map((x: any) => friendlyName(x?.endpointName)))];
  if (on.length) s += ` · on ${on.join(', ')}`;
  return s;
}

export const MIXED = '(mixed)';

/** The output select of an app row: the default, the endpoints (internal ones only when
 * chosen) and, while the app plays in several places, "(mixed per process)". */
export function appOutputOptions(state: any, app: any): { value: string; label: string }[] {
  const eps = state?.endpoints ?? [];
  const def = eps.find((e: any) => e.id === state?.defaultRender);
  const out = [{ value: 'default', label: `${osText('Windows default', 'System default')} (${def ? friendlyName(def.name) : 'none'})` }];
  const shown = eps.filter((e: any) => !isInternalEndpoint(e.name) || app?.output?.endpointId === e.id);
  const label = deviceLabeler(shown.map((e: any) => e.name));
  for (const e of shown) out.push({ value: e.id, label: label(e.name) });
  if (app?.output?.target === 'mixed') out.push({ value: MIXED, label: '(mixed per process)' });
  return out;
}

export function appOutputValue(app: any): string {
  const t = app?.output?.target;
  if (t === 'mixed') return MIXED;
  if (t === 'endpoint' && app?.output?.endpointId) return app.output.endpointId;
  return 'default';
}

// ---- ducking rules -------------------------------------------------------------------------

export function newRule(): DuckRule {
  return { id: '', trigger: 'myVoice', priorityExe: '', targetExes: 'everythingElse', amountDb: 12, thresholdDb: -45,
    attackMs: 80, holdMs: 400, releaseMs: 1200, enabled: true, mode: 'duck' };
}

const triggerOf = (r: any) => r?.trigger ?? 'app';
const modeOf = (r: any) => r?.mode ?? 'duck';

export function triggerText(r: any): string {
  switch (triggerOf(r)) {
    case 'myVoice': return 'you speak';
    case 'incomingVoice': return 'someone talks in a call';
    case 'soundboard': return 'the soundboard plays';
    default: return `${r?.priorityExe ?? ''} makes sound`;
  }
}

export function ruleText(r: any): string {
  let s = `when ${triggerText(r)}`;
  if (triggerOf(r) !== 'soundboard') s += ` (> ${r.thresholdDb} dBFS)`;
  s += ', ';
  if (modeOf(r) === 'unmask') s += `the speakers' voice band dips ${MINUS}${r.amountDb} dB`;
  else s += `${r.targetExes === 'everythingElse' ? 'everything else' : (r.targetExes ?? []).join(', ')} ${MINUS}${r.amountDb} dB`;
  return `${s} · attack ${r.attackMs} ms · hold ${r.holdMs} ms · release ${r.releaseMs} ms`;
}

const level = (db: number) => (db <= -59 ? 'silent' : `${Math.round(db)} dB`);

export function liveSignal(r: any, state: any): string {
  const s = state?.signals ?? {};
  switch (triggerOf(r)) {
    case 'myVoice':
      return s.voiceLive ? `your voice ${level(s.voiceDb)}${s.voiceSpeaking ? ', speaking' : ''}`
        : 'start the chain (Chain page) so your voice can trigger it';
    case 'incomingVoice':
      return s.incomingExe ? `${s.incomingExe} ${level(s.incomingDb)}` : 'no call app is playing';
    case 'soundboard':
      return s.soundboard ? 'playing' : 'quiet';
    default: {
      const a = (state?.apps ?? []).find((x: any) => x.exe === r?.priorityExe && (x.state === 'active' || x.state === 'inactive'));
      return a ? `${r.priorityExe} ${level(a.peakDb)}` : `${r?.priorityExe} is not playing`;
    }
  }
}

/** A duck rule on the voice stands down while Unmask while I speak runs in the chain. */
export const standsDown = (r: any, unmaskOn: boolean, chainRunning: boolean) =>
  unmaskOn && chainRunning && !!r?.enabled && triggerOf(r) === 'myVoice' && modeOf(r) === 'duck';

export const STAND_DOWN = 'stands down: Unmask while I speak is on';

export function ruleStatus(r: any, state: any, unmaskOn: boolean, chainRunning: boolean): string {
  const ducks = (state?.ducks ?? []).filter((d: any) => d.ruleId === r?.id);
  if (ducks.length) {
    const u = ducks.find((d: any) => d.via === 'unmask');
    if (u) return `voice band ${cutDb(Number(u.attenuationDb))}`;
    return `ducking ${ducks.map((d: any) => `${d.targetExe} ${cutDb(Number(d.attenuationDb))}`).join(', ')}`;
  }
  if (standsDown(r, unmaskOn, chainRunning)) return STAND_DOWN;
  if (r?.enabled && state?.duckingEnabled) return liveSignal(r, state);
  return '';
}

export function standDownBanner(count: number): string {
  const who = count > 1 ? `the ${count} rules on your voice stand` : 'the rule on your voice stands';
  return `Unmask while I speak is on, so ${who} down while the speakers chain runs (one or the other, never both). Rules in Unmask mode and other triggers still act.`;
}

export function restoredText(names: string[]): string {
  const many = names.length > 1;
  return `Brannock had stopped while ${names.join(', ')} ${many ? 'were' : 'was'} ducked; ${many ? 'they are' : 'it is'} back at your level.`;
}

export type DuckGroup = { name: string; db: number; depth: number; pill: string; text: string };

/** The ducks in force grouped by target; unmask dips form the group "speakers chain". */
export function duckGroups(state: any): DuckGroup[] {
  const rules: any[] = state?.rules ?? [];
  const groups = new Map<string, { db: number; depth: number; via: string }>();
  for (const d of state?.ducks ?? []) {
    const name = d.via === 'unmask' ? 'speakers chain' : d.targetExe;
    const depth = Number(rules.find((r) => r.id === d.ruleId)?.amountDb) || 0;
    const g = groups.get(name) ?? { db: 0, depth: 1, via: d.via };
    g.db = Math.max(g.db, Number(d.attenuationDb) || 0);
    g.depth = Math.max(g.depth, depth);
    groups.set(name, g);
  }
  return [...groups].sort((a, b) => a[0].localeCompare(b[0])).map(([name, g]) => ({
    name, db: g.db, depth: g.depth,
    pill: g.via === 'unmask' ? 'unmask' : g.via === 'speakers' ? 'in the output chain' : 'app volume',
    text: g.via === 'unmask' ? `voice band: ${cutDb(g.db)}`
      : g.via === 'speakers' ? `ducking now: ${cutDb(g.db)} on the output chain's output; the app's own volume stays`
      : `ducking now: ${cutDb(g.db)}`,
  }));
}

// ---- the rule editor -----------------------------------------------------------------------

export function withMode(r: DuckRule, mode: 'duck' | 'unmask'): DuckRule {
  return { ...r, mode, amountDb: mode === 'unmask' ? Math.min(r.amountDb, UNMASK_MAX_DB) : r.amountDb };
}

export function canSave(r: DuckRule): boolean {
  if (r.trigger === 'app' && r.priorityExe.trim() === '') return false;
  if (r.mode === 'unmask') return r.amountDb <= UNMASK_MAX_DB;
  return r.targetExes === 'everythingElse' || r.targetExes.length > 0;
}

/** The rule as it is sent: the trigger app trimmed and lower-cased (empty for other
 * triggers), an unmask rule aimed at everything else. */
export function ruleToSave(r: DuckRule): DuckRule {
  return {
    ...r,
    priorityExe: r.trigger === 'app' ? r.priorityExe.trim().toLowerCase() : '',
    targetExes: r.mode === 'unmask' ? 'everythingElse' : r.targetExes,
  };
}

export function suggestions(state: any, r: DuckRule): string[] {
  const set = new Set<string>();
  for (const a of state?.apps ?? []) if (!a.systemSounds) set.add(a.exe);
  if (Array.isArray(r.targetExes)) r.targetExes.forEach((t) => set.add(t));
  if (r.priorityExe) set.add(r.priorityExe);
  set.delete('system sounds');
  set.delete('');
  return [...set].sort();
}

export function toggleTarget(r: DuckRule, exe: string): DuckRule {
  if (exe === 'everythingElse') return { ...r, targetExes: r.targetExes === 'everythingElse' ? [] : 'everythingElse' };
  const list = r.targetExes === 'everythingElse' ? [] : [...r.targetExes];
  const i = list.indexOf(exe);
  if (i >= 0) list.splice(i, 1);
  else list.push(exe);
  return { ...r, targetExes: list };
}

// ---- scenes --------------------------------------------------------------------------------

export function sceneSavedText(scene: any): string {
  const n = Object.keys(scene?.apps ?? {}).length;
  return `Scene "${scene?.name}" saved: ${count(n, 'app')}${scene?.outputName ? `, output ${scene.outputName}` : ''}.`;
}

export function sceneAppliedText(name: string, r: any): string {
  const parts = [`Scene "${name}": ${count(r?.applied ?? 0, 'change')}`];
  if (r?.skipped?.length) parts.push(`skipped: ${r.skipped.join('; ')}`);
  if (r?.errors?.length) parts.push(`errors: ${r.errors.join('; ')}`);
  return parts.join(' · ');
}

export const sceneChipTip = (s: any) =>
  `${count(s?.apps ?? 0, 'app')} · output ${s?.outputName ?? osText('Windows default', 'system default')} · saved ${s?.savedAt ?? ''}`;
