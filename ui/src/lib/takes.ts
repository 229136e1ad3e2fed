// Texts and rules of the takes panel and its transcript viewer.
import { elapsed } from './format';

export interface Chapter { t: number; title: string }
export interface Suggestion { t: number; why: string; title: string }
export interface Word { text: string; t0: number; filler?: string | null }
export interface Segment { t0: number; text: string; words?: Word[] }

const FINISHED = new Set(['done', 'failed', 'cancelled']);

/** Time in the transcript: 1:02:03 with hours, else 2:03. */
export const transcriptTime = elapsed;

/** A take as its select option shows it. */
export function takeOption(t: any): string {
  const kind = t.kind === 'recording' ? 'Recording' : 'Replay';
  return `${kind} ${t.name} (${elapsed(t.durationS ?? 0)})${t.busy ? ' · recording' : ''}`;
}

/** What the take holds, beside the select. */
export function takeSummary(t: any): string {
  if (t.kind === 'recording') return `${t.tracks ?? 0} tracks${t.hasVod ? ' + VOD mix' : ''}`;
  return t.multitrack ? 'replay with stems' : 'replay';
}

/** How many jobs have ended, whichever way: the state is re-read when this changes. */
export function finishedCount(jobs: any[] | null | undefined): number {
  return (jobs ?? []).filter((j) => FINISHED.has(j.state)).length;
}

export function jobActive(j: any): boolean {
  return j.state === 'queued' || j.state === 'running';
}

const newestFirst = (a: any, b: any) => (Number(b.queuedMs ?? 0) - Number(a.queuedMs ?? 0)) || (Number(b.id) - Number(a.id));

/** The jobs of one take, newest first. */
export function takeJobs(jobs: any[] | null | undefined, takeId: string | null): any[] {
  return (jobs ?? []).filter((j) => j.kind !== 'download' && j.take === takeId).sort(newestFirst);
}

/** The two newest download jobs. */
export function downloadJobs(jobs: any[] | null | undefined): any[] {
  return (jobs ?? []).filter((j) => j.kind === 'download').sort(newestFirst).slice(0, 2);
}

/** The pill of an ended or waiting job; none while it runs. */
export function jobPill(state: string): string | null {
  if (state === 'queued') return 'waiting';
  return FINISHED.has(state) ? state : null;
}

export const megabytes = (bytes: number) => `${Math.round((Number(bytes) || 0) / 1e6)} MB`;

export function targetLabel(t: any): string {
  return `${t.label} (${t.lufs} LUFS${t.mono ? ', mono' : ''})`;
}

/** The tonal balance amount: "50 % (at most ±3 dB)". */
export function amountText(n: number): string {
  return `${n} % (at most ±${Math.round(6 * n / 10) / 10} dB)`;
}

export interface MasterForm { target: string; lufs: number; tonal: boolean; curve: string; amount: number; vod: boolean }

export function masterRequest(f: MasterForm, hasVod: boolean): Record<string, unknown> {
  return {
    target: f.target,
    lufs: f.target === 'custom' ? f.lufs : null,
    tonal: f.tonal ? f.curve : null,
    tonalAmount: f.tonal ? f.amount : null,
    source: hasVod && f.vod ? 'vod' : 'stream',
  };
}

const lufsText = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? `${v.toFixed(1)} LUFS` : '—');
const dbText = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v.toFixed(1) : '—');
const signed = (v: number) => `${v >= 0 ? '+' : ''}${v.toFixed(1)}`;

function loudnessLine(word: string, m: any): string {
  return `${word} ${lufsText(m?.lufs)} · ${dbText(m?.truePeakDb)} dBTP · LRA ${dbText(m?.lra)} LU`;
}

