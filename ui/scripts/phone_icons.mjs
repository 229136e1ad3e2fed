// Draws the phone page's icons (a microphone on the page's dark surface) and encodes
// them as PNG, so the build needs no image files or tools.
import { deflateSync } from 'node:zlib';

const SURFACE = [0x0d, 0x1b, 0x2a];
const ACCENT = [0x5a, 0xd1, 0xc8];

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'latin1');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

/** RGBA pixels (width × height × 4 bytes) as a PNG file. */
export function encodePng(width, height, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0;
    rgba.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Distance from p to the segment a-b.
function segment(px, py, ax, ay, bx, by) {
  const dx = bx - ax, dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy || 1)));
  return Math.hypot(px - ax - t * dx, py - ay - t * dy);
}

// Signed distance (in icon units, 0..1) to the microphone glyph: capsule, cradle, stem, foot.
function glyph(x, y) {
  const capsule = segment(x, y, 0.5, 0.3, 0.5, 0.48) - 0.1;
  const ring = Math.abs(Math.hypot(x - 0.5, y - 0.46) - 0.17) - 0.028;
  const cradle = y < 0.46 ? Math.max(ring, 0.46 - y) : ring;
  const stem = segment(x, y, 0.5, 0.63, 0.5, 0.74) - 0.028;
  const foot = segment(x, y, 0.4, 0.74, 0.6, 0.74) - 0.028;
  return Math.min(capsule, cradle, stem, foot);
}

/**
 * One icon: `opaque` fills the whole square (home screens that round it themselves),
 * else a round badge on transparency; `safe` shrinks the glyph into the maskable safe zone.
 */
export function drawIcon(size, { opaque = false, safe = false } = {}) {
  const px = Buffer.alloc(size * size * 4);
  const scale = safe ? 0.72 : 1;
  const aa = 1 / size; // one pixel, in icon units
  for (let j = 0; j < size; j++) {
    for (let i = 0; i < size; i++) {
      const x = (i + 0.5) / size, y = (j + 0.5) / size;
      const badge = opaque ? 1 : Math.max(0, Math.min(1, 0.5 - (Math.hypot(x - 0.5, y - 0.5) - 0.48) / aa));
      const gx = 0.5 + (x - 0.5) / scale, gy = 0.5 + (y - 0.5) / scale;
      const ink = Math.max(0, Math.min(1, 0.5 - (glyph(gx, gy) * scale) / aa));
      const o = (j * size + i) * 4;
      for (let c = 0; c < 3; c++) px[o + c] = Math.round(SURFACE[c] + (ACCENT[c] - SURFACE[c]) * ink);
      px[o + 3] = Math.round(255 * Math.max(badge, opaque ? 1 : ink * badge));
    }
  }
  return encodePng(size, size, px);
}

/** The icon files of the page, by their path in the bundle. */
export function phoneIcons() {
  return {
    'icons/favicon-32.png': drawIcon(32),
    'icons/apple-touch-icon.png': drawIcon(180, { opaque: true }),
    'icons/icon-192.png': drawIcon(192),
    'icons/icon-512.png': drawIcon(512),
    'icons/icon-maskable-512.png': drawIcon(512, { opaque: true, safe: true }),
  };
}
