#pragma once
// The mixer's picture of the machine's audio: the active render endpoints with volume,
// mute, peak and default roles, and the applications' audio sessions on them. A full
// refresh enumerates at most once a second; between refreshes only levels are read.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mixer/state.hpp"
#include "platform/app_names.hpp"
#include "result.hpp"

namespace bnk::mixer {

// The name grouping sessions into applications: "system sounds", the exe, or "pid N".
std::string app_key(const MixerSession& s);
// A session that has not gone and has not expired.
bool is_live(const MixerSession& s);

struct SessionView {
    std::string instanceId;
    std::uint32_t pid = 0;
    std::string exe;
    std::string displayName;
    std::string endpointId;
    std::optional<std::string> iconPath;
    float volume = 1.0f;
    float peak = 0.0f;
    bool systemSounds = false;
    bool mute = false;
    platform::SessionState state = platform::SessionState::Inactive;
    std::optional<std::uint64_t> goneForMs;
};

SessionView session_view(const MixerSession& s, platform::SteadyTime now);
std::vector<SessionKey> sessions_of_app(const MixerState& st, std::string_view key);
// Whether a live session of the app plays elsewhere than the target (none: the console
// default; unknown default: false).
bool app_off_target(const MixerState& st, std::string_view key, const std::optional<std::string>& target);
// "System sounds", the display name, or the exe without ".exe" with a capital first letter.
std::string app_display_name(std::string_view exe, std::string_view display_name, bool system_sounds);
// The label of an application known only by its executable (platform/app_names.hpp).
using platform::app_label_from_exe;
using platform::kKaraokePlayerExe;
// The display name of an app key alone (no session display name).
std::string key_display_name(std::string_view key);

void refresh_endpoint_levels(MixerEndpoint& e);
void refresh_session_levels(MixerSession& s);
void mixer_refresh(MixerState& st);

// ---- the audio policy operations the mixer uses ----

// Endpoint id to friendly name for every listed endpoint (render and capture).
Result<std::map<std::string, std::string>> map_endpoint_ids_to_names(platform::AudioSystem& audio);
PolicyState open_audio_policy_config(platform::AudioSystem& audio);
// The process's persisted render default (console role, then communications), none when
// it follows the system default.
Result<std::optional<std::string>> get_app_default_endpoint(platform::AppEndpointPolicy& policy, std::uint32_t pid);

struct PolicyPath {
    std::optional<std::string> path;  // none clears the process's own choice
    std::vector<platform::Role> roles;
    std::uint32_t pid = 0;
    platform::Flow flow = platform::Flow::Render;
};
Result<PolicyPath> policy_endpoint_path(std::uint32_t pid, platform::Flow flow, const std::optional<std::string>& id);

}  // namespace bnk::mixer
