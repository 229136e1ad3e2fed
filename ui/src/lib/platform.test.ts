import { describe, expect, it } from 'vitest';
import { platformWords } from './platform';
import { fromBase64, toBase64 } from './files';

describe('platform wording', () => {
  it.each([
    [{ os: 'Windows 11', dataDir: 'C:\\Users\\a\\AppData\\Roaming\\Brannock' }, 'C:\\Users\\a\\AppData\\Roaming\\Brannock\\settings.json', 'Start with Windows', 'Windows default microphone'],
    [{ os: 'Debian GNU/Linux 12', dataDir: '/home/a/.config/Brannock' }, '/home/a/.config/Brannock/settings.json', 'Start at login', 'system default microphone'],
    [{ os: 'Linux 6.1.0' }, '~/.config/Brannock/settings.json', 'Start at login', 'system default microphone'],
  ])('%j', (info, file, login, mic) => {
    const w = platformWords(info);
    expect(w.settingsFile).toBe(file);
    expect(w.startAtLogin).toBe(login);
    expect(w.defaultMic).toBe(mic);
  });

  it('data paths use the folder app_info names', () => {
    expect(platformWords({ os: 'Windows 10', dataDir: 'D:\\B' }).dataPath('voices/a.json')).toBe('D:\\B\\voices\\a.json');
    expect(platformWords({ os: 'Linux 6', dataDir: '/d' }).dataPath('voices/a.json')).toBe('/d/voices/a.json');
  });
});

describe('bytes over the bridge', () => {
  it('base64 round trip of every byte value and a large file', () => {
    const all = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(Array.from(fromBase64(toBase64(all)))).toEqual(Array.from(all));
    const big = new Uint8Array(70_000).map((_, i) => (i * 31) & 255);
    expect(fromBase64(toBase64(big))).toEqual(big);
    expect(toBase64(new Uint8Array([1, 2, 3, 4]))).toBe('AQIDBA==');
  });
});
