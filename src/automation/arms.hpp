#pragma once
// The action arms that need a small algorithm of their own between the runner and the
// module: mixer channels, the looper, plug-in bypass, library sounds, the meters reset.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "automation_shared/modules.hpp"
#include "result.hpp"

namespace bnk::mixer {
class MixerShared;
}
namespace bnk::soundboard {
struct SoundboardState;
}

namespace bnk::automation {

struct MixerAction {
    enum class Kind : std::uint8_t { Step, ToggleMute, MoveChatMix, CentreChatMix };
    Kind kind = Kind::Step;
    std::string channel;
    float step = 0.0f;
};

struct LooperAction {
    enum class Kind : std::uint8_t { TrackOp, PlayStop, AllWord, SelectNext, SetLooper, SetInstrument, ChopGrab };
    Kind kind = Kind::TrackOp;
    std::optional<std::uint8_t> track;  // none: the selected track
    LooperOp op = LooperOp::Cycle;
    std::string word;
    bool on = false;
};

struct PluginBypassTarget {
    enum Kind : std::uint8_t { WholeMic, WholeSpeakers, MicPlugin };
    Kind kind = WholeMic;
    std::uint32_t number = 0;  // mic plug-in 1..4
};

// Checks the channel name ("no channel "NAME" (game, chat, media, aux)") and asks the mixer.
Status mixer_channel_step(mixer::MixerShared& mixer, std::string_view channel, float step);
Status mixer_channel_toggle_mute(mixer::MixerShared& mixer, std::string_view channel);

Status run_mixer_action(mixer::MixerShared& mixer, const MixerAction& action);
Status run_looper_action(LooperTarget& looper, const LooperAction& action);
Status bypass_plugins_action(PluginsTarget& plugins, const PluginBypassTarget& target);
Status play_sound_action(soundboard::SoundboardState& soundboard, std::uint32_t sound_id, bool pressed);
// Every loudness meter starts measuring anew; works while the engine is stopped.
void reset_all_loudness_meters();

}  // namespace bnk::automation
