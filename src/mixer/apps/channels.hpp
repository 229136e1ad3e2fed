#pragma once
// Channels and the chat mix. An application in a channel is written the channel's gain
// (its volume times the chat-mix factor) times its own trim; a channel's mute mutes its
// applications' sessions; a channel's output routes them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mixer/state.hpp"
#include "result.hpp"

namespace bnk::mixer {

struct ChannelPatch {
    enum class Output { Leave, Clear, Set };
    Output output = Output::Leave;
    std::string output_text;  // with Set: an endpoint id or name
    std::optional<float> volume;
    std::optional<bool> mute;
};

float chat_mix_factor(std::string_view channel, float chat_mix);
// The channel's volume times its chat-mix factor; 1 when no channel has the id.
float channel_gain(const MixerState& st, std::string_view channel);
// The app's own kept mute (false for an app Brannock keeps nothing of).
bool app_own_mute(const MixerState& st, std::string_view key);
// For an app whose assignment names a channel: gain × trim, clamped.
std::optional<float> app_channel_volume(const MixerState& st, std::string_view key);
// Running apps assigned to the channel, in byte order.
std::vector<std::string> apps_in_channel(const MixerState& st, std::string_view channel);
// The app's volume before ducking: the ducked entry's, else the app list's, else 1.
float app_user_volume(const MixerState& st, std::string_view key);

Status patch_channel(MixerState& st, std::string_view id, const ChannelPatch& patch);
Status assign_app_channel(MixerState& st, const std::string& key, const std::optional<std::string>& channel,
                          std::optional<float> trim = std::nullopt);
Status set_chat_mix(MixerState& st, float value);
Status step_channel_volume(MixerState& st, std::string_view id, float delta);
Status toggle_channel_mute(MixerState& st, std::string_view id);
Status step_chat_mix(MixerState& st, float delta);
// Makes one application follow its channel (volume, mute, output).
void apply_channel_to_app(MixerState& st, const std::string& key);

}  // namespace bnk::mixer
