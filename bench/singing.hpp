#pragma once
// The signal the per-block benchmarks of the voice path feed their stages.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace bnk::bench {

// Two seconds of singing: a harmonic tone gliding around A3 with phrases and a noise floor.
inline std::vector<float> singing() {
    std::vector<float> x(48000 * 2);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    double phase = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double f0 = 220.0 * std::exp2(std::sin(2 * std::numbers::pi * 0.4 * t) * 0.3);
        phase += 2 * std::numbers::pi * f0 / 48000.0;
        const double env = std::min(1.0, 3.0 * std::max(0.0, std::sin(2 * std::numbers::pi * 0.6 * t) + 0.2));
        double v = 0.0;
        for (int h = 1; h <= 10; ++h) v += std::sin(h * phase) / h;
        x[i] = static_cast<float>(0.25 * env * v) + noise(rng);
    }
    return x;
}

}  // namespace bnk::bench
