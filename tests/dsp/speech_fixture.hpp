#pragma once
// Test signals: synthetic speech from espeak-ng resampled to 48 kHz, seeded noise.
#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

namespace bnk::engine::dsp::test {

// Speech of `text` at 48 kHz, peak-normalised to `peak`; empty when synthesis fails.
std::vector<float> synth_speech(std::string_view text, float peak = 0.5f);

// Gaussian white noise (seeded) and pink-ish noise (white through a one-pole low-pass mix).
std::vector<float> white_noise(std::size_t n, float rms, std::uint32_t seed);
std::vector<float> pink_noise(std::size_t n, float rms, std::uint32_t seed);

double energy(const float* x, std::size_t n);

}  // namespace bnk::engine::dsp::test

namespace bnk::engine::dsp::test {

std::vector<float> sine(std::size_t n, double freq_hz, double amp, double phase = 0.0);
// Amplitude of the component at `freq_hz` (correlation over the whole run).
double tone_amplitude(const float* x, std::size_t n, double freq_hz);
inline bool has_denormal(const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] != 0.0f && std::fabs(x[i]) < 1.17549435e-38f) return true;
    }
    return false;
}

}  // namespace bnk::engine::dsp::test
