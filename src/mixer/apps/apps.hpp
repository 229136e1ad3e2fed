#pragma once
// The handlers that change one application's volume, mute or output, one endpoint's
// volume or mute, the mixer's own output, the pin list and the system default output;
// and the two writers that put volumes on applications' sessions (the user's, through
// the ducking state, and the ducking engine's).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mixer/ducking/duck_engine.hpp"
#include "mixer/state.hpp"
#include "result.hpp"

namespace bnk::mixer {

Status set_app_volume(MixerState& st, const std::string& key, float volume);
// A volume chosen by the user onto the app's present sessions, turned down by the
// ducking in force.
Status write_app_volume(MixerState& st, const std::string& key, float volume);
Status set_app_mute(MixerState& st, const std::string& key, bool mute);
// The user's own mute of an app: set, and kept beside the app's trim when it is in a channel.
Status set_app_user_mute(MixerState& st, const std::string& key, bool mute);
Status set_app_output(MixerState& st, const std::string& key, std::string_view output);
// The user's own output for an app: set, and kept (an endpoint id; none for the default)
// for its next launch.
Status set_app_user_output(MixerState& st, const std::string& key, std::string_view output);
// What is kept for an app, put back as it shows up: its volume unless a channel has it,
// its output unless its channel has one.
void apply_kept_playback(MixerState& st, const std::string& key);

// "default" or empty: none (the system default); else an endpoint's id, else its name.
Result<std::optional<std::string>> resolve_output(const std::vector<MixerEndpoint>& endpoints, std::string_view text);
Status validate_endpoint_volume(std::string_view endpoint, float volume);
// "volume must be between 0 and 1 (got {})" for a value outside 0..1 or not finite.
Status validate_volume(float volume);
Status set_endpoint_volume(MixerState& st, std::string_view endpoint, float volume);
Status set_endpoint_mute(MixerState& st, std::string_view endpoint, bool mute);
Status select_mixer_output(MixerState& st, const std::optional<std::string>& output);
Status pin_app(MixerState& st, const std::string& key, bool pin);
Status set_default_output(MixerState& st, std::string_view endpoint);

// Makes an endpoint the system default for each role in turn (any thread).
Status set_system_default_endpoint(platform::AudioSystem& audio, std::string_view id, std::string_view name,
                                   const std::vector<platform::Role>& roles);

// Ducking volumes onto the apps' present sessions; failures are debug lines only.
void write_duck_volumes(MixerState& st, const VolumeWrites& writes);

// Where the system routes the app by its processes' stored defaults (none: the default).
std::optional<std::string> app_persisted_output(const MixerState& st, std::string_view key);

}  // namespace bnk::mixer
