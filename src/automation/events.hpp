#pragma once
// The event tap: listens to 27 application events, keeps a mirror of what it last saw
// and turns them into compact one-word status events for the local API's WebSocket
// subscribers: on change, on a flip of a last-seen flag, or at most every 250 ms.
// It runs on the emitting thread and never calls into a module or waits.
#include <nlohmann/json.hpp>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automation_shared/status.hpp"
#include "platform/clock.hpp"

namespace bnk::shell {
class App;
}
namespace bnk::remote {
struct ApiHub;
}
namespace bnk::engine {
struct EngineParams;
}

namespace bnk::automation {

inline constexpr std::array<std::string_view, 27> MIRRORED_EVENTS = {
    "engine:params",  "engine:status",   "engine:meters",   "automation:current", "perf:state",
    "replay:state",   "soundboard:playing", "mixer:state",  "obs:state",          "speak:state",
    "anticheat:state", "music:state",    "plugins:state",   "plugins:crash",      "meters:loudness",
    "compare:state",  "assistant:state", "output:params",   "midi:state",         "midi:activity",
    "midi:learn",     "looper:state",    "karaoke:state",   "dmca:state",         "takes:state",
    "lights:state",   "sing:state"};

struct StatusEvent {
    std::string_view name;
    nlohmann::json payload;
};

struct ReplaySaveMarker {
    enum class Kind { Unseen, None, At } kind = Kind::Unseen;
    std::uint64_t atMs = 0;
};

// The 26 slots of on-change status events, by name.
inline constexpr std::array<std::string_view, 26> MIRROR_SLOTS = {
    "voice",   "profile", "scene",   "recording", "sounds",  "obs",     "cohost",  "speaking", "antiCheat",
    "tune",    "harmony", "music",   "plugins",   "loudness", "compare", "monitorFx", "assistant", "unmask",
    "midi",    "modulators", "looper", "karaoke", "dmca",     "takes",   "lights",  "song"};

// The status events that keep no slot: flags sent when they change, the rate-limited
// streams and one-off happenings.
inline constexpr std::array<std::string_view, 9> UNSLOTTED_STATUS_EVENTS = {
    "mute", "engine", "gameMode", "ducking", "meters", "midiActivity", "replaySaved", "midiLearn", "pluginCrash"};

struct StatusMirror {
    std::mutex lock;
    ReplaySaveMarker last_replay_save;
    RateTimer meters_timer, loudness_timer, midi_activity_timer;
    std::array<std::optional<nlohmann::json>, MIRROR_SLOTS.size()> slots;
    std::optional<bool> muted, engine_running, game_mode_active, ducking_enabled;
    // The last whole record summarised: a section equal to its part there is not
    // summarised again. A partial payload forgets it, as it moves the slots alone.
    std::shared_ptr<const engine::EngineParams> last_params;
    // That record's text and where its summarised members lie in it (empty when it was
    // not read from text member by member).
    std::string params_text;
    std::vector<std::pair<std::size_t, std::size_t>> params_spans;
    // The replay state's members its summaries read, as last seen ('\0' between them).
    std::string replay_followed;

    std::optional<nlohmann::json>& slot(std::string_view name);
};

// The status objects of modules that own their summary of a payload (looper, karaoke,
// takes, sing-along); each fills its entry when it starts. Without one the event
// produces nothing.
using PayloadSummary = std::function<nlohmann::json(const nlohmann::json& payload)>;
void set_payload_summary(std::string_view event, PayloadSummary fn);

// The status events of one app event (the mirror's lock held by the caller).
std::vector<StatusEvent> update_status_mirror(StatusMirror& mirror, std::string_view name,
                                              const nlohmann::json& payload, platform::SteadyTime now);

// The status events of a whole parameter record ("engine:params" read as the record).
std::vector<StatusEvent> params_status_events(StatusMirror& mirror, const engine::EngineParams& params);

// The same from the record's text, reading only the summarised members that differ from
// the last record's text; nothing when the text does not have them all (then read it
// whole).
std::optional<std::vector<StatusEvent>> params_status_events_text(StatusMirror& mirror, std::string_view text);

// The listener body: counts subscribers, parses, updates under the mirror's lock and
// hands the status events to the hub.
void on_app_event(remote::ApiHub& hub, StatusMirror& mirror, std::string_view name, const std::string& payload);

// Registers the 27 listeners and marks the hub's tap installed.
std::shared_ptr<StatusMirror> install_event_tap(shell::App& app, const std::shared_ptr<remote::ApiHub>& hub);

// The lights module's summary of its state payload.
nlohmann::json lights_status(const nlohmann::json& payload);

}  // namespace bnk::automation
