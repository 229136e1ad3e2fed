/*
 * Wraps an app event's name and ready-made JSON payload in one text for the hub's broadcast, after
 * dropping meters events that come too soon.
 */
#include "lib/hub_feed.hpp"

#include "json/writer.hpp"
#include "settings/files.hpp"

namespace bnk::lib {

std::string hub_event_text(std::string_view name, std::string_view payload) {
    std::string out = R"({"type":"event","name":)";
    // A name that is not text cannot be a JSON string.
    if (settings::is_valid_utf8(name)) json::append_quoted(out, name);
    else out += "\"?\"";
    out += ",\"payload\":";
    // Copied in unescaped and unchecked, so the caller must pass one complete JSON value.
    out += payload;
    out += '}';
    return out;
}

void forward_hub_event(HubEventPart& hub, std::string_view name, std::string_view payload) {
    if (name == "engine:meters") {
        platform::Clock& c = hub.clock ? *hub.clock : platform::clock();
        const auto now = c.steady_now();
        std::lock_guard g(hub.lock);
        // At the default 100 ms, after a send at 0 one at 60 ms is dropped and one at 100 ms
        // passes; a drop leaves last_meters alone, so steady traffic cannot postpone the next
        // send.
        if (hub.last_meters && now - *hub.last_meters < hub.meters_interval) return;
        hub.last_meters = now;
    }
    // The lock ended with the block above, so the broadcast runs without it.
    if (hub.broadcast) hub.broadcast(std::make_shared<const std::string>(hub_event_text(name, payload)));
}

}  // namespace bnk::lib
