#pragma once
// Synthetic takes for the render tests: a sung tone with a known pitch and level, a
// stereo backing and room noise, written as 48 kHz float WAVs.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "replay/wav.hpp"

namespace bnk::sing::render::test {

// A mono take of `seconds` with a tone at `hz` and `db` dBFS sung from..to, over room
// noise at `noise_db` (none below -150).
inline std::vector<float> sung_take(double seconds, double from, double to, float hz = 220.0f, float db = -12.0f,
                                    float noise_db = -160.0f) {
    const std::size_t n = static_cast<std::size_t>(seconds * 48000.0);
    std::vector<float> out(n, 0.0f);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const float amp = std::pow(10.0f, db / 20.0f) * std::numbers::sqrt2_v<float>;
    const float noise_amp = noise_db < -150.0f ? 0.0f : std::pow(10.0f, noise_db / 20.0f);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        float v = noise_amp * noise(rng);
        if (t >= from && t < to) v += amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * t));
        out[i] = v;
    }
    return out;
}

inline std::vector<float> stereo_backing(double seconds) {
    const std::size_t n = static_cast<std::size_t>(seconds * 48000.0);
    std::vector<float> out(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        out[2 * i] = 0.2f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 110.0 * t));
        out[2 * i + 1] = 0.2f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 165.0 * t));
    }
    return out;
}

// One sung note: its note number (69 = A 440, with fraction) and length.
struct SungNote {
    float note = 69.0f;
    double seconds = 0.5;
};

// A synthetic voice: each note a tone of six harmonics with vibrato of ±`vibrato_cents`
// at 5.5 Hz and 20 ms fades, `gap` seconds of silence between notes, `lead` before the
// first.
inline std::vector<float> sung_notes(const std::vector<SungNote>& notes, float vibrato_cents = 0.0f, double gap = 0.1,
                                     double lead = 0.3, float db = -12.0f) {
    std::vector<float> out(static_cast<std::size_t>(lead * 48000.0), 0.0f);
    const double amp = std::pow(10.0, db / 20.0) / 1.5;
    double phase = 0.0;
    for (const SungNote& n : notes) {
        const std::size_t len = static_cast<std::size_t>(n.seconds * 48000.0);
        for (std::size_t i = 0; i < len; ++i) {
            const double t = static_cast<double>(i) / 48000.0;
            const double cents = vibrato_cents * std::sin(2.0 * std::numbers::pi * 5.5 * t);
            const double hz = 440.0 * std::exp2((n.note + cents / 100.0 - 69.0) / 12.0);
            phase += 2.0 * std::numbers::pi * hz / 48000.0;
            double v = 0.0;
            for (int k = 1; k <= 6; ++k) v += std::sin(phase * k) / k;
            const double fade = std::min({1.0, t / 0.02, (n.seconds - t) / 0.02});
            out.push_back(static_cast<float>(amp * v * fade));
        }
        out.resize(out.size() + static_cast<std::size_t>(gap * 48000.0), 0.0f);
    }
    return out;
}

// A stereo backing in C major at 120 BPM: the chords C, F, G, C of three harmonic tones
// each, one bar (2 s) apiece, with a short click on every beat.
inline std::vector<float> key_backing(double seconds, float db = -18.0f) {
    const std::size_t n = static_cast<std::size_t>(seconds * 48000.0);
    static constexpr int chords[4][3] = {{48, 64, 67}, {53, 69, 72}, {55, 71, 74}, {48, 64, 67}};
    std::vector<float> out(2 * n);
    const double amp = std::pow(10.0, db / 20.0) / 3.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const auto& c = chords[static_cast<std::size_t>(t / 2.0) % 4];
        double v = 0.0;
        for (int note : c) {
            const double hz = 440.0 * std::exp2((note - 69.0) / 12.0);
            for (int k = 1; k <= 3; ++k) v += std::sin(2.0 * std::numbers::pi * hz * k * t) / k;
        }
        const double beat = std::fmod(t, 0.5);
        const double click = beat < 0.005 ? 0.5 * std::sin(2.0 * std::numbers::pi * 2000.0 * t) : 0.0;
        out[2 * i] = static_cast<float>(amp * v + click * amp);
        out[2 * i + 1] = static_cast<float>(amp * v * 0.9 + click * amp);
    }
    return out;
}

inline void write_wav(const std::filesystem::path& path, std::uint16_t channels, std::span<const float> samples) {
    auto f = replay::wav_create(path, channels);
    if (!f) throw std::runtime_error(f.error());
    (void)replay::wav_write_samples(*f, samples);
    (void)replay::wav_finish(std::move(*f));
}

}  // namespace bnk::sing::render::test
