/* Native builds of the converted module's spectral steps: its band energies and
 * interpolation between bands, and the pitch filter (f46). Every float operation is the
 * module's, on the same operands in the same order. Each bin's place within its band, which
 * the module divides out bin by bin, comes from a table made once with the same divisions. */
#include "engine/dsp/suppress/rnnoise_kernels.h"
#include "engine/dsp/suppress/rnnoise_native.h"

/* The band edges in the module's static data: 22 shorts, in units of four bins. */
#define BAND_EDGES 92592u
#define BANDS 22
#define BINS 481

/* The band layout the module's edges give, with every bin's fraction through its band. */
struct bands {
  int16_t edges[BANDS];
  int start[BANDS], size[BANDS];
  float frac[BINS];
};

/* Filled once by whichever thread gets there first, without a lock: 0 empty, 1 being
 * filled, 2 ready, 3 the edges were none this code takes. */
static struct {
  int state;
  struct bands b;
} s_bands;

/* The layout of the module's edges, or null when they are not the ones kept (or not
 * increasing within the bins, which the module's own code then handles). */
static const struct bands* known_bands(const uint8_t* mem) {
  const int16_t* edges = (const int16_t*)(mem + BAND_EDGES);
  int state = __atomic_load_n(&s_bands.state, __ATOMIC_ACQUIRE);
  if (state == 0 && __atomic_compare_exchange_n(&s_bands.state, &state, 1, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    struct bands* b = &s_bands.b;
    memcpy(b->edges, edges, sizeof b->edges);
    int ok = b->edges[0] >= 0 && 4 * b->edges[BANDS - 1] <= BINS;
    for (int i = 0; i + 1 < BANDS && ok; ++i) {
      ok = b->edges[i + 1] > b->edges[i];
      b->start[i] = b->edges[i] << 2;
      b->size[i] = (b->edges[i + 1] - b->edges[i]) << 2;
      for (int e = 0; ok && e < b->size[i]; ++e) b->frac[b->start[i] + e] = (float)e / (float)b->size[i];
    }
    __atomic_store_n(&s_bands.state, ok ? 2 : 3, __ATOMIC_RELEASE);
    state = ok ? 2 : 3;
  }
  if (state != 2 || memcmp(s_bands.b.edges, edges, sizeof s_bands.b.edges) != 0) return NULL;
  return &s_bands.b;
}

/* The band energies of a spectrum (re, im pairs), each bin shared between its band and the
 * next by its fraction, the outer bands doubled. */
static void band_energy(const struct bands* b, const float* x, float* out) {
  for (int i = 0; i < BANDS; ++i) out[i] = 0.0f;
  for (int i = 0; i + 1 < BANDS; ++i) {
    float lo = out[i], hi = out[i + 1];
    const float* frac = b->frac + b->start[i];
    const float* v = x + 2 * b->start[i];
    for (int e = 0; e < b->size[i]; ++e) {
      const float t = frac[e];
      const float u = v[2 * e + 1] * v[2 * e + 1] + v[2 * e] * v[2 * e];
      hi = t * u + hi;
      lo = (1.0f - t) * u + lo;
    }
    out[i] = lo;
    out[i + 1] = hi;
  }
  out[0] = out[0] + out[0];
  out[BANDS - 1] = out[BANDS - 1] + out[BANDS - 1];
}

/* Per-bin gains from per-band ones, linearly between band starts; the bins past the last
 * band are 0. */
static void interp_band_gain(const struct bands* b, const float* band, float* out) {
  memset(out, 0, BINS * sizeof *out);
  for (int i = 0; i + 1 < BANDS; ++i) {
    const float lo = band[i], hi = band[i + 1];
    const float* frac = b->frac + b->start[i];
    float* o = out + b->start[i];
    for (int e = 0; e < b->size[i]; ++e) {
      const float t = frac[e];
      o[e] = (1.0f - t) * lo + t * hi;
    }
  }
}

int bnk_rnnoise_pitch_filter(uint8_t* mem, uint32_t x_at, uint32_t p_at, uint32_t ex_at, uint32_t ep_at,
                             uint32_t exp_at, uint32_t g_at) {
  if (!bnk_rnnoise_natives_on()) return 0;
  const struct bands* b = known_bands(mem);
  if (!b) return 0;
  float* x = (float*)(mem + x_at);
  const float* p = (const float*)(mem + p_at);
  const float* ex = (const float*)(mem + ex_at);
  const float* ep = (const float*)(mem + ep_at);
  const float* exp = (const float*)(mem + exp_at);
  const float* g = (const float*)(mem + g_at);
  /* How much of the pitch-delayed spectrum each band takes. */
  float r[BANDS];
  for (int i = 0; i < BANDS; ++i) {
    float m = 1.0f;
    const float n = exp[i], o = g[i];
    if (!(n > o)) {
      const float n2 = n * n, o2 = o * o;
      m = demote(promote(n2 * (1.0f - o2)) / (promote((1.0f - n2) * o2) + 0.001));
    }
    const double scale = sqrt(promote(ex[i]) / (promote(ep[i]) + 1e-08));
    const int below = m < 0.0f;
    const float low = below ? 0.0f : m;
    const int above = low > 1.0f;
    const float one = above ? 1.0f : 0.0f;
    const float clamped = below ? one : (above ? one : m);
    r[i] = demote(scale * promote(sqrtf(quiet_f(clamped))));
  }
  float gains[BINS];
  interp_band_gain(b, r, gains);
  for (int i = 0; i < BINS; ++i) {
    x[2 * i] = gains[i] * p[2 * i] + x[2 * i];
    x[2 * i + 1] = gains[i] * p[2 * i + 1] + x[2 * i + 1];
  }
  /* Back to each band's energy before the filter. */
  float e[BANDS], norm[BANDS];
  band_energy(b, x, e);
  for (int i = 0; i < BANDS; ++i) norm[i] = demote(sqrt(promote(ex[i]) / (promote(e[i]) + 1e-08)));
  interp_band_gain(b, norm, gains);
  for (int i = 0; i < BINS; ++i) {
    x[2 * i] = gains[i] * x[2 * i];
    x[2 * i + 1] = gains[i] * x[2 * i + 1];
  }
  return 1;
}
