/* Native builds of the converted module's pitch analysis: the signal at half the rate and
 * whitened (f35), the pitch search (f37) and its removal of pitch doubling (f38). Every float
 * operation is the module's, on the same operands in the same order; what changes is that
 * sums which do not depend on one another run side by side instead of one after another,
 * each still adding its terms in the module's order. */
#include "engine/dsp/suppress/rnnoise_kernels.h"
#include "engine/dsp/suppress/rnnoise_native.h"

/* The doubling check's table of second multiples in the module's static data (16 ints). */
#define SECOND_CHECK 91616u

/* The largest sizes taken here; the module's own code runs anything larger. */
#define MAX_LEN 2048
#define MAX_PITCH 2048
#define MAX_PERIOD 2048
#define MAX_SUMS 16
#define MAX_DOWNSAMPLED 2048

INLINE int abs_i(int v) { return v < 0 ? -v : v; }

/* The sum over i below n of v[i]^2, from `start`, in i order. */
INLINE float energy(const float* v, int n, float start) {
  float s = start;
  for (int i = 0; i < n; ++i) s = v[i] * v[i] + s;
  return s;
}

/* The best two lags of xcorr (below max_pitch) against y's energy over len, as the module
 * finds them: best[0] the best, best[1] the runner-up. */
static void best_pitch(const float* xcorr, const float* y, int len, int max_pitch, int best[2]) {
  float syy = energy(y, len, 1.0f);
  float num0 = -1.0f, den0 = 0.0f, num1 = -1.0f, den1 = 0.0f;
  for (int i = 0; i < max_pitch; ++i) {
    const float c = xcorr[i];
    if (c > 0.0f) {
      float num = c * 9.99999996e-13f;
      num = num * num;
      if (den1 * num > num1 * syy) {
        if (den0 * num > num0 * syy) {
          best[1] = best[0];
          best[0] = i;
          num1 = num0;
          den1 = den0;
          num0 = num;
          den0 = syy;
        } else {
          best[1] = i;
          num1 = num;
          den1 = syy;
        }
      }
    }
    syy = wasm_max(syy + (y[i + len] * y[i + len] - y[i] * y[i]), 1.0f);
  }
}

int bnk_rnnoise_pitch_search(uint8_t* mem, uint32_t x_at, uint32_t y_at, int32_t len, int32_t max_pitch,
                             uint32_t pitch_at) {
  if (!bnk_rnnoise_natives_on() || len < 4 || len > MAX_LEN || max_pitch < 4 || max_pitch > MAX_PITCH) return 0;
  const float* x = (const float*)(mem + x_at);
  const float* y = (const float*)(mem + y_at);
  const int l4 = len >> 2, lags4 = max_pitch >> 2, half = len >> 1, lags2 = max_pitch >> 1;
  /* The signals at a quarter of the rate, and their cross-correlation. */
  float x4[MAX_LEN / 4], y4[(MAX_LEN + MAX_PITCH) / 4], xc4[MAX_PITCH / 4], xc[MAX_PITCH / 2];
  for (int k = 0; k < l4; ++k) x4[k] = x[2 * k];
  for (int k = 0; k < (len + max_pitch) >> 2; ++k) y4[k] = y[2 * k];
  bnk_rnnoise_lagged(xc4, x4, y4, l4, lags4);
  int best[2] = {0, 1};
  best_pitch(xc4, y4, l4, lags4, best);
  /* At half the rate, only the lags near the two best are correlated. */
  const int near0 = 2 * best[0], near1 = 2 * best[1];
  const float* rows[MAX_SUMS];
  int at[MAX_SUMS], count = 0;
  for (int r = 0; r < lags2; ++r) {
    xc[r] = 0.0f;
    if (abs_i(r - near0) < 3 || abs_i(r - near1) <= 2) {
      at[count] = r;
      rows[count++] = y + r;
    }
  }
  float sums[MAX_SUMS];
  bnk_rnnoise_row_sums(sums, x, rows, count, half);
  for (int c = 0; c < count; ++c) xc[at[c]] = wasm_max(sums[c], -1.0f);
  best[0] = 0;
  best[1] = 1;
  best_pitch(xc, y, half, lags2, best);
  /* Pseudo-interpolation between the best lag's neighbours. */
  int offset = 0;
  const int b = best[0];
  if (b >= 1 && b < lags2 - 1) {
    const float a = xc[b - 1], m = xc[b], c = xc[b + 1];
    if (c - a > (m - a) * 0.699999988f) offset = -1;
    else offset = a - c > (m - c) * 0.699999988f;
  }
  const int pitch = offset + 2 * b;
  memcpy(mem + pitch_at, &pitch, sizeof pitch);
  return 1;
}

