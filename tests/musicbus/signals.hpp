#pragma once
// Test music: sine chords and click tracks as 48 kHz interleaved stereo.
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

namespace bnk::test {

inline double midi_hz(double note) { return 440.0 * std::pow(2.0, (note - 69.0) / 12.0); }

// Equal-level sines on the given MIDI notes, `seconds` long.
inline std::vector<float> chord(std::vector<double> notes, double seconds, float level = 0.2f) {
    const auto frames = static_cast<std::size_t>(seconds * 48000.0);
    std::vector<float> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        double s = 0.0;
        for (double n : notes) s += std::sin(2.0 * std::numbers::pi * midi_hz(n) * static_cast<double>(i) / 48000.0);
        out[2 * i] = out[2 * i + 1] = static_cast<float>(s) * level;
    }
    return out;
}

// A decaying noise burst of 30 ms on every beat, `seconds` long.
inline std::vector<float> clicks(double bpm, double seconds, float level = 0.5f) {
    const auto frames = static_cast<std::size_t>(seconds * 48000.0);
    std::vector<float> out(2 * frames);
    const double period = 60.0 / bpm * 48000.0;
    unsigned state = 0x2468ace1u;
    for (std::size_t i = 0; i < frames; ++i) {
        const double into = std::fmod(static_cast<double>(i), period);
        float s = 0.0f;
        if (into < 1440.0) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const float noise = static_cast<float>(state) / 4294967296.0f * 2.0f - 1.0f;
            s = noise * level * static_cast<float>(std::exp(-into / 300.0));
        }
        out[2 * i] = out[2 * i + 1] = s;
    }
    return out;
}

inline std::vector<float> silence(double seconds) {
    return std::vector<float>(2 * static_cast<std::size_t>(seconds * 48000.0), 0.0f);
}

}  // namespace bnk::test
