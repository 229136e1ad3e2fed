#include "engine/dsp/limiter.hpp"

#include <algorithm>
#include <cmath>

#include "engine/dsp/common.hpp"

namespace bnk::engine::dsp {

ChainLimiter::ChainLimiter(float ceiling_db, float release_ms) {
    const double phases[3] = {0.25, 0.5, 0.75};
    for (int p = 0; p < 3; ++p) {
        double raw[12];
        double sum = 0.0;
        for (int j = 0; j < 12; ++j) {
            const double d = (6 - j) - phases[p];
            const double sinc = std::fabs(d) < 1e-6 ? 1.0 : std::sin(M_PI * d) / (M_PI * d);
            const double window = std::max(0.0, 0.5 + 0.5 * std::cos(M_PI * d / 6.0));
            raw[j] = sinc * window;
            sum += raw[j];
        }
        for (int j = 0; j < 12; ++j) taps_[p][j] = static_cast<float>(raw[j] / sum);
    }
    set(ceiling_db, release_ms);
}

void ChainLimiter::set(float ceiling_db, float release_ms) {
    ceiling_ = std::pow(10.0f, std::min(ceiling_db, 0.0f) / 20.0f) * 0.995f;
    release_coeff_ = time_coeff(std::max(release_ms, 1.0f), sample_rate_);
    const auto l = static_cast<std::uint64_t>(
        std::clamp(std::lround(static_cast<double>(sample_rate_) * 0.0015), 8L, 255L));
    if (l != lookahead_) {
        lookahead_ = l;
        delay_length_ = l + 5;
        reset_rings();
    }
}

void ChainLimiter::reset_rings() {
    hold_ring_.fill(1.0f);
    avg_ring_.fill(1.0f);
    input_ring_.fill(0.0f);
    delay_ring_.fill(0.0f);
    input_index_ = hold_index_ = min_age_ = avg_index_ = delay_index_ = 0;
    avg_sum_ = static_cast<double>(lookahead_);
    gain_ = 1.0f;
    held_min_ = 1.0f;
    block_peak_ = 0.0f;
}

float ChainLimiter::process(std::span<float> block) {
    const std::uint64_t L = lookahead_;
    const std::uint64_t hold_len = L + 1;
    float result = 0.0f;
    float peak_max = 0.0f;
    for (float& sample : block) {
        const float x = sample;
        // 1-2: true-peak estimate around the samples written 6 and 5 samples ago.
        input_ring_[input_index_] = x;
        input_ring_[input_index_ + 12] = x;
        const float* newest = &input_ring_[input_index_ + 12];  // newest[-j]: written j samples ago
        float p = std::max(std::fabs(newest[-6]), std::fabs(newest[-5]));
        for (const auto& t : taps_) {
            float acc = 0.0f;
            for (int j = 0; j < 12; ++j) acc += t[j] * newest[-j];
            p = std::max(p, std::fabs(acc));
        }
        input_index_ = input_index_ == 11 ? 0 : input_index_ + 1;
        // 3-4: instant attack, exponential release.
        const float target = p > ceiling_ ? ceiling_ / p : 1.0f;
        gain_ = std::min(target, gain_ + (1.0f - gain_) * release_coeff_);
        // 5: minimum over the last L + 1 gains.
        const float old = hold_ring_[hold_index_];
        hold_ring_[hold_index_] = gain_;
        hold_index_ = (hold_index_ + 1) % hold_len;
        if (gain_ <= held_min_) {
            held_min_ = gain_;
            min_age_ = 0;
        } else {
            ++min_age_;
            if (!(min_age_ < hold_len && old > held_min_)) {
                float best = 1.0f;
                std::uint64_t age = 0;
                for (std::uint64_t i = 0; i < hold_len; ++i) {
                    const float v = hold_ring_[(hold_index_ + hold_len - 1 - i) % hold_len];
                    if (v < best) {
                        best = v;
                        age = i;
                    }
                }
                held_min_ = best;
                min_age_ = age;
            }
        }
        // 6: moving average of the held minimum.
        avg_sum_ -= avg_ring_[avg_index_];
        avg_ring_[avg_index_] = held_min_;
        avg_sum_ += held_min_;
        avg_index_ = (avg_index_ + 1) % L;
        const float a = std::clamp(static_cast<float>(avg_sum_ / static_cast<double>(L)), 0.0f, 1.0f);
        // 7: delayed signal times the applied gain.
        sample = delay_ring_[delay_index_] * a;
        delay_ring_[delay_index_] = x;
        delay_index_ = (delay_index_ + 1) % delay_length_;
        // 8-9
        if (a < 1.0f) result = std::max(result, a <= 1e-10f ? 200.0f : -20.0f * std::log10(a));
        peak_max = std::max(peak_max, p);
    }
    block_peak_ = peak_max;
    return result;
}

}  // namespace bnk::engine::dsp
