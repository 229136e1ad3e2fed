#pragma once
// How the looper node's blocks join the engine's monitor and stream blocks.
#include <cstddef>

#include "engine/looper/node.hpp"

namespace bnk::engine::looper {

// Monitor: the loops and the instrument at their monitor levels, the click unscaled.
// True when any of them was added.
inline bool mix_looper_monitor(const EngineLooper& node, float* monitor, std::size_t n) noexcept {
    bool added = false;
    if (node.ran() && node.looper_gain() > 0.0f) {
        for (std::size_t i = 0; i < n; ++i) monitor[i] += node.output()[i] * node.looper_gain();
        added = true;
    }
    if (node.instrument_produced() && node.instrument_gain() > 0.0f) {
        for (std::size_t i = 0; i < n; ++i) monitor[i] += node.instrument()[i] * node.instrument_gain();
        added = true;
    }
    if (node.click_present()) {
        for (std::size_t i = 0; i < n; ++i) monitor[i] += node.click()[i];
        added = true;
    }
    return added;
}

// Stream: the loops and the instrument as they are.
inline void mix_looper_stream(const EngineLooper& node, float* stream, std::size_t n) noexcept {
    if (node.ran())
        for (std::size_t i = 0; i < n; ++i) stream[i] += node.output()[i];
    if (node.instrument_produced())
        for (std::size_t i = 0; i < n; ++i) stream[i] += node.instrument()[i];
}

}  // namespace bnk::engine::looper