int bnk_rnnoise_remove_doubling(uint8_t* mem, uint32_t x_at, int32_t maxperiod, int32_t minperiod, int32_t n,
                                uint32_t t0_at, int32_t prev_period, float prev_gain, float* gain) {
  if (!bnk_rnnoise_natives_on() || maxperiod < 4 || maxperiod > MAX_PERIOD || minperiod < 2 || n < 4 ||
      n > 2 * MAX_LEN)
    return 0;
  const int j = maxperiod / 2, m = n / 2, o = minperiod / 2, prev_half = prev_period / -2;
  int t0 = i32_at(mem, t0_at) / 2;
  if (!(t0 < j)) t0 = j - 1;
  if (t0 < 0) return 0;
  const float* x = (const float*)(mem + x_at) + j;
  /* The energy and correlation at the first lag, then the energy at every lag. */
  float xx = 0.0f, xy = 0.0f;
  for (int i = 0; i < m; ++i) {
    xy = x[i] * x[i - t0] + xy;
    xx = x[i] * x[i] + xx;
  }
  float yy_at[MAX_PERIOD / 2 + 1];
  yy_at[0] = xx;
  float yy = xx;
  for (int i = 1; i <= j; ++i) {
    yy = (x[-i] * x[-i] + yy) - x[m - i] * x[m - i];
    yy_at[i] = wasm_max(yy, 0.0f);
  }
  float best_yy = yy_at[t0], best_xy = xy;
  float g0 = (float)quiet_d((double)quiet_f(xy) / sqrt((double)quiet_f(xx * best_yy + 1.0f)));
  float g = g0;
  const float g07 = g0 * 0.699999988f, g085 = g0 * 0.850000024f, g09 = g0 * 0.899999976f;
  const float half_gain = prev_gain * 0.5f;
  /* Every candidate's two lags, up to the first below the shortest period; their
   * correlations side by side, then the module's choice in its order. */
  int t1[16], t1b[16], ks = 2;
  const float* rows[2 * 16];
  for (int k = 2; k < 16; ++k, ++ks) {
    const int a = (2 * t0 + k) / (2 * k);
    if (a < o) break;
    int b;
    if (k == 2) b = a + t0 > j ? t0 : a + t0;
    else b = (2 * t0 * i32_at(mem, SECOND_CHECK + 4u * (uint32_t)k) + k) / (2 * k);
    t1[k] = a;
    t1b[k] = b;
    rows[2 * (k - 2)] = x - a;
    rows[2 * (k - 2) + 1] = x - b;
  }
  float sums[2 * 16];
  bnk_rnnoise_row_sums(sums, x, rows, 2 * (ks - 2), m);
  int t = t0;
  for (int k = 2; k < ks; ++k) {
    const int a = t1[k], b = t1b[k];
    const float xy1 = (sums[2 * (k - 2)] + sums[2 * (k - 2) + 1]) * 0.5f;
    const float yy1 = (yy_at[a] + yy_at[b]) * 0.5f;
    const double g1d = (double)quiet_f(xy1) / sqrt((double)quiet_f(xx * yy1 + 1.0f));
    float cont = prev_gain;
    const int d = abs_i(a + prev_half);
    if (!(d < 2)) {
      cont = 0.0f;
      if (d == 2) cont = k * k * 5 < t0 ? half_gain : 0.0f;
    }
    const float g1 = (float)quiet_d(g1d);
    const float neg = -cont;
    float thresh;
    if (a < 3 * o) thresh = wasm_max(g085 + neg, 0.400000006f);
    else if (!(a < 2 * o)) thresh = wasm_max(g07 - cont, 0.300000012f);
    else thresh = wasm_max(g09 + neg, 0.5f);
    if (thresh < g1) {
      t = a;
      g = g1;
      best_xy = xy1;
      best_yy = yy1;
    }
  }
  const float bxy = wasm_max(best_xy, 0.0f);
  const float pg = best_yy <= bxy ? 1.0f : bxy / (best_yy + 1.0f);
  /* The correlations one lag either side of the pitch, for its offset. */
  const float* near[3] = {x + 1 - t, x - t, x - t - 1};
  float xc[3];
  bnk_rnnoise_row_sums(xc, x, near, 3, m);
  int offset = 1;
  if (!(xc[2] - xc[0] > (xc[1] - xc[0]) * 0.699999988f)) offset = xc[0] - xc[2] > (xc[1] - xc[2]) * 0.699999988f ? -1 : 0;
  const int period = offset + 2 * t;
  const int out = period < minperiod ? minperiod : period;
  memcpy(mem + t0_at, &out, sizeof out);
  *gain = pg > g ? g : pg;
  return 1;
}

