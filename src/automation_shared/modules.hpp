#pragma once
// The modules automation reaches besides the engine and the soundboard. Each slot is
// filled by its module when it starts in this process; an empty slot means the module
// is not here, and the action or query answers its availability text.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"

namespace bnk::engine::output {
class OutputEngine;
}
namespace bnk::mixer {
class MixerShared;
}

namespace bnk::automation {

class GameModeTarget {
public:
    virtual ~GameModeTarget() = default;
    virtual void toggle_game_mode() = 0;
};

class SpeakTarget {
public:
    virtual ~SpeakTarget() = default;
    virtual Status open_speak_box() = 0;
    virtual void stop_all() = 0;
};

class AntiCheatTarget {
public:
    virtual ~AntiCheatTarget() = default;
    // Under the module's lock: mode "always", or "auto" while it has kicked in.
    virtual bool safe_mode_engaged() = 0;
    virtual Status set_safe_mode(std::string_view mode) = 0;  // "off" or "always"
};

class CompareTarget {
public:
    virtual ~CompareTarget() = default;
    // The open A/B switches to its other slot.
    virtual Status switch_open_slot() = 0;
};

class AssistantTarget {
public:
    virtual ~AssistantTarget() = default;
    virtual Status recentre() = 0;
    // A tone macro's position (-1..1) and moving it (MIDI's "macro:<id>" targets).
    virtual std::optional<float> macro_value(std::string_view id) = 0;
    virtual Status apply_macro(std::string_view id, float value) = 0;
};

class KaraokeTarget {
public:
    virtual ~KaraokeTarget() = default;
    virtual bool is_on() = 0;
    virtual Status set_on(bool on) = 0;
};

// Operation codes of a looper track.
enum class LooperOp : std::uint8_t { Cycle, Release, Record, Overdub, Play, Stop, Undo, Redo, Clear };

class LooperTarget {
public:
    virtual ~LooperTarget() = default;
    // `track` none: the selected track; a track number 1..4 on a press also selects it.
    virtual Status track_op(std::optional<std::uint8_t> track, LooperOp op, bool pressed) = 0;
    virtual Status all_op(std::string_view word) = 0;  // "stopAll", "playAll", "undoAll", "clearAll"
    // The selected track's number and state ("stopped", "playing", ...).
    virtual std::pair<std::uint8_t, std::string> selected_track() = 0;
    virtual Status select_step(std::int32_t step) = 0;
    virtual Status set_setting(std::string_view path, bool value) = 0;  // "enabled", "instrument.enabled"
    virtual Status chop_grab() = 0;
    virtual bool looper_enabled() = 0;
    virtual bool instrument_enabled() = 0;
};

// One plug-in rack as the bypass arms read it (under the manager's lock).
struct RackView {
    std::vector<std::uint64_t> slotKeys;
    bool bypass = false;
};
enum class BypassMode : std::uint8_t { Off = 0, On = 1, Toggle = 2 };

class PluginsTarget {
public:
    virtual ~PluginsTarget() = default;
    // micPre, micPost, speakers.
    virtual std::array<RackView, 3> racks() = 0;
    // The whole rack (no key) or one slot.
    virtual Status set_bypass(std::uint8_t rack, std::optional<std::uint64_t> slot_key, BypassMode mode) = 0;
    // The hosting snapshot as a JSON value, and the racks' timing records.
    virtual Result<nlohmann::json> snapshot_value() = 0;
    virtual nlohmann::json rack_timings() = 0;
};

struct AutomationModules {
    std::weak_ptr<engine::output::OutputEngine> speakers;
    std::weak_ptr<mixer::MixerShared> mixer;
    std::shared_ptr<GameModeTarget> gameMode;
    std::shared_ptr<SpeakTarget> speak;
    std::shared_ptr<AntiCheatTarget> antiCheat;
    std::shared_ptr<CompareTarget> compare;
    std::shared_ptr<AssistantTarget> assistant;
    std::shared_ptr<KaraokeTarget> karaoke;
    std::shared_ptr<LooperTarget> looper;
    std::shared_ptr<PluginsTarget> plugins;
    // Echo cancelling is working now (its status's active flag).
    std::function<bool()> aecActive;
    // The music analyser's current state (a MusicState value), none when it holds none.
    std::function<std::optional<nlohmann::json>()> musicState;
};

// A copy of the slots, taken under their lock.
AutomationModules automation_modules();
void update_automation_modules(const std::function<void(AutomationModules&)>& change);
void clear_automation_modules();

// The plug-in hosting query from its slot: "Plugin hosting is not available in this
// process" without plug-in hosting.
Result<nlohmann::json> plugins_status();

}  // namespace bnk::automation
