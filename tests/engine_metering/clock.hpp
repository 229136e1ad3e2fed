#pragma once
// This executable runs the process clock on simulated time, so the meter bank's "live"
// second and the suite's cadences move only when a test moves them.
#include <chrono>
#include <cmath>
#include <numbers>
#include <vector>

#include "engine/metering/metering.hpp"
#include "platform/sim/sim_clock.hpp"

namespace bnk::test {

platform::sim::SimClock& sim_clock();

inline void advance(std::chrono::milliseconds d) { sim_clock().advance(d); }

inline std::vector<float> sine(std::size_t n, double hz, float amp, std::uint32_t channels = 1) {
    std::vector<float> out(n * channels);
    for (std::size_t i = 0; i < n; ++i)
        for (std::uint32_t c = 0; c < channels; ++c)
            out[i * channels + c] = amp * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * i / 48000.0));
    return out;
}

// Pushes `seconds` of a signal into a point in 480-frame blocks (the clock moves 10 ms a block).
inline void push_seconds(engine::MeterPoint p, const std::vector<float>& block, double seconds) {
    const int blocks = static_cast<int>(std::lround(seconds * 100.0));
    for (int i = 0; i < blocks; ++i) {
        engine::MeterBank::instance().push_block(p, block);
        advance(std::chrono::milliseconds(10));
    }
}

}  // namespace bnk::test
