#pragma once
// The application's MIDI host bridge: parameter paths across the engine, the speakers
// chain, the mixer, the macros and the plug-ins; the mappable commands through the API
// dispatcher; actions through the hotkey runner; notes, vibrato, clock and chop pads.
#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>

#include "midi/mod.hpp"

namespace bnk::shell {
class App;
}
namespace bnk::soundboard {
struct SoundboardState;
}

namespace bnk::midi {

using DispatchFn = std::function<Result<nlohmann::json>(const std::string& action, const nlohmann::json& args)>;
using EmitFn = std::function<void(std::string_view event, const nlohmann::json& payload)>;

std::shared_ptr<MidiHostBridge> make_app_bridge(std::shared_ptr<engine::EngineShared> engine,
                                                std::shared_ptr<soundboard::SoundboardState> soundboard,
                                                DispatchFn dispatch, EmitFn emit, std::weak_ptr<shell::App> app);

// The number at a dotted path of a value tree ("eq.2.gain" is /eq/2/gain), or none.
std::optional<float> param_number_at_path(const nlohmann::json& tree, std::string_view path);

// The session tempo from an incoming clock: only while the source is "midiClock", kept
// to 40..240 at one decimal, changed only by 0.2 or more. Answers whether it changed.
Result<bool> set_session_tempo(engine::EngineShared& engine, float bpm);

}  // namespace bnk::midi
