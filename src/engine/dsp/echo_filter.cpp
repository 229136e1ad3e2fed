#include "engine/dsp/echo_filter.hpp"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "engine/dsp/fft.hpp"

namespace bnk::engine::dsp {

namespace {

// The background's normalised step, and the floor under the reference power that keeps
// the step bounded when the speakers are all but silent (about -70 dBFS).
constexpr float kStep = 0.6f;
constexpr float kFloor = 1e-7f;
// A block whose reference stays under this mean square (-70 dBFS) carries no far end.
constexpr float kFarActive = 1e-7f;
// The suppressor: over-subtraction, the deepest cut, and how fast the leak follows.
constexpr float kOverSubtract = 5.0f;
constexpr float kLeast = 0.032f;  // -30 dB
constexpr float kLeakRate = 0.05f;

// Tiny values become zero while a block runs: the taps and the spectra decay through the
// subnormal range in every silence, which would slow each step to a crawl.
class FlushDenormals {
public:
#if defined(__SSE2__)
    FlushDenormals() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }
    ~FlushDenormals() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#endif
};

float energy(const float* x, std::size_t n) {
    float s = 0.0f;
    for (std::size_t i = 0; i < n; ++i) s += x[i] * x[i];
    return s;
}

}  // namespace

EchoFilter::EchoFilter()
    : fft_(std::make_unique<RealFft>(static_cast<int>(kM))),
      small_(std::make_unique<RealFft>(static_cast<int>(kWin))),
      x_(kParts * kBins),
      fore_(kParts * kBins),
      back_(kParts * kBins) {
    for (std::size_t i = 0; i < kWin; ++i)
        window_[i] = static_cast<float>(std::sqrt(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / kWin)));
    // Until the filter shows its leak, take the residual as large as the estimate.
    leak_.fill(1.0f);
    gain_.fill(1.0f);
}

EchoFilter::~EchoFilter() = default;

void EchoFilter::reset() {
    ref_time_.fill(0.0f);
    std::fill(x_.begin(), x_.end(), Spectrum{});
    std::fill(fore_.begin(), fore_.end(), Spectrum{});
    std::fill(back_.begin(), back_.end(), Spectrum{});
    x_head_ = 0;
    fore_out_.fill(0.0f);
    back_out_.fill(0.0f);
    fore_err_.fill(0.0f);
    back_err_.fill(0.0f);
    fore_energy_ = back_energy_ = 0.0f;
    better_ = 0;
    blocks_ = 0;
    adapted_ = false;
    err_hist_.fill(0.0f);
    est_hist_.fill(0.0f);
    tail_.fill(0.0f);
    leak_.fill(1.0f);
    gain_.fill(1.0f);
    double_talk_ = near_ = false;
    hold_ = 0;
    leak_ratio_ = 1.0f;
    echo_delay_ = -1;
}

bool EchoFilter::planned() const { return fft_->planned() && small_->planned(); }

// The echo estimate of the current block through taps `w` (the last kN samples of the
// overlap-save transform).
void EchoFilter::filter(const std::vector<Spectrum>& w, float* out) {
    Spectrum* f = fft_->freq();
    for (std::size_t k = 0; k < kBins; ++k) f[k] = 0.0f;
    for (std::size_t p = 0; p < kParts; ++p) {
        const Spectrum* x = x_.data() + ((x_head_ + kParts - p) % kParts) * kBins;
        const Spectrum* wp = w.data() + p * kBins;
        for (std::size_t k = 0; k < kBins; ++k) f[k] += wp[k] * x[k];
    }
    fft_->inverse();
    const float* t = fft_->time();
    for (std::size_t i = 0; i < kN; ++i) out[i] = t[kN + i] / static_cast<float>(kM);
}

