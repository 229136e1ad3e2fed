/* Native builds of the converted module's frame (its process_frame) and spectral steps: its
 * band energies and interpolation between bands, and the pitch filter (f46). Every float
 * operation is the module's, on the same operands in the same order, and the frame keeps its
 * buffers where the module's own code keeps them, so the functions it calls find them there.
 * Each bin's place within its band, which the module divides out bin by bin, comes from a
 * table made once with the same divisions. */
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

/* ---- the frame ---- */

/* The module's shared tables and its frame's layout: addresses in its memory, the frame's
 * places as offsets from the frame's base, as the module's own code lays them out. */
#define COMMON_INIT 94256u
#define COMMON_FFT 94260u
#define COMMON_WINDOW 94264u
#define COMMON_DCT 96184u
#define FRAME 480
#define WINDOW 960
#define FRAME_BYTES 38720u
enum {
  F_PROB = 12, F_GAINS = 16, F_FEATURES = 1952, F_EXP = 2128, F_EP = 2224, F_EX = 2320, F_X = 2416,
  F_ANALYSIS = 4336, F_SPEC_X = 12016, F_TMP = 15872, F_PRE = 15960, F_PITCH = 15964, F_LP = 15968,
  F_LP_SEARCH = 17504, F_LY = 19424, F_P = 19520, F_FFT_OUT = 23360, F_FFT_IN = 31040
};
/* The state's fields, as offsets from its address. */
enum {
  S_ANALYSIS = 0, S_CEPS = 1920, S_MEMID = 2624, S_SYNTHESIS = 2628, S_PITCH_BUF = 4548, S_LAST_GAIN = 18372,
  S_LAST_PERIOD = 18376, S_HP = 18380, S_LASTG = 18388, S_RNN = 18476
};
#define PITCH_BUF 1728
#define CEPS_MEM 8

INLINE float* f_at(uint8_t* mem, uint32_t at) { return (float*)(mem + at); }

/* x (960 floats) times the analysis window, both halves by the same 480 weights. */
static void apply_window(const float* w, float* x) {
  for (int i = 0; i < FRAME; ++i) {
    x[i] = w[i] * x[i];
    x[WINDOW - 1 - i] = w[i] * x[WINDOW - 1 - i];
  }
}

/* A real frame as complex numbers with zero imaginary parts, transformed into `out`. */
static void forward(const struct bnk_rnnoise_calls* c, uint32_t d, uint32_t in, uint32_t out) {
  uint8_t* mem = c->mem;
  /* Only x is restrict: the transform reads z back through mem. */
  const float* restrict x = f_at(mem, d + in);
  float* z = f_at(mem, d + F_FFT_IN);
  for (int i = 0; i < WINDOW; ++i) {
    z[2 * i] = x[i];
    z[2 * i + 1] = 0.0f;
  }
  c->fft(c->instance, u32_at(mem, COMMON_FFT), d + F_FFT_IN, d + F_FFT_OUT);
  memcpy(mem + d + out, mem + d + F_FFT_OUT, BINS * 8);
}

/* Σ over j of in[j] * dct[j * 22 + i], times sqrt(2 / 22) in double, for each i. */
static void dct(const float* table, const float* in, float* out) {
  float acc[BANDS];
  for (int i = 0; i < BANDS; ++i) acc[i] = 0.0f;
  for (int j = 0; j < BANDS; ++j)
    for (int i = 0; i < BANDS; ++i) acc[i] = in[j] * table[j * BANDS + i] + acc[i];
  for (int i = 0; i < BANDS; ++i) out[i] = demote(promote(acc[i]) * 0.30151134457776363);
}

/* One pass of the high-pass: y = x + m0; m0 = y 1.99599 - 2x + m1; m1 = x - y 0.996, in
 * double; `quiet` makes NaNs quiet through the conversions as the module's do. */
INLINE void high_pass_pass(const float* in, float* out, float* mem, int quiet) {
  float m1 = mem[1], m0 = mem[0];
  for (int i = 0; i < FRAME; ++i) {
    const float v = in[i];
    const double dv = quiet ? promote(v) : (double)v;
    const float y = v + m0;
    const double dy = quiet ? promote(y) : (double)y;
    const double n1 = dv + dy * -0.99599999189376831;
    const double n0 = dy * 1.9959900379180908 - (dv + dv) + (quiet ? promote(m1) : (double)m1);
    m1 = quiet ? demote(n1) : (float)n1;
    m0 = quiet ? demote(n0) : (float)n0;
    out[i] = y;
  }
  mem[1] = m1;
  mem[0] = m0;
}

