/*
 * Steps each rule's envelope toward its target attenuation and turns the result into volumes for
 * the affected applications. Rules and envelopes are paired by position in their vectors, so the
 * two must be rebuilt together. A step moves the envelopes first and then derives volumes from
 * them, while duckedApps remembers between steps which volume to return to. The values for the
 * speakers come from the same state and are read after the step.
 */
#include "mixer/ducking/duck_engine.hpp"

#include <algorithm>
#include <cmath>

#include "mixer/apps/classify.hpp"
#include "platform/app_names.hpp"

namespace bnk::mixer {

namespace {

bool ducks(const DuckRule& r) { return r.enabled && r.mode == DuckMode::Duck; }

bool suspended(const DuckEngine& e, const DuckRule& r) {
    return e.voiceDucksStoodDown && r.trigger == DuckTrigger::MyVoice && r.mode == DuckMode::Duck;
}

std::size_t positions(const DuckEngine& e) { return std::min(e.rules.size(), e.envelopes.size()); }

// std::clamp would hand NaN back, so anything not finite becomes 0.
float clamp_finite(float v, float hi) { return std::isfinite(v) ? std::clamp(v, 0.0f, hi) : 0.0f; }

}  // namespace

// At power 1, 20 dB multiplies the volume by 0.1; at power 2 by about 0.316, whose square is again
// 0.1. A power of zero or less counts as 1.
float ducked_volume(const DuckEngine& e, float volume, float db) {
    const float power = e.volumePower > 0.0f ? e.volumePower : 1.0f;
    return volume * std::pow(10.0f, -db / (20.0f * power));
}

void set_engine_rules(DuckEngine& e, const DuckingConfig& c) {
    std::map<std::string, DuckEnvelope> old;
    // Runs before the rules are replaced, since the old ids are the only key to the old envelopes.
    for (std::size_t i = 0; i < positions(e); ++i) old[e.rules[i].id] = e.envelopes[i];
    e.rules = c.rules;
    e.enabled = c.enabled;
    e.envelopes.clear();
    for (const auto& r : e.rules) {
        auto it = old.find(r.id);
        e.envelopes.push_back(it != old.end() ? it->second : DuckEnvelope{});
    }
}

bool rule_targets(const DuckRule& rule, std::string_view exe) {
    if (rule.trigger == DuckTrigger::App && platform::name_covers_app(rule.priorityExe, exe)) return false;
    if (rule.trigger == DuckTrigger::IncomingVoice && is_call_app(exe)) return false;
    if (rule.targetExes.everythingElse) return true;
    const auto& l = rule.targetExes.exes;
    return std::any_of(l.begin(), l.end(), [&](const std::string& e) { return platform::name_covers_app(e, exe); });
}

bool trigger_active(const DuckRule& rule, const std::vector<DuckInput>& inputs, const DuckSignals& s) {
    switch (rule.trigger) {
        case DuckTrigger::App:
            return std::any_of(inputs.begin(), inputs.end(), [&](const DuckInput& d) {
                return platform::name_covers_app(rule.priorityExe, d.exe) && d.levelDb > rule.thresholdDb;
            });
        case DuckTrigger::MyVoice: return s.voiceSpeaking && s.voiceDb > rule.thresholdDb;
        case DuckTrigger::IncomingVoice:
            return std::any_of(inputs.begin(), inputs.end(),
                               [&](const DuckInput& d) { return is_call_app(d.exe) && d.levelDb > rule.thresholdDb; });
        case DuckTrigger::Soundboard: return s.soundboard;
    }
    return false;
}

// Does not ask whether a rule is stood down: its envelope still counts while it releases, so
// volumes glide back instead of jumping.
float rule_attenuation(const DuckEngine& e, std::string_view exe) {
    float best = 0.0f;
    for (std::size_t i = 0; i < positions(e); ++i)
        if (ducks(e.rules[i]) && rule_targets(e.rules[i], exe)) best = std::max(best, e.envelopes[i].currentDb);
    return best;
}

void forget_ducked_app(DuckEngine& e, std::string_view exe) {
    if (auto it = e.duckedApps.find(std::string(exe)); it != e.duckedApps.end()) e.duckedApps.erase(it);
}

std::vector<std::string> ducking_rules_for(const DuckEngine& e, std::string_view exe) {
    std::vector<std::string> out;
    if (!e.enabled) return out;
    for (const auto& r : e.rules)
        if (ducks(r) && !suspended(e, r) && rule_targets(r, exe)) out.push_back(r.id);
    return out;
}

bool envelopes_moving(const DuckEngine& e) {
    return std::any_of(e.envelopes.begin(), e.envelopes.end(),
                       [](const DuckEnvelope& v) { return std::fabs(v.currentDb - v.targetDb) > 0.0001f; });
}

void rest_envelopes(DuckEngine& e) {
    for (auto& v : e.envelopes) v = DuckEnvelope{};
}

VolumeWrites duck_step(DuckEngine& e, float step_ms, const std::vector<DuckInput>& inputs, const DuckSignals& s,
                       bool check_user, std::vector<GoneDuck>* gone) {
    e.clock += static_cast<double>(step_ms);

    for (std::size_t i = 0; i < positions(e); ++i) {
        const DuckRule& r = e.rules[i];
        DuckEnvelope& env = e.envelopes[i];
        float target = 0.0f;
        // A switched-off or stood-down rule is still stepped, with target 0, so it releases at its
        // own rate.
        if (e.enabled && r.enabled && !suspended(e, r)) {
            if (trigger_active(r, inputs, s)) env.lastActiveMs = e.clock;
            // With a hold of 300 and the last activity at 1000, the target stays up to clock 1300
            // and drops after it.
            if (env.lastActiveMs && e.clock - *env.lastActiveMs <= static_cast<double>(r.holdMs)) target = r.amountDb;
        }
        env.targetDb = target;
        if (target > env.currentDb) {
            // The rate comes from the full amount: 12 dB with a 100 ms attack and 10 ms steps
            // rises 1.2 dB a step. No attack means one jump.
            const float rise = r.attackMs > 0.0f ? r.amountDb * step_ms / r.attackMs : r.amountDb;
            env.currentDb = std::min(env.currentDb + rise, target);
        } else if (target < env.currentDb) {
            // The floor keeps an envelope carried over to a rule of 0 dB from sticking; with no
            // release, currentDb covers an amount lowered below the present level.
            const float fall = r.releaseMs > 0.0f ? std::max(r.amountDb, 0.001f) * step_ms / r.releaseMs
                                                  : std::max(r.amountDb, env.currentDb);
            env.currentDb = std::max(env.currentDb - fall, target);
        }
    }

    // The applications to look at: those already ducked, then newly targeted ones.
    std::vector<std::string> names;
    for (const auto& [exe, _] : e.duckedApps) names.push_back(exe);
    for (const auto& d : inputs) {
        if (!d.eligible || std::find(names.begin(), names.end(), d.exe) != names.end()) continue;
        for (std::size_t i = 0; i < positions(e); ++i) {
            if (ducks(e.rules[i]) && e.envelopes[i].currentDb > 0.0f && rule_targets(e.rules[i], d.exe)) {
                names.push_back(d.exe);
                break;
            }
        }
    }

    VolumeWrites out;
    for (const auto& exe : names) {
        auto in = std::find_if(inputs.begin(), inputs.end(), [&](const DuckInput& d) { return d.exe == exe; });
        if (in == inputs.end()) {
            if (auto it = e.duckedApps.find(exe); it != e.duckedApps.end() && gone) gone->push_back({exe, it->second});
            forget_ducked_app(e, exe);
            continue;
        }
        const float u = rule_attenuation(e, exe);
        // Leaves an existing entry alone, so the volume seen at the first duck is kept, not one
        // already lowered.
        auto it = e.duckedApps.try_emplace(exe, DuckedApp{in->volume, in->volume, 0.0f, 0.0f, false}).first;
        DuckedApp& a = it->second;
        // A volume changed from outside becomes the user's, and the present attenuation is offset:
        // at 12 dB the chosen volume stands, and a rise to 18 dB lowers it by 6. viaSpeakers is
        // still the previous step's value here.
        if (check_user && std::fabs(in->volume - a.lastSetVolume) > 0.004f) {
            a.userVolume = in->volume;
            a.lastSetVolume = in->volume;
            a.offsetDb = a.viaSpeakers ? 0.0f : u;
        }
        float d = 0.0f;
        if (u > 0.0f) d = a.offsetDb;
        else a.offsetDb = 0.0f;
        a.viaSpeakers = in->viaSpeakers;
        const float level = std::max(u - d, 0.0f);
        a.speakersDb = a.viaSpeakers ? level : 0.0f;
        float v = a.viaSpeakers ? a.userVolume : ducked_volume(e, a.userVolume, level);
        v = std::clamp(v, 0.0f, 1.0f);
        // lastSetVolume moves only with a write, so changes too small to write add up until they
        // pass the threshold.
        if (std::fabs(v - a.lastSetVolume) > 0.002f) {
            a.lastSetVolume = v;
            out.emplace_back(exe, v);
        }
        // Must come last, as erasing the entry ends the life of what a refers to.
        if (u <= 0.0f && std::fabs(a.lastSetVolume - a.userVolume) <= 0.002f) forget_ducked_app(e, exe);
    }
    return out;
}

SpeakersOutputs speakers_outputs(const DuckEngine& e) {
    SpeakersOutputs o;
    float duck = 0.0f;
    for (const auto& [_, a] : e.duckedApps)
        if (a.viaSpeakers) duck = std::max(duck, a.speakersDb);
    o.duckRequestDb = clamp_finite(duck, 60.0f);
    // The dip comes straight from the envelopes of unmask rules, whatever their targets; ducks()
    // keeps those rules out of application volumes.
    float dip = 0.0f;
    for (std::size_t i = 0; i < positions(e); ++i)
        if (e.rules[i].enabled && e.rules[i].mode == DuckMode::Unmask) dip = std::max(dip, e.envelopes[i].currentDb);
    o.unmaskDipDb = clamp_finite(dip, 18.0f);
    return o;
}

}  // namespace bnk::mixer