/* The module's linear prediction of order p from autocorrelations ac (Levinson-Durbin),
 * stopping once the error falls under a thousandth of the energy. */
static void lpc(float* out, const float* ac, int p) {
  float error = ac[0];
  memset(out, 0, (size_t)p * sizeof *out);
  if (ac[0] == 0.0f) return;
  for (int k = 0; k < p; ++k) {
    float rr = 0.0f;
    for (int c = 0; c < k; ++c) rr = out[c] * ac[k - c] + rr;
    const float r = -(rr + ac[k + 1]) / error;
    out[k] = r;
    for (int c = 0; c < (k + 1) >> 1; ++c) {
      const float hi = out[k - 1 - c], lo = out[c];
      out[c] = r * hi + lo;
      out[k - 1 - c] = hi + r * lo;
    }
    error = error - r * r * error;
    if (error < ac[0] * 0.00100000005f) break;
  }
}

int bnk_rnnoise_pitch_downsample(uint8_t* mem, uint32_t x_at, uint32_t lp_at, int32_t len, int32_t channels) {
  const int half = len >> 1;
  if (!bnk_rnnoise_natives_on() || channels != 1 || half < 8 || half > MAX_DOWNSAMPLED) return 0;
  const float* x = (const float*)(mem + u32_at(mem, x_at));
  float* lp = (float*)(mem + lp_at);
  /* Half the rate through a (1/4, 1/2, 1/4) kernel, after five zeros for the filter below. */
  enum { PAD = 5 };
  float padded[PAD + MAX_DOWNSAMPLED];
  float* const in = padded + PAD;
  for (int i = 0; i < PAD; ++i) padded[i] = 0.0f;
  for (int i = 1; i < half; ++i) in[i] = ((x[2 * i - 1] + x[2 * i + 1]) * 0.5f + x[2 * i]) * 0.5f;
  in[0] = (x[1] * 0.5f + x[0]) * 0.5f;
  /* Its first five autocorrelations: the common part in lanes, then each one's tail. */
  enum { LAG = 4 };
  float ac[LAG + 1];
  const int common = half - LAG;
  bnk_rnnoise_lagged(ac, in, in, common, LAG + 1);
  for (int k = 0; k <= LAG; ++k) {
    float d = 0.0f;
    for (int i = k + common; i < half; ++i) d = in[i] * in[i - k] + d;
    ac[k] = d + ac[k];
  }
  /* Noise floor and lag windowing. */
  ac[0] = ac[0] * 1.00010002f;
  ac[1] = ac[1] * -0.00800000038f * 0.00800000038f + ac[1];
  ac[2] = ac[2] * -0.0160000008f * 0.0160000008f + ac[2];
  ac[3] = ac[3] * -0.0240000002f * 0.0240000002f + ac[3];
  ac[4] = ac[4] * -0.0320000015f * 0.0320000015f + ac[4];
  float a[LAG];
  lpc(a, ac, LAG);
  /* Bandwidth expansion, then the whitening filter with a zero at 0.8 folded in. */
  const float a0 = a[0] * 0.899999976f, a1 = a[1] * 0.809999943f, a2 = a[2] * 0.728999913f,
              a3 = a[3] * 0.656099916f;
  const float c0 = a0 + 0.800000012f, c1 = a0 * 0.800000012f + a1, c2 = a1 * 0.800000012f + a2,
              c3 = a2 * 0.800000012f + a3, c4 = a3 * 0.800000012f;
  for (int i = 0; i < half; ++i)
    lp[i] = c4 * in[i - 5] + (c3 * in[i - 4] + (c2 * in[i - 3] + (c1 * in[i - 2] + (c0 * in[i - 1] + in[i]))));
  return 1;
}
