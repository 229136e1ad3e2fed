#include "automation/obs/rules.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "json/reader_record.hpp"
#include "json/writer.hpp"
#include "settings/lenient.hpp"
#include "settings/text.hpp"

namespace bnk::automation::obs {

namespace bj = bnk::json;
using nlohmann::json;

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

namespace {

template <class W>
void opt_bool(W& w, const std::optional<bool>& b) {
    if (b) w.boolean(*b);
    else w.null();
}

template <class W>
void write_output_rule(W& w, const OutputRule& r) {
    w.begin_object();
    w.key("recordEverything").boolean(r.recordEverything);
    w.key("ducking").boolean(r.ducking);
    w.key("gameMode").boolean(r.gameMode);
    w.end_object();
}

}  // namespace

template <class W>
void write_json(W& w, const ObsRules& rules) {
    w.begin_object();
    w.key("sceneRules").begin_array();
    for (const SceneRule& r : rules.sceneRules) {
        w.begin_object();
        w.key("obsScene").str(r.obsScene);
        w.key("profile").opt_str(r.profile);
        w.key("scene").opt_str(r.scene);
        w.key("voicePreset").opt_str(r.voicePreset);
        w.key("duckingPreset").opt_str(r.duckingPreset);
        w.key("outputMode").opt_str(r.outputMode);
        w.key("vmicsPreset").opt_str(r.vmicsPreset);
        w.key("gameMode");
        opt_bool(w, r.gameMode);
        w.key("snapshot").opt_str(r.snapshot);
        w.key("tune");
        opt_bool(w, r.tune);
        w.key("harmony");
        opt_bool(w, r.harmony);
        w.key("harmonyPreset").opt_str(r.harmonyPreset);
        w.key("restoreOnLeave").boolean(r.restoreOnLeave);
        w.key("crossfadeMs").u64(r.crossfadeMs);
        w.end_object();
    }
    w.end_array();
    w.key("onRecord");
    write_output_rule(w, rules.onRecord);
    w.key("onStream");
    write_output_rule(w, rules.onStream);
    w.key("revertOnStop").boolean(rules.revertOnStop);
    w.key("muteSource").opt_str(rules.muteSource);
    w.end_object();
}

Result<ObsRules> read_obs_rules(const json& value) {
    auto r = bj::read_record_value(value, bj::descriptor_of<ObsRules>());
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

std::string obs_rules_text(const ObsRules& rules, bool pretty) {
    bj::Writer w(pretty ? bj::Layout::Pretty : bj::Layout::Compact, 512);
    write_json(w, rules);
    return w.take();
}

json obs_rules_value(const ObsRules& rules) {
    bj::TreeWriter w;
    write_json(w, rules);
    return w.take();
}

namespace {

void trim_opt(std::optional<std::string>& s) {
    if (!s) return;
    const std::string_view t = settings::trim_unicode(*s);
    if (t.empty()) s.reset();
    else s = std::string(t);
}

}  // namespace

Result<ObsRules> normalise_obs_rules(ObsRules rules) {
    std::size_t n = 0;
    for (SceneRule& r : rules.sceneRules) {
        ++n;
        r.obsScene = std::string(settings::trim_unicode(r.obsScene));
        if (r.obsScene.empty()) return fail(fmt::format("Rule {} has no OBS scene; pick the scene it reacts to", n));
        for (auto* s : {&r.profile, &r.scene, &r.voicePreset, &r.duckingPreset, &r.outputMode, &r.vmicsPreset,
                        &r.snapshot, &r.harmonyPreset})
            trim_opt(*s);
        if (r.harmonyPreset &&
            std::find(HARMONY_PRESETS.begin(), HARMONY_PRESETS.end(), *r.harmonyPreset) == HARMONY_PRESETS.end())
            return fail(fmt::format("Rule {}: \"{}\" is not a harmony preset ({})", n, *r.harmonyPreset,
                                    fmt::join(HARMONY_PRESETS, ", ")));
        r.crossfadeMs = std::min(r.crossfadeMs, kMaxCrossfadeMs);
    }
    if (rules.sceneRules.size() > kMaxSceneRules) return fail("At most 100 scene rules");
    trim_opt(rules.muteSource);
    return rules;
}

}  // namespace bnk::automation::obs

namespace bnk::settings {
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
