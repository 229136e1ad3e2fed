#pragma once
// The read-only state queries of the control APIs: one JSON object per feature with its
// stored settings, its status summary, the values a controller may offer and what the
// feature does right now. Each input is copied under its own lock, one at a time.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "result.hpp"

namespace bnk::engine {
class EngineShared;
struct EngineParams;
}  // namespace bnk::engine
namespace bnk::engine::output {
class OutputEngine;
}
namespace bnk::mixer {
class MixerShared;
}

namespace bnk::automation {

// The newest "engine:meters" payload text, none before the first one.
using MeterFrameReader = std::function<std::optional<std::string>()>;

nlohmann::json tune_status(engine::EngineShared& engine, const MeterFrameReader& meters);
nlohmann::json harmony_status(engine::EngineShared& engine, const MeterFrameReader& meters);
nlohmann::json music_status(engine::EngineShared& engine);
nlohmann::json monitor_fx_status(engine::EngineShared& engine);
// The modulators: the section, its summary, each slot's live value, the targets and the
// choices a controller may offer.
nlohmann::json modulators_state_action(engine::EngineShared& engine);
// One slot's patch (slot 1..8) as path changes, in the slot keys' order: "slot is 1..8",
// or "nothing to change: give one of enabled, kind, ..." when the patch names no key.
Result<std::vector<std::pair<std::string, nlohmann::json>>> modulators_slot_action(std::uint64_t slot,
                                                                                   const nlohmann::json& patch);
nlohmann::json unmask_status(engine::output::OutputEngine& speakers, mixer::MixerShared* mixer);

// The echo's delay in ms at the parameters' tempo, none when not finite.
std::optional<float> echo_delay_ms(const engine::EngineParams& p);
// The speakers chain's stand-down and liveness rules, at `now` (1 + ms of the process).
bool voice_ducks_stood_down(std::uint64_t stood_down_at, std::uint64_t now);
bool speakers_alive(std::uint64_t heartbeat, std::uint64_t now, bool source_present);

}  // namespace bnk::automation
