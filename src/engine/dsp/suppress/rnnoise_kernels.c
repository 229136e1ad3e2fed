/* Native builds of the converted RNNoise module's hottest functions. Each one computes
 * what the module's own code computes, operation for operation: every output's float sums
 * run in the module's order, so the results are the same to the bit. What changes is that
 * several outputs run at once in vector lanes, reading and writing the module's memory
 * through plain pointers. */
#include "engine/dsp/suppress/rnnoise_kernels.h"

#include <immintrin.h>

#include "engine/dsp/suppress/rnnoise_native.h"

/* The largest layer the module's own code makes room for (three gates of 128 floats), and
 * the most inputs taken here. */
#define MAX_NEURONS 128
#define MAX_INPUTS 512

/* The tanh table's place in the module's static data (201 entries). */
#define TANSIG_TABLE 91776u

/* Eight lanes: one AVX register on AVX2 machines, two SSE registers elsewhere. */
typedef float vf __attribute__((vector_size(32)));
#define LANES 8
#define PASTE2(a, b) a##_##b
#define PASTE(a, b) PASTE2(a, b)

INLINE vf load8(const float* p) {
  vf v;
  memcpy(&v, p, sizeof v);
  return v;
}

INLINE void store8(float* p, vf v) { memcpy(p, &v, sizeof v); }

INLINE vf splat(float v) { return (vf){v, v, v, v, v, v, v, v}; }

/* The module's table-driven tanh, for |x| < 8 and x not NaN. */
INLINE float tansig_inner(const float* table, float x) {
  const int neg = x < 0.0f;
  const float a = neg ? -x : x;
  const int k = (int)floorf(a * 25.0f + 0.5f);
  const float d = (float)k * -0.04f + a;
  const float y = table[k];
  const float t = d * (1.0f - y * y) * (1.0f - y * d) + y;
  return neg ? -t : t;
}

/* tanh as the module's tanh activation gives it. */
INLINE float tansig(const float* table, float x) {
  if (!(x < 8.0f)) return 1.0f;
  if (!(x > -8.0f)) return -1.0f;
  if (x != x) return 0.0f;
  return tansig_inner(table, x);
}

/* The sigmoid as the module gives it: .5 + .5 * tanh(x / 2), the last steps in double. */
INLINE float sigmoid_half(const float* table, float half) {
  double t;
  if (!(half < 8.0f)) t = 1.0;
  else if (!(half > -8.0f)) t = -1.0;
  else if (half != half) t = 0.0;
  else t = (double)quiet_f(tansig_inner(table, half));
  return (float)quiet_d(t * 0.5 + 0.5);
}

/* ReLU as the module's max: NaN stays NaN, max(-0, 0) is 0. */
INLINE float relu(float v) {
  if (v != v) return NAN;
  if (v == 0.0f) return signbit(v) ? 0.0f : v;
  return v > 0.0f ? v : 0.0f;
}

/* The products for AVX2 machines (multiplies and adds kept apart, as everywhere here). */
#pragma GCC push_options
#pragma GCC target("avx2")
INLINE vf widen_avx2(const int8_t* w) {
  return (vf)_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64((const __m128i*)w)));
}
/* One broadcast, where the generic form builds the vector lane by lane. */
INLINE vf splat_avx2(float v) { return (vf)_mm256_set1_ps(v); }
#define SUFFIX avx2
#define WIDEN widen_avx2
#define SPLAT splat_avx2
#define TABLE_AT(table, k) ((vf)_mm256_i32gather_ps((table), (__m256i)(k), 4))
#include "engine/dsp/suppress/rnnoise_products.inc"
#undef SUFFIX
#undef WIDEN
#undef SPLAT
#undef TABLE_AT
#pragma GCC pop_options

/* And for any x86-64. */
INLINE vf widen_sse2(const int8_t* w) {
  const __m128i b = _mm_loadl_epi64((const __m128i*)w);
  const __m128i d = _mm_unpacklo_epi8(b, b);
  const __m128 lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(d, d), 24));
  const __m128 hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(d, d), 24));
  vf v;
  memcpy(&v, &lo, sizeof lo);
  memcpy((char*)&v + sizeof lo, &hi, sizeof hi);
  return v;
}
INLINE vf table_at_sse2(const float* table, const int32_t* k) {
  return (vf){table[k[0]], table[k[1]], table[k[2]], table[k[3]], table[k[4]], table[k[5]], table[k[6]], table[k[7]]};
}
#define SUFFIX sse2
#define WIDEN widen_sse2
#define SPLAT splat
#define TABLE_AT(table, k) table_at_sse2((table), (const int32_t*)&(k))
#include "engine/dsp/suppress/rnnoise_products.inc"
#undef SUFFIX
#undef WIDEN
#undef SPLAT
#undef TABLE_AT

