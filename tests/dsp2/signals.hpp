/*
 * Generates deterministic tones and measures peak, RMS and frequency of sample buffers. The
 * functions share no state; the tones start at phase zero and the measurements return 0 for an
 * empty buffer.
 */
#pragma once
// Test signals and measurements for the tune and effects tests.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace bnk::engine::dsp::testing {

inline std::vector<float> sine(float hz, std::size_t n, float amp = 0.5f, float rate = 48000.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return v;
}

// A voice-like periodic tone: fundamental with decaying harmonics.
inline std::vector<float> voice_tone(float hz, std::size_t n, float amp = 0.3f) {
    std::vector<float> v(n, 0.0f);
    // Harmonic k has amplitude amp / k, so the sum stays below 2.72 * amp, about 0.82 by default.
    // The eighth harmonic stays under half the sample rate only while hz is below 3000.
    for (int k = 1; k <= 8; ++k) {
        const double a = amp / static_cast<double>(k);
        for (std::size_t i = 0; i < n; ++i) {
            v[i] += static_cast<float>(a * std::sin(2.0 * std::numbers::pi * hz * k * static_cast<double>(i) / 48000.0));
        }
    }
    return v;
}

inline float peak(const float* x, std::size_t n) {
    float p = 0.0f;
    for (std::size_t i = 0; i < n; ++i) p = std::max(p, std::fabs(x[i]));
    return p;
}

inline double rms(const float* x, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
    return n ? std::sqrt(s / static_cast<double>(n)) : 0.0;
}

// Frequency from upward zero crossings over a span (interpolated).
inline double zero_cross_hz(const float* x, std::size_t n, double rate = 48000.0) {
    double first = -1.0, last = -1.0;
    int count = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
            // Linear interpolation: -0.1 followed by 0.3 crosses a quarter of the way between the
            // two samples.
            const double t = static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]);
            if (first < 0.0) first = t;
            last = t;
            ++count;
        }
    }
    if (count < 2) return 0.0;
    // count crossings enclose count - 1 periods: five crossings spread over 960 samples give 48000
    // * 4 / 960 = 200 Hz.
    return rate * (count - 1) / (last - first);
}

}  // namespace bnk::engine::dsp::testing
