import { describe, expect, it } from 'vitest';
import { FOLLOW, OFF, arrivals, checkMark, followOptions, followValue, heardText, meterDb, nextOutput, notesOnPage, voiceFix } from './audiosetup';

describe('audio setup page rules', () => {
  it('counts an arrival only on a change, never on the first state', () => {
    const missing = { speakers: { installed: false }, bnkMic: { exists: false } };
    const present = { speakers: { installed: true }, bnkMic: { exists: true } };
    expect(arrivals(null, present)).toEqual({ speakers: false, bnkMic: false });
    expect(arrivals(missing, present)).toEqual({ speakers: true, bnkMic: true });
    expect(arrivals(present, present)).toEqual({ speakers: false, bnkMic: false });
  });

  it('offers each output once, after the chosen one and wrapping round', () => {
    const outs = [{ id: 'a' }, { id: 'b' }, { id: 'c' }];
    expect(nextOutput(outs, 'b', ['b'])?.id).toBe('c');
    expect(nextOutput(outs, 'b', ['b', 'c'])?.id).toBe('a');
    expect(nextOutput(outs, null, [])?.id).toBe('a');
    expect(nextOutput(outs, null, ['a', 'b', 'c'])).toBeNull();
  });

  it('marks an optional extra that is not set as optional, not as a failure', () => {
    expect(checkMark({ ok: true, label: 'System default output (optional)' }).tone).toBe('ok');
    expect(checkMark({ ok: false, label: 'System default output (optional)' })).toEqual({ mark: '○', tone: 'optional', said: ' (not set)' });
    expect(checkMark({ ok: false, label: 'Installed' })).toEqual({ mark: '✕', tone: 'no', said: ' (no)' });
  });

  it('says when the meter last heard you, never that it hears you now', () => {
    expect(heardText(null, 5000)).toBe('Say something…');
    expect(heardText(4200, 5000)).toBe('Heard you just now');
    expect(heardText(0, 12900)).toBe('Heard you 12 s ago');
    expect(heardText(0, 300000)).toBe('Heard you 5 min ago');
  });

  it('shows meters from -60 and a missing level as the floor', () => {
    expect(meterDb(null)).toBe(-60);
    expect(meterDb(-80)).toBe(-60);
    expect(meterDb(-12)).toBe(-12);
  });

  it('offers "None" for the speakers only while it is off', () => {
    const outs = [{ id: 'x', name: 'Phones', label: 'Phones' }];
    const on = { feature: 'speakers', follows: false, device: 'Phones', deviceLabel: 'Phones' };
    const off = { feature: 'speakers', follows: false, device: null, deviceLabel: null };
    expect(followOptions(on, outs).map((o) => o.value)).toEqual([FOLLOW, 'Phones']);
    expect(followOptions(off, outs).map((o) => o.value)).toEqual([FOLLOW, OFF, 'Phones']);
    const gone = { feature: 'mixer', follows: false, device: 'id-9', deviceLabel: 'id-9' };
    expect(followValue(gone, outs)).toBe('id-9');
    expect(followOptions(gone, outs).map((o) => o.label)).toContain('id-9 (not plugged in)');
  });

  it('offers the first fix that is not an install', () => {
    expect(voiceFix({ rows: { mic: { fix: null }, bnkMic: { fix: { action: 'installCable', label: 'x' } } } })).toBeNull();
    expect(voiceFix({ rows: { mic: { fix: { action: 'startMic', label: 'Start' } }, bnkMic: { fix: null } } })?.action).toBe('startMic');
    // An optional extra on a working row is no cure for a silent test.
    expect(voiceFix({ rows: { mic: { status: 'ok', fix: null }, bnkMic: { status: 'ok', fix: { action: 'makeMicDefault', label: 'x' } } } })).toBeNull();
  });

  it('shows a note on this page without its pointer to this page', () => {
    expect(notesOnPage([
      'Brannock now plays everything in "Headphones (USB)" (Audio setup › Your headphones).',
      'The mic chain is on.',
      'Turn it up (Mic page).',
    ])).toEqual(['Brannock now plays everything in "Headphones (USB)".', 'The mic chain is on.', 'Turn it up (Mic page).']);
    expect(notesOnPage(undefined)).toEqual([]);
  });
});
