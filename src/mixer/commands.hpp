#pragma once
// The mixer's 22 commands of the front-end, the bodies the control API shares with them,
// and the built-in ducking presets.
#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mixer/apps/channels.hpp"
#include "mixer/ducking/ducking.hpp"
#include "mixer/scenes/snapshot.hpp"
#include "result.hpp"
#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::mixer {

class MixerShared;

// ---- bodies (each blocks while the mixer thread works) ----

// "no channel "{}" (game, chat, media, aux)" unless exactly one of the four.
Status check_channel_id(std::string_view id);
// Channel first (none, "none", empty: no channel), then the exe ("system sounds follow
// the system's default output; they cannot join a channel").
Result<MixerSnapshot> validate_channel_assign(MixerShared& shared, std::string_view exe,
                                              const std::optional<std::string>& channel);
Result<MixerSnapshot> validate_channel_set(MixerShared& shared, std::string_view id, const ChannelPatch& patch);
Result<MixerSnapshot> chat_mix_request(MixerShared& shared, float mix);
Result<MixerSnapshot> select_output_request(MixerShared& shared, const std::optional<std::string>& id);
Result<MixerSnapshot> set_endpoint_volume_request(MixerShared& shared, std::string_view id, float volume);
// The exe as commands send it: trimmed, then lower-cased.
std::string command_exe(std::string_view exe);

// A channel patch from its object or three-element array form.
Result<ChannelPatch> read_channel_patch(const nlohmann::json& v);

// ---- ducking ----

// A copy of the ducking part of the published state; never waits.
DuckingConfig read_ducking_settings(const MixerShared& shared);
Result<DuckingConfig> ducking_set_rule(MixerShared& shared, DuckRule rule);
Result<DuckingConfig> ducking_delete_rule(MixerShared& shared, std::string_view id);
Result<DuckingConfig> ducking_set_enabled(MixerShared& shared, bool enabled);

struct DuckingPreset {
    std::string name;
    std::string description;
    DuckRule rule;
};
std::vector<DuckingPreset> ducking_preset_list();
std::string ducking_presets_text(const std::vector<DuckingPreset>& list);
nlohmann::json ducking_presets_value(const std::vector<DuckingPreset>& list);
// Adds (or enables) a preset's rule without duplicates, then switches ducking on.
Result<DuckingConfig> apply_ducking_preset(MixerShared& shared, std::string_view name);

// ---- the front-end's handlers ----
void mixer_state(shell::App& app, shell::InvokeRequest&& req);
void mixer_set_app_volume(shell::App& app, shell::InvokeRequest&& req);
void mixer_set_app_mute(shell::App& app, shell::InvokeRequest&& req);
void mixer_set_app_output(shell::App& app, shell::InvokeRequest&& req);
void mixer_set_endpoint_volume(shell::App& app, shell::InvokeRequest&& req);
void mixer_set_endpoint_mute(shell::App& app, shell::InvokeRequest&& req);
void mixer_select_output(shell::App& app, shell::InvokeRequest&& req);
void mixer_pin(shell::App& app, shell::InvokeRequest&& req);
void ducking_list(shell::App& app, shell::InvokeRequest&& req);
void ducking_set(shell::App& app, shell::InvokeRequest&& req);
void ducking_delete(shell::App& app, shell::InvokeRequest&& req);
void ducking_enable(shell::App& app, shell::InvokeRequest&& req);
void ducking_presets(shell::App& app, shell::InvokeRequest&& req);
void scene_list(shell::App& app, shell::InvokeRequest&& req);
void scene_get(shell::App& app, shell::InvokeRequest&& req);
void scene_save(shell::App& app, shell::InvokeRequest&& req);
void scene_apply(shell::App& app, shell::InvokeRequest&& req);
void scene_delete(shell::App& app, shell::InvokeRequest&& req);
void channel_set(shell::App& app, shell::InvokeRequest&& req);
void channel_assign(shell::App& app, shell::InvokeRequest&& req);
void chat_mix(shell::App& app, shell::InvokeRequest&& req);
void mixer_set_default_output(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"mixer_state", mixer_state},
    {"mixer_set_app_volume", mixer_set_app_volume},
    {"mixer_set_app_mute", mixer_set_app_mute},
    {"mixer_set_app_output", mixer_set_app_output},
    {"mixer_set_endpoint_volume", mixer_set_endpoint_volume},
    {"mixer_set_endpoint_mute", mixer_set_endpoint_mute},
    {"mixer_select_output", mixer_select_output},
    {"mixer_pin", mixer_pin},
    {"ducking_list", ducking_list},
    {"ducking_set", ducking_set},
    {"ducking_delete", ducking_delete},
    {"ducking_enable", ducking_enable},
    {"ducking_presets", ducking_presets},
    {"scene_list", scene_list},
    {"scene_get", scene_get},
    {"scene_save", scene_save},
    {"scene_apply", scene_apply},
    {"scene_delete", scene_delete},
    {"channel_set", channel_set},
    {"channel_assign", channel_assign},
    {"chat_mix", chat_mix},
    {"mixer_set_default_output", mixer_set_default_output},
};

}  // namespace bnk::mixer
