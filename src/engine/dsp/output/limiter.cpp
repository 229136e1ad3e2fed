#include "engine/dsp/output/limiter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/limiter.hpp"

namespace bnk::engine::dsp {

OutputLimiter::OutputLimiter() { set_params(-1.0f, 50.0f); }

void OutputLimiter::set_params(float ceiling_db, float release_ms) noexcept {
    // min/max with the bound first: a NaN setting takes the bound.
    ceiling_linear_ = 0.995f * std::pow(10.0f, std::min(0.0f, ceiling_db) / 20.0f);
    const double samples = static_cast<double>(std::max(1.0f, release_ms)) * 0.001 * kSampleRate;
    release_coef_ = static_cast<float>(1.0 - std::exp(-1.0 / std::max(1.0, samples)));
    const auto w = static_cast<std::uint32_t>(std::clamp(std::lround(kSampleRate * 0.0015), 8L, 255L));
    if (w != window_) {
        window_ = w;
        delay_ = w + static_cast<std::uint32_t>(kTruePeakLag) - 1;
        reset();
    }
}

void OutputLimiter::reset() noexcept {
    follower_ = 1.0f;
    // The window starts full of unity gains: one candidate stands for them all.
    min_values_[0] = 1.0f;
    min_written_[0] = window_;
    min_front_ = 0;
    min_count_ = 1;
    written_ = window_ + 1;
    min_value_ = 1.0f;
    avg_ring_.fill(1.0f);
    avg_pos_ = 0;
    avg_sum_ = static_cast<double>(window_);
    delay_left_.fill(0.0f);
    delay_right_.fill(0.0f);
    delay_pos_ = 0;
    for (auto& h : history_) h.fill(0.0f);
    for (auto& g : guard_) g.reset();
}

float OutputLimiter::process(float* left, float* right, std::size_t frames) noexcept {
    const std::uint32_t W = window_, D = delay_;
    const std::uint64_t span = W + 1;
    const float C = ceiling_linear_, rho = release_coef_;
    const double inv_w = 1.0 / static_cast<double>(W);
    float lowest = 1.0f;
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t k = i % kChunk;
        if (k == 0) {
            // The next chunk guarded and its peaks, each of the stretch kTruePeakLag
            // samples back; the history then keeps the chunk's last 32 for the next one.
            const std::size_t n = std::min(kChunk, frames - i);
            const float* in[2] = {left + i, right + i};
            for (std::size_t c = 0; c < 2; ++c) {
                guard_[c].process(in[c], n, 1, guarded_[c].data());
                float* h = history_[c].data();
                std::copy_n(guarded_[c].data(), n, h + kKeep);
                true_peaks(h + kTruePeakReach, n, peaks_[c].data());
                std::memmove(h, h + n, kKeep * sizeof(float));
            }
        }
        const float xl = guarded_[0][k], xr = guarded_[1][k];
        const float peak = std::max(peaks_[0][k], peaks_[1][k]);
        const float target = peak > C ? C / peak : 1.0f;
        follower_ = std::min(target, follower_ + (1.0f - follower_) * rho);

        // Lowest follower value of the last W + 1 samples. A candidate that is not
        // below a newer value can never be the minimum again.
        {
            const std::uint64_t now = written_++;
            while (min_count_ > 0) {
                const std::uint32_t back = (min_front_ + min_count_ - 1) & 255u;
                if (min_values_[back] < follower_) break;
                --min_count_;
            }
            const std::uint32_t at = (min_front_ + min_count_) & 255u;
            min_values_[at] = follower_;
            min_written_[at] = now;
            ++min_count_;
            if (min_written_[min_front_] + span <= now) {
                min_front_ = (min_front_ + 1) & 255u;
                --min_count_;
            }
            min_value_ = min_values_[min_front_];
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