/* The frame's high-pass. Without a NaN every conversion is plain, and a NaN anywhere along
 * the way reaches an output or the state (nothing here drops one), so a pass without one
 * is the module's to the bit; a pass with one runs again with the module's quieting. */
static void high_pass(const float* in, float* out, float* mem) {
  const float m0 = mem[0], m1 = mem[1];
  high_pass_pass(in, out, mem, 0);
  int nan = mem[0] != mem[0] || mem[1] != mem[1];
  for (int i = 0; i < FRAME; ++i) nan |= out[i] != out[i];
  if (!nan) return;
  mem[0] = m0;
  mem[1] = m1;
  high_pass_pass(in, out, mem, 1);
}

/* The band energies of x and p and of their correlation, as band_energy does each. The
 * five buffers lie apart, and nothing else reaches them while this runs. */
static void band_energies(const struct bands* b, const float* restrict x, const float* restrict p, float* restrict ex,
                          float* restrict ep, float* restrict exp) {
  for (int i = 0; i < BANDS; ++i) ex[i] = ep[i] = exp[i] = 0.0f;
  for (int i = 0; i + 1 < BANDS; ++i) {
    float xl = ex[i], xh = ex[i + 1], pl = ep[i], ph = ep[i + 1], cl = exp[i], ch = exp[i + 1];
    const float* frac = b->frac + b->start[i];
    const float* vx = x + 2 * b->start[i];
    const float* vp = p + 2 * b->start[i];
    for (int e = 0; e < b->size[i]; ++e) {
      const float t = frac[e], u = 1.0f - t;
      const float ux = vx[2 * e + 1] * vx[2 * e + 1] + vx[2 * e] * vx[2 * e];
      const float up = vp[2 * e + 1] * vp[2 * e + 1] + vp[2 * e] * vp[2 * e];
      const float uc = vx[2 * e + 1] * vp[2 * e + 1] + vx[2 * e] * vp[2 * e];
      xh = t * ux + xh;
      xl = u * ux + xl;
      ph = t * up + ph;
      pl = u * up + pl;
      ch = t * uc + ch;
      cl = u * uc + cl;
    }
    ex[i] = xl, ex[i + 1] = xh, ep[i] = pl, ep[i + 1] = ph, exp[i] = cl, exp[i + 1] = ch;
  }
  ex[0] = ex[0] + ex[0], ex[BANDS - 1] = ex[BANDS - 1] + ex[BANDS - 1];
  ep[0] = ep[0] + ep[0], ep[BANDS - 1] = ep[BANDS - 1] + ep[BANDS - 1];
  exp[0] = exp[0] + exp[0], exp[BANDS - 1] = exp[BANDS - 1] + exp[BANDS - 1];
}