// One normalised gradient step of the background filter on this block's error; one
// partition a block is brought back to kN taps (the others keep their wrap until their turn).
void EchoFilter::adapt_background(const float* error, float step) {
    float* t = fft_->time();
    std::fill_n(t, kN, 0.0f);
    std::copy_n(error, kN, t + kN);
    fft_->forward();
    const Spectrum* e = fft_->freq();
    std::array<Spectrum, kBins> g;
    for (std::size_t k = 0; k < kBins; ++k) {
        float power = 0.0f;
        for (std::size_t p = 0; p < kParts; ++p) power += std::norm(x_[p * kBins + k]);
        g[k] = e[k] * (step / (power + kFloor * static_cast<float>(kParts * kM)));
    }
    for (std::size_t p = 0; p < kParts; ++p) {
        const Spectrum* x = x_.data() + ((x_head_ + kParts - p) % kParts) * kBins;
        Spectrum* w = back_.data() + p * kBins;
        for (std::size_t k = 0; k < kBins; ++k) w[k] += std::conj(x[k]) * g[k];
    }
    constrain(blocks_ % kParts);
}

void EchoFilter::constrain(std::size_t part) {
    Spectrum* w = back_.data() + part * kBins;
    std::copy_n(w, kBins, fft_->freq());
    fft_->inverse();
    float* t = fft_->time();
    for (std::size_t i = 0; i < kN; ++i) t[i] /= static_cast<float>(kM);
    std::fill(t + kN, t + kM, 0.0f);
    fft_->forward();
    std::copy_n(fft_->freq(), kBins, w);
}

// Two hops of the suppressor over the block: the error and the estimate windowed, the
// share of the error the residual echo explains taken out, overlap-added.
void EchoFilter::suppress(const float* error, const float* estimate, float* out) {
    for (std::size_t h = 0; h < kN / kHop; ++h) {
        std::copy(err_hist_.begin() + kHop, err_hist_.end(), err_hist_.begin());
        std::copy(est_hist_.begin() + kHop, est_hist_.end(), est_hist_.begin());
        std::copy_n(error + h * kHop, kHop, err_hist_.begin() + kHop);
        std::copy_n(estimate + h * kHop, kHop, est_hist_.begin() + kHop);

        float* t = small_->time();
        for (std::size_t i = 0; i < kWin; ++i) t[i] = est_hist_[i] * window_[i];
        small_->forward();
        std::array<float, kWinBins> est_power;
        float est_total = 0.0f;
        for (std::size_t k = 0; k < kWinBins; ++k) {
            est_power[k] = std::norm(small_->freq()[k]);
            est_total += est_power[k];
        }
        for (std::size_t i = 0; i < kWin; ++i) t[i] = err_hist_[i] * window_[i];
        small_->forward();
        Spectrum* e = small_->freq();
        float err_total = 0.0f, residual_total = 0.0f;
        for (std::size_t k = 0; k < kWinBins; ++k) {
            err_total += std::norm(e[k]);
            residual_total += leak_[k] * est_power[k];
        }
        // More error than the residual echo explains: someone talks at this end. The leak
        // is learnt only where the error is no more than twice that residual and nobody
        // talked just before; it falls fast and rises slowly, so a talker's voice creeping
        // in cannot teach it to take the voice for echo.
        const float noise = 1e-9f * static_cast<float>(kWin);
        const bool talk = err_total > 4.0f * residual_total + noise;
        if (talk) near_ = true;
        if (est_total > noise) leak_ratio_ += 0.05f * (residual_total / est_total - leak_ratio_);
        const bool far_only = adapted_ && hold_ == 0 && est_total > noise && err_total < 2.0f * residual_total + noise;
        for (std::size_t k = 0; k < kWinBins; ++k) {
            const float ep = std::norm(e[k]);
            if (far_only && est_power[k] > 1e-12f) {
                const float seen = std::min(ep / est_power[k], 1.0f);
                leak_[k] += (seen < leak_[k] ? kLeakRate : 0.5f * kLeakRate) * (seen - leak_[k]);
            }
            const float residual = leak_[k] * est_power[k];
            float g = ep > 0.0f ? 1.0f - kOverSubtract * residual / ep : 1.0f;
            g = std::clamp(g, kLeast, 1.0f);
            // Up at once (a talker's onset passes), down over two hops.
            gain_[k] = g > gain_[k] ? g : 0.5f * (gain_[k] + g);
            e[k] *= gain_[k];
        }
        small_->inverse();
        for (std::size_t i = 0; i < kWin; ++i) t[i] *= window_[i] / static_cast<float>(kWin);
        for (std::size_t i = 0; i < kHop; ++i) out[h * kHop + i] = tail_[i] + t[i];
        std::copy_n(t + kHop, kHop, tail_.begin());
    }
}

