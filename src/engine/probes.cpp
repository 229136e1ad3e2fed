/*
 * Makes callables that keep the engine alive and read one setting under its lock.
 */
#include "engine/engine.hpp"

#include <mutex>

namespace bnk::engine {

std::function<MeterSettings()> meter_settings_source(std::shared_ptr<EngineShared> engine) {
    return [engine] {
        // The returned value is copied out before the guard lets the lock go.
        std::lock_guard g(engine->lock);
        return engine->core.params.meters;
    };
}

std::function<bool()> mic_muted_probe(std::shared_ptr<EngineShared> engine) {
    return [engine] {
        std::lock_guard g(engine->lock);
        return engine->core.params.muted;
    };
}

}  // namespace bnk::engine