/* The build for this machine, picked on first use. */
struct products {
  void (*plain)(float* acc, const int8_t* w, int stride, const float* x, int m, int n);
  void (*gated)(float* acc, const int8_t* w, int stride, const float* x, const float* g, int m, int n);
  void (*lagged)(float* out, const float* x, const float* y, int len, int lags);
  void (*bfly4_first)(float* f, int n);
  void (*bfly4_first_from)(float* out, const float* in, const int16_t* inverse, float scale, int n);
  void (*bfly[6])(float* fout, const float* tw, int fs, int m, int n, int mm);  /* by radix */
  void (*activations)(const float* table, float* v, int n, float scale, int act);
  void (*row_sums)(float* out, const float* x, const float* const* rows, int count, int n);
};

static const struct products k_avx2 = {plain_terms_avx2, gated_terms_avx2, lagged_avx2, bfly4_first_avx2,
                                          bfly4_first_from_avx2,
                                          {NULL, NULL, NULL, bfly3_avx2, bfly4_avx2, bfly5_avx2},
                                          activations_avx2, row_sums_avx2};
static const struct products k_sse2 = {plain_terms_sse2, gated_terms_sse2, lagged_sse2, bfly4_first_sse2,
                                          bfly4_first_from_sse2,
                                          {NULL, NULL, NULL, bfly3_sse2, bfly4_sse2, bfly5_sse2},
                                          activations_sse2, row_sums_sse2};
/* No native code: every stand-in declines. */
static const struct products k_none = {NULL, NULL, NULL, NULL, NULL, {NULL}, NULL, NULL};

