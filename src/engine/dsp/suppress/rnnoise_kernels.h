#ifndef BNK_RNNOISE_KERNELS_H
#define BNK_RNNOISE_KERNELS_H
/* Native stand-ins for the converted module's layer functions, called from the converted
 * code with the instance's memory and the module's own arguments (addresses in that
 * memory). Each returns 0, having changed nothing, for a layer it does not take; the
 * module's own function then runs. */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A dense layer: output = activation(bias + weights x input). */
int bnk_rnnoise_dense(uint8_t* mem, uint32_t layer, uint32_t output, uint32_t input);
/* A GRU layer: the state updated in place from the input. */
int bnk_rnnoise_gru(uint8_t* mem, uint32_t layer, uint32_t state, uint32_t input);
/* The pitch search's cross-correlation: xcorr[k] = sum of x[j] * y[k + j] for each lag. */
int bnk_rnnoise_xcorr(uint8_t* mem, uint32_t x, uint32_t y, uint32_t xcorr, int32_t len, int32_t lags);

/* The FFT: fout = the transform of fin, scaled, through the module's FFT state. */
int bnk_rnnoise_fft(uint8_t* mem, uint32_t state, uint32_t fin, uint32_t fout);

/* The signal for the pitch search: the channels whose pointers x holds, at half the rate and
 * whitened, into lp. */
int bnk_rnnoise_pitch_downsample(uint8_t* mem, uint32_t x, uint32_t lp, int32_t len, int32_t channels);
/* The pitch search: the pitch of x against y (both at half the rate) into *pitch. */
int bnk_rnnoise_pitch_search(uint8_t* mem, uint32_t x, uint32_t y, int32_t len, int32_t max_pitch, uint32_t pitch);
/* The removal of pitch doubling: the period at t0 corrected in place, its gain in *gain. */
int bnk_rnnoise_remove_doubling(uint8_t* mem, uint32_t x, int32_t maxperiod, int32_t minperiod, int32_t n,
                                uint32_t t0, int32_t prev_period, float prev_gain, float* gain);

/* The pitch filter: the spectrum x takes part of the pitch-delayed spectrum p by band,
 * then each band is brought back to its energy ex. */
int bnk_rnnoise_pitch_filter(uint8_t* mem, uint32_t x, uint32_t p, uint32_t ex, uint32_t ep, uint32_t exp,
                             uint32_t g);

/* The module's functions the native frame calls, bound to one instance: each one the native
 * build or, where that declines, the module's own. Addresses are in the module's memory. */
struct bnk_rnnoise_calls {
  void* instance;
  uint8_t* mem;
  uint32_t* sp; /* the module's stack pointer */
  void (*fft)(void* instance, uint32_t state, uint32_t in, uint32_t out);
  void (*downsample)(void* instance, uint32_t x, uint32_t lp, uint32_t len, uint32_t channels);
  void (*search)(void* instance, uint32_t x, uint32_t y, uint32_t len, uint32_t max_pitch, uint32_t pitch);
  float (*doubling)(void* instance, uint32_t x, uint32_t maxperiod, uint32_t minperiod, uint32_t n, uint32_t t0,
                    uint32_t prev_period, float prev_gain);
  void (*rnn)(void* instance, uint32_t rnn, uint32_t gains, uint32_t vad, uint32_t features);
  void (*filter)(void* instance, uint32_t x, uint32_t p, uint32_t ex, uint32_t ep, uint32_t exp, uint32_t g);
  void (*check_init)(void* instance);
  double (*log10)(void* instance, double x);
};
/* One frame: in (480 samples) denoised into out, the voice probability into *prob. */
int bnk_rnnoise_frame(const struct bnk_rnnoise_calls* calls, uint32_t state, uint32_t out, uint32_t in, float* prob);

/* For the native builds themselves: whether native code runs, and in the machine's best
 * lanes the cross-correlation (out[k] = sum over j below len of x[j] * y[k + j]) and sums of
 * x against rows (out[c] = sum over i below n of x[i] * rows[c][i]), each in j or i order. */
int bnk_rnnoise_natives_on(void);
void bnk_rnnoise_lagged(float* out, const float* x, const float* y, int len, int lags);
void bnk_rnnoise_row_sums(float* out, const float* x, const float* const* rows, int count, int n);

/* The AVX2 build of the loops (wide 1) or the one for any x86-64 (0); the machine's best
 * is picked on first use. For measuring and tests: returns 0 (and picks the other) when
 * the machine lacks AVX2; wide -1 turns the native code off, so the module's own builds
 * run everything. */
int bnk_rnnoise_kernels_select(int wide);

#ifdef __cplusplus
}
#endif
#endif