int bnk_rnnoise_frame(const struct bnk_rnnoise_calls* c, uint32_t st, uint32_t out_at, uint32_t in_at, float* prob) {
  uint8_t* const mem = c->mem;
  if (!bnk_rnnoise_natives_on() || *c->sp < FRAME_BYTES) return 0;
  const struct bands* b = known_bands(mem);
  if (!b) return 0;
  const uint32_t d = *c->sp - FRAME_BYTES;
  *c->sp = d;
  float* const gains = f_at(mem, d + F_GAINS);
  memset(gains, 0, BINS * sizeof(float));
  gains[0] = 1.0f;
  *f_at(mem, d + F_PROB) = 0.0f;
  high_pass(f_at(mem, in_at), f_at(mem, d + F_X), f_at(mem, st + S_HP));
  /* The analysis frame: last frame's input, then this one's. */
  memcpy(mem + d + F_ANALYSIS, mem + st + S_ANALYSIS, FRAME * 4);
  memcpy(mem + d + F_ANALYSIS + FRAME * 4, mem + d + F_X, FRAME * 4);
  memcpy(mem + st + S_ANALYSIS, mem + d + F_X, FRAME * 4);
  if (!i32_at(mem, COMMON_INIT)) c->check_init(c->instance);
  const float* const window = f_at(mem, COMMON_WINDOW);
  apply_window(window, f_at(mem, d + F_ANALYSIS));
  if (!i32_at(mem, COMMON_INIT)) c->check_init(c->instance);
  forward(c, d, F_ANALYSIS, F_SPEC_X);
  /* The pitch: the buffer moves on by a frame, then the search at half the rate. */
  memmove(mem + st + S_PITCH_BUF, mem + st + S_PITCH_BUF + FRAME * 4, (PITCH_BUF - FRAME) * 4);
  memcpy(mem + st + S_PITCH_BUF + (PITCH_BUF - FRAME) * 4, mem + d + F_X, FRAME * 4);
  const uint32_t pitch_buf = st + S_PITCH_BUF;
  memcpy(mem + d + F_PRE, &pitch_buf, 4);
  c->downsample(c->instance, d + F_PRE, d + F_LP, PITCH_BUF, 1);
  c->search(c->instance, d + F_LP_SEARCH, d + F_LP, 960, 588, d + F_PITCH);
  int pitch = 768 - i32_at(mem, d + F_PITCH);
  memcpy(mem + d + F_PITCH, &pitch, 4);
  const float gain = c->doubling(c->instance, d + F_LP, 768, 60, 960, d + F_PITCH, i32_at(mem, st + S_LAST_PERIOD),
                                 *f_at(mem, st + S_LAST_GAIN));
  pitch = i32_at(mem, d + F_PITCH);
  *f_at(mem, st + S_LAST_GAIN) = gain;
  memcpy(mem + st + S_LAST_PERIOD, &pitch, 4);
  memcpy(mem + d + F_P, mem + pitch_buf + (uint32_t)(768 - pitch) * 4u, WINDOW * 4);
  if (!i32_at(mem, COMMON_INIT)) c->check_init(c->instance);
  apply_window(window, f_at(mem, d + F_P));
  if (!i32_at(mem, COMMON_INIT)) c->check_init(c->instance);
  forward(c, d, F_P, F_ANALYSIS);
  /* Band energies of both spectra and their correlation, side by side. */
  float* const ex = f_at(mem, d + F_EX);
  float* const ep = f_at(mem, d + F_EP);
  float* const exp = f_at(mem, d + F_EXP);
  band_energies(b, f_at(mem, d + F_SPEC_X), f_at(mem, d + F_ANALYSIS), ex, ep, exp);
  for (int i = 0; i < BANDS; ++i) exp[i] = demote(promote(exp[i]) / sqrt(promote(ex[i] * ep[i]) + 0.001));
  if (!i32_at(mem, COMMON_INIT)) c->check_init(c->instance);
  const float* const table = f_at(mem, COMMON_DCT);
  float* const features = f_at(mem, d + F_FEATURES);
  float* const tmp = f_at(mem, d + F_TMP);
  dct(table, exp, tmp);
  memcpy(features + 34, tmp, 6 * sizeof(float));
  features[40] = demote((double)(pitch - 300) * 0.01);
  features[34] = demote(promote(features[34]) + -1.3);
  features[35] = demote(promote(features[35]) + -0.90000000000000002);
  /* Log energies, each no lower than the loudest so far less 7 and the last less 1.5. */
  float* const ly = f_at(mem, d + F_LY);
  float energy = 0.0f, log_max = -2.0f, follow = -2.0f;
  for (int i = 0; i < BANDS; ++i) {
    const float floor_max = log_max + -7.0f;
    const double floor_follow = promote(follow) + -1.5;
    const float e = ex[i];
    const double l = promote(demote(c->log10(c->instance, promote(e) + 0.01)));
    const double m = floor_follow > l ? floor_follow : l;
    const float v = m < promote(floor_max) ? floor_max : demote(m);
    ly[i] = v;
    log_max = log_max > v ? log_max : v;
    follow = floor_follow > promote(v) ? demote(floor_follow) : v;
    energy = energy + e;
  }
  if (promote(energy) < 0.040000000000000001) {
    memset(features, 0, 42 * sizeof(float));
  } else {
    if (!i32_at(mem, COMMON_INIT)) c->check_init(c->instance);
    dct(table, ly, features);
    /* The cepstrum's memory, its deltas, and how far it moved. */
    float* const ceps = f_at(mem, st + S_CEPS);
    const int memid = i32_at(mem, st + S_MEMID);
    float* const c0 = ceps + memid * BANDS;
    c0[1] = features[1] + -4.0f;
    c0[0] = features[0] + -12.0f;
    for (int i = 2; i < BANDS; ++i) c0[i] = features[i];
    const int next = memid + 1;
    memcpy(mem + st + S_MEMID, &next, 4);
    const float* const c1 = ceps + (memid + (memid < 1 ? 7 : -1)) * BANDS;
    const float* const c2 = ceps + (memid + (memid < 2 ? 6 : -2)) * BANDS;
    for (int i = 0; i < 6; ++i) {
      const float a = c0[i], q = c1[i], r = c2[i];
      features[BANDS + i] = a - r;
      features[i] = r + (a + q);
      features[BANDS + 6 + i] = r + (a - (q + q));
    }
    if (next == CEPS_MEM) memset(mem + st + S_MEMID, 0, 4);
    /* The memory transposed, so each band's eight values lie side by side. */
    float by_band[BANDS][CEPS_MEM];
    for (int j = 0; j < CEPS_MEM; ++j)
      for (int k = 0; k < BANDS; ++k) by_band[k][j] = ceps[j * BANDS + k];
    float variability = 0.0f;
    for (int i = 0; i < CEPS_MEM; ++i) {
      float dist[CEPS_MEM];
      for (int j = 0; j < CEPS_MEM; ++j) dist[j] = 0.0f;
      for (int k = 0; k < BANDS; ++k) {
        const float own = by_band[k][i];
        for (int j = 0; j < CEPS_MEM; ++j) {
          const float t = own - by_band[k][j];
          dist[j] = t * t + dist[j];
        }
      }
      float least = i ? (dist[0] > 9.99999987e+14f ? 9.99999987e+14f : dist[0]) : 9.99999987e+14f;
      for (int j = 1; j < CEPS_MEM; ++j) least = i == j ? least : (least < dist[j] ? least : dist[j]);
      variability = variability + least;
    }
    features[41] = demote(promote(variability * 0.125f) + -2.1000000000000001);
    c->rnn(c->instance, st + S_RNN, d + F_LP, d + F_PROB, d + F_FEATURES);
    c->filter(c->instance, d + F_SPEC_X, d + F_ANALYSIS, d + F_EX, d + F_EP, d + F_EXP, d + F_LP);
    /* Gains no faster down than 0.6 of the last frame's, then per bin. */
    float* const g = f_at(mem, d + F_LP);
    float* const last = f_at(mem, st + S_LASTG);
    for (int i = 0; i < BANDS; ++i) {
      const float fall = last[i] * 0.600000024f;
      const float v = g[i] > fall ? g[i] : fall;
      g[i] = v;
      last[i] = v;
    }
    memset(gains, 0, BINS);
    for (int i = 0; i + 1 < BANDS; ++i) {
      const float lo = g[i], hi = g[i + 1];
      const float* frac = b->frac + b->start[i];
      float* o = gains + b->start[i];
      for (int e = 0; e < b->size[i]; ++e) o[e] = (1.0f - frac[e]) * lo + frac[e] * hi;
    }
    float* const sx = f_at(mem, d + F_SPEC_X);
    for (int i = 0; i < BINS; ++i) {
      sx[2 * i] = gains[i] * sx[2 * i];
      sx[2 * i + 1] = gains[i] * sx[2 * i + 1];
    }
  }
  /* Synthesis: the conjugate-symmetric spectrum back, reversed, windowed, overlapped. */
  if (!i32_at(mem, COMMON_INIT)) c->check_init(c->instance);
  {
    float* z = f_at(mem, d + F_FFT_IN);
    memcpy(z, mem + d + F_SPEC_X, BINS * 8);
    for (int e = BINS; e < WINDOW; ++e) {
      z[2 * e] = z[2 * (WINDOW - e)];
      z[2 * e + 1] = -z[2 * (WINDOW - e) + 1];
    }
    c->fft(c->instance, u32_at(mem, COMMON_FFT), d + F_FFT_IN, d + F_FFT_OUT);
    const float* restrict y = f_at(mem, d + F_FFT_OUT);
    float* restrict o = f_at(mem, d + F_P);
    const float first = y[0] * 960.0f;
    for (int e = 1; e < WINDOW; ++e) o[e] = y[2 * (WINDOW - e)] * 960.0f;
    if (!i32_at(mem, COMMON_INIT)) c->check_init(c->instance);
    o[0] = first * window[0];
    o[WINDOW - 1] = window[0] * o[WINDOW - 1];
    for (int e = 1; e < FRAME; ++e) {
      o[e] = o[e] * window[e];
      o[WINDOW - 1 - e] = window[e] * o[WINDOW - 1 - e];
    }
    float* out = f_at(mem, out_at);
    const float* syn = f_at(mem, st + S_SYNTHESIS);
    for (int i = 0; i < FRAME; ++i) out[i] = o[i] + syn[i];
    memcpy(mem + st + S_SYNTHESIS, o + FRAME, FRAME * 4);
  }
  *prob = *f_at(mem, d + F_PROB);
  *c->sp = d + FRAME_BYTES;
  return 1;
}
