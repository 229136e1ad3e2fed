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

// A tone's harmonics: `count` of them at 1/h^`tilt` (tilt 1 a soft saw, 0.5 brighter);
// `bass` is the level of each chord's first note.
struct Timbre {
    int harmonics = 1;
    double tilt = 1.0;
    double bass = 1.0;
};

// Chords struck one after another, `per_chord` seconds each and fading, looped for
// `seconds`; a chord's first note is its bass.
inline std::vector<float> progression(const std::vector<std::vector<int>>& chords, Timbre timbre, double per_chord,
                                      double seconds, float level = 0.05f) {
    const auto frames = static_cast<std::size_t>(seconds * 48000.0);
    const auto each = static_cast<std::size_t>(per_chord * 48000.0);
    std::vector<float> out(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto& chord = chords[(i / each) % chords.size()];
        const double t = static_cast<double>(i % each) / 48000.0;
        double s = 0.0;
        for (std::size_t n = 0; n < chord.size(); ++n) {
            const double gain = n == 0 ? timbre.bass : 1.0;
            for (int h = 1; h <= timbre.harmonics && gain > 0.0; ++h) {
                const double f = midi_hz(chord[n]) * h;
                if (f > 20000.0) break;
                s += gain * std::sin(2.0 * std::numbers::pi * f * t + h) / std::pow(h, timbre.tilt);
            }
        }
        out[2 * i] = out[2 * i + 1] = static_cast<float>(s * std::exp(-t)) * level;
    }
    return out;
}

// Plucked strings (Karplus-Strong): each note a loop of one period filled with noise and
// fed back through a two-point average, so a low string rings long with its harmonics;
// every chord's notes are struck together, `per_chord` seconds each, the chords played in
// order `rounds` times. Notes are MIDI numbers as given (roots doubled below by the caller).
inline std::vector<float> plucked(const std::vector<std::vector<int>>& chords, double per_chord, int rounds,
                                  float level = 0.08f) {
    const auto each = static_cast<std::size_t>(per_chord * 48000.0);
    std::vector<float> out(2 * each * chords.size() * static_cast<std::size_t>(rounds));
    unsigned state = 0x13579bdfu;
    std::vector<float> loop;
    for (std::size_t c = 0; c < chords.size() * static_cast<std::size_t>(rounds); ++c) {
        for (int note : chords[c % chords.size()]) {
            // Averaging a sample with the one after it takes half a sample off the loop.
            const auto period = static_cast<std::size_t>(std::lround(48000.0 / midi_hz(note) + 0.5));
            loop.assign(period, 0.0f);
            for (auto& v : loop) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                v = static_cast<float>(state) / 4294967296.0f * 2.0f - 1.0f;
            }
            for (std::size_t i = 0, p = 0; i < each; ++i) {
                const std::size_t q = (p + 1) % period;
                const float y = loop[p];
                loop[p] = 0.4985f * (loop[p] + loop[q]);
                p = q;
                out[2 * (c * each + i)] += y * level;
                out[2 * (c * each + i) + 1] += y * level;
            }
        }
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
