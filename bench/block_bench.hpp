#pragma once
// What the per-block benchmarks share: two seconds of singing to feed them, and the
// measurement of a block body as a share of the 10 ms real-time budget together with the
// heap allocations it made (any allocation fails the benchmark).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <time.h>
#include <vector>

#include "alloc_counter.hpp"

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

template <class Body>
void measure_blocks(benchmark::State& state, Body&& body) {
    bnk::alloc_count::start_counting();
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (auto _ : state) body();
    clock_gettime(CLOCK_MONOTONIC, &t1);
    bnk::alloc_count::stop_counting();
    const std::size_t allocs = bnk::alloc_count::allocations();
    state.counters["allocations"] = static_cast<double>(allocs);
    const double secs = static_cast<double>(t1.tv_sec - t0.tv_sec) + 1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
    const auto blocks = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["budget_pct"] = secs / blocks / 0.01 * 100.0;
    if (allocs != 0) state.SkipWithError("allocated while processing");
}

}  // namespace bnk::bench
