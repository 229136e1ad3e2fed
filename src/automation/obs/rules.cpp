/*
 * Maps the OBS rules to and from JSON, checks them and loads them from disk. Three record
 * descriptors name the keys, and the strict read, the text, the value tree and the file's key list
 * all draw on them. The JsonRecord specialisation hands the same read and write functions to the
 * settings loader. Trimming and range checks are separate from reading: they happen in
 * normalise_obs_rules, which neither reading nor loading calls here.
 */
#include "automation/obs/rules.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "json/excerpt.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/text.hpp"

namespace bnk::automation::obs {

namespace bj = bnk::json;
using nlohmann::json;

// A new SceneRule member needs a line here to be read and written, and the element count in the
// description text has to follow the list. The factory supplies SceneRule{}, in which crossfadeMs
// is 300 and every optional is unset.
const bj::RecordDesc<SceneRule>& record_descriptor(std::type_identity<SceneRule>) {
    using P = bj::Presence;
    static const bj::FieldDesc<SceneRule> fields[] = {
        bj::field<&SceneRule::obsScene>("obsScene", P::Defaulted),
        bj::field<&SceneRule::profile>("profile", P::Defaulted),
        bj::field<&SceneRule::scene>("scene", P::Defaulted),
        bj::field<&SceneRule::voicePreset>("voicePreset", P::Defaulted),
        bj::field<&SceneRule::duckingPreset>("duckingPreset", P::Defaulted),
        bj::field<&SceneRule::outputMode>("outputMode", P::Defaulted),
        bj::field<&SceneRule::vmicsPreset>("vmicsPreset", P::Defaulted),
        bj::field<&SceneRule::gameMode>("gameMode", P::Defaulted),
        bj::field<&SceneRule::snapshot>("snapshot", P::Defaulted),
        bj::field<&SceneRule::tune>("tune", P::Defaulted),
        bj::field<&SceneRule::harmony>("harmony", P::Defaulted),
        bj::field<&SceneRule::harmonyPreset>("harmonyPreset", P::Defaulted),
        bj::field<&SceneRule::restoreOnLeave>("restoreOnLeave", P::Defaulted),
        bj::field<&SceneRule::crossfadeMs>("crossfadeMs", P::Defaulted),
    };
    static const bj::RecordDesc<SceneRule> desc{"struct SceneRule", "struct SceneRule with 14 elements",
                                                [] { return SceneRule{}; }, fields};
    return desc;
}

const bj::RecordDesc<OutputRule>& record_descriptor(std::type_identity<OutputRule>) {
    using P = bj::Presence;
    static const bj::FieldDesc<OutputRule> fields[] = {
        bj::field<&OutputRule::recordEverything>("recordEverything", P::Defaulted),
        bj::field<&OutputRule::ducking>("ducking", P::Defaulted),
        bj::field<&OutputRule::gameMode>("gameMode", P::Defaulted),
    };
    static const bj::RecordDesc<OutputRule> desc{"struct OutputRule", "struct OutputRule with 3 elements",
                                                 [] { return OutputRule{}; }, fields};
    return desc;
}

const bj::RecordDesc<ObsRules>& record_descriptor(std::type_identity<ObsRules>) {
    using P = bj::Presence;
    static const bj::FieldDesc<ObsRules> fields[] = {
        bj::field<&ObsRules::sceneRules>("sceneRules", P::Defaulted),
        bj::field<&ObsRules::onRecord>("onRecord", P::Defaulted),
        bj::field<&ObsRules::onStream>("onStream", P::Defaulted),
        bj::field<&ObsRules::revertOnStop>("revertOnStop", P::Defaulted),
        bj::field<&ObsRules::muteSource>("muteSource", P::Defaulted),
    };
    static const bj::RecordDesc<ObsRules> desc{"struct ObsRules", "struct ObsRules with 5 elements",
                                               [] { return ObsRules{}; }, fields};
    return desc;
}

// The keys are taken from the ObsRules descriptor, so a member added there reaches the start-up
// check without a second list.
settings::RecordFile obs_record_file() {
    return {"obs.json", bnk::json::field_keys(record_descriptor(std::type_identity<ObsRules>{}))};
}

// Only the error's text is passed on; the reader's own error type ends here.
Result<ObsRules> read_obs_rules(const json& value) {
    auto r = bj::read_record_value(value, bj::descriptor_of<ObsRules>());
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

std::string obs_rules_text(const ObsRules& rules, bool pretty) {
    return bj::record_text(rules, pretty ? bj::Layout::Pretty : bj::Layout::Compact, 512);
}

json obs_rules_value(const ObsRules& rules) { return bj::record_tree(rules); }

namespace {

// Blank text becomes unset, so "  Main " turns into "Main" and "   " into none. The trimmed view
// points into `s` itself, hence the separate string built before the assignment overwrites it.
void trim_opt(std::optional<std::string>& s) {
    if (!s) return;
    const std::string_view t = settings::trim_unicode(*s);
    if (t.empty()) s.reset();
    else s = std::string(t);
}

}  // namespace

// Works on its own copy and stops at the first problem, so a failure hands back no half-cleaned
// rules. Rules are numbered from 1 in the messages.
Result<ObsRules> normalise_obs_rules(ObsRules rules) {
    std::size_t n = 0;
    for (SceneRule& r : rules.sceneRules) {
        ++n;
        r.obsScene = std::string(settings::trim_unicode(r.obsScene));
        // Tested after the trim, so a name made up of spaces is refused as well.
        if (r.obsScene.empty()) return fail(fmt::format("Rule {} has no OBS scene; pick the scene it reacts to", n));
        for (auto* s : {&r.profile, &r.scene, &r.voicePreset, &r.duckingPreset, &r.outputMode, &r.vmicsPreset,
                        &r.snapshot, &r.harmonyPreset})
            trim_opt(*s);
        // An unset preset passes. The comparison is exact, so "Third" is refused while " third "
        // has already been trimmed to a match.
        if (r.harmonyPreset &&
            std::find(HARMONY_PRESETS.begin(), HARMONY_PRESETS.end(), *r.harmonyPreset) == HARMONY_PRESETS.end())
            return fail(fmt::format("Rule {}: \"{}\" is not a harmony preset ({})", n,
                                    bnk::json::excerpt(*r.harmonyPreset), fmt::join(HARMONY_PRESETS, ", ")));
        // Too long a fade is shortened without an error: 9000 becomes 5000, and 0 stays 0.
        r.crossfadeMs = std::min(r.crossfadeMs, kMaxCrossfadeMs);
    }
    // Exactly 100 rules pass and 101 fail. As this follows the loop, a problem inside a rule is
    // reported before the count. The message spells the limit out, so it has to change along with
    // kMaxSceneRules.
    if (rules.sceneRules.size() > kMaxSceneRules) return fail("At most 100 scene rules");
    trim_opt(rules.muteSource);
    return rules;
}

}  // namespace bnk::automation::obs

namespace bnk::settings {
// The specialisation must sit in the template's namespace and be declared before
// load_lenient<ObsRules> is instantiated below, which is why the OBS namespace is closed and
// reopened around it.
template <>
struct JsonRecord<automation::obs::ObsRules> {
    static automation::obs::ObsRules defaults() { return {}; }
    static nlohmann::json to_value(const automation::obs::ObsRules& r) { return automation::obs::obs_rules_value(r); }
    static Result<automation::obs::ObsRules> read_value(const nlohmann::json& v) {
        return automation::obs::read_obs_rules(v);
    }
};
}  // namespace bnk::settings

namespace bnk::automation::obs {

ObsRules load_obs_rules_file(const std::filesystem::path& path) {
    return settings::load_lenient<ObsRules>(path);
}

}  // namespace bnk::automation::obs
