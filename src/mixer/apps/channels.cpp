/*
 * Turns channel volumes, mutes, outputs and the chat mix into what each application's sessions are
 * given. A change is stored in st.channels and saved first, then written to the affected running
 * apps, because the level written is recomputed from the stored channel, mix and trim. The step
 * and toggle functions work out a new absolute value and hand it to patch_channel or set_chat_mix.
 * apply_channel_to_app brings a single app in line, both on reassignment and when assign_channels
 * sees it start.
 */
#include "mixer/apps/channels.hpp"

#include <algorithm>
#include <cmath>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "mixer/apps/app_list.hpp"
#include "mixer/apps/apps.hpp"
#include "mixer/text.hpp"

namespace bnk::mixer {

namespace {

// The pointer reaches into the st.channels.channels vector and holds only until that vector
// changes.
const Channel* find_channel(const MixerState& st, std::string_view id) {
    for (const auto& c : st.channels.channels)
        if (c.id == id) return &c;
    return nullptr;
}

Channel* find_channel(MixerState& st, std::string_view id) {
    return const_cast<Channel*>(find_channel(static_cast<const MixerState&>(st), id));
}

float finite_or_zero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Clamped, then rounded to the nearest thousandth, halves away from zero.
float stepped(float current, float delta, float lo, float hi) {
    // Either value counts as 0 when it is NaN or infinite, as std::clamp would let a NaN through.
    // A level of 0.98 stepped by 0.05 makes 1.03 and is held at 1.
    const float v = std::clamp(finite_or_zero(current) + finite_or_zero(delta), lo, hi);
    return static_cast<float>(std::round(static_cast<double>(v) * 1000.0) / 1000.0);
}

bool is_running(const MixerState& st, std::string_view key) {
    const auto apps = running_apps(st);
    return std::find(apps.begin(), apps.end(), key) != apps.end();
}

}  // namespace

// At most one side is turned down at a time: a mix of 0.25 gives game 0.75 and leaves chat at 1,
// while -0.25 does the reverse. Other channels ignore the mix.
float chat_mix_factor(std::string_view channel, float chat_mix) {
    const float m = std::clamp(chat_mix, -1.0f, 1.0f);
    if (channel == "game") return m > 0.0f ? 1.0f - m : 1.0f;
    if (channel == "chat") return m < 0.0f ? 1.0f + m : 1.0f;
    return 1.0f;
}

float channel_gain(const MixerState& st, std::string_view channel) {
    const Channel* c = find_channel(st, channel);
    if (!c) return 1.0f;
    return c->volume * chat_mix_factor(channel, st.channels.chatMix);
}

std::optional<float> app_channel_volume(const MixerState& st, std::string_view key) {
    auto it = st.channels.apps.find(std::string(key));
    // An entry can exist without a channel; such an app has no channel level and callers leave its
    // volume alone.
    if (it == st.channels.apps.end() || !it->second.channel) return std::nullopt;
    // A game channel at 0.8 with a mix of 0.25 has a gain of 0.6; an app with trim 0.5 in it gets
    // 0.3.
    const float v = channel_gain(st, *it->second.channel) * it->second.trim;
    if (!std::isfinite(v)) return 1.0f;
    return std::clamp(v, 0.0f, 1.0f);
}

bool app_own_mute(const MixerState& st, std::string_view key) {
    auto it = st.channels.apps.find(std::string(key));
    return it != st.channels.apps.end() && it->second.mute;
}

std::vector<std::string> apps_in_channel(const MixerState& st, std::string_view channel) {
    std::vector<std::string> out;
    for (const auto& key : running_apps(st)) {
        auto it = st.channels.apps.find(key);
        if (it != st.channels.apps.end() && it->second.channel == channel) out.push_back(key);
    }
    return out;
}

float app_user_volume(const MixerState& st, std::string_view key) {
    // The engine's entry is asked first, since a ducked app's sessions carry the lowered volume
    // rather than the one the user chose.
    if (auto it = st.engine.duckedApps.find(std::string(key)); it != st.engine.duckedApps.end())
        return it->second.userVolume;
    for (const auto& a : build_app_list(st))
        if (a.exe == key) return a.volume;
    return 1.0f;
}

Status patch_channel(MixerState& st, std::string_view id, const ChannelPatch& patch) {
    std::optional<std::string> out_id;
    bool sets_output = patch.output != ChannelPatch::Output::Leave;
    // The output is resolved before the channel is touched, so an unknown device name changes
    // nothing. The volume check below also comes ahead of the first assignment.
    if (patch.output == ChannelPatch::Output::Set) {
        auto r = resolve_output(st.endpoints, patch.output_text);
        if (!r) return fail(r.error());
        out_id = std::move(*r);
    }
    Channel* c = find_channel(st, id);
    if (!c) return fail(fmt::format("no channel \"{}\"", bnk::json::excerpt(id)));
    if (patch.volume) {
        const float v = *patch.volume;
        if (!std::isfinite(v) || v < 0.0f || v > 1.0f) return fail(fmt::format("volume must be 0..1, got {}", num_text(v)));
        c->volume = v;
    }
    if (patch.mute) c->mute = *patch.mute;
    if (sets_output) c->output = out_id;
    // The loop below works from a copy, because the calls in it take st by mutable reference and c
    // points into it.
    const Channel ch = *c;
    save_channels_config(st);

    std::vector<std::string> failures;
    const auto apps = apps_in_channel(st, id);
    for (const auto& key : apps) {
        auto note = [&](const Status& r) {
            if (!r) failures.push_back(fmt::format("{}: {}", key, r.error()));
        };
        // Each app gets its own product, not the patched number: a channel set to 0.5 writes 0.2
        // to an app with trim 0.4, leaving the chat mix aside.
        if (patch.volume)
            if (auto v = app_channel_volume(st, key)) note(write_app_volume(st, key, *v));
        // Unmuting the channel leaves an app muted if it has its own mute.
        if (patch.mute) note(set_app_mute(st, key, ch.mute || app_own_mute(st, key)));
        if (sets_output) note(set_app_output(st, key, ch.output ? *ch.output : std::string("default")));
    }
    log::info(kMixerLog, "mixer: {} channel updated ({} live app(s))", id, apps.size());
    // One app's failure does not stop the others. An error returned here means the channel was
    // changed and saved, but some app did not follow.
    if (!failures.empty()) {
        std::string joined;
        for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
        return fail(std::move(joined));
    }
    return {};
}

Status assign_app_channel(MixerState& st, const std::string& key, const std::optional<std::string>& channel,
                          std::optional<float> trim) {
    // The old channel's mute and the old trim must be read before the entry is overwritten.
    bool old_muted = false;
    std::optional<float> old_trim;
    if (auto it = st.channels.apps.find(key); it != st.channels.apps.end()) {
        old_trim = it->second.trim;
        if (it->second.channel)
            if (const Channel* p = find_channel(st, *it->second.channel)) old_muted = p->mute;
    }
    float t = 1.0f;
    if (trim) {
        t = std::isnan(*trim) ? 0.0f : std::clamp(*trim, 0.0f, 1.0f);
    } else if (channel) {
        const float g = channel_gain(st, *channel);
        if (g >= 0.001f) {
            // The trim is chosen so that joining keeps the loudness: an app at 0.3 joining a gain
            // of 0.6 gets trim 0.5. One at 0.9 would need 1.5, so it is held at 1 and drops to
            // 0.6.
            const float q = app_user_volume(st, key) / g;
            t = std::isfinite(q) ? std::clamp(q, 0.0f, 1.0f) : 1.0f;
        } else {
            // Dividing by a gain near zero says nothing about the app, so an earlier trim is kept
            // if there is one.
            t = old_trim.value_or(1.0f);
        }
    }
    const bool own_mute = app_own_mute(st, key);
    st.channels.apps[key] = AppAssign{channel, t, own_mute};
    save_channels_config(st);
    if (is_running(st, key)) {
        const Channel* now = channel ? find_channel(st, *channel) : nullptr;
        // apply_channel_to_app sets mutes but does not lift them, so a mute left by the old
        // channel is lifted here, unless the new channel or the app itself calls for one.
        if (old_muted && !(now && now->mute) && !own_mute) (void)set_app_mute(st, key, false);
        apply_channel_to_app(st, key);
        // Marked as done so that the next assign_channels pass does not apply the channel again.
        // An app that is not running stays unmarked and is handled when it starts.
        st.channelApplied.insert(key);
    }
    log::info(kMixerLog, "mixer: {} -> {} channel", key, channel ? *channel : std::string("no"));
    return {};
}

Status set_chat_mix(MixerState& st, float value) {
    st.channels.chatMix = std::clamp(value, -1.0f, 1.0f);
    save_channels_config(st);
    for (std::string_view ch : {"game", "chat"}) {
        for (const auto& key : apps_in_channel(st, ch)) {
            auto v = app_channel_volume(st, key);
            if (!v) continue;
            if (auto r = write_app_volume(st, key, *v); !r)
                log::debug(kMixerLog, "mixer: ChatMix for {}: {}", key, r.error());
        }
    }
    return {};
}

Status step_channel_volume(MixerState& st, std::string_view id, float delta) {
    ChannelPatch p;
    // With an unknown id the patch stays empty and patch_channel reports the missing channel.
    if (const Channel* c = find_channel(st, id)) p.volume = stepped(c->volume, delta, 0.0f, 1.0f);
    return patch_channel(st, id, p);
}

Status toggle_channel_mute(MixerState& st, std::string_view id) {
    ChannelPatch p;
    if (const Channel* c = find_channel(st, id)) p.mute = !c->mute;
    return patch_channel(st, id, p);
}

Status step_chat_mix(MixerState& st, float delta) {
    return set_chat_mix(st, stepped(st.channels.chatMix, delta, -1.0f, 1.0f));
}

void apply_channel_to_app(MixerState& st, const std::string& key) {
    auto it = st.channels.apps.find(key);
    if (it == st.channels.apps.end() || !it->second.channel) return;
    const Channel* c = find_channel(st, *it->second.channel);
    if (!c) return;
    const Channel ch = *c;
    // A difference of up to 0.005 is left alone, which spares a write when the app is already at
    // its level.
    if (auto v = app_channel_volume(st, key); v && std::fabs(app_user_volume(st, key) - *v) > 0.005f) {
        if (auto r = write_app_volume(st, key, *v); !r)
            log::debug(kMixerLog, "mixer: channel level for {}: {}", key, r.error());
    }
    if (ch.mute || it->second.mute)
        if (auto r = set_app_mute(st, key, true); !r)
            log::debug(kMixerLog, "mixer: channel mute for {}: {}", key, r.error());
    // An app already stored with this output is not routed again, and a channel without an output
    // leaves the app's own route as it is.
    if (ch.output && st.policy.available() && app_persisted_output(st, key) != ch.output)
        if (auto r = set_app_output(st, key, *ch.output); !r)
            log::debug(kMixerLog, "mixer: channel output for {}: {}", key, r.error());
}

}  // namespace bnk::mixer
