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

}  // namespace bnk::test
