#include "musicbus/analyser.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bnk::musicbus {

namespace {

constexpr std::size_t kTaps = MusicAnalyser::kTaps;

// (left + right) / 2 of n frames.
void mix_to_mono(const float* in, float* out, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f);
    for (; i + 4 <= n; i += 4) {
        const __m128 a = _mm_loadu_ps(in + 2 * i), b = _mm_loadu_ps(in + 2 * i + 4);
        const __m128 left = _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 right = _mm_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_add_ps(left, right), half));
    }
#endif
    for (; i < n; ++i) out[i] = (in[2 * i] + in[2 * i + 1]) * 0.5f;
}

// Output k of a chunk sums taps[t] x line[first + 1 + 4k + t] over t in order. Lanes take
// consecutive outputs: for one tap they read every fourth sample, so the line is split
// into its four phases first and each tap reads one phase contiguously. Phase r holds
// line[first + 1 + r + 4i] at r * kPhase + i.
constexpr std::size_t kPhase = MusicAnalyser::kPhase;

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v3"), optimize("fp-contract=off"))) std::size_t filter_wide(
    const float* taps, const float* ph, std::size_t outputs, float* ys) {
    std::size_t k = 0;
    for (; k + 16 <= outputs; k += 16) {
        __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
        for (std::size_t t = 0; t < kTaps; ++t) {
            const __m256 c = _mm256_set1_ps(taps[t]);
            const float* row = ph + (t & 3) * kPhase + (t >> 2) + k;
            a = _mm256_add_ps(a, _mm256_mul_ps(c, _mm256_loadu_ps(row)));
            b = _mm256_add_ps(b, _mm256_mul_ps(c, _mm256_loadu_ps(row + 8)));
        }
        _mm256_storeu_ps(ys + k, a);
        _mm256_storeu_ps(ys + k + 8, b);
    }
    return k;
}
const bool kWide = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#else
std::size_t filter_wide(const float*, const float*, std::size_t, float*) { return 0; }
constexpr bool kWide = false;
#endif

}  // namespace

MusicAnalyser::MusicAnalyser(AnalyserParts parts) : with_tempo_(parts == AnalyserParts::KeyAndTempo) {
    design_filter();
}

// Windowed-sinc low-pass at 0.09375 of the input rate (4.5 kHz), unity gain at 0 Hz.
void MusicAnalyser::design_filter() {
    double sum = 0.0;
    std::array<double, kTaps> t{};
    for (std::size_t i = 0; i < kTaps; ++i) {
        const double c = static_cast<double>(i) - 31.5;
        const double sinc = std::abs(c) < 1e-6 ? 0.1875 : std::sin(0.589048624 * c) / (std::numbers::pi * c);
        const double x = static_cast<double>(i) / 63.0;
        const double b = 0.42 - 0.5 * std::cos(2.0 * std::numbers::pi * x) + 0.08 * std::cos(4.0 * std::numbers::pi * x);
        t[i] = b * sinc;
        sum += t[i];
    }
    for (std::size_t i = 0; i < kTaps; ++i) taps_[i] = static_cast<float>(t[i] / sum);
    line_.fill(0.0f);
    decimate_ = 0;
}

float MusicAnalyser::filtered(const float* window) const {
    float y = 0.0f;
    for (std::size_t t = 0; t < kTaps; ++t) y += taps_[t] * window[t];
    return y;
}

void MusicAnalyser::filter_outputs(const float* line, std::size_t first, std::size_t outputs, float* ys) {
    if (outputs == 0) return;
    std::size_t k = 0;
    if (outputs >= 8) {
        float* const ph = phases_.data();
        const float* const from = line + first + 1;
        for (std::size_t j = 0, count = 4 * (outputs - 1) + kTaps; j < count; ++j)
            ph[(j & 3) * kPhase + (j >> 2)] = from[j];
        if (kWide) k = filter_wide(taps_.data(), ph, outputs, ys);
#if defined(__SSE2__)
        for (; k + 4 <= outputs; k += 4) {
            __m128 a = _mm_setzero_ps();
            for (std::size_t t = 0; t < kTaps; ++t)
                a = _mm_add_ps(a, _mm_mul_ps(_mm_set1_ps(taps_[t]), _mm_loadu_ps(ph + (t & 3) * kPhase + (t >> 2) + k)));
            _mm_storeu_ps(ys + k, a);
        }
#endif
    }
    for (; k < outputs; ++k) ys[k] = filtered(line + first + 1 + 4 * k);
}

std::pair<bool, bool> MusicAnalyser::push(std::span<const float> samples) {
    bool key_changed = false, tempo_changed = false;
    const std::size_t pairs = samples.size() / 2;
    float* const line = line_.data();
    float ys[kChunk / 4 + 1];
    for (std::size_t done = 0; done < pairs;) {
        const std::size_t m = std::min(kChunk, pairs - done);
        mix_to_mono(samples.data() + 2 * done, line + kTaps, m);
        // Every fourth sample gives an output from the kTaps samples ending with it. The
        // outputs are independent sums, each summed tap by tap in order, so taking several
        // side by side gives the same numbers as one at a time.
        const std::size_t first = 3 - decimate_;  // the chunk's first output sample
        const std::size_t outputs = first < m ? (m - first + 3) / 4 : 0;
        filter_outputs(line, first, outputs, ys);
        for (std::size_t k = 0; k < outputs; ++k) {
            const float y = ys[k];
            level_ += (y * y - level_) * level_coeff_;
            key_changed = key_.push(y) || key_changed;
            if (with_tempo_) tempo_changed = tempo_.push(y) || tempo_changed;
        }
        decimate_ = static_cast<std::uint32_t>((decimate_ + m) % 4);
        std::copy(line + m, line + m + kTaps, line);
        done += m;
    }
    return {key_changed, tempo_changed};
}

void MusicAnalyser::reset() {
    design_filter();
    key_.reset();
    tempo_.reset();
    level_ = 0.0f;
}

double MusicAnalyser::beat_phase() const {
    const auto& t = tempo_.tempo();
    if (!t.valid || !(t.bpm > 0.0f)) return 0.0;
    const double period = (60.0 / static_cast<double>(t.bpm)) * 93.75;
    double phase = std::fmod((static_cast<double>(frames()) - 1.0 - t.beat) / period, 1.0);
    if (phase < 0.0) phase += 1.0;
    return phase >= 1.0 ? 0.0 : phase;
}

}  // namespace bnk::musicbus
