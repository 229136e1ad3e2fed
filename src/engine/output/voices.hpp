#pragma once
// Levelling the voices of call applications that play through the speakers chain: which
// call applications reach the chain's source and which play past it, the sentence that
// tells the user, and sending one call application's sound to the chain's source.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/output/control.hpp"
#include "engine/output/mod.hpp"
#include "result.hpp"

namespace bnk::engine::output {

// One of the 19 call applications the product knows (exact, lower-case names).
bool is_call_app(std::string_view exe);
// "System sounds"; else the session's display name when it has a usable one; else the
// executable without ".exe" with a capital first letter.
std::string app_display_name(std::string_view exe, std::string_view display_name, bool system_sounds);
// "a", "a and b", "a, b and c".
std::string join_names(const std::vector<std::string>& names);

// The status for settings that are on, from the sessions listed.
VoicesStatus build_voices_status(const std::vector<SessionInfo>& sessions, bool chain_live,
                                 const std::optional<std::string>& source);

// Recomputes the voices status; a change is stored, republished and announced.
void refresh_voices_status(OutputEngine& engine);

// Sends a call application's output to the chain's source and answers the status.
Result<OutputStatus> route_call_app(OutputEngine& engine, std::string_view exe);

}  // namespace bnk::engine::output
