#pragma once
// Reference copies of the sample-by-sample filter cascade, tone shaper and limiter that
// the vectorised forms replaced, for the equivalence tests.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/dsp/biquad.hpp"
#include "engine/dsp/common.hpp"
#include "engine/dsp/limiter.hpp"
#include "engine/dsp/tone.hpp"

namespace bnk::engine::dsp::test {

// Sections in series, sample by sample, four at a time.
template <std::size_t N>
inline void reference_cascade(Biquad* sections, std::span<float> block) {
    std::array<Biquad, N> s;
    for (std::size_t k = 0; k < N; ++k) s[k] = sections[k];
    for (float& v : block) {
        float x = v;
        for (std::size_t k = 0; k < N; ++k) x = s[k].tick(x);
        v = x;
    }
    for (std::size_t k = 0; k < N; ++k) sections[k] = s[k];
}

inline void reference_series(Biquad* sections, std::size_t count, std::span<float> block) {
    for (; count >= 4; count -= 4, sections += 4) reference_cascade<4>(sections, block);
    switch (count) {
        case 3: reference_cascade<3>(sections, block); break;
        case 2: reference_cascade<2>(sections, block); break;
        case 1: reference_cascade<1>(sections, block); break;
        default: break;
    }
}

// The tone shaper with the active sections run by the reference cascade.
class ReferenceStrip {
public:
    explicit ReferenceStrip(const ToneSettings& s) { apply(s); }
    void apply(const ToneSettings& s) {
        const ToneDesign d = ChainStrip::design(s, 48000.0f);
        for (std::size_t i = 0; i < kToneSections; ++i) {
            if (gains_[i] == 0.0f && d.gains[i] != 0.0f) sections_[i].clear();
            sections_[i].set(d.sections[i]);
            gains_[i] = d.gains[i];
        }
    }
    void process(std::span<float> block) {
        std::array<Biquad, kToneSections> active;
        std::array<std::uint8_t, kToneSections> index{};
        std::size_t count = 0;
        for (std::size_t i = 0; i < kToneSections; ++i) {
            if (gains_[i] != 0.0f) {
                index[count] = static_cast<std::uint8_t>(i);
                active[count++] = sections_[i];
            }
        }
        if (count == 0) return;
        reference_series(active.data(), count, block);
        for (std::size_t k = 0; k < count; ++k) sections_[index[k]] = active[k];
    }

private:
    std::array<Biquad, kToneSections> sections_{};
    std::array<float, kToneSections> gains_{};
};

// The limiter with a rescan of the hold window whenever its minimum may have left it.
class ReferenceLimiter {
public:
    ReferenceLimiter(float ceiling_db, float release_ms) : taps_(true_peak_taps()) {
        for (std::size_t p = 0; p < 3; ++p) {
            for (std::size_t j = 0; j < 12; ++j) {
                for (std::size_t l = 0; l < 4; ++l) broadcast_taps_[p * 48 + j * 4 + l] = taps_[p][j];
            }
        }
        set(ceiling_db, release_ms);
    }

    void set(float ceiling_db, float release_ms) {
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

    void reset_rings() {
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
    // Four samples at a time, each lane doing exactly the scalar operations.
    void estimate_peaks(std::size_t n) {
        const float* x = history_.data() + 11;  // x[k - j]: written j samples before k
        float* peaks = peaks_.data();
        std::size_t k = 0;
    #if defined(__SSE2__)
        const __m128 sign = _mm_set1_ps(-0.0f);
        const float* bt = broadcast_taps_.data();
        for (; k + 4 <= n; k += 4) {
            // std::max(a, b) is _mm_max_ps(b, a), NaNs and signed zeros included.
            __m128 p = _mm_max_ps(_mm_andnot_ps(sign, _mm_loadu_ps(x + k - 5)), _mm_andnot_ps(sign, _mm_loadu_ps(x + k - 6)));
            const __m128 x0 = _mm_loadu_ps(x + k);
            __m128 a0 = _mm_add_ps(_mm_setzero_ps(), _mm_mul_ps(_mm_load_ps(bt + 0 * 48), x0));
            __m128 a1 = _mm_add_ps(_mm_setzero_ps(), _mm_mul_ps(_mm_load_ps(bt + 1 * 48), x0));
            __m128 a2 = _mm_add_ps(_mm_setzero_ps(), _mm_mul_ps(_mm_load_ps(bt + 2 * 48), x0));
            for (std::size_t j = 1; j < 12; ++j) {
                const __m128 xj = _mm_loadu_ps(x + k - j);
                a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_load_ps(bt + 0 * 48 + 4 * j), xj));
                a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_load_ps(bt + 1 * 48 + 4 * j), xj));
                a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_load_ps(bt + 2 * 48 + 4 * j), xj));
            }
            p = _mm_max_ps(_mm_andnot_ps(sign, a0), p);
            p = _mm_max_ps(_mm_andnot_ps(sign, a1), p);
            p = _mm_max_ps(_mm_andnot_ps(sign, a2), p);
            _mm_storeu_ps(peaks + k, p);
        }
    #endif
        for (; k < n; ++k) {
            float p = std::max(std::fabs(x[k - 6]), std::fabs(x[k - 5]));
            for (const auto& t : taps_) {
                float acc = 0.0f + t[0] * x[k];
                for (std::size_t j = 1; j < 12; ++j) acc += t[j] * x[k - j];
                p = std::max(p, std::fabs(acc));
            }
            peaks[k] = p;
        }
    }

    float process(std::span<float> block) {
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
        last_ = !(min_a < 1.0f) ? 0.0f : std::max(0.0f, min_a <= 1e-10f ? 200.0f : -20.0f * std::log10(min_a));
        return last_;
    }


    float block_peak() const { return block_peak_; }
    float last_reduction() const { return last_; }

private:
    std::array<float, 256> hold_ring_{};
    std::array<float, 256> avg_ring_{};
    std::array<std::array<float, 12>, 3> taps_{};
    static constexpr std::size_t kChunk = 480;
    std::array<float, 11 + kChunk> history_{};
    std::array<float, kChunk> peaks_{};
    alignas(16) std::array<float, 3 * 12 * 4> broadcast_taps_{};
    std::array<float, 268> delay_ring_{};
    std::uint64_t lookahead_ = 0;
    std::uint64_t hold_index_ = 0;
    std::uint64_t min_age_ = 0;
    std::uint64_t avg_index_ = 0;
    double avg_sum_ = 0.0;
    std::uint64_t delay_index_ = 0;
    std::uint64_t delay_length_ = 0;
    float sample_rate_ = 48000.0f;
    float ceiling_ = 1.0f;
    float release_coeff_ = 0.0f;
    float gain_ = 1.0f;
    float held_min_ = 1.0f;
    float block_peak_ = 0.0f;
    float last_ = 0.0f;
};

}  // namespace bnk::engine::dsp::test
