#pragma once
// From sessions to applications: one entry per app key with its aggregated state,
// volume, mute, peak and output, in display order; and the small session queries of the
// request handlers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mixer/scenes/snapshot.hpp"
#include "mixer/state.hpp"
#include "result.hpp"

namespace bnk::mixer {

std::vector<MixerApp> build_app_list(const MixerState& st);
// App keys of the live sessions, without the system sounds and the program itself.
std::vector<std::string> running_apps(const MixerState& st);
// Distinct non-zero pids of every session of the app, gone ones included, ascending.
std::vector<std::uint32_t> app_pids(const MixerState& st, std::string_view key);
// The app's sessions without goneSince, or "{} has no audio stream open right now; ...".
Result<std::vector<SessionKey>> live_sessions_of_app(const MixerState& st, std::string_view key);
// The speakers chain's source endpoint while it processed a block in the last 500 ms.
std::optional<std::string> speakers_source_if_live(const MixerState& st);

}  // namespace bnk::mixer
