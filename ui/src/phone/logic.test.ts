import { describe, expect, it } from 'vitest';
import { Coalescer, fragmentToken, pairingCode, reconnectDelay, socketUrl } from './logic';

const T = 'AbCdEf0123456789'.repeat(4);

describe('phone page logic', () => {
  it('takes the token from the fragment only when it is 64 hex characters', () => {
    const cases: [string, string | null][] = [
      [`#t=${T}`, T.toLowerCase()],
      [`#x=1&t=${T}`, T.toLowerCase()],
      [`#t=${T}0`, null],
      [`#t=${T.slice(1)}`, null],
      [`#t=${T.slice(1)}g`, null],
      ['', null],
      [`#xt=${T}`, null],
    ];
    for (const [hash, want] of cases) expect(fragmentToken(hash), hash).toBe(want);
  });

  it('reconnects after growing delays that stop at ten seconds', () => {
    expect([0, 1, 2, 3, 4, 5, 6, 40].map(reconnectDelay)).toEqual([500, 1000, 2000, 4000, 8000, 10000, 10000, 10000]);
  });

  it('accepts six digits with blanks and refuses anything else', () => {
    expect(pairingCode('123 456')).toEqual({ code: '123456' });
    expect(pairingCode('12345')).toEqual({ error: 'The pairing code has 6 digits' });
    expect(pairingCode('1234567')).toEqual({ error: 'The pairing code has 6 digits' });
    expect(socketUrl('https:', 'h:1', 'ab')).toBe('wss://h:1/ws?t=ab');
    expect(socketUrl('http:', '192.168.1.2:47100', 'ab')).toBe('ws://192.168.1.2:47100/ws?t=ab');
  });

  it('sends one write per key at a time and ends with the last value', async () => {
    const sent: [string, number][] = [];
    const gates: (() => void)[] = [];
    const c = new Coalescer<number>((k, v) => {
      sent.push([k, v]);
      return new Promise<void>((r) => gates.push(r));
    });
    for (const v of [1, 2, 3, 4]) c.write('mixer:av:a.exe', v);
    c.write('mixer:av:b.exe', 9);
    expect(sent).toEqual([['mixer:av:a.exe', 1], ['mixer:av:b.exe', 9]]);
    expect(c.pending('mixer:av:a.exe')).toBe(4);
    gates.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([['mixer:av:a.exe', 1], ['mixer:av:b.exe', 9], ['mixer:av:a.exe', 4]]);
    // A waiting value equal to the one just sent is not sent again.
    c.write('mixer:av:b.exe', 9);
    gates.shift()!();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent.length).toBe(3);
  });
});
