/*
 * Computes filter, dynamics and harmonic results with plain loops whose state carries from one
 * block to the next, so a test can feed the same blocks here and to the engine and compare. The
 * tone strip packs its active biquads together and runs them through the cascade functions. The
 * limiter chains guard band, peak detection, gain smoothing and a delay line, while the gate works
 * on a state the caller owns. The enhancer adds its exciter path first and feeds the result to the
 * bass path. Biquads, tone design, peak detector, guard band and half-band coefficients come from
 * the engine's headers, so a change there moves both sides of a comparison.
 */
#pragma once
// Reference copies of the sample-by-sample filter cascade, tone shaper, limiter and gate
// that the faster forms replaced, for the equivalence tests.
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
#include "engine/dsp/enhance.hpp"
#include "engine/dsp/gate.hpp"
#include "engine/dsp/limiter.hpp"
#include "engine/dsp/tone.hpp"

namespace bnk::engine::dsp::test {

// Sections in series, sample by sample, four at a time.
template <std::size_t N>
inline void reference_cascade(Biquad* sections, std::span<float> block) {
    // Works on local copies and writes them back after the loop, so the filter memory continues
    // into the next block.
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
    // Eleven sections run as 4, 4 and 3. Each group finishes the whole block before the next
    // starts, which keeps the series order because no later section feeds an earlier one.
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
            // Must look at the old gain before it is overwritten below. A section with zero gain
            // is skipped by process and its memory stands still, so it is cleared when it comes
            // back into use.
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
                // Remembers where each packed section came from, so its updated memory can return
                // to the right slot after the run.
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
    ReferenceLimiter(float ceiling_db, float release_ms) { set(ceiling_db, release_ms); }

    // May be called between blocks: ceiling and release change at once, while the rings and the
    // current gain survive unless the lookahead length changes.
    void set(float ceiling_db, float release_ms) {
        // Ceilings above 0 dB count as 0 dB, and the factor leaves a small margin below the
        // request: -1 dB gives 0.8913 * 0.995 = 0.8868.
        ceiling_ = std::pow(10.0f, std::min(ceiling_db, 0.0f) / 20.0f) * 0.995f;
        release_coeff_ = time_coeff(std::max(release_ms, 1.0f), sample_rate_);
        // At 48 kHz this is 72 samples. The upper limit of 255 keeps the hold window of L + 1
        // gains inside its 256-entry ring.
        const auto l = static_cast<std::uint64_t>(
            std::clamp(std::lround(static_cast<double>(sample_rate_) * 0.0015), 8L, 255L));
        if (l != lookahead_) {
            lookahead_ = l;
            delay_length_ = l + kTruePeakLag - 1;
            reset_rings();
        }
    }

    void reset_rings() {
        hold_ring_.fill(1.0f);
        avg_ring_.fill(1.0f);
        history_.fill(0.0f);
        delay_ring_.fill(0.0f);
        guard_.reset();
        hold_index_ = min_age_ = avg_index_ = delay_index_ = 0;
        // The average ring holds lookahead_ ones, so the running sum must start at that number for
        // the first averages to be 1. The new lookahead therefore has to be stored before this
        // call.
        avg_sum_ = static_cast<double>(lookahead_);
        gain_ = 1.0f;
        held_min_ = 1.0f;
        block_peak_ = 0.0f;
    }

    // Steps 1-2: the shared detector (tested on its own) over the inputs with the 32
    // before them.
    void estimate_peaks(std::size_t n) { true_peaks(history_.data() + kTruePeakReach, n, peaks_.data()); }

    float process(std::span<float> block) {
        const std::uint64_t L = lookahead_;
        const std::uint64_t hold_len = L + 1;
        float min_a = 1.0f;
        float peak_max = 0.0f;
        for (std::size_t start = 0; start < block.size(); start += kChunk) {
            const std::size_t n = std::min(kChunk, block.size() - start);
            float* samples = block.data() + start;
            // The guard band (tested on its own) first.
            guard_.process(samples, n, 1, guarded_.data());
            std::copy_n(guarded_.data(), n, history_.data() + kKeep);
            estimate_peaks(n);
            for (std::size_t k = 0; k < n; ++k) {
                const float x = guarded_[k];
                const float p = peaks_[k];
                // 3-4: instant attack, exponential release.
                const float target = p > ceiling_ ? ceiling_ / p : 1.0f;
                // A lower target wins the minimum at once. Otherwise the gain closes a fixed
                // fraction of its distance to 1: from 0.5 with a coefficient of 0.01 it goes to
                // 0.505.
                gain_ = std::min(target, gain_ + (1.0f - gain_) * release_coeff_);
                // 5: minimum over the last L + 1 gains.
                const float old = hold_ring_[hold_index_];
                // The slot being overwritten holds the gain from L + 1 samples ago, the one now
                // leaving the window, which is why it was read into old first.
                hold_ring_[hold_index_] = gain_;
                if (++hold_index_ == hold_len) hold_index_ = 0;
                // Equality counts too, so the age belongs to the newest of several equal minima
                // and a rescan is put off as long as possible.
                if (gain_ <= held_min_) {
                    held_min_ = gain_;
                    min_age_ = 0;
                } else {
                    ++min_age_;
                    // The held minimum stands only while it is younger than the window and the
                    // value that just left was larger. If either fails, the window is searched
                    // again.
                    if (!(min_age_ < hold_len && old > held_min_)) {
                        float best = 1.0f;
                        std::uint64_t age = 0;
                        for (std::uint64_t i = 0; i < hold_len; ++i) {
                            // Walks from the newest gain to the oldest; adding hold_len first
                            // keeps the unsigned index from wrapping below zero. The strict
                            // comparison below keeps the newest of equal values.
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
                // The ring keeps the last L held minima, so the sum is updated with one
                // subtraction and one addition per sample instead of being added up anew.
                avg_ring_[avg_index_] = held_min_;
                avg_sum_ += held_min_;
                if (++avg_index_ == L) avg_index_ = 0;
                // With L = 72, a dip holds for 73 samples and fills the whole average 71 samples
                // after it appears. The delay line is L - 1 + kTruePeakLag long, so the gain
                // glides down ahead of the delayed peak. The clamp absorbs rounding left in the
                // running sum.
                const float a = std::clamp(static_cast<float>(avg_sum_ / static_cast<double>(L)), 0.0f, 1.0f);
                // 7: delayed signal times the applied gain.
                samples[k] = delay_ring_[delay_index_] * a;
                // The old sample is read out before the new one takes its slot, which gives a
                // delay of exactly delay_length_ samples.
                delay_ring_[delay_index_] = x;
                if (++delay_index_ == delay_length_) delay_index_ = 0;
                // 8-9: the deepest gain gives the largest reduction (one logarithm per block).
                if (a < min_a) min_a = a;
                peak_max = std::max(peak_max, p);
            }
            // Moves the newest kKeep inputs to the front as context for the next chunk. This also
            // holds for chunks shorter than kKeep, since the copy runs forward to a lower address.
            std::copy_n(history_.data() + n, kKeep, history_.data());
        }
        block_peak_ = peak_max;
        // Untouched or empty blocks report 0 dB and a gain of 0.5 reports about 6.02 dB. The limit
        // at 200 dB keeps a gain of zero away from the logarithm.
        last_ = !(min_a < 1.0f) ? 0.0f : std::max(0.0f, min_a <= 1e-10f ? 200.0f : -20.0f * std::log10(min_a));
        return last_;
    }


    // Largest detected peak of the last block, as a linear value before any gain was applied.
    float block_peak() const { return block_peak_; }
    float last_reduction() const { return last_; }

private:
    std::array<float, 256> hold_ring_{};
    std::array<float, 256> avg_ring_{};
    static constexpr std::size_t kChunk = 480;
    static constexpr std::size_t kKeep = 2 * kTruePeakReach;
    std::array<float, kKeep + kChunk> history_{};
    GuardBand guard_;
    std::array<float, kChunk> guarded_{};
    std::array<float, kChunk> peaks_{};
    std::array<float, 255 + kTruePeakLag - 1> delay_ring_{};
    // Zero is outside the clamped range, so the first set always sizes and fills the rings.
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


// The gate as first written: envelope, state and gain together, sample by sample, on the
// given state.
inline GateResult reference_gate(GateState& s, std::span<float> block) {
    float env = s.envelope;
    float g = s.gain;
    float min_gain = 1.0f;
    for (float& x : block) {
        const float a = std::fabs(x);
        // One-pole follower of the absolute value, with one coefficient for rising and another for
        // falling input.
        env += (a - env) * (a > env ? s.env_attack : s.env_release);
        env = flush_env(env);
        if (env > s.open_threshold) {
            s.open = true;
            s.hold = s.hold_length;
        } else if (env < s.close_threshold) {
            // The hold counts down only below the close threshold; between the thresholds both it
            // and the state stay as they are. With a hold of 3, three such samples are counted off
            // and the fourth closes the gate.
            if (s.hold == 0) s.open = false;
            else --s.hold;
        }
        const float target = s.open ? 1.0f : s.floor;
        g += (target - g) * (g < target ? s.gain_attack : s.gain_release);
        x *= g;
        min_gain = std::min(min_gain, g);
    }
    s.envelope = env;
    s.gain = g;
    GateResult r;
    r.open = s.open;
    if (min_gain <= 1e-10f) {
        r.reduction_db = 200.0f;
    } else {
        const float red = -20.0f * std::log10(min_gain);
        // A minimum gain of 1, also the result for an empty block, gives -0.0 here, and the
        // comparison turns it into a plain zero.
        r.reduction_db = red > 0.0f ? red : 0.0f;
    }
    return r;
}

// The harmonic enhancer as first written: its filters and level followers sample by
// sample, interleaved with the rest of each path.
class ReferenceEnhancer {
public:
    explicit ReferenceEnhancer(const EnhanceSettings& s) { set(s); }

    void set(const EnhanceSettings& s) {
        const float nyq = 0.499f * 48000.0f;
        const float fe = std::min(std::max(clamp_to(s.exciter_freq, 2000.0f, 10000.0f), 1.0f), nyq);
        const float fb = std::min(std::max(clamp_to(s.bass_freq, 60.0f, 250.0f), 1.0f), nyq);
        set_pair(exc_in_, true, fe);
        set_pair(exc_out_, true, fe);
        set_pair(bass_in_, false, fb);
        bass_out_hp_.set(section(true, fb, 1.414f));
        // The low-pass sits at four times the bass frequency, so a setting of 120 Hz keeps
        // harmonics between roughly 120 and 480 Hz.
        bass_out_lp_.set(section(false, std::min(std::max(4.0f * fb, 1.0f), nyq), 1.414f));
        // Compares the previous settings with the new ones, so settings_ may only be replaced at
        // the end. Memory is cleared when a path goes from active to inactive; a change of
        // frequency or amount alone clears nothing.
        if (settings_.exciter_active() && !s.exciter_active()) {
            for (auto& b : exc_in_) b.clear();
            for (auto& b : exc_out_) b.clear();
            v_.fill(0.0f);
            even_.fill(0.0f);
            odd_.fill(0.0f);
            exc_ms_ = 0.0f;
        }
        if (settings_.bass_active() && !s.bass_active()) {
            for (auto& b : bass_in_) b.clear();
            bass_out_hp_.clear();
            bass_out_lp_.clear();
            bass_ms_ = 0.0f;
        }
        settings_ = s;
    }

    void process(std::span<float> block) {
        // Samples beyond the 480 that the work buffers hold are left as they came.
        const std::size_t n = std::min<std::size_t>(block.size(), wet_.size());
        if (settings_.exciter_active()) {
            const float amount = settings_.exciter_amount;
            // The 15 entries before this pointer are the end of the previous block, which the
            // half-band sum reaches back into.
            float* v = v_.data() + 15;
            for (std::size_t k = 0; k < n; ++k) {
                const float y = exc_in_[1].tick(exc_in_[0].tick(block[k]));
                exc_ms_ = flush_state(exc_ms_ + (y * y - exc_ms_) * level_coeff_);
                // The small offset keeps the division below defined in silence. Dividing by the
                // level makes the shaping nearly independent of loudness, and level_ restores the
                // loudness afterwards.
                const float r = std::sqrt(exc_ms_) + 1e-6f;
                level_[k] = r;
                v[k] = (y / r) * 0.5f * 2.0f;
            }
            const auto& c = half_.coeffs;
            float* even = even_.data() + 15;
            float* odd = odd_.data() + 8;
            for (std::size_t k = 0; k < n; ++k) even[k] = half_sum(c, v + k, 0.0f);
            // Doubles the sample rate: even holds the outputs at the input instants and odd those
            // halfway between. For the latter only the centre tap of the half-band filter meets a
            // real sample, so one product is enough.
            for (std::size_t k = 0; k < n; ++k) odd[k] = 0.0f + c[15] * v[static_cast<std::ptrdiff_t>(k) - 7];
            for (std::size_t k = 0; k < n; ++k) even[k] = even_shape(even[k]);
            for (std::size_t k = 0; k < n; ++k) odd[k] = even_shape(odd[k]);
            for (std::size_t k = 0; k < n; ++k) {
                // Filters back down to the original rate. The centre tap, 15 fast samples back,
                // falls on the odd value of eight samples ago, hence the 8 saved entries of odd_.
                const float d = half_sum(c, even + k, odd[static_cast<std::ptrdiff_t>(k) - 8]);
                wet_[k] = level_[k] * d * 2.0f;
            }
            for (std::size_t k = 0; k < n; ++k) wet_[k] = exc_out_[1].tick(exc_out_[0].tick(wet_[k])) * 2.0f * amount;
            std::copy_n(v_.data() + n, 15, v_.data());
            // Saved after shaping, because the filter on the way down needs the shaped values from
            // the previous block.
            std::copy_n(even_.data() + n, 15, even_.data());
            std::copy_n(odd_.data() + n, 8, odd_.data());
            for (std::size_t k = 0; k < n; ++k) block[k] += wet_[k];
        }
        if (settings_.bass_active()) {
            const float amount = settings_.bass_amount;
            for (std::size_t k = 0; k < n; ++k) {
                const float f = bass_in_[1].tick(bass_in_[0].tick(block[k]));
                // A quarter of the exciter's coefficient makes this follower about four times
                // slower, which suits low tones with their longer periods.
                bass_ms_ = flush_state(bass_ms_ + (f * f - bass_ms_) * level_coeff_ * 0.25f);
                const float r = std::sqrt(bass_ms_) + 1e-6f;
                const float v = (f / r) * 0.5f;
                // 2.21712875 is the slope of the shaped curve at zero. Dividing by it and
                // subtracting v removes the linear part, so small inputs add almost no extra
                // fundamental.
                const float h = biased_tanh_delta(v) / 2.21712875f - v;
                const float e = h * r * 2.0f;
                wet_[k] = bass_out_lp_.tick(bass_out_hp_.tick(e)) * 1.4f * amount;
            }
            for (std::size_t k = 0; k < n; ++k) block[k] += wet_[k];
        }
    }

private:
    // The even half of tanh(2.5u + 0.35), less its value at zero. Since u and -u give the same
    // result, a tone yields only even harmonics. If the exponential overflows to infinity the
    // fraction becomes zero and the result stays finite.
    static float even_shape(float u) {
        if (u == 0.0f) return 0.0f;
        const float e = std::exp(5.0f * std::fabs(u));
        const float cosh5u = 0.5f * (e + 1.0f / e);
        return std::sinh(0.7f) / (std::cosh(0.7f) + cosh5u) - 0.336375535f;
    }
    static float biased_tanh_delta(float v) {
        if (v == 0.0f) return 0.0f;
        // Takes tanh(x) less tanh(0.35): v = 0.26 gives x = 1 and about 0.7616 - 0.3364 = 0.4252.
        // Beyond 20 either way the curve is flat in float, so its limits are returned without an
        // exponential.
        const float x = 2.5f * v + 0.35f;
        if (x > 20.0f) return 1.0f - 0.336375535f;
        if (x < -20.0f) return -1.0f - 0.336375535f;
        return 1.0f - 2.0f / (std::exp(2.0f * x) + 1.0f) - 0.336375535f;
    }
    static float half_sum(const std::array<float, 31>& c, const float* h, float centre) {
        float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
        for (int j = 0; j < 32; j += 8) {
            // Uses the 16 even-numbered taps, c[0] to c[30], on h[0] back to h[-15]. The four
            // partial sums and the order they are joined in fix the float rounding, so regrouping
            // them can change the last bits.
            a0 += c[j] * h[-(j / 2)];
            a1 += c[j + 2] * h[-(j / 2 + 1)];
            a2 += c[j + 4] * h[-(j / 2 + 2)];
            a3 += c[j + 6] * h[-(j / 2 + 3)];
        }
        return (a0 + a1) + (a2 + a3) + c[15] * centre;
    }
    static BiquadCoeffs section(bool high, float f, float two_q) {
        const float w = kTwoPi * f / 48000.0f;
        const float s = std::sin(w), c = std::cos(w);
        const float alpha = s / two_q;
        const float a0 = 1.0f + alpha;
        // Second-order sections in the order b0, b1, b2, a1, a2, all divided by a0. The last
        // argument is twice the Q, so 1.414 gives the Butterworth value of about 0.707.
        if (high) return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
        return {(1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
    }
    static void set_pair(std::array<Biquad, 2>& pair, bool high, float f) {
        // Q values of 0.541 and 1.307 in series form a fourth-order Butterworth filter.
        pair[0].set(section(high, f, 1.082f));
        pair[1].set(section(high, f, 2.614f));
    }
    // The negated comparison also sends NaN to the lower limit.
    static float clamp_to(float v, float lo, float hi) { return !(v >= lo) ? lo : std::min(v, hi); }

    std::array<float, 480> wet_{}, level_{};
    std::array<Biquad, 2> exc_in_{}, exc_out_{}, bass_in_{};
    HalfBand half_{};
    std::array<float, 15 + 480> v_{}, even_{};
    std::array<float, 8 + 480> odd_{};
    EnhanceSettings settings_{};
    float level_coeff_ = 0.0026007891f;
    float exc_ms_ = 0.0f, bass_ms_ = 0.0f;
    Biquad bass_out_hp_{}, bass_out_lp_{};
};

}  // namespace bnk::engine::dsp::test