static int machine_has_avx2(void) {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

static const struct products* s_products;

INLINE const struct products* products(void) {
  const struct products* p = __atomic_load_n(&s_products, __ATOMIC_RELAXED);
  if (__builtin_expect(p == NULL, 0)) {
    p = machine_has_avx2() ? &k_avx2 : &k_sse2;
    __atomic_store_n(&s_products, p, __ATOMIC_RELAXED);
  }
  return p;
}

int bnk_rnnoise_kernels_select(int wide) {
  if (wide < 0) {
    __atomic_store_n(&s_products, &k_none, __ATOMIC_RELAXED);
    return 1;
  }
  const int ok = !wide || machine_has_avx2();
  __atomic_store_n(&s_products, ok && wide ? &k_avx2 : &k_sse2, __ATOMIC_RELAXED);
  return ok;
}

int bnk_rnnoise_natives_on(void) { return products()->plain != NULL; }

void bnk_rnnoise_lagged(float* out, const float* x, const float* y, int len, int lags) {
  products()->lagged(out, x, y, len, lags);
}

void bnk_rnnoise_row_sums(float* out, const float* x, const float* const* rows, int count, int n) {
  products()->row_sums(out, x, rows, count, n);
}

/* out[i] = bias[i] + sum over j of w[j * stride + i] * x[j], for i below n. */
INLINE void product(const struct products* p, float* out, const int8_t* bias, const int8_t* w, int stride,
                    const float* x, int m, int n) {
  for (int i = 0; i < n; ++i) out[i] = (float)bias[i];
  p->plain(out, w, stride, x, m, n);
}

static const float WEIGHTS_SCALE = 0.00390625f;

/* The layer records, as the module lays them out. */
struct dense_layer {
  const int8_t *bias, *w;
  int m, n, act;
};

struct gru_layer {
  const int8_t *bias, *w, *u;
  int m, n, act;
};

static int read_dense(const uint8_t* mem, uint32_t at, struct dense_layer* l) {
  l->bias = (const int8_t*)mem + u32_at(mem, at);
  l->w = (const int8_t*)mem + u32_at(mem, at + 4);
  l->m = (int)u32_at(mem, at + 8);
  l->n = (int)u32_at(mem, at + 12);
  l->act = (int)u32_at(mem, at + 16);
  return l->m >= 0 && l->n >= 1 && l->n <= MAX_NEURONS && l->act >= 0 && l->act <= 2;
}

static int read_gru(const uint8_t* mem, uint32_t at, struct gru_layer* l) {
  l->bias = (const int8_t*)mem + u32_at(mem, at);
  l->w = (const int8_t*)mem + u32_at(mem, at + 4);
  l->u = (const int8_t*)mem + u32_at(mem, at + 8);
  l->m = (int)u32_at(mem, at + 12);
  l->n = (int)u32_at(mem, at + 16);
  l->act = (int)u32_at(mem, at + 20);
  return l->m >= 0 && l->n >= 1 && l->n <= MAX_NEURONS && l->act >= 0 && l->act <= 2;
}


int bnk_rnnoise_dense(uint8_t* mem, uint32_t layer, uint32_t output, uint32_t input) {
  const struct products* p = products();
  struct dense_layer l;
  if (!p->plain || !read_dense(mem, layer, &l) || l.m > MAX_INPUTS) return 0;
  /* The module's loop reads the input while it writes the output: only apart are they ours. */
  if ((uint64_t)output < (uint64_t)input + 4u * (uint64_t)l.m && (uint64_t)input < (uint64_t)output + 4u * (uint64_t)l.n)
    return 0;
  const float* table = (const float*)(mem + TANSIG_TABLE);
  float in[MAX_INPUTS], out[MAX_NEURONS];
  memcpy(in, mem + input, (size_t)l.m * sizeof(float));
  product(p, out, l.bias, l.w, l.n, in, l.m, l.n);
  p->activations(table, out, l.n, WEIGHTS_SCALE, l.act);
  memcpy(mem + output, out, (size_t)l.n * sizeof(float));
  return 1;
}

int bnk_rnnoise_gru(uint8_t* mem, uint32_t layer, uint32_t state_at, uint32_t input) {
  const struct products* p = products();
  struct gru_layer l;
  if (!p->plain || !read_gru(mem, layer, &l) || l.m > MAX_INPUTS) return 0;
  const float* table = (const float*)(mem + TANSIG_TABLE);
  const int n = l.n, stride = 3 * n;
  /* The three gates side by side, as each row of the weights holds them. */
  float x[MAX_INPUTS], s[MAX_NEURONS], gates[3 * MAX_NEURONS];
  float *const z = gates, *const r = gates + n, *const h = gates + 2 * n;
  memcpy(x, mem + input, (size_t)l.m * sizeof(float));
  memcpy(s, mem + state_at, (size_t)n * sizeof(float));
  /* Every gate's input terms, then the update and reset gates' state terms, then their
   * sigmoid. */
  product(p, gates, l.bias, l.w, stride, x, l.m, stride);
  p->plain(z, l.u, stride, s, n, 2 * n);
  p->activations(table, z, 2 * n, WEIGHTS_SCALE, 1);
  /* The candidate: each of the state's terms scaled by its reset gate. */
  p->gated(h, l.u + 2 * n, stride, s, r, n, n);
  p->activations(table, h, n, WEIGHTS_SCALE, l.act);
  for (int i = 0; i < n; ++i) h[i] = z[i] * s[i] + h[i] * (1.0f - z[i]);
  memcpy(mem + state_at, h, (size_t)n * sizeof(float));
  return 1;
}

int bnk_rnnoise_xcorr(uint8_t* mem, uint32_t x, uint32_t y, uint32_t xcorr, int32_t len, int32_t lags) {
  const struct products* p = products();
  if (!p->lagged || len < 0 || lags < 0) return 0;
  /* The module stores each lag as it goes while reading both signals: only apart are they ours. */
  const uint64_t out_end = (uint64_t)xcorr + 4u * (uint64_t)lags;
  if ((uint64_t)xcorr < (uint64_t)x + 4u * (uint64_t)len && (uint64_t)x < out_end) return 0;
  if ((uint64_t)xcorr < (uint64_t)y + 4u * ((uint64_t)len + (uint64_t)lags) && (uint64_t)y < out_end) return 0;
  p->lagged((float*)(mem + xcorr), (const float*)(mem + x), (const float*)(mem + y), len, lags);
  return 1;
}

/* The module's FFT state, as it lays it out: size, scale, shift, (radix, m) pairs up to
 * m = 1, then the bit reversal and twiddle tables. */
#define MAX_FFT 1024
#define MAX_STAGES 8

/* The first bit-reversal table found to be a permutation, kept with its inverse: a call
 * with the same table (every instance's is the same) gathers instead of scattering into
 * a copy of the output. Filled once by whichever thread gets there first, without a lock. */
static struct {
  int state; /* 0 empty, 1 being filled, 2 ready, 3 the first table was none */
  int n;
  int16_t table[MAX_FFT], inverse[MAX_FFT];
} s_bitrev;

/* The table this thread last found equal to the kept one. The module writes its table once,
 * as it sets up, so a table is compared once per address instead of on every transform
 * (which kept both copies in the cache for nothing). */
static _Thread_local const int16_t* t_bitrev_seen;

/* The inverse of `table` when it is the kept permutation (or becomes it now), else null. */
static const int16_t* known_permutation(const int16_t* table, int n) {
  int state = __atomic_load_n(&s_bitrev.state, __ATOMIC_ACQUIRE);
  if (state == 0 && __atomic_compare_exchange_n(&s_bitrev.state, &state, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    int ok = 1;
    for (int r = 0; r < n; ++r) s_bitrev.inverse[r] = -1;
    for (int i = 0; i < n && ok; ++i) {
      const int r = table[i];
      ok = r >= 0 && r < n && s_bitrev.inverse[r] < 0;
      if (ok) s_bitrev.inverse[r] = (int16_t)i;
    }
    if (ok) {
      memcpy(s_bitrev.table, table, (size_t)n * sizeof *table);
      s_bitrev.n = n;
    }
    __atomic_store_n(&s_bitrev.state, ok ? 2 : 3, __ATOMIC_RELEASE);
    state = ok ? 2 : 3;
  }
  if (state != 2 || s_bitrev.n != n) return NULL;
  if (table != t_bitrev_seen) {
    if (memcmp(s_bitrev.table, table, (size_t)n * sizeof *table) != 0) return NULL;
    t_bitrev_seen = table;
  }
  return s_bitrev.inverse;
}

int bnk_rnnoise_fft(uint8_t* mem, uint32_t st, uint32_t fin, uint32_t fout) {
  const struct products* k = products();
  const int nfft = (int)u32_at(mem, st);
  int shift = (int)u32_at(mem, st + 8);
  if (!k->bfly4_first || nfft < 1 || nfft > MAX_FFT) return 0;
  shift = shift > 0 ? shift : 0;
  const uint64_t bytes = 8u * (uint64_t)nfft;
  if ((uint64_t)fin < (uint64_t)fout + bytes && (uint64_t)fout < (uint64_t)fin + bytes) return 0;
  /* The stages, first to last, and what each butterfly takes; anything else stays with
   * the module (radix 2, sizes the lanes do not divide). */
  int16_t factors[2 * MAX_STAGES];
  memcpy(factors, mem + st + 12, sizeof factors);
  int stride[MAX_STAGES + 1] = {1}, stages = 0;
  do {
    if (stages == MAX_STAGES) return 0;
    stride[stages + 1] = stride[stages] * factors[2 * stages];
    ++stages;
  } while (factors[2 * stages - 1] != 1);
  for (int i = 0; i < stages; ++i) {
    const int p = factors[2 * i], m = factors[2 * i + 1];
    if (p < 3 || p > 5 || m < 1 || (m == 1 ? p != 4 || (i > 0 && factors[2 * i - 1] != 4) : m % 4 != 0)) return 0;
  }
  float scale;
  memcpy(&scale, mem + st + 4, sizeof scale);
  const int16_t* bitrev = (const int16_t*)(mem + u32_at(mem, st + 44));
  const float* tw = (const float*)(mem + u32_at(mem, st + 48));
  const float* in = (const float*)(mem + fin);
  /* Worked in place in the output, as the module's own code does (the two lie apart). */
  float* const buf = (float*)(mem + fout);
  const int16_t* inverse = known_permutation(bitrev, nfft);
  int first = stages - 1;
  if (inverse) {
    /* Every place is written: gathered in order, straight into the first stage (of radix
     * 4 without twiddles, as checked above). */
    k->bfly4_first_from(buf, in, inverse, scale, stride[first]);
    --first;
  } else {
    /* Scattered over the output as the module does, so even a table that misses a place
     * gives what the module's own code would; a place out of range is the module's. */
    for (int i = 0; i < nfft; ++i)
      if (bitrev[i] < 0 || bitrev[i] >= nfft) return 0;
    for (int i = 0; i < nfft; ++i) {
      const int r = bitrev[i];
      buf[2 * r + 1] = scale * in[2 * i + 1];
      buf[2 * r] = scale * in[2 * i];
    }
  }
  for (int i = first; i >= 0; --i) {
    const int p = factors[2 * i], m = factors[2 * i + 1], mm = i > 0 ? factors[2 * i - 1] : 1;
    if (m == 1) k->bfly4_first(buf, stride[i]);
    else k->bfly[p](buf, tw, stride[i] << shift, m, stride[i], mm);
  }
  return 1;
}
