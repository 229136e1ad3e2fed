#include "mixer/apps/apps.hpp"

#include <algorithm>
#include <cmath>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "mixer/apps/app_list.hpp"
#include "mixer/audio.hpp"
#include "mixer/apps/channels.hpp"
#include "mixer/text.hpp"
#include "platform/device_names.hpp"

namespace bnk::mixer {

namespace {

using platform::Flow;
using platform::Role;

bool volume_ok(float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }

std::string volume_error(float v) { return fmt::format("volume must be between 0 and 1 (got {})", num_text(v)); }

MixerEndpoint* find_endpoint(MixerState& st, std::string_view text) {
    for (auto& e : st.endpoints)
        if (e.id == text || e.name == text) return &e;
    return nullptr;
}

Result<MixerEndpoint*> need_endpoint(MixerState& st, std::string_view text) {
    if (auto* e = find_endpoint(st, text)) return e;
    return fail(fmt::format("no output device with id or name \"{}\"", bnk::json::excerpt(text)));
}

std::string_view role_name(Role r) {
    switch (r) {
        case Role::Console: return "default";
        case Role::Multimedia: return "multimedia";
        case Role::Communications: return "communications";
    }
    return "default";
}

// Changes what mixer.json keeps for the app and saves it when that changed. A "pid N"
// key names one process only, so nothing is kept for it.
template <class Change>
void change_kept(MixerState& st, const std::string& key, Change&& change) {
    if (key.starts_with("pid ")) return;
    auto it = st.config.apps.find(key);
    AppPlayback kept = it != st.config.apps.end() ? it->second : AppPlayback{};
    const AppPlayback before = kept;
    change(kept);
    if (kept == before) return;
    if (!kept.volume && !kept.output) st.config.apps.erase(it);
    else if (it != st.config.apps.end()) it->second = kept;
    else st.config.apps.emplace(key, kept);
    persist_mixer_config(st);
}

}  // namespace

Status set_app_volume(MixerState& st, const std::string& key, float volume) {
    auto it = st.channels.apps.find(key);
    if (it == st.channels.apps.end() || !it->second.channel) {
        const bool playing = live_sessions_of_app(st, key).has_value();
        auto written = write_app_volume(st, key, volume);
        // Kept for the app's next launch, also when it plays nothing now ("the setting is
        // applied when it plays something").
        if ((written || !playing) && volume_ok(volume)) change_kept(st, key, [&](AppPlayback& k) { k.volume = volume; });
        return written;
    }
    // The channel's trim keeps the app's volume from here on.
    change_kept(st, key, [](AppPlayback& k) { k.volume.reset(); });
    // The value sets the app's trim inside its channel; the channel caps it.
    const float old_trim = it->second.trim;
    const float g = channel_gain(st, *it->second.channel);
    if (g >= 0.001f) {
        const float q = volume / g;
        it->second.trim = std::isfinite(q) ? std::clamp(q, 0.0f, 1.0f) : 1.0f;
    }
    const float value = app_channel_volume(st, key).value_or(volume);
    auto written = write_app_volume(st, key, value);
    if (!written) {
        // Nothing reached the app: the trim stays as it was.
        st.channels.apps[key].trim = old_trim;
        return written;
    }
    if (it->second.trim != old_trim) save_channels_config_soon(st);
    return {};
}

Status write_app_volume(MixerState& st, const std::string& key, float volume) {
    auto live = live_sessions_of_app(st, key);
    if (!live) return fail(live.error());
    const float u = rule_attenuation(st.engine, key);
    auto ducked = st.engine.duckedApps.find(key);
    float w = volume;
    if (ducked != st.engine.duckedApps.end() && !ducked->second.viaSpeakers) w = ducked_volume(st.engine, volume, u);
    if (!volume_ok(volume) || !volume_ok(w)) return fail(volume_error(w));
    if (ducked != st.engine.duckedApps.end()) {
        ducked->second.userVolume = volume;
        ducked->second.offsetDb = 0.0f;
        ducked->second.lastSetVolume = w;
    }
    for (const auto& k : *live) {
        auto& s = st.sessions.at(k);
        if (auto r = s.control->set_volume(w); !r)
            return fail(fmt::format("could not set the volume of {}: {}", app_key(s), r.error().describe()));
        s.volume = w;
    }
    log::info(kMixerLog, "mixer: {} volume -> {} %", key, percent_text(volume));
    return {};
}

Status set_app_user_mute(MixerState& st, const std::string& key, bool mute) {
    if (auto r = set_app_mute(st, key, mute); !r) return r;
    // An app in a channel keeps its trim here; its mute is kept beside it, so both survive
    // a restart alike.
    auto it = st.channels.apps.find(key);
    if (it != st.channels.apps.end() && it->second.channel && it->second.mute != mute) {
        it->second.mute = mute;
        save_channels_config_soon(st);
    }
    return {};
}

Status set_app_mute(MixerState& st, const std::string& key, bool mute) {
    auto live = live_sessions_of_app(st, key);
    if (!live) return fail(live.error());
    for (const auto& k : *live) {
        auto& s = st.sessions.at(k);
        if (auto r = s.control->set_mute(mute); !r)
            return fail(fmt::format("could not {} {}: {}", mute ? "mute" : "unmute", app_key(s), r.error().describe()));
        s.mute = mute;
    }
    log::info(kMixerLog, "mixer: {} {}", key, mute ? "muted" : "unmuted");
    return {};
}

Status set_app_output(MixerState& st, const std::string& key, std::string_view output) {
    if (key == "system sounds")
        return fail("system sounds follow the system default output; change it in the system's sound settings");
    if (!st.policy.available())
        return fail(st.policy.error.value_or("per-app output routing is unavailable on this system"));
    auto target = resolve_output(st.endpoints, output);
    if (!target) return fail(target.error());
    const auto pids = app_pids(st, key);
    if (pids.empty()) return fail(fmt::format("{} is not running; start it and it appears here", key_display_name(key)));
    for (std::uint32_t pid : pids) {
        auto path = policy_endpoint_path(pid, Flow::Render, *target);
        if (!path) return fail(path.error());
        for (Role role : path->roles) {
            if (auto r = st.policy.iface->set_persisted_default_endpoint(pid, Flow::Render, role, path->path); !r)
                return fail(fmt::format("The sound system would not move {} (process {}) to that output: {}",
                                        key_display_name(key), pid, r.error().describe()));
        }
        st.persistedEndpoints[pid] = *target;
    }
    std::string where = "system default";
    if (*target) {
        auto n = st.endpointNames.find(**target);
        where = n != st.endpointNames.end() ? n->second : **target;
    }
    log::info(kMixerLog, "mixer: {} ({} process(es)) output -> {}", key, pids.size(), where);
    st.restartNeeded.erase(key);
    st.pendingMoves[key] = PendingMove{*target, st.now()};
    return {};
}

Status set_app_user_output(MixerState& st, const std::string& key, std::string_view output) {
    if (auto r = set_app_output(st, key, output); !r) return r;
    auto target = resolve_output(st.endpoints, output);
    if (target) change_kept(st, key, [&](AppPlayback& k) { k.output = *target; });
    return {};
}

void apply_kept_playback(MixerState& st, const std::string& key) {
    auto it = st.config.apps.find(key);
    if (it == st.config.apps.end()) return;
    const AppPlayback kept = it->second;
    // A channel governs its apps: its trim is their volume, and its output, when it has
    // one, is theirs.
    auto assign = st.channels.apps.find(key);
    const bool in_channel = assign != st.channels.apps.end() && assign->second.channel;
    bool channel_output = false;
    if (in_channel)
        for (const auto& c : st.channels.channels)
            if (c.id == *assign->second.channel) channel_output = c.output.has_value();
    if (kept.volume && !in_channel && std::fabs(app_user_volume(st, key) - *kept.volume) > 0.005f)
        if (auto r = write_app_volume(st, key, *kept.volume); !r)
            log::debug(kMixerLog, "mixer: kept volume for {}: {}", key, r.error());
    if (kept.output && !channel_output && st.policy.available() && app_persisted_output(st, key) != kept.output)
        if (auto r = set_app_output(st, key, *kept.output); !r)
            log::debug(kMixerLog, "mixer: kept output for {}: {}", key, r.error());
}

Result<std::optional<std::string>> resolve_output(const std::vector<MixerEndpoint>& endpoints, std::string_view text) {
    const std::string t = trim_text(text);
    if (t.empty() || t == "default") return std::optional<std::string>{};
    for (const auto& e : endpoints)
        if (e.id == t || e.name == t) return std::optional<std::string>{e.id};
    return fail(fmt::format("no output device with id or name \"{}\"", bnk::json::excerpt(t)));
}

Status validate_volume(float volume) {
    if (!volume_ok(volume)) return fail(volume_error(volume));
    return {};
}

Status validate_endpoint_volume(std::string_view endpoint, float volume) {
    if (trim_text(endpoint).empty()) return fail("no output device was given");
    if (!volume_ok(volume)) return fail(volume_error(volume));
    return {};
}

Status set_endpoint_volume(MixerState& st, std::string_view endpoint, float volume) {
    if (auto v = validate_endpoint_volume(endpoint, volume); !v) return v;
    auto e = need_endpoint(st, endpoint);
    if (!e) return fail(e.error());
    if (auto r = (*e)->control->set_volume(volume); !r)
        return fail(fmt::format("could not set the volume of {}: {}", (*e)->name, r.error().describe()));
    (*e)->volume = volume;
    log::info(kMixerLog, "mixer: {} master volume -> {} %", (*e)->name, percent_text(volume));
    return {};
}

Status set_endpoint_mute(MixerState& st, std::string_view endpoint, bool mute) {
    auto e = need_endpoint(st, endpoint);
    if (!e) return fail(e.error());
    if (auto r = (*e)->control->set_mute(mute); !r)
        return fail(fmt::format("could not {} {}: {}", mute ? "mute" : "unmute", (*e)->name, r.error().describe()));
    (*e)->mute = mute;
    log::info(kMixerLog, "mixer: {} {}", (*e)->name, mute ? "muted" : "unmuted");
    return {};
}

Status select_mixer_output(MixerState& st, const std::optional<std::string>& output) {
    std::optional<std::string> id;
    if (output) {
        auto r = resolve_output(st.endpoints, *output);
        if (!r) return fail(r.error());
        id = std::move(*r);
    }
    // The master of one of Brannock's own devices would turn down what plays into Brannock,
    // not what the user hears.
    if (id)
        for (const auto& e : st.endpoints)
            if (e.id == *id && !platform::is_real_output(e.name)) return fail(platform::not_an_output_text(e.name));
    st.config.output = std::move(id);
    persist_mixer_config(st);
    return {};
}

Status pin_app(MixerState& st, const std::string& key, bool pin) {
    if (trim_text(key).empty()) return fail("no app was given");
    auto& list = st.config.pinned;
    if (pin) {
        if (std::find(list.begin(), list.end(), key) == list.end()) {
            list.push_back(key);
            std::sort(list.begin(), list.end());
        }
    } else {
        std::erase(list, key);
    }
    persist_mixer_config(st);
    return {};
}

Status set_default_output(MixerState& st, std::string_view endpoint) {
    auto e = need_endpoint(st, endpoint);
    if (!e) return fail(e.error());
    const std::string id = (*e)->id, name = (*e)->name;
    if (!set_system_default_endpoint(*st.audio, id, name, {Role::Console, Role::Multimedia}))
        return fail(fmt::format("The sound system would not make \"{}\" the default output", name));
    log::info(kMixerLog, "mixer: system default output -> {}", name);
    st.config.output.reset();
    persist_mixer_config(st);
    mixer_refresh(st);
    return {};
}

Status set_system_default_endpoint(platform::AudioSystem& audio, std::string_view id, std::string_view name,
                                   const std::vector<Role>& roles) {
    auto policy = audio.system_endpoint_policy();
    if (!policy) return fail("The sound system refused the default-device change: " + policy.error().describe());
    for (Role role : roles) {
        if (auto r = (*policy)->set_default_endpoint(id, role); !r)
            return fail(fmt::format("Could not make \"{}\" the {} microphone: {}", name, role_name(role),
                                    r.error().describe()));
    }
    return {};
}

void write_duck_volumes(MixerState& st, const VolumeWrites& writes) {
    for (const auto& [key, volume] : writes) {
        if (!volume_ok(volume)) continue;
        for (const auto& k : sessions_of_app(st, key)) {
            auto& s = st.sessions.at(k);
            if (s.goneSince) continue;
            if (auto r = s.control->set_volume(volume); !r) {
                log::debug(kMixerLog, "mixer: duck write: could not set the volume of {}: {}", app_key(s),
                           r.error().describe());
                continue;
            }
            s.volume = volume;
        }
    }
}

std::optional<std::string> app_persisted_output(const MixerState& st, std::string_view key) {
    for (std::uint32_t pid : app_pids(st, key)) {
        auto it = st.persistedEndpoints.find(pid);
        if (it != st.persistedEndpoints.end() && it->second) return it->second;
    }
    return std::nullopt;
}

}  // namespace bnk::mixer
