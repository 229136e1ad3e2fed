#pragma once
// Shared numeric conventions of the microphone chain: 48 kHz mono float blocks of 480
// frames, decibel conversion, one-pole time constants and the denormal flushes.
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace bnk::engine::dsp {

inline constexpr float kSampleRate = 48000.0f;
inline constexpr std::size_t kBlock = 480;
// 2π as the filter designers use it (the float nearest to it).
inline constexpr float kTwoPi = 6.2831855f;

// One-pole coefficient for a time constant of `ms` milliseconds: 1 - exp(-1/n) with the
// time floored at 0.01 ms and the length at one sample.
inline float time_coeff(float ms, float sample_rate = kSampleRate) {
    const double t = std::fmax(static_cast<double>(ms), 0.01);
    const double n = std::fmax(t * 0.001 * static_cast<double>(sample_rate), 1.0);
    return static_cast<float>(1.0 - std::exp(-1.0 / n));
}

// Level in dB of a linear magnitude, -200 for anything at or below 1e-10 (NaN included).
inline float level_db(float v) {
    if (!(v > 1e-10f)) return -200.0f;
    return 20.0f * std::log10(v);
}

inline float db_to_gain(float db) { return std::pow(10.0f, db / 20.0f); }

// db_to_gain of a level that seldom changes between blocks: the last one's gain kept, so
// an unchanged level costs no power.
struct DbGain {
    float db = 0.0f;
    float gain = 1.0f;
    float operator()(float d) {
        if (!(d == db)) {
            db = d;
            gain = db_to_gain(d);
        }
        return gain;
    }
};

// Filter states below 1e-24 and envelopes below 1e-12 become exact zeros, so silence
// never leaves denormals behind.
inline float flush_state(float v) { return std::fabs(v) < 1e-24f ? 0.0f : v; }
inline float flush_env(float v) { return v < 1e-12f ? 0.0f : v; }

// Monotonic microseconds for the stage costs (0 when the clock fails). Read straight from
// the kernel: a cost measurement of this thread's work, safe on the audio thread.
inline std::uint64_t monotonic_us() {
    timespec ts{};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Microseconds between two readings; 0 when either failed or they run backwards.
inline std::uint32_t elapsed_us(std::uint64_t from, std::uint64_t to) {
    if (from == 0 || to == 0 || to < from) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(to - from, UINT32_MAX));
}

}  // namespace bnk::engine::dsp
