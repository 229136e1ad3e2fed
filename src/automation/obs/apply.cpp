// The OBS rules at work: a scene change or an output start or stop becomes an ordered
// list of steps, run through the action dispatcher on `bnk-obs`, and one line of account.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "automation/obs/mod.hpp"
#include "automation/obs/protocol.hpp"
#include "log/log.hpp"
#include "settings_files/text.hpp"

namespace bnk::automation::obs {

using nlohmann::json;

namespace {

std::string curly(std::string_view s) { return fmt::format("\u201c{}\u201d", s); }

// Kinds 0 to 12 go to the action dispatcher; 13 and 14 are carried out by obs_run_rule_steps
// itself. The last field is a crossfade time that only kind 13 uses, hence the 0 here and in the
// other builders.
RuleStep named_step(int kind, std::string_view action, std::string_view key, const std::string& name,
                    std::string text) {
    return RuleStep{kind, std::string(action), json{{std::string(key), name}}, std::move(text), 0};
}

// An empty value is sent as JSON null, which hands game mode back to detection; that differs from
// false, which turns it off.
RuleStep game_mode_step(std::optional<bool> on) {
    return RuleStep{6, "gamemode.set", json{{"on", on ? json(*on) : json(nullptr)}},
                    !on ? "handed game mode back to detection" : *on ? "turned game mode on" : "turned game mode off",
                    0};
}

RuleStep ducking_step(bool on) {
    return RuleStep{7, "ducking.enable", json{{"enabled", on}}, on ? "turned ducking on" : "turned ducking off", 0};
}

RuleStep record_step(bool start) {
    return start ? RuleStep{8, "record.start", json::object(), "started record everything", 0}
                 : RuleStep{9, "record.stop", json::object(), "stopped record everything", 0};
}

// At least one of harmony and harmonyPreset must be set, because the last branch reads the preset
// unchecked; append_rule_steps tests this before the call. With only a preset "Choir", args holds
// just the preset and "enabled" is left out. With harmony true as well, the text reads: turned
// Harmony on with “Choir”.
RuleStep harmony_step(const SceneRule& r) {
    json args = json::object();
    std::string text;
    if (r.harmony) args["enabled"] = *r.harmony;
    if (r.harmonyPreset) args["preset"] = *r.harmonyPreset;
    const std::string onoff = r.harmony && *r.harmony ? "on" : "off";
    if (r.harmony && r.harmonyPreset) text = "turned Harmony " + onoff + " with " + curly(*r.harmonyPreset);
    else if (r.harmony) text = "turned Harmony " + onoff;
    else text = "set Harmony to " + curly(*r.harmonyPreset);
    return RuleStep{12, "harmony.set", std::move(args), std::move(text), 0};
}

// Decides whether a scene counts as changing the FX, and so whether the kept FX stay put or come
// back. A new rule field that alters the FX must be added here, or a scene using it alone would
// count as one without FX.
bool touches_fx(const SceneRule& r) {
    return r.voicePreset || r.snapshot || r.tune || r.harmony || r.harmonyPreset;
}

// ASCII letters without regard to case, every other byte exactly.
bool same_scene(std::string_view rule, std::string_view name) {
    // Folding ASCII case never changes the length, so names of different length cannot match.
    // "Game" equals "GAME", but "É" and "é" differ because their bytes are compared as they are.
    if (rule.size() != name.size()) return false;
    for (std::size_t i = 0; i < rule.size(); ++i) {
        auto a = static_cast<unsigned char>(rule[i]), b = static_cast<unsigned char>(name[i]);
        if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
        if (a != b) return false;
    }
    return true;
}

// The order of these blocks is the order in which the steps run, so a later step works on what the
// earlier ones left. The profile is loaded first; the snapshot, Live Tune and Harmony come last.
void append_rule_steps(const SceneRule& r, std::vector<RuleStep>& out) {
    if (r.profile) out.push_back(named_step(0, "profile.load", "name", *r.profile, "loaded mic profile " + curly(*r.profile)));
    if (r.scene) out.push_back(named_step(1, "scene.apply", "name", *r.scene, "applied Speakers scene " + curly(*r.scene)));
    if (r.voicePreset)
        out.push_back(named_step(2, "voice.load", "name", *r.voicePreset, "loaded voice preset " + curly(*r.voicePreset)));
    if (r.duckingPreset)
        out.push_back(named_step(3, "ducking.preset.apply", "name", *r.duckingPreset,
                                 "turned on ducking " + curly(*r.duckingPreset)));
    if (r.outputMode)
        out.push_back(named_step(4, "output.mode.load", "name", *r.outputMode, "loaded output mode " + curly(*r.outputMode)));
    if (r.vmicsPreset)
        out.push_back(named_step(5, "vmics.preset.apply", "preset", *r.vmicsPreset,
                                 "applied virtual mic preset " + curly(*r.vmicsPreset)));
    if (r.gameMode) out.push_back(game_mode_step(*r.gameMode));
    if (r.snapshot)
        out.push_back(RuleStep{10, "snapshot.load", json{{"name", *r.snapshot}, {"crossfadeMs", r.crossfadeMs}},
                               fmt::format("glided to snapshot {} over {} ms", curly(*r.snapshot), r.crossfadeMs), 0});
    if (r.tune)
        out.push_back(RuleStep{11, "tune.set", json{{"enabled", *r.tune}},
                               *r.tune ? "turned Live Tune on" : "turned Live Tune off", 0});
    if (r.harmony || r.harmonyPreset) out.push_back(harmony_step(r));
}

}  // namespace

// Sets the text without publishing it; the event and response handlers publish the status once
// they are done.
void obs_set_last_rule(ObsClientState& s, const std::string& text) {
    log::info(kObsLog, "obs: {}", text);
    std::lock_guard g(s.status_m);
    s.status.lastRule = text;
}

// A failing step does not stop the ones after it; its error goes into the account instead. A
// result could read: OBS went live: started record everything; could not do “turned ducking on”:
// followed by the error. The callers release their rule and hold locks first, so none of those is
// held while actions run. With no steps the previous account stays.
void obs_run_rule_steps(ObsClientState& s, const std::string& title, const std::vector<RuleStep>& steps) {
    if (steps.empty() || !s.hooks_installed()) return;
    const ObsHooks& h = s.hooks();
    std::vector<std::string> texts;
    for (const RuleStep& step : steps) {
        if (step.kind == 13) {
            // The FX are read before kept_m is taken, and before the scene's own steps change
            // them. Without a capture hook a JSON null is kept, which still counts as kept.
            json fx = h.capture_fx ? h.capture_fx() : json(nullptr);
            std::lock_guard g(s.kept_m);
            s.kept = KeptFx{std::move(fx), step.crossfadeMs};
            texts.emplace_back("kept the FX to come back to");
        } else if (step.kind == 14) {
            std::lock_guard g(s.kept_m);
            if (!s.kept) continue;
            KeptFx kept = std::move(*s.kept);
            // Emptied before the restore, so the same FX are put back once. The restore hook runs
            // with kept_m held and must not need that lock itself.
            s.kept.reset();
            if (h.restore_fx) h.restore_fx(kept.fx, kept.crossfadeMs);
            texts.emplace_back("put the FX back");
        } else {
            Result<json> r = h.run_command ? h.run_command(step.action, step.args) : fail("no action dispatcher");
            if (r) texts.push_back(step.text);
            else texts.push_back("could not do " + curly(step.text) + ": " + r.error());
        }
    }
    obs_set_last_rule(s, title + ": " + fmt::format("{}", fmt::join(texts, "; ")));
}

bool obs_output_held(ObsClientState& s, ObsOutput output) {
    const auto bit = static_cast<std::uint8_t>(output);
    std::lock_guard g(s.holds_m);
    // There is one bit mask per target (recording, ducking, game mode), so the output counts as
    // holding as soon as its bit is in one of them.
    for (auto h : s.holds.holders)
        if (h & bit) return true;
    return false;
}

// Each target has a mask of the OBS outputs that asked for it and a flag telling whether a rule
// switched it on. Say both outputs ask for ducking, which is off. Going live sets the stream's bit
// and the flag and turns ducking on; recording then adds its bit without a step. When the stream
// stops, the recording still holds ducking, and only the end of the recording turns it off.
void obs_output_changed(ObsClientState& s, ObsOutput output, bool started) {
    std::array<bool, 3> current{false, false, false};
    // Asked before a lock is taken, since the hook reaches into other modules. Without the hook
    // all three count as off.
    if (s.hooks_installed() && s.hooks().outputs_state) current = s.hooks().outputs_state();
    OutputRule rule;
    bool revert = true;
    {
        std::lock_guard g(s.rules_m);
        // The rule is copied so that rules_m is free again before holds_m is taken; the two locks
        // are never nested here.
        rule = output == ObsOutput::Recording ? s.rules.onRecord : s.rules.onStream;
        revert = s.rules.revertOnStop;
    }
    const std::array<bool, 3> asks{rule.recordEverything, rule.ducking, rule.gameMode};
    const auto bit = static_cast<std::uint8_t>(output);
    std::vector<RuleStep> steps;
    {
        std::lock_guard g(s.holds_m);
        for (std::size_t i = 0; i < 3; ++i) {
            if (!asks[i]) continue;
            auto& holders = s.holds.holders[i];
            bool& ours = s.holds.ours[i];
            const RuleStep on = i == 0 ? record_step(true) : i == 1 ? ducking_step(true) : game_mode_step(true);
            const RuleStep back = i == 0 ? record_step(false) : i == 1 ? ducking_step(false) : game_mode_step(std::nullopt);
            if (started) {
                const bool was_empty = holders == 0;
                holders |= bit;
                // Only the first holder can switch a target on, and a target already on is not
                // marked as ours, so the stop leaves it alone. A repeated start finds its bit set
                // and adds no step.
                if (was_empty && !current[i]) {
                    ours = true;
                    steps.push_back(on);
                }
            } else if (holders & bit) {
                holders &= static_cast<std::uint8_t>(~bit);
                if (holders == 0) {
                    const bool was_ours = ours;
                    ours = false;
                    // Undone only if a rule switched it on, reverting is wanted and it is still
                    // on. If the user turned it off in the meantime, no step follows. The flag is
                    // cleared either way, so the next start begins afresh.
                    if (was_ours && revert && current[i]) steps.push_back(back);
                }
            }
        }
    }
    const char* title = output == ObsOutput::Recording ? (started ? "OBS started recording" : "OBS stopped recording")
                                                        : (started ? "OBS went live" : "OBS stopped streaming");
    obs_run_rule_steps(s, title, steps);
}

void obs_apply_scene_rules(ObsClientState& s, const std::string& sceneName) {
    {
        std::lock_guard g(s.status_m);
        s.status.scene = sceneName;
    }
    // Only the matching uses the trimmed name; the status and the account keep the name as OBS
    // sent it.
    const std::string_view wanted = settings::trim_unicode(sceneName);
    std::vector<RuleStep> steps;
    {
        std::lock_guard g(s.rules_m);
        // These pointers lead into the rule list and are valid only while rules_m is held, so the
        // steps, which copy what they need, are built inside this block.
        std::vector<const SceneRule*> matching;
        for (const SceneRule& r : s.rules.sceneRules)
            if (same_scene(r.obsScene, wanted)) matching.push_back(&r);
        bool any_fx = false, keep = false;
        std::uint32_t crossfade = 0;
        for (const SceneRule* r : matching) {
            if (!touches_fx(*r)) continue;
            any_fx = true;
            if (r->restoreOnLeave) {
                keep = true;
                // The longest crossfade among the matching rules that ask for a restore wins: 300
                // and 800 ms give 800.
                crossfade = std::max(crossfade, r->crossfadeMs);
            }
        }
        bool held = false;
        {
            // kept_m is taken while rules_m is held. Code that needs both must use the same order,
            // or two threads could block each other.
            std::lock_guard k(s.kept_m);
            held = s.kept.has_value();
        }
        // Take scene A with FX and restoreOnLeave, B with FX, and C without. Entering A keeps the
        // present FX, B does neither because something is already kept, and C puts back what was
        // there before A, with A's crossfade. Both steps go ahead of the scene's own, so the
        // capture sees the FX unchanged.
        if (!any_fx && held) steps.push_back(RuleStep{14, "", json::object(), "put the FX back", 0});
        else if (keep && !held) steps.push_back(RuleStep{13, "", json::object(), "kept the FX to come back to", crossfade});
        // Rules for the same scene all run, in list order, so a later one has the last word on a
        // part both set.
        for (const SceneRule* r : matching) append_rule_steps(*r, steps);
    }
    obs_run_rule_steps(s, "OBS scene " + curly(sceneName), steps);
}

void obs_handle_event(ObsClientState& s, const std::string& eventType, const json& eventData) {
    if (eventType == "RecordStateChanged" || eventType == "StreamStateChanged") {
        const bool record = eventType == "RecordStateChanged";
        if (eventData.is_object()) {
            auto it = eventData.find("outputState");
            if (it != eventData.end() && it->is_string()) {
                const std::string& state = it->get_ref<const std::string&>();
                // Stays empty for the states in between, such as an output that is still starting,
                // so those trigger no rule.
                std::optional<bool> started;
                if (state == "OBS_WEBSOCKET_OUTPUT_STARTED") started = true;
                else if (state == "OBS_WEBSOCKET_OUTPUT_STOPPED") started = false;
                if (started) {
                    {
                        std::lock_guard g(s.status_m);
                        (record ? s.status.recording : s.status.streaming) = *started;
                    }
                    // Called after status_m is released, because the rule's account takes that
                    // lock again in obs_set_last_rule.
                    obs_output_changed(s, record ? ObsOutput::Recording : ObsOutput::Streaming, *started);
                }
            }
        }
    } else if (eventType == "CurrentProgramSceneChanged") {
        if (eventData.is_object())
            if (auto it = eventData.find("sceneName"); it != eventData.end() && it->is_string())
                obs_apply_scene_rules(s, it->get<std::string>());
    }
    // Published for every event, including those that match no branch above.
    obs_publish_status(s);
}

void obs_handle_response(ObsClientState& s, const std::string& requestId, bool result,
                         const std::optional<std::string>& comment, const json& responseData) {
    // The answers to the opening requests bring the rules in line with an OBS that was already
    // running: an active output is treated like a start. After a reconnect its bit may still be
    // set, and then no step runs twice.
    if (requestId == kInitRecord || requestId == kInitStream) {
        const bool record = requestId == kInitRecord;
        const ObsOutput output = record ? ObsOutput::Recording : ObsOutput::Streaming;
        if (result && responseData.is_object()) {
            auto it = responseData.find("outputActive");
            // A missing or non-boolean outputActive reads as inactive here, but the branch below
            // checks the type again, so such an answer does not count as a stop.
            const bool active = it != responseData.end() && it->is_boolean() && it->get<bool>();
            if (active) {
                {
                    std::lock_guard g(s.status_m);
                    (record ? s.status.recording : s.status.streaming) = true;
                }
                obs_output_changed(s, output, true);
            } else if (it != responseData.end() && it->is_boolean() && obs_output_held(s, output)) {
                // Held from before a dropped connection, and OBS no longer runs it.
                obs_output_changed(s, output, false);
            }
        }
    } else if (requestId == kInitScene) {
        if (result && responseData.is_object()) {
            auto it = responseData.find("sceneName");
            // Falls back to the second field name only when the first is absent. The scene found
            // then runs its rules just as a scene change would.
            if (it == responseData.end()) it = responseData.find("currentProgramSceneName");
            if (it != responseData.end() && it->is_string()) obs_apply_scene_rules(s, it->get<std::string>());
        }
    } else if (requestId == kMuteId) {
        // Only a refused mute is reported; a successful one leaves the last account as it was. The
        // source name is copied first, so rules_m is free before status_m is taken.
        if (!result) {
            std::string source;
            {
                std::lock_guard g(s.rules_m);
                source = s.rules.muteSource.value_or("");
            }
            obs_set_last_rule(s, "Could not mute the OBS source " + curly(source) + ": " + comment.value_or("OBS refused"));
        }
    }
    obs_publish_status(s);
}

}  // namespace bnk::automation::obs
