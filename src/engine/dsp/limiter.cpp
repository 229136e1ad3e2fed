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
    history_.fill(0.0f);
    delay_ring_.fill(0.0f);
    hold_index_ = min_age_ = avg_index_ = delay_index_ = 0;
    avg_sum_ = static_cast<double>(lookahead_);
    gain_ = 1.0f;
    held_min_ = 1.0f;
    block_peak_ = 0.0f;
}

// Steps 1-2 for history_[11 .. 11 + n): the largest of the two middle samples and the three
// interpolated points, each point summed tap by tap in the same order as a plain loop.
// Vectorised across samples.
void ChainLimiter::estimate_peaks(std::size_t n) {
    const float* __restrict x = history_.data() + 11;  // x[k - j]: written j samples before k
    float* __restrict peaks = peaks_.data();
    float* __restrict acc = acc_.data();
    for (std::size_t k = 0; k < n; ++k) peaks[k] = std::max(std::fabs(x[k - 6]), std::fabs(x[k - 5]));
    for (const auto& t : taps_) {
        for (std::size_t k = 0; k < n; ++k) acc[k] = 0.0f + t[0] * x[k];
        for (std::size_t j = 1; j < 12; ++j) {
            const float tj = t[j];
            const float* __restrict xj = x - j;
            for (std::size_t k = 0; k < n; ++k) acc[k] += tj * xj[k];
        }
        for (std::size_t k = 0; k < n; ++k) peaks[k] = std::max(peaks[k], std::fabs(acc[k]));
    }
}

float ChainLimiter::process(std::span<float> block) {
    const std::uint64_t L = lookahead_;
    const std::uint64_t hold_len = L + 1;
    float min_a = 1.0f;
    float peak_max = 0.0f;
    for (std::size_t start = 0; start < block.size(); start += kChunk) {
        const std::size_t n = std::min(kChunk, block.size() - start);
        float* samples = block.data() + start;
        std::copy_n(samples, n, history_.data() + 11);
        estimate_peaks(n);
        for (std::size_t k = 0; k < n; ++k) {
            const float x = samples[k];
            const float p = peaks_[k];
            // 3-4: instant attack, exponential release.
            const float target = p > ceiling_ ? ceiling_ / p : 1.0f;
            gain_ = std::min(target, gain_ + (1.0f - gain_) * release_coeff_);
            // 5: minimum over the last L + 1 gains.
            const float old = hold_ring_[hold_index_];
            hold_ring_[hold_index_] = gain_;
            if (++hold_index_ == hold_len) hold_index_ = 0;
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
            if (++avg_index_ == L) avg_index_ = 0;
            const float a = std::clamp(static_cast<float>(avg_sum_ / static_cast<double>(L)), 0.0f, 1.0f);
            // 7: delayed signal times the applied gain.
            samples[k] = delay_ring_[delay_index_] * a;
            delay_ring_[delay_index_] = x;
            if (++delay_index_ == delay_length_) delay_index_ = 0;
            // 8-9: the deepest gain gives the largest reduction (one logarithm per block).
            if (a < min_a) min_a = a;
            peak_max = std::max(peak_max, p);
        }
        std::copy_n(history_.data() + n, 11, history_.data());
    }
    block_peak_ = peak_max;
    if (!(min_a < 1.0f)) return 0.0f;
    return std::max(0.0f, min_a <= 1e-10f ? 200.0f : -20.0f * std::log10(min_a));
}

}  // namespace bnk::engine::dsp
