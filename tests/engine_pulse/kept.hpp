#pragma once
// What the engine's virtual-mic output (or its monitor) keeps, and the run's dropouts,
// read under the engine lock (all zero before the engine runs).
#include <cstdint>
#include <mutex>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/stream/stream_render_device.hpp"

namespace bnk::test {

struct Kept {
    std::uint32_t level = 0, target = 0;
    std::uint64_t dropped = 0, repeated = 0, corrections = 0, dropouts = 0;
    float drift = 0.0f;
};

inline Kept kept(engine::EngineShared& e, bool monitor = false) {
    std::lock_guard g(e.lock);
    Kept k;
    if (!e.core.engine) return k;
    const auto& f = monitor ? *e.core.engine->monitor_figures : *e.core.engine->output_figures;
    k.level = f.level.load();
    k.target = f.target.load();
    k.dropped = f.dropped.load();
    k.repeated = f.repeated.load();
    k.corrections = f.corrections.load();
    k.drift = f.drift.load();
    k.dropouts = e.core.engine->fault.dropouts->load();
    return k;
}

}  // namespace bnk::test
