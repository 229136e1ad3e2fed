/*
 * Carries out the automation actions that need a decision before the module is called, such as
 * which track, which rack or whether to start or stop. Each runner takes a small description of
 * the action, reads the module's present state where the choice depends on it, and sends the
 * resulting request. Failures come back as a Status with a text.
 */
#include "automation/arms.hpp"

#include <algorithm>
#include <vector>

#include "engine/metering/metering.hpp"
#include "json/excerpt.hpp"
#include "mixer/mod.hpp"
#include "soundboard/library.hpp"
#include "soundboard/mod.hpp"

namespace bnk::automation {

namespace {

// The comparison is exact, so "Game" is refused. Checking here means the mixer is never asked
// about a name outside the four.
Status check_channel(std::string_view channel) {
    for (std::string_view c : {"game", "chat", "media", "aux"})
        if (channel == c) return {};
    return fail("no channel \"" + bnk::json::excerpt(channel) + "\" (game, chat, media, aux)");
}

// Keeps only success or the error text of the mixer's answer.
Status mixer_call(mixer::MixerShared& mixer, mixer::MixerRequest request) {
    auto r = mixer::mixer_request(mixer, std::move(request));
    if (!r) return fail(r.error());
    return {};
}

}  // namespace

Status mixer_channel_step(mixer::MixerShared& mixer, std::string_view channel, float step) {
    if (auto ok = check_channel(channel); !ok) return ok;
    return mixer_call(mixer, mixer::req::StepChannelVolume{std::string(channel), step});
}

Status mixer_channel_toggle_mute(mixer::MixerShared& mixer, std::string_view channel) {
    if (auto ok = check_channel(channel); !ok) return ok;
    return mixer_call(mixer, mixer::req::ToggleChannelMute{std::string(channel)});
}

Status run_mixer_action(mixer::MixerShared& mixer, const MixerAction& a) {
    switch (a.kind) {
        case MixerAction::Kind::Step: return mixer_channel_step(mixer, a.channel, a.step);
        case MixerAction::Kind::ToggleMute: return mixer_channel_toggle_mute(mixer, a.channel);
        case MixerAction::Kind::MoveChatMix: return mixer_call(mixer, mixer::req::StepChatMix{a.step});
        // An absolute position, unlike the relative move above, so repeating it changes nothing
        // more.
        case MixerAction::Kind::CentreChatMix: return mixer_call(mixer, mixer::req::SetChatMix{0.0f});
    }
    return {};
}

Status run_looper_action(LooperTarget& looper, const LooperAction& a) {
    using K = LooperAction::Kind;
    switch (a.kind) {
        // The last argument is the key's position: down for every operation except Release.
        case K::TrackOp: return looper.track_op(a.track, a.op, a.op != LooperOp::Release);
        case K::PlayStop: {
            // The track is read once and then named in the call, so the operation goes to the
            // track whose state was looked at. Any state other than "stopped" leads to Stop.
            const auto [track, state] = looper.selected_track();
            return looper.track_op(track, state == "stopped" ? LooperOp::Play : LooperOp::Stop, true);
        }
        case K::AllWord: return looper.all_op(a.word);
        case K::SelectNext: return looper.select_step(1);
        case K::SetLooper: return looper.set_setting("enabled", a.on);
        case K::SetInstrument: return looper.set_setting("instrument.enabled", a.on);
        case K::ChopGrab: return looper.chop_grab();
    }
    return {};
}

Status bypass_plugins_action(PluginsTarget& plugins, const PluginBypassTarget& t) {
    // Indexes into the list that racks() returns, and the numbers set_bypass expects.
    constexpr std::uint8_t kMicPre = 0, kMicPost = 1, kSpeakers = 2;
    switch (t.kind) {
        case PluginBypassTarget::WholeSpeakers: return plugins.set_bypass(kSpeakers, std::nullopt, BypassMode::Toggle);
        // The two mic racks act as one switch. With one bypassed and one active, both become
        // bypassed, and the next press turns both back on; toggling each would only swap them.
        // Racks without plug-ins are left out, as their flag would distort the test.
        case PluginBypassTarget::WholeMic: {
            const auto racks = plugins.racks();
            std::vector<std::uint8_t> listed;
            for (std::uint8_t r : {kMicPre, kMicPost})
                if (!racks[r].slotKeys.empty()) listed.push_back(r);
            if (listed.empty()) return fail("There are no plugins on the mic");
            bool all_bypassed = true;
            for (auto r : listed) all_bypassed = all_bypassed && racks[r].bypass;
            const BypassMode mode = all_bypassed ? BypassMode::Off : BypassMode::On;
            for (auto r : listed)
                if (auto s = plugins.set_bypass(r, std::nullopt, mode); !s) return s;
            return {};
        }
        case PluginBypassTarget::MicPlugin: {
            const auto racks = plugins.racks();
            // Counts through both racks from 1: with two plug-ins before and one after, number 3
            // is the first of the second rack. Number 0 matches nothing.
            std::uint32_t n = 0;
            for (std::uint8_t r : {kMicPre, kMicPost})
                for (auto key : racks[r].slotKeys)
                    if (++n == t.number) return plugins.set_bypass(r, key, BypassMode::Toggle);
            return fail("There is no mic plugin " + std::to_string(t.number));
        }
    }
    return {};
}

Status play_sound_action(soundboard::SoundboardState& sb, std::uint32_t id, bool pressed) {
    auto sound = soundboard::SoundLibrary::get(sb, id);
    if (!sound) return fail(sound.error());
    const soundboard::SoundboardCommand stop{.kind = soundboard::SoundboardCommand::Stop, .key = id};
    // A hold sound plays while the key is down, so the release must stop it. For other sounds the
    // release does nothing.
    if (sound->hold) {
        if (pressed) return soundboard::soundboard_play_sound(sb, id);
        return soundboard::soundboard_send(sb, stop);
    }
    if (!pressed) return {};
    if (sound->loop) {
        // A key press starts a looping sound and the next press stops it.
        const auto playing = soundboard::soundboard_playing_ids(sb);
        if (std::find(playing.begin(), playing.end(), id) != playing.end()) return soundboard::soundboard_send(sb, stop);
    }
    // Reached by a sound that does not loop, even if it is already playing, and by a looping one
    // that is silent.
    return soundboard::soundboard_play_sound(sb, id);
}

void reset_all_loudness_meters() { engine::reset_loudness_meters(std::nullopt); }

}  // namespace bnk::automation
