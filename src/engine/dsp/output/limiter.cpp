#include "engine/dsp/output/limiter.hpp"

#include <algorithm>
#include <cmath>

#include "engine/dsp/limiter.hpp"

namespace bnk::engine::dsp {

TruePeakTable make_true_peak_table() {
    const auto taps = true_peak_taps();
    TruePeakTable t;
    for (std::size_t p = 0; p < 3; ++p)
        for (std::size_t k = 0; k < 12; ++k) t.rows[p][k] = taps[p][11 - k];
    return t;
}

float TruePeakDetector::push(float s, const TruePeakTable& table) noexcept {
    history[pos] = s;
    history[pos + 12] = s;
    // Oldest to newest: history[pos + 1 .. pos + 12]; x[j] (j pushes back) = history[pos + 12 - j].
    const float* w = history.data() + pos + 1;
    pos = pos == 11 ? 0 : pos + 1;
    float y[3];
    for (std::size_t p = 0; p < 3; ++p) {
        float acc = 0.0f;
        for (std::size_t k = 0; k < 12; ++k) acc += table.rows[p][k] * w[k];
        y[p] = std::fabs(acc);
    }
    const float x5 = std::fabs(w[6]), x6 = std::fabs(w[5]);
    return std::max({y[0], y[1], y[2], x5, x6});
}

OutputLimiter::OutputLimiter() : table_(make_true_peak_table()) { set_params(-1.0f, 50.0f); }

void OutputLimiter::set_params(float ceiling_db, float release_ms) noexcept {
    // min/max with the bound first: a NaN setting takes the bound.
    ceiling_linear_ = 0.995f * std::pow(10.0f, std::min(0.0f, ceiling_db) / 20.0f);
    const double samples = static_cast<double>(std::max(1.0f, release_ms)) * 0.001 * kSampleRate;
    release_coef_ = static_cast<float>(1.0 - std::exp(-1.0 / std::max(1.0, samples)));
    const auto w = static_cast<std::uint32_t>(std::clamp(std::lround(kSampleRate * 0.0015), 8L, 255L));
    if (w != window_) {
        window_ = w;
        delay_ = w + 5;
        reset();
    }
}

void OutputLimiter::reset() noexcept {
    follower_ = 1.0f;
    min_ring_.fill(1.0f);
    min_pos_ = 0;
    min_value_ = 1.0f;
    min_age_ = 0;
    avg_ring_.fill(1.0f);
    avg_pos_ = 0;
    avg_sum_ = static_cast<double>(window_);
    delay_left_.fill(0.0f);
    delay_right_.fill(0.0f);
    delay_pos_ = 0;
    detectors_[0].clear();
    detectors_[1].clear();
}

float OutputLimiter::process(float* left, float* right, std::size_t frames) noexcept {
    const std::uint32_t W = window_, span = W + 1, D = delay_;
    const float C = ceiling_linear_, rho = release_coef_;
    const double inv_w = 1.0 / static_cast<double>(W);
    float lowest = 1.0f;
    for (std::size_t i = 0; i < frames; ++i) {
        const float xl = left[i], xr = right[i];
        const float peak = std::max(detectors_[0].push(xl, table_), detectors_[1].push(xr, table_));
        const float target = peak > C ? C / peak : 1.0f;
        follower_ = std::min(target, follower_ + (1.0f - follower_) * rho);

        // Lowest follower value of the last W + 1 samples, with its age.
        const float replaced = min_ring_[min_pos_];
        min_ring_[min_pos_] = follower_;
        min_pos_ = min_pos_ + 1 == span ? 0 : min_pos_ + 1;
        if (follower_ <= min_value_) {
            min_value_ = follower_;
            min_age_ = 0;
        } else if (++min_age_ >= span || min_value_ >= replaced) {
            std::uint32_t at = min_pos_ == 0 ? span - 1 : min_pos_ - 1;
            float best = min_ring_[at];
            std::uint32_t best_age = 0;
            for (std::uint32_t age = 1; age < span; ++age) {
                at = at == 0 ? span - 1 : at - 1;
                if (min_ring_[at] < best) {
                    best = min_ring_[at];
                    best_age = age;
                }
            }
            min_value_ = best;
            min_age_ = best_age;
        }

        // Moving average of the last W minima.
        avg_sum_ += static_cast<double>(min_value_) - static_cast<double>(avg_ring_[avg_pos_]);
        avg_ring_[avg_pos_] = min_value_;
        avg_pos_ = avg_pos_ + 1 == W ? 0 : avg_pos_ + 1;
        const float gain = std::clamp(static_cast<float>(avg_sum_ * inv_w), 0.0f, 1.0f);

        left[i] = delay_left_[delay_pos_] * gain;
        right[i] = delay_right_[delay_pos_] * gain;
        delay_left_[delay_pos_] = xl;
        delay_right_[delay_pos_] = xr;
        delay_pos_ = delay_pos_ + 1 == D ? 0 : delay_pos_ + 1;
        lowest = std::min(lowest, gain);
    }
    if (!(lowest < 1.0f)) return 0.0f;
    return lowest <= 1e-10f ? 200.0f : -20.0f * std::log10(lowest);
}

}  // namespace bnk::engine::dsp
