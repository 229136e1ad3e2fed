#ifndef BNK_RNNOISE_NATIVE_H
#define BNK_RNNOISE_NATIVE_H
/* What the native builds of the module's functions share: the module's own semantics of
 * the operations C gives differently (f32.max, NaN payloads through conversions) and reads
 * from its memory. */
#include <math.h>
#include <stdint.h>
#include <string.h>

#define INLINE static inline __attribute__((always_inline))

INLINE uint32_t u32_at(const uint8_t* mem, uint32_t at) {
  uint32_t v;
  memcpy(&v, mem + at, sizeof v);
  return v;
}

INLINE int i32_at(const uint8_t* mem, uint32_t at) {
  int v;
  memcpy(&v, mem + at, sizeof v);
  return v;
}

/* The module's f32.max: NaN when either is NaN, +0 over -0. */
INLINE float wasm_max(float a, float b) {
  if (a != a || b != b) return NAN;
  if (a == 0.0f && b == 0.0f) return signbit(a) ? b : a;
  return a > b ? a : b;
}

/* A NaN made quiet, as the module's conversions between float and double make it. */
INLINE float quiet_f(float v) {
  if (__builtin_expect(v != v, 0)) {
    uint32_t b;
    memcpy(&b, &v, sizeof b);
    b |= 0x7fc00000u;
    memcpy(&v, &b, sizeof v);
  }
  return v;
}

INLINE double quiet_d(double v) {
  if (__builtin_expect(v != v, 0)) {
    uint64_t b;
    memcpy(&b, &v, sizeof b);
    b |= 0x7ff8000000000000ull;
    memcpy(&v, &b, sizeof v);
  }
  return v;
}

/* float to double and back as the module converts. */
INLINE double promote(float v) { return (double)quiet_f(v); }
INLINE float demote(double v) { return (float)quiet_d(v); }

#endif
