#include "mixer/apps/app_list.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "mixer/audio.hpp"
#include "engine/output/cells.hpp"
#include "mixer/text.hpp"
#include "platform/devices.hpp"

namespace bnk::mixer {

namespace {

using platform::SessionState;

std::string_view state_text(SessionState s) {
    switch (s) {
        case SessionState::Active: return "active";
        case SessionState::Expired: return "expired";
        case SessionState::Inactive: break;
    }
    return "inactive";
}

int state_rank(const std::string& s) {
    if (s == "active") return 0;
    if (s == "inactive") return 1;
    return 2;
}

std::string endpoint_name(const MixerState& st, const std::string& id) {
    return platform::endpoint_name_or_word(*st.audio, st.endpointNames, id);
}

MixerApp build_app(const MixerState& st, const std::string& key, const std::vector<SessionView>& views) {
    MixerApp a;
    a.exe = key;
    a.name = app_display_name(key, views.front().displayName, views.front().systemSounds);
    a.systemSounds = views.front().systemSounds;
    for (const auto& v : views) {
        if (!a.iconPath && v.iconPath) a.iconPath = v.iconPath;
        if (v.pid != 0) a.pids.push_back(v.pid);
        a.sessions.push_back(MixerAppSession{v.pid, v.instanceId, v.endpointId, endpoint_name(st, v.endpointId),
                                             std::string(v.goneForMs ? "expired" : state_text(v.state))});
    }
    std::sort(a.pids.begin(), a.pids.end());
    a.pids.erase(std::unique(a.pids.begin(), a.pids.end()), a.pids.end());

    std::vector<const SessionView*> counted;
    for (const auto& v : views)
        if (!v.goneForMs) counted.push_back(&v);
    if (counted.empty())
        for (const auto& v : views) counted.push_back(&v);
    a.volume = 0.0f;
    a.mute = true;
    for (const auto* v : counted) {
        if (!std::isnan(v->volume)) a.volume = std::max(a.volume, v->volume);
        a.mute = a.mute && v->mute;
    }
    float peak = 0.0f;
    for (const auto& v : views) peak = std::max(peak, v.peak);
    a.peakDb = peak_db(peak);

    const bool all_gone = std::all_of(views.begin(), views.end(), [](const SessionView& v) { return v.goneForMs; });
    if (all_gone) {
        a.state = "expired";
        for (const auto& v : views) a.goneForMs = std::min(a.goneForMs.value_or(*v.goneForMs), *v.goneForMs);
    } else {
        const bool active = std::any_of(views.begin(), views.end(), [](const SessionView& v) {
            return !v.goneForMs && v.state == SessionState::Active;
        });
        a.state = active ? "active" : "inactive";
    }

    if (!views.front().systemSounds && !a.pids.empty()) {
        std::vector<std::optional<std::string>> outs;
        for (std::uint32_t pid : a.pids) {
            auto it = st.persistedEndpoints.find(pid);
            std::optional<std::string> v = it != st.persistedEndpoints.end() ? it->second : std::nullopt;
            if (outs.empty() || outs.back() != v) outs.push_back(std::move(v));
        }
        if (outs.size() > 1) {
            a.output.target = "mixed";
        } else if (outs.front()) {
            a.output.target = "endpoint";
            a.output.endpointId = outs.front();
            a.output.endpointName = endpoint_name(st, *outs.front());
        }
    }
    a.touched = a.mute || a.volume < 0.995f || a.output.target != "default";
    return a;
}

}  // namespace

std::vector<MixerApp> build_app_list(const MixerState& st) {
    const auto now = st.now();
    std::vector<std::string> order;
    std::unordered_map<std::string, std::vector<SessionView>> groups;
    for (const auto& [_, s] : st.sessions) {
        const std::string key = app_key(s);
        auto [it, fresh] = groups.try_emplace(key);
        if (fresh) order.push_back(key);
        it->second.push_back(session_view(s, now));
    }
    std::vector<MixerApp> out;
    out.reserve(order.size());
    std::vector<std::string> folded;
    for (const auto& key : order) out.push_back(build_app(st, key, groups[key]));
    for (const auto& a : out) folded.push_back(lower_text(a.name));
    std::vector<std::size_t> idx(out.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t x, std::size_t y) {
        const auto& a = out[x];
        const auto& b = out[y];
        if (state_rank(a.state) != state_rank(b.state)) return state_rank(a.state) < state_rank(b.state);
        if (a.systemSounds != b.systemSounds) return !a.systemSounds;
        return folded[x] < folded[y];
    });
    std::vector<MixerApp> sorted;
    sorted.reserve(out.size());
    for (std::size_t i : idx) sorted.push_back(std::move(out[i]));
    return sorted;
}

std::vector<std::string> running_apps(const MixerState& st) {
    std::vector<std::string> out;
    for (const auto& [_, s] : st.sessions) {
        if (!is_live(s)) continue;
        std::string key = app_key(s);
        if (key == "system sounds" || key == st.own_exe) continue;
        out.push_back(std::move(key));
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::uint32_t> app_pids(const MixerState& st, std::string_view key) {
    std::vector<std::uint32_t> out;
    for (const auto& [_, s] : st.sessions)
        if (s.pid != 0 && app_key(s) == key) out.push_back(s.pid);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Result<std::vector<SessionKey>> live_sessions_of_app(const MixerState& st, std::string_view key) {
    std::vector<SessionKey> out;
    for (const auto& [k, s] : st.sessions)
        if (!s.goneSince && app_key(s) == key) out.push_back(k);
    if (out.empty())
        return fail(fmt::format("{} has no audio stream open right now; the setting is applied when it plays something",
                                key_display_name(key)));
    return out;
}

std::optional<std::string> speakers_source_if_live(const MixerState& st) {
    const std::uint64_t at = engine::output::speakers_heartbeat.load(std::memory_order_relaxed);
    if (at == 0 || !st.speakers_source) return std::nullopt;
    const std::uint64_t now = engine::output::process_stamp_ms();
    if (now > at && now - at > 500) return std::nullopt;
    return st.speakers_source();
}

}  // namespace bnk::mixer
