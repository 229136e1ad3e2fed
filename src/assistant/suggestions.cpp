// The assembly of the assistant's state, with the suggestion rules that compare the
// voice with the selected reference, and applying those suggestions.
#include <fmt/format.h>

#include <cmath>

#include "assistant/catalogue.hpp"
#include "assistant/curves.hpp"
#include "assistant/mod.hpp"
#include "json/writer.hpp"

namespace bnk::assistant {

using nlohmann::json;

namespace {

// A 32-bit number as the JSON number of its shortest text (null when not finite), so
// both writers print it the same way.
json f32_value(float v) {
    if (!std::isfinite(v)) return nullptr;
    // Going through the text gives the double nearest to the short decimal: 0.1f becomes 0.1,
    // where a plain cast would give 0.10000000149.
    return json::parse(bnk::json::f32_text(v));
}

std::string one_decimal(float v) { return fmt::format("{:.1f}", v); }
std::string whole(float v) { return fmt::format("{:.0f}", v); }

ReferenceSummary summary_of(const ReferenceProfile& p) {
    return {p.name,
            p.builtin,
            p.kind,
            p.source,
            p.created,
            p.analysis.bandsDb,
            p.analysis.crestDb,
            p.analysis.lra,
            p.analysis.sibilanceDb,
            p.analysis.seconds,
            p.analysis.music};
}

}  // namespace

// Clamps before comparing, so a parameter already at its catalogue limit gets no suggestion to go
// beyond it. Changes of 0.001 or less are dropped as no change.
void add_suggestion(std::vector<Suggestion>& list, std::string_view path, float current, float proposed,
                    std::string reason) {
    const float p = clamp_to_catalogue(path, proposed);
    if (std::fabs(p - current) <= 0.001f) return;
    list.push_back({std::string(path), f32_value(current), f32_value(p), std::move(reason)});
}

// Appends to `suggestions` and `notes` from the differences voice minus reference. Between -3 and
// 2 dB neither the compressor nor the de-esser rule fires, which leaves a dead zone around a close
// match.
void suggestion_rules(const Analysis& voice, const Analysis& ref, const engine::EngineParams& p,
                      std::vector<Suggestion>& suggestions, std::vector<std::string>& notes) {
    const float ratio = p.compressor.ratio, threshold = p.compressor.threshold, amount = p.deesser.amount;
    const float d = voice.crestDb - ref.crestDb;
    if (d > 2.0f) {
        const std::string r =
            "your peaks stand " + one_decimal(d) + " dB further out of your level than the reference's";
        // Pushed directly because add_suggestion handles only numbers. It goes ahead of the
        // values, so applying the list in order switches the compressor on first.
        if (!p.compressor.enabled) suggestions.push_back({"compressor.enabled", false, true, r});
        // With d = 4 and a ratio of 3, the step is 2 * 0.25 + 0.5 = 1, giving 4; a threshold of
        // -20 goes to -24. Both steps reach their cap at d = 6: 1.5 on the ratio and 6 dB on the
        // threshold.
        add_suggestion(suggestions, "compressor.ratio", ratio,
                       round_to(ratio + std::min((d - 2.0f) * 0.25f + 0.5f, 1.5f), 10.0f), r);
        add_suggestion(suggestions, "compressor.threshold", threshold, round_to(threshold - std::min(d, 6.0f), 10.0f),
                       r);
    } else if (d < -3.0f && p.compressor.enabled) {
        // Eases the ratio only, for example from 4 to 3.5, and leaves the threshold alone.
        add_suggestion(suggestions, "compressor.ratio", ratio, round_to(std::max(ratio - 0.5f, 1.5f), 10.0f),
                       "the reference keeps " + one_decimal(-d) + " dB more punch than you");
    }
    // Gives only a note, as no single parameter change is proposed for loudness range.
    if (voice.lra - ref.lra > 3.0f)
        notes.push_back("Your loudness range is " + whole(voice.lra) + " LU against the reference's " + whole(ref.lra) +
                        " LU; the leveler and Intensity even it out");
    const float s = voice.sibilanceDb - ref.sibilanceDb;
    if (s > 2.0f) {
        const std::string r = "your s sounds sit " + one_decimal(s) + " dB stronger than the reference's";
        if (!p.deesser.enabled) suggestions.push_back({"deesser.enabled", false, true, r});
        // With s = 4 the amount rises by 0.2; the cap of 0.3 is reached at s = 6.
        add_suggestion(suggestions, "deesser.amount", amount, round_to(amount + std::min(s * 0.05f, 0.3f), 100.0f), r);
    } else if (s < -3.0f && p.deesser.enabled && amount > 0.15f) {
        // The 0.15 guard keeps the current amount above the 0.1 floor, so this can only lower it:
        // 0.18 becomes 0.1, not 0.08.
        add_suggestion(suggestions, "deesser.amount", amount, round_to(std::max(amount - 0.1f, 0.1f), 100.0f),
                       "the reference keeps " + one_decimal(-s) + " dB more sparkle in its s sounds");
    }
}

// Builds a fresh snapshot, suggestions included, on each call. The engine parameters are copied
// before `a.m` is taken; the library, tone match, job and calibration are then read under one
// lock, so they agree with each other.
AssistantState build_assistant_state(AssistantShared& a) {
    const engine::EngineParams params = a.host->params();
    AssistantState s;
    std::lock_guard g(a.m);
    const AssistantLibrary& lib = a.library;
    std::optional<ReferenceProfile> ref;
    // A selected name that matches no profile leaves `ref` empty, and the state then reports no
    // selection, no suggestions and no music warning.
    if (lib.selected) ref = find_target_curve(lib.profiles, *lib.selected);
    if (ref) {
        if (ref->analysis.music)
            s.warnings.push_back(*ref->analysis.music +
                                 ". The vocal could not be separated, so the match includes the instruments.");
        if (lib.voice) suggestion_rules(lib.voice->analysis, ref->analysis, params, s.suggestions, s.notes);
    }
    for (const auto& m : assistant_macros()) {
        MacroView v{std::string(m.id), std::string(m.label), std::string(m.low), std::string(m.high), 0.0f, {}};
        if (auto it = lib.macros.values.find(std::string(m.id)); it != lib.macros.values.end()) v.value = it->second;
        for (const auto& mv : m.moves) {
            MacroMoveView out;
            out.path = std::string(mv.path);
            // Runs while `a.m` is held. A failed read shows as null instead of failing the whole
            // state.
            auto now = a.host->read_param(mv.path);
            out.now = now ? *now : json(nullptr);
            auto b = lib.macros.base.find(out.path);
            out.base = b != lib.macros.base.end() ? b->second : out.now;
            out.offset = move_contribution(mv, v.value);
            out.atPlus = mv.at_plus;
            out.atMinus = mv.at_minus;
            v.moves.push_back(std::move(out));
        }
        s.macros.push_back(std::move(v));
    }
    s.centred = macros_centred(lib.macros.values);
    s.baseAt = lib.macros.baseAt;
    for (const auto& c : list_target_curves(lib.profiles)) s.references.push_back(summary_of(c));
    if (ref) s.selected = ref->name;
    s.voice = lib.voice;
    s.match.enabled = params.tone.match.enabled;
    s.match.amount = params.tone.match.amount;
    s.match.reference = params.tone.match.reference;
    s.match.gains = params.tone.match.gains;
    if (a.tone_match) {
        s.match.targetDb = a.tone_match->targetDb;
        s.match.skippedHz = a.tone_match->skippedHz;
    }
    s.job = a.job;
    s.jobError = a.job_error;
    s.gainCal = a.gaincal;
    s.gainCalAt = lib.gainCalAt;
    return s;
}

// A flat summary with each macro's id as a top-level key beside `reference`, `match`,
// `matchAmount` and `gainCal`, so a macro must not use one of those four as its id. A macro value
// that is not finite reads as 0, but such a match amount reads as null.
json assistant_status_value(AssistantShared& a) {
    const engine::EngineParams params = a.host->params();
    json out = json::object();
    std::lock_guard g(a.m);
    const AssistantLibrary& lib = a.library;
    for (const auto& m : assistant_macros()) {
        const auto it = lib.macros.values.find(std::string(m.id));
        const float v = it == lib.macros.values.end() ? 0.0f : it->second;
        out[std::string(m.id)] = std::isfinite(v) ? static_cast<double>(v) : 0.0;
    }
    std::optional<ReferenceProfile> ref;
    if (lib.selected) ref = find_target_curve(lib.profiles, *lib.selected);
    out["reference"] = ref ? json(ref->name) : json(nullptr);
    out["match"] = params.tone.match.enabled;
    const float amount = params.tone.match.amount;
    out["matchAmount"] = std::isfinite(amount) ? json(static_cast<double>(amount)) : json(nullptr);
    // A calibration that is done, cancelled or failed reports null here, though the full state
    // still carries it.
    const bool calibrating = a.gaincal && gaincal_running(a.gaincal->step);
    out["gainCal"] = calibrating ? json(std::string(gaincal_step_name(a.gaincal->step))) : json(nullptr);
    return out;
}

// Works from suggestions computed now, not from a list the caller saw earlier. The lock is
// released once the state is built, so the host is called without this function holding it.
Result<AssistantState> assistant_apply_suggestions(AssistantShared& a) {
    const AssistantState state = build_assistant_state(a);
    if (state.suggestions.empty()) return fail("Nothing to suggest right now");
    std::vector<std::string> failures;
    for (const auto& s : state.suggestions) {
        auto r = a.host->producer_change(s.param, s.to, "reference match: " + s.reason);
        // A refused change does not stop the rest, and changes already made are not undone.
        if (!r) failures.push_back(s.param + ": " + r.error());
    }
    // Sent before the failure check, so the front-end also sees the changes that went through in a
    // partly failed run.
    emit_assistant_state(a);
    if (!failures.empty()) {
        std::string text = "Some suggestions could not be applied: ";
        for (std::size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
        return fail(text);
    }
    // Built again because `state` dates from before the changes.
    return build_assistant_state(a);
}

}  // namespace bnk::assistant
