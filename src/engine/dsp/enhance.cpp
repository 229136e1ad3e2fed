#include "engine/dsp/enhance.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/clones.hpp"
#include "engine/dsp/lanes.hpp"

namespace bnk::engine::dsp {
namespace {

constexpr float kTanhBias = 0.336375535f;  // tanh(0.35)

// sinh(0.7) and cosh(0.7), for the even shaper below.
const float kSinh07 = std::sinh(0.7f);
const float kCosh07 = std::cosh(0.7f);

using namespace lanes;

// (tanh(0.35 + 2.5u) + tanh(0.35 - 2.5u)) / 2 - tanh(0.35), eight lanes at a time, through
// the identity tanh(a + b) + tanh(a - b) = 2 sinh(2a) / (cosh(2a) + cosh(2b)): one
// exponential instead of two hyperbolic tangents. Exactly 0 at u = 0.
inline __attribute__((always_inline)) F8 even_shape_lanes(F8 u) {
    const F8 e = exp_lanes(abs_lanes(u) * splat<F8>(5.0f));
    const F8 cosh5u = splat<F8>(0.5f) * (e + splat<F8>(1.0f) / e);
    const F8 v = splat<F8>(kSinh07) / (splat<F8>(kCosh07) + cosh5u) - splat<F8>(kTanhBias);
    return u == splat<F8>(0.0f) ? splat<F8>(0.0f) : v;
}

// The even shaper over a run, in place.
BNK_CLONES void shape_even(float* x, std::size_t n) {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        F8 u;
        std::memcpy(&u, x + k, sizeof u);
        u = even_shape_lanes(u);
        std::memcpy(x + k, &u, sizeof u);
    }
    if (k < n) {
        float buf[8] = {};
        std::copy(x + k, x + n, buf);
        F8 u;
        std::memcpy(&u, buf, sizeof u);
        u = even_shape_lanes(u);
        std::memcpy(buf, &u, sizeof u);
        std::copy(buf, buf + (n - k), x + k);
    }
}

// tanh(2.5v + 0.35) - tanh(0.35) with one exponential; exactly 0 at v = 0. The bass path
// keeps the library's exponential: its harmonics are the small difference of two near
// values, whose last bits the filters after it carry a long way.
float biased_tanh_delta(float v) {
    if (v == 0.0f) return 0.0f;
    const float x = 2.5f * v + 0.35f;
    if (x > 20.0f) return 1.0f - kTanhBias;
    if (x < -20.0f) return -1.0f - kTanhBias;
    return 1.0f - 2.0f / (std::exp(2.0f * x) + 1.0f) - kTanhBias;
}

BiquadCoeffs section(bool high, float f, float two_q, float sample_rate) {
    const float w = kTwoPi * f / sample_rate;
    const float s = std::sin(w);
    const float c = std::cos(w);
    const float alpha = s / two_q;
    const float a0 = 1.0f + alpha;
    if (high) return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
    return {(1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
}

void set_pair(std::array<Biquad, 2>& pair, bool high, float f, float sample_rate) {
    pair[0].set(section(high, f, 1.082f, sample_rate));
    pair[1].set(section(high, f, 2.614f, sample_rate));
}

float clamp_to(float v, float lo, float hi) {
    if (!(v >= lo)) return lo;  // NaN goes low
    return std::min(v, hi);
}

}  // namespace

HalfBand::HalfBand() {
    double raw[31];
    double sum = 0.0;
    for (int n = 0; n < 31; ++n) {
        const int m = n - 15;
        // sin(m pi / 2) is exactly 0 for even m; keep those taps exact zeros.
        const double sinc = m == 0 ? 0.5 : (m % 2 == 0 ? 0.0 : std::sin(m * M_PI / 2.0) / (m * M_PI));
        const double window = 0.42 - 0.5 * std::cos(2.0 * M_PI * n / 30.0) + 0.08 * std::cos(4.0 * M_PI * n / 30.0);
        raw[n] = sinc * window;
        sum += raw[n];
    }
    for (int n = 0; n < 31; ++n) coeffs[n] = static_cast<float>(raw[n] / sum);
}

namespace {

// Half-band sum at the newest of x[0 .. -30] where only every other sample x[-2i] is
// non-zero and x[-15] is zero (or, for the centre, given): the same partial sums in the
// same order as a direct 31-tap loop that skips the zero taps. h[-i] is x[-2i].
inline float half_sum(const std::array<float, 31>& c, const float* h, float centre) {
    float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
    for (int j = 0; j < 32; j += 8) {
        a0 += c[j] * h[-(j / 2)];
        a1 += c[j + 2] * h[-(j / 2 + 1)];
        a2 += c[j + 4] * h[-(j / 2 + 2)];
        a3 += c[j + 6] * h[-(j / 2 + 3)];
    }
    return (a0 + a1) + (a2 + a3) + c[15] * centre;
}

}  // namespace

Enhancer::Enhancer(const EnhanceSettings& s) { set(s); }

void Enhancer::clear_exciter_history() {
    v_.fill(0.0f);
    even_.fill(0.0f);
    odd_.fill(0.0f);
}

void Enhancer::set(const EnhanceSettings& s) {
    const float nyq = 0.499f * sample_rate_;
    const float fe = std::min(std::max(clamp_to(s.exciter_freq, 2000.0f, 10000.0f), 1.0f), nyq);
    const float fb = std::min(std::max(clamp_to(s.bass_freq, 60.0f, 250.0f), 1.0f), nyq);
    set_pair(exc_in_, true, fe, sample_rate_);
    set_pair(exc_out_, true, fe, sample_rate_);
    set_pair(bass_in_, false, fb, sample_rate_);
    bass_out_[0].set(section(true, fb, 1.414f, sample_rate_));
    bass_out_[1].set(section(false, std::min(std::max(4.0f * fb, 1.0f), nyq), 1.414f, sample_rate_));
    if (settings_.exciter_active() && !s.exciter_active()) {
        for (auto& b : exc_in_) b.clear();
        for (auto& b : exc_out_) b.clear();
        clear_exciter_history();
        exc_ms_ = 0.0f;
    }
    if (settings_.bass_active() && !s.bass_active()) {
        for (auto& b : bass_in_) b.clear();
        for (auto& b : bass_out_) b.clear();
        bass_ms_ = 0.0f;
    }
    settings_ = s;
}

namespace {

// The exciter's wet signal for a band of n (at most 480) samples: the level follower from
// `ms` (returned as it ends), the normalised band upsampled by two, shaped and back down.
// The histories hold the values before the block (15, 15 and 8), then the block's.
BNK_CLONES float exciter_wet_run(const float* __restrict y, std::size_t n, float ms0, float coeff,
                                 float* __restrict level, float* __restrict v_hist, float* __restrict even_hist,
                                 float* __restrict odd_hist, const std::array<float, 31>& c, float* __restrict wet) {
    // The level follower without its flush first: when no value came near it (none under
    // 1e-24 but a positive zero) that is what the flushed follower gives; else again with it.
    float ms = ms0;
    for (std::size_t k = 0; k < n; ++k) {
        ms = ms + (y[k] * y[k] - ms) * coeff;
        level[k] = ms;
    }
    constexpr std::int32_t kFloor = 0x179abe15;  // the bits of 1e-24f
    std::int32_t bad = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::int32_t b;
        std::memcpy(&b, level + k, sizeof b);
        bad |= static_cast<std::int32_t>((b & 0x7fffffff) < kFloor) & static_cast<std::int32_t>(b != 0);
    }
    if (bad != 0) {
        ms = ms0;
        for (std::size_t k = 0; k < n; ++k) {
            ms = flush_state(ms + (y[k] * y[k] - ms) * coeff);
            level[k] = ms;
        }
    }
    float* __restrict v = v_hist + 15;
    for (std::size_t k = 0; k < n; ++k) {
        const float r = std::sqrt(level[k]) + 1e-6f;
        level[k] = r;
        v[k] = (y[k] / r) * 0.5f * 2.0f;
    }
    // Upsampled by two: the even points see v and zeros (the centre tap lands on a
    // zero), the odd points only the centre tap on v seven samples back. Both shaped.
    float* __restrict even = even_hist + 15;
    float* __restrict odd = odd_hist + 8;
    for (std::size_t k = 0; k < n; ++k) even[k] = half_sum(c, v + k, 0.0f);
    for (std::size_t k = 0; k < n; ++k) odd[k] = 0.0f + c[15] * v[static_cast<std::ptrdiff_t>(k) - 7];
    shape_even(even, n);
    shape_even(odd, n);
    // Back down by two: the sum at each even point, whose centre tap meets the odd point
    // eight samples back.
    for (std::size_t k = 0; k < n; ++k) {
        const float d = half_sum(c, even + k, odd[static_cast<std::ptrdiff_t>(k) - 8]);
        wet[k] = level[k] * d * 2.0f;
    }
    std::copy_n(v_hist + n, 15, v_hist);
    std::copy_n(even_hist + n, 15, even_hist);
    std::copy_n(odd_hist + n, 8, odd_hist);
    return ms;
}

}  // namespace

void Enhancer::exciter_wet(std::span<const float> band, float* wet) {
    // Built for AVX2 machines as well: the same operations lane by lane, so the same values.
    const std::size_t n = std::min<std::size_t>(band.size(), wet_.size());
    exc_ms_ = exciter_wet_run(band.data(), n, exc_ms_, level_coeff_, level_.data(), v_.data(), even_.data(),
                              odd_.data(), half_.coeffs, wet);
}

void Enhancer::add_exciter_wet(std::span<float> block, const float* wet) const {
    const float amount = settings_.exciter_amount;
    const std::size_t n = std::min<std::size_t>(block.size(), wet_.size());
    for (std::size_t k = 0; k < n; ++k) block[k] += wet[k] * 2.0f * amount;
}

void Enhancer::process(std::span<float> block) {
    const std::size_t n = std::min<std::size_t>(block.size(), wet_.size());
    // The recursions (filters, level followers) run over the whole block on their own, the
    // filters in vector lanes; what each sample then takes from them runs in a pass of its own.
    float* __restrict y = band_.data();
    if (settings_.exciter_active()) {
        std::copy_n(block.data(), n, y);
        process_series(exc_in_.data(), exc_in_.size(), std::span<float>(y, n));
        exciter_wet(std::span<const float>(y, n), wet_.data());
        process_series(exc_out_.data(), exc_out_.size(), std::span<float>(wet_.data(), n));
        add_exciter_wet(block.first(n), wet_.data());
    }
    if (settings_.bass_active()) {
        const float amount = settings_.bass_amount;
        std::copy_n(block.data(), n, y);
        process_series(bass_in_.data(), bass_in_.size(), std::span<float>(y, n));
        float* __restrict level = level_.data();
        float ms = bass_ms_;
        for (std::size_t k = 0; k < n; ++k) {
            ms = flush_state(ms + (y[k] * y[k] - ms) * level_coeff_ * 0.25f);
            level[k] = ms;
        }
        bass_ms_ = ms;
        for (std::size_t k = 0; k < n; ++k) {
            const float r = std::sqrt(level[k]) + 1e-6f;
            const float v = (y[k] / r) * 0.5f;
            const float h = biased_tanh_delta(v) / 2.21712875f - v;
            wet_[k] = h * r * 2.0f;
        }
        process_series(bass_out_.data(), bass_out_.size(), std::span<float>(wet_.data(), n));
        for (std::size_t k = 0; k < n; ++k) wet_[k] = wet_[k] * 1.4f * amount;
        for (std::size_t k = 0; k < n; ++k) block[k] += wet_[k];
    }
}

}  // namespace bnk::engine::dsp
