#pragma once
// The neural voice's idle unload, as the performance module's thread asks for it.
#include <optional>
#include <string>

#include "platform/clock.hpp"

namespace bnk::engine {

class EngineShared;

// The idle unload's look at the neural voice (engine lock taken inside): while it is
// wanted or nothing is loaded the idle clock restarts and the answer is nothing;
// otherwise how long the loaded voice has gone unwanted.
std::optional<platform::Nanos> neural_idle_time(EngineShared& engine);
// Unloads an unwanted neural voice with its reason: only when a voice is still loaded,
// still unwanted and no load or reload runs, and (while the engine runs) the audio
// thread has room to be told; otherwise nothing changes. Answers whether it was parked.
bool engine_park_neural_voice(EngineShared& engine, const std::string& reason);

}  // namespace bnk::engine
