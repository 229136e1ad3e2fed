#pragma once
// Hot material for the limiters' ceiling checks: tones clipped at full scale (their
// harmonics folded back below 24 kHz), a square made sample by sample (no band limit)
// and drum hits driven into clipping. Mono, 48 kHz, a quarter of a second each.
#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace bnk::test {

struct HotMaterial {
    std::string name;
    std::vector<float> x;
};

inline std::vector<HotMaterial> hot_material(std::size_t frames = 12000) {
    std::vector<HotMaterial> out;
    const auto at = [](std::size_t i) { return static_cast<double>(i) / 48000.0; };
    for (double hz : {1000.0, 3000.0, 12000.0}) {
        std::vector<float> x(frames);
        for (std::size_t i = 0; i < frames; ++i)
            x[i] = static_cast<float>(std::clamp(3.0 * std::sin(2 * M_PI * hz * at(i) + 0.3), -1.0, 1.0));
        out.push_back({"tone " + std::to_string(static_cast<int>(hz)) + " Hz clipped", std::move(x)});
    }
    std::vector<float> square(frames);
    for (std::size_t i = 0; i < frames; ++i) square[i] = std::sin(2 * M_PI * 1001.0 * at(i) + 0.1) >= 0.0 ? 1.0f : -1.0f;
    out.push_back({"naive square", std::move(square)});
    // A kick (a falling sine) and a snare (noise) every 60 ms, driven 10 dB into clipping.
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<float> drums(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t t = i % 2880;
        const double kick = std::sin(2 * M_PI * (50.0 + 120.0 * std::exp(-at(t) * 40.0)) * at(t)) * std::exp(-at(t) * 25.0);
        const double snare = (i / 2880) % 2 == 1 ? 0.6 * noise(rng) * std::exp(-at(t) * 35.0) : 0.0;
        drums[i] = static_cast<float>(std::clamp(3.2 * (kick + snare), -1.0, 1.0));
    }
    out.push_back({"clipped drums", std::move(drums)});
    return out;
}

// The cases a limiter finds hardest, as they come (nothing band-limited): the hot material,
// a naive square at 5 kHz (its aliases fill the band up to 24 kHz) and tone bursts at 21
// and 23 kHz driven 4 dB over full scale. `reaches` says whether the limiter's output comes
// within half a decibel of its ceiling: what lies above the limiters' pass band (the
// 23 kHz burst) leaves them far under it.
struct HardMaterial {
    std::string name;
    std::vector<float> x;
    bool reaches = true;
};

inline std::vector<HardMaterial> hard_material(std::size_t frames = 12000) {
    std::vector<HardMaterial> out;
    for (auto& m : hot_material(frames)) out.push_back({std::move(m.name), std::move(m.x), true});
    std::vector<float> square(frames);
    for (std::size_t i = 0; i < frames; ++i)
        square[i] = std::sin(2 * M_PI * 5000.0 * static_cast<double>(i) / 48000.0 + 0.1) >= 0.0 ? 1.0f : -1.0f;
    out.push_back({"naive square 5 kHz", std::move(square), true});
    for (double hz : {21000.0, 23000.0})
        for (double phase : {0.3, 2.0}) {
            // A few hundred samples under a smooth envelope, so its crest falls anywhere
            // between samples, with silence either side.
            std::vector<float> x(frames, 0.0f);
            for (std::size_t i = 0; i < 600; ++i) {
                const double t = static_cast<double>(i) - 300.0;
                x[2000 + i] = static_cast<float>(1.6 * std::exp(-t * t / (2.0 * 40.0 * 40.0)) * std::cos(2 * M_PI * hz * t / 48000.0 + phase));
            }
            out.push_back({"burst " + std::to_string(static_cast<int>(hz)) + " Hz, phase " + std::to_string(phase), std::move(x), hz < 22000.0});
        }
    return out;
}

}  // namespace bnk::test