void EchoFilter::find_delay() {
    std::size_t best_part = 0;
    float best = 0.0f;
    for (std::size_t p = 0; p < kParts; ++p) {
        float s = 0.0f;
        for (std::size_t k = 0; k < kBins; ++k) s += std::norm(fore_[p * kBins + k]);
        if (s > best) best = s, best_part = p;
    }
    if (!(best > 0.0f)) return;
    std::copy_n(fore_.data() + best_part * kBins, kBins, fft_->freq());
    fft_->inverse();
    const float* t = fft_->time();
    std::size_t at = 0;
    for (std::size_t i = 1; i < kN; ++i)
        if (std::fabs(t[i]) > std::fabs(t[at])) at = i;
    echo_delay_ = static_cast<int>(best_part * kN + at);
}

void EchoFilter::process(const float* reference, float* mic) {
    FlushDenormals flush;
    // A sample that is not a number would stay in the taps for good: it counts as silence.
    for (std::size_t i = 0; i < kN; ++i)
        if (!std::isfinite(mic[i])) mic[i] = 0.0f;
    // The reference's newest two blocks into its spectrum at the head of the delay line.
    std::copy(ref_time_.begin() + kN, ref_time_.end(), ref_time_.begin());
    for (std::size_t i = 0; i < kN; ++i) ref_time_[kN + i] = std::isfinite(reference[i]) ? reference[i] : 0.0f;
    x_head_ = (x_head_ + 1) % kParts;
    std::copy(ref_time_.begin(), ref_time_.end(), fft_->time());
    fft_->forward();
    std::copy_n(fft_->freq(), kBins, x_.data() + x_head_ * kBins);
    const bool far = energy(reference, kN) > kFarActive * static_cast<float>(kN);

    filter(fore_, fore_out_.data());
    filter(back_, back_out_.data());
    for (std::size_t i = 0; i < kN; ++i) {
        fore_err_[i] = mic[i] - fore_out_[i];
        back_err_[i] = mic[i] - back_out_[i];
    }
    const float ef = energy(fore_err_.data(), kN), eb = energy(back_err_.data(), kN);
    fore_energy_ = 0.6f * fore_energy_ + 0.4f * ef;
    back_energy_ = 0.6f * back_energy_ + 0.4f * eb;

    // The output first: its suppressor also tells whether someone talks at this end.
    near_ = false;
    suppress(fore_err_.data(), fore_out_.data(), mic);

    // Once the filter takes out most of the echo (what it leaves under a third of its
    // estimate), a talker's voice holds for 200 ms after it was last found.
    const bool settled = leak_ratio_ < 1.0f / 3.0f;
    if (near_) hold_ = 20;
    else if (hold_ > 0) --hold_;
    double_talk_ = adapted_ && (settled ? hold_ > 0 : near_);

    // The background takes over once it has cancelled clearly better for three blocks
    // while nobody talks here (or far better for six: the room itself changed). Thrown
    // off, it starts again from the foreground; while someone talks it learns slowly.
    const bool clearly = back_energy_ < 0.7f * fore_energy_ && !double_talk_;
    const bool far_better = back_energy_ < 0.25f * fore_energy_;
    if (far && (clearly || far_better)) {
        if (++better_ >= (clearly ? 3 : 6)) {
            fore_ = back_;
            fore_energy_ = back_energy_;
            better_ = 0;
            adapted_ = true;
        }
    } else {
        better_ = 0;
    }
    if (back_energy_ > 2.0f * fore_energy_ + 1e-9f && adapted_) {
        back_ = fore_;
        back_energy_ = fore_energy_;
    } else if (far) {
        adapt_background(back_err_.data(), double_talk_ && settled ? 0.25f * kStep : kStep);
    }
    ++blocks_;
    if (blocks_ % 50 == 0 && adapted_) find_delay();
}

}  // namespace bnk::engine::dsp