/** The lines a finished job shows; master adds its pill and note apart. */
export function jobResultLines(j: any): string[] {
  const r = j.result;
  if (!r || typeof r !== 'object') return [];
  switch (j.kind) {
    case 'master': {
      const parts = [`${signed(Number(r.gainDb) || 0)} dB`, `limiter up to ${dbText(r.limiterDb)} dB`];
      if (r.tonal?.curve) parts.push(`tonal: ${r.tonal.curve}`);
      return [loudnessLine('Before', r.before), `${loudnessLine('After', r.after)} (${parts.join(', ')})`];
    }
    case 'transcribe':
      return [`${r.segments ?? 0} segments, ${r.words ?? 0} words (${r.engine ?? '?'}, ${r.language || '?'})${r.note ? `. ${r.note}` : ''}`];
    case 'stems':
      return [`Split with ${r.model ?? '?'}${r.note ? `. ${r.note}` : ''}`];
    case 'dawproject':
      return [`${r.tracks ?? 0} tracks, ${r.markers ?? 0} markers at ${r.tempo ?? '?'} BPM`];
    default:
      return [];
  }
}

/** The download button's text (the runtime when missing, the model when missing), or null when nothing is. */
export function downloadLabel(whisper: any, model: any): string | null {
  if (!model) return null;
  const runtime = !whisper?.runtimeInstalled;
  const needModel = !model.installed;
  if (!runtime && !needModel) return null;
  const bytes = (runtime ? Number(whisper.runtimeBytes) || 0 : 0) + (needModel ? Number(model.bytes) || 0 : 0);
  return `Download ${runtime ? `whisper.cpp ${whisper.runtimeVersion} + ` : ''}${model.id} (${megabytes(bytes)})`;
}

/** The runtime row: which recogniser runs and where it came from; null when there is none. */
export function runtimeLine(whisper: any): string | null {
  if (!whisper?.runtimeInstalled || !whisper.runtimePath) return null;
  const where = `(${whisper.runtimePath})`;
  switch (whisper.runtimeOrigin) {
    case 'program':
      return `Recogniser: whisper.cpp ${whisper.runtimeVersion}, built with Brannock from its pinned source ${where}`;
    case 'download':
      return `Recogniser: whisper.cpp ${whisper.runtimeVersion}, downloaded ${where}`;
    default:
      return `Recogniser: whisper-cli ${whisper.runtimeVersion}, found on your PATH ${where}`;
  }
}

/** Indices of the lines whose text holds the query (any case); all for an empty query. */
export function searchLines(segments: Segment[], query: string): number[] {
  const q = query.trim().toLowerCase();
  const out: number[] = [];
  segments.forEach((s, i) => { if (!q || (s.text ?? '').toLowerCase().includes(q)) out.push(i); });
  return out;
}

/** Suggestions not within 1 s of a chapter already kept. */
export function visibleSuggestions(suggestions: Suggestion[], chapters: Chapter[]): Suggestion[] {
  return suggestions.filter((s) => !chapters.some((c) => Math.abs(c.t - s.t) <= 1));
}

/** A new chapter at a line's start, titled with its first six words. */
export function chapterAtLine(s: Segment): Chapter {
  const words = (s.text ?? '').trim().split(/\s+/).filter(Boolean).slice(0, 6);
  return { t: s.t0, title: words.join(' ') || transcriptTime(s.t0) };
}

/** The chapter list with one more, in time order. */
export function withChapter(chapters: Chapter[], c: Chapter): Chapter[] {
  return [...chapters.map(({ t, title }) => ({ t, title })), { t: c.t, title: c.title }].sort((a, b) => a.t - b.t);
}

/** The filler counts: "“um” 3 · “like” 1" plus the note, or that none were found. */
export function fillerSummary(fillers: Record<string, number> | null | undefined): string {
  const found = Object.entries(fillers ?? {}).filter(([, n]) => n > 0);
  if (!found.length) return 'No filler words found.';
  return `${found.map(([w, n]) => `“${w}” ${n}`).join(' · ')} (“like” and “you know” are often meant: counted, not judged)`;
}

/** What in the replay state makes or changes a take: a recording starting or ending, its
 * mixes being made, a replay saved. */
export function recordingsKey(replayState: any): string {
  const r = replayState ?? {};
  return JSON.stringify([r.recording?.name ?? null, !!r.mixing, r.lastSession?.name ?? null, r.lastSaved?.atMs ?? null]);
}
