#pragma once
// The phone remote's event feed: the app events its WebSocket subscribers hear, each
// sent as one JSON text, the meters thinned to one per interval.
#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.hpp"

namespace bnk::lib {

inline constexpr std::array<std::string_view, 27> REMOTE_EVENTS = {
    "engine:meters",   "engine:status",   "engine:params",   "device:state",   "device:presence",
    "producer:action", "producer:state",  "producer:calibration", "soundboard:playing", "routing:sessions",
    "hotkeys:held",    "mixer:state",     "replay:state",    "speak:state",    "music:state",
    "plugins:state",   "meters:loudness", "compare:state",   "assistant:state", "output:params",
    "midi:state",      "looper:state",    "karaoke:state",   "dmca:state",     "takes:state",
    "lights:state",    "sing:state"};

// The hub's event part: its broadcast to the current subscribers (a text nobody hears
// is dropped there), the meters interval and the time of the last meters sent.
struct HubEventPart {
    std::function<void(std::shared_ptr<const std::string>)> broadcast;
    platform::Nanos meters_interval = std::chrono::milliseconds(100);
    platform::Clock* clock = nullptr;  // monotonic time; the process clock when null
    std::mutex lock;
    std::optional<platform::SteadyTime> last_meters;
};

// {"type":"event","name":<name>,"payload":<payload as given>}, without white space.
std::string hub_event_text(std::string_view name, std::string_view payload);
void forward_hub_event(HubEventPart& hub, std::string_view name, std::string_view payload);

}  // namespace bnk::lib
