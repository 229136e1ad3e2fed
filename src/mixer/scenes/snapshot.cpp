/*
 * Turns the mixer's live state into one self-contained snapshot without changing that state. The
 * app rows come first, because the ducking data corrects them and the pinned apps fill the gaps;
 * devices, active ducks and settings follow. Capturing a scene and planning its steps both read
 * this picture.
 */
#include "mixer/scenes/snapshot.hpp"

#include <algorithm>
#include <cmath>

#include "mixer/apps/app_list.hpp"
#include "mixer/audio.hpp"
#include "engine/output/cells.hpp"
#include "mixer/state.hpp"

namespace bnk::mixer {

float peak_db(float peak) {
    if (peak <= 0.001f) return -60.0f;
    const float db = 20.0f * std::log10(peak);
    return db < -60.0f ? -60.0f : db;
}

MixerSnapshot build_mixer_snapshot(const MixerState& st) {
    MixerSnapshot s;
    const DuckEngine& e = st.engine;
    s.apps = build_app_list(st);
    for (auto& a : s.apps) {
        if (auto it = e.duckedApps.find(a.exe); it != e.duckedApps.end()) {
            a.volume = it->second.userVolume;
            // With a rule attenuation of 12 dB and an offset of 4 the row shows 8; an offset above
            // 12 shows 0, not a negative value.
            a.duckedDb = std::max(rule_attenuation(e, a.exe) - it->second.offsetDb, 0.0f);
        }
        a.pinned = std::find(st.config.pinned.begin(), st.config.pinned.end(), a.exe) != st.config.pinned.end();
        a.restartNeeded = st.restartNeeded.contains(a.exe);
        if (a.duckedDb > 0.0f) a.touched = true;
    }
    for (const auto& p : st.config.pinned) {
        // Also sees the rows added by this loop, so an exe pinned twice gets one row.
        if (std::any_of(s.apps.begin(), s.apps.end(), [&](const MixerApp& a) { return a.exe == p; })) continue;
        MixerApp a;
        a.exe = p;
        a.name = key_display_name(p);
        a.state = "pinned";
        a.pinned = true;
        s.apps.push_back(std::move(a));
    }

    s.ts = st.unix_ms();
    s.policyAvailable = st.policy.available();
    s.policyError = st.policy.error;
    s.output = st.config.output;
    s.defaultRender = st.defaultRender;
    s.defaultCommunications = st.defaultCommunications;
    s.channels = st.channels;
    for (const auto& ep : st.endpoints)
        s.endpoints.push_back(SnapshotEndpoint{ep.id, ep.name, ep.isDefault, ep.isDefaultCommunications, ep.volume,
                                               ep.mute, peak_db(ep.peak)});

    // Rules and envelopes pair up by index; the shorter list sets the limit.
    const std::size_t n = std::min(e.rules.size(), e.envelopes.size());
    for (std::size_t i = 0; i < n; ++i) {
        const DuckRule& r = e.rules[i];
        const float current = e.envelopes[i].currentDb;
        if (!r.enabled || !(current > 0.0f)) continue;
        const std::string trig(trigger_name(r.trigger));
        // An unmask rule gives one entry with no target app, not one per ducked app.
        if (r.mode == DuckMode::Unmask) {
            s.ducks.push_back(DuckView{r.id, r.priorityExe, trig, "", current, "unmask"});
            continue;
        }
        for (const auto& [exe, a] : e.duckedApps)
            if (rule_targets(r, exe))
                s.ducks.push_back(DuckView{r.id, r.priorityExe, trig, exe, std::max(current - a.offsetDb, 0.0f),
                                           a.viaSpeakers ? "speakers" : "session"});
    }
    // Sorting by rule, then target, keeps the order independent of how duckedApps is walked.
    std::stable_sort(s.ducks.begin(), s.ducks.end(), [](const DuckView& a, const DuckView& b) {
        if (a.ruleId != b.ruleId) return a.ruleId < b.ruleId;
        return a.targetExe < b.targetExe;
    });

    s.duckingEnabled = st.ducking.enabled;
    s.rules = st.ducking.rules;
    s.signals = st.signals;
    s.speakersDuckDb = engine::output::applied_speakers_duck_db.load(std::memory_order_relaxed);
    s.speakersSource = speakers_source_if_live(st);
    s.restored = st.restored;
    for (const auto& [_, msg] : st.file_errors) s.fileErrors.push_back(msg);
    return s;
}

}  // namespace bnk::mixer
