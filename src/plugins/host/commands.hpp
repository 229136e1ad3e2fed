#pragma once
// Request handling and the event pump of rack mode; both run on the host's main thread.
#include "plugins/host/rack.hpp"

#include <nlohmann/json_fwd.hpp>

namespace bnk::plugins::host {

// Runs one request (not "quit") and gives its result or its error sentence.
// `duplicates` are those of the parsed line (setRack refuses slot fields given twice).
Result<nlohmann::json> handle_request(HostRack& rack, const nlohmann::json& request,
                                      const std::vector<std::pair<std::string, std::string>>& duplicates = {});

// The reply line's value for a request's outcome.
nlohmann::json make_reply(const nlohmann::json& id, const Result<nlohmann::json>& outcome);

// Turns what the plug-ins reported since the last call into event lines.
void pump_events(HostRack& rack);

// Loads a plug-in of any kind for a rack of `channels`.
Result<LoadedPlugin> load_plugin(const std::string& kind, const std::string& path, const std::string& uid,
                                 unsigned channels);

// What opening a VST3 file gives where this build cannot host the format (a processor
// whose VST3 layouts are not established here).
inline constexpr const char* kVst3Unavailable = "VST3 plugins cannot be hosted by this build yet";

}  // namespace bnk::plugins::host
