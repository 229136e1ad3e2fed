/*
 * Describes the saved output settings once, as field descriptors, and builds the JSON readers, the
 * JSON writers and the per-path change rules on them. A single change passes the setters near the
 * top, which refuse a bad value and leave the record as it was. A load reads leniently and then
 * runs normalise_output_params, which repairs or drops bad values instead of refusing them. Saving
 * turns the record into text first and hands that to the atomic file writer. No state is kept here
 * between calls: callers own the record and pass it in.
 */
#include "engine/output/params.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "log/log.hpp"
#include "engine/output/modes.hpp"
#include "engine/params/params_detail.hpp"
#include "engine/params/params_rules.hpp"
#include "json/reader_record.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"

namespace bnk::settings {

// Connects the record to the generic settings-file code; load_output_params_from depends on it
// when it calls read_lenient_file. Each member forwards to the functions below, so the file code
// and direct callers share one reader and one writer.
template <>
struct JsonRecord<engine::output::OutputParams> {
    static engine::output::OutputParams defaults() { return {}; }
    static nlohmann::json to_value(const engine::output::OutputParams& p) {
        auto v = engine::output::serialize_output_params(p);
        // This signature has no room for an error result, so a failed serialisation travels on as
        // an exception carrying the same text.
        if (!v) throw std::runtime_error(v.error());
        return std::move(*v);
    }
    static Result<engine::output::OutputParams> read_value(const nlohmann::json& v) {
        return engine::output::read_output_params(v);
    }
    static std::string file_text(const engine::output::OutputParams& p) { return engine::output::output_params_text(p); }
};

}  // namespace bnk::settings

namespace bnk::engine::output {

using bnk::json::Presence;
using nlohmann::json;

// ---- readers -----------------------------------------------------------------------------

namespace {

using rules::boolean;
using rules::leaf;
using rules::nested;
using rules::number;
constexpr auto Dflt = Presence::Defaulted;

// A chain playing into its own source would feed back.
Status set_device(OutputParams& p, bool source, std::string_view path, const json& value) {
    // Stays empty for null and for a string of nothing but white space, so both clear the device.
    // Other text is stored as given, without trimming.
    std::optional<std::string> next;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (!detail::trim_unicode(text).empty()) next = text;
    } else if (!value.is_null()) {
        return fail(fmt::format("{} needs a device name or null", path));
    }
    // The new value is tested against the opposite device as plain text, and the record is written
    // only after that test passes. With source "A" and output "B", setting the source to "B"
    // fails; to swap the two, clear one of them first. Two empty devices do not clash.
    const auto& other = source ? p.outputDevice : p.sourceDevice;
    if (next && other && *next == *other)
        return fail(source ? "The source and the output cannot be the same device (that would be a feedback loop)"
                           : "The output cannot be the source device itself (that would be a feedback loop)");
    (source ? p.sourceDevice : p.outputDevice) = std::move(next);
    return {};
}
Status set_source(OutputParams& p, const rules::Check&, std::string_view path, const json& v) {
    return set_device(p, true, path, v);
}
Status set_output(OutputParams& p, const rules::Check&, std::string_view path, const json& v) {
    return set_device(p, false, path, v);
}

// The list is replaced whole: it is parsed completely before the assignment, so one bad rule
// leaves the present list untouched.
Status set_auto_switch(OutputParams& p, const rules::Check&, std::string_view path, const json& v) {
    auto parsed = parse_autoswitch_rules(path, v);
    if (!parsed) return fail(std::move(parsed.error()));
    p.autoSwitch = std::move(*parsed);
    return {};
}

// Checks the two edges together, since each can be within its own range and still clash. With
// lowHz 1000 the top must be at least 1250, and exactly 1250 passes; 3000 and 3500 fail because
// 3000 × 1.25 is 3750.
Status unmask_band_holds(const OutputParams& p, std::string_view path) {
    if (unmask_band_ok(p.unmask)) return {};
    return fail(fmt::format("{}: the band needs its top at least a third of an octave above its bottom ({:.0f} .. {:.0f} Hz)",
                            path, p.unmask.lowHz, p.unmask.highHz));
}

}  // namespace

// The number pairs in these descriptors are the lowest and highest value a field accepts. The
// defaults come from the struct initialisers in the header, so a changed default must stay inside
// the range given here.
BNK_DESCRIPTOR(VoicesSettings, "struct VoicesSettings", "", [] { return VoicesSettings{}; },
               leaf<&VoicesSettings::enabled>("enabled", Dflt, boolean()),
               leaf<&VoicesSettings::targetLufs>("targetLufs", Dflt, number(-30, -12)),
               leaf<&VoicesSettings::maxBoostDb>("maxBoostDb", Dflt, number(0, 24)),
               leaf<&VoicesSettings::maxCutDb>("maxCutDb", Dflt, number(0, 24)),
               leaf<&VoicesSettings::ceilingDb>("ceilingDb", Dflt, number(-12, -1)))

BNK_DESCRIPTOR(UnmaskSettings, "struct UnmaskSettings", "", [] { return UnmaskSettings{}; },
               leaf<&UnmaskSettings::enabled>("enabled", Dflt, boolean()),
               leaf<&UnmaskSettings::lowHz>("lowHz", Dflt, number(300, 4000)),
               leaf<&UnmaskSettings::highHz>("highHz", Dflt, number(1000, 10000)),
               leaf<&UnmaskSettings::depthDb>("depthDb", Dflt, number(1, 18)),
               leaf<&UnmaskSettings::attackMs>("attackMs", Dflt, number(1, 500)),
               leaf<&UnmaskSettings::releaseMs>("releaseMs", Dflt, number(20, 3000)),
               leaf<&UnmaskSettings::thresholdDb>("thresholdDb", Dflt, number(-90, 0)))

BNK_DESCRIPTOR(OutputParams, "struct OutputParams", "", [] { return OutputParams{}; },
               leaf<&OutputParams::sourceDevice>("sourceDevice", Dflt, rules::device(), &set_source),
               leaf<&OutputParams::outputDevice>("outputDevice", Dflt, rules::device(), &set_output),
               rules::unset<&OutputParams::mode>("mode", Dflt),
               leaf<&OutputParams::autoSwitchEnabled>("autoSwitchEnabled", Dflt, boolean()),
               leaf<&OutputParams::autoSwitch>("autoSwitch", Dflt, rules::own(), &set_auto_switch),
               nested<&OutputParams::chain>("chain", Dflt), nested<&OutputParams::voices>("voices", Dflt),
               nested<&OutputParams::unmask>("unmask", Dflt).held_by(&unmask_band_holds),
               nested<&OutputParams::hpcal>("hpcal", Dflt))

// The calibration's switch is its only path; its profiles change whole (hpcal.cpp).
const rules::Rules<HpCalSettings>& path_rules(std::type_identity<HpCalSettings>) {
    // Both objects are static because the function returns a reference that has to outlive the
    // call.
    static const rules::Entry<HpCalSettings> entries[] = {rules::live<&HpCalSettings::enabled>("enabled", boolean())};
    static const rules::Rules<HpCalSettings> r{entries, ""};
    return r;
}

// The member names come from the descriptor, so a field added there reaches the start-up check
// without a second list to update.
settings::RecordFile output_record_file() {
    return {"output.json", bnk::json::field_keys(record_descriptor(std::type_identity<OutputParams>{}))};
}

Result<OutputParams> read_output_params(const json& value) {
    auto r = bnk::json::Codec<OutputParams>::value(value);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

// Does a full strict read and discards the record, so the answer always agrees with
// read_output_params.
bool output_params_loadable(const json& object) { return read_output_params(object).has_value(); }

Result<UnmaskSettings> read_unmask_settings(const json& value) {
    auto r = bnk::json::Codec<UnmaskSettings>::value(value);
    if (!r) return fail(r.error().text());
    return *r;
}

Result<VoicesSettings> read_voices_settings(const json& value) {
    auto r = bnk::json::Codec<VoicesSettings>::value(value);
    if (!r) return fail(r.error().text());
    return *r;
}

// ---- writers -----------------------------------------------------------------------------

std::string output_params_text(const OutputParams& p) { return bnk::json::record_text(p, bnk::json::Layout::Pretty, 4096); }

std::string output_params_compact(const OutputParams& p) {
    return bnk::json::record_text(p, bnk::json::Layout::Compact, 2048);
}

// The tree builder may throw; callers get that as a failed result holding the exception's text.
Result<json> serialize_output_params(const OutputParams& p) {
    try {
        return bnk::json::record_tree(p);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

json serialize_unmask_settings(const UnmaskSettings& u) { return bnk::json::record_tree(u); }

json serialize_voices_settings(const VoicesSettings& v) { return bnk::json::record_tree(v); }

// ---- rules across fields -----------------------------------------------------------------

bool unmask_band_ok(const UnmaskSettings& u) { return !(u.lowHz * 1.25f > u.highHz); }

// ---- the file ----------------------------------------------------------------------------

std::optional<std::filesystem::path> output_json_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "output.json";
}

// The text is complete before the file is touched, so a record that cannot be serialised leaves
// the file on disk as it was.
Status save_output_params_to(const std::filesystem::path& path, const OutputParams& p) {
    std::string text;
    try {
        text = output_params_text(p);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return settings::write_json_text_atomically(path, text);
}

Status save_output_params(const OutputParams& p) {
    auto path = output_json_path();
    if (!path) return fail("No configuration directory available");
    return save_output_params_to(*path, p);
}

// An unset device matches nothing, not even another unset one. With a resolver, two different
// texts match when they lead to one endpoint id, while identical texts that resolve to nothing do
// not match.
bool same_device(const std::optional<std::string>& a, const std::optional<std::string>& b,
                 const EndpointIdResolver& resolve) {
    if (!a || !b) return false;
    if (!resolve) return *a == *b;
    const auto ia = resolve(*a);
    const auto ib = resolve(*b);
    return ia && ib && *ia == *ib;
}

// Works in place and reports nothing to the caller. The band test must follow the rebuild of
// unmask, so that it judges the final edges.
void normalise_output_params(OutputParams& p, const EndpointIdResolver& resolve) {
    sanitize_output_chain(p.chain);
    sanitize_hp_cal_settings(p.hpcal);
    rules::rebuild(p.voices, "voices.");
    rules::rebuild(p.unmask, "unmask.");
    // Both edges return to their defaults together, as moving one alone could still leave a clash.
    // For example, 3800 and 4000 fail (3800 × 1.25 is 4750) and become 1000 and 4000; the other
    // unmask fields stay.
    if (!unmask_band_ok(p.unmask)) {
        p.unmask.lowHz = 1000.0f;
        p.unmask.highHz = 4000.0f;
    }
    // A chain playing into its own source would feed back.
    if (same_device(p.sourceDevice, p.outputDevice, resolve)) p.outputDevice.reset();
    // Writing the rules out and parsing them again puts them through the same parser as
    // set_auto_switch. If that parser refuses the list, the whole list is emptied.
    auto rules = parse_autoswitch_rules("autoSwitch", serialize_auto_rule(p.autoSwitch));
    p.autoSwitch = rules ? std::move(*rules) : std::vector<AutoRule>{};
    // Tests only the form of the name, not whether such a mode exists. A refused name leaves the
    // mode unset rather than going back to "Flat".
    if (p.mode && !validate_mode_name(*p.mode)) p.mode.reset();
}

// Missing text or a failed lenient read gives plain defaults, which skip normalisation. Only a
// record that was really read is normalised and logged as loaded.
OutputParams load_output_params_from(const std::filesystem::path& path, const EndpointIdResolver& resolve) {
    std::optional<std::string> text = settings::detail::read_module_file(path);
    if (!text) return OutputParams{};
    auto read = settings::read_lenient_file<OutputParams>(path, *text, {"output", kParamsLog});
    if (!read) return OutputParams{};
    const std::string shown = settings::path_text(path);
    OutputParams p = std::move(read->record);
    normalise_output_params(p, resolve);
    log::info(kParamsLog, "output: loaded {}", shown);
    return p;
}

OutputParams load_output_params(const EndpointIdResolver& resolve) {
    auto path = output_json_path();
    if (!path) return OutputParams{};
    return load_output_params_from(*path, resolve);
}

nlohmann::json UnmaskSummary::to_value() const {
    using bnk::json::f32_json;
    return {{"enabled", enabled}, {"depthDb", f32_json(depthDb)}, {"lowHz", f32_json(lowHz)}, {"highHz", f32_json(highHz)}};
}

}  // namespace bnk::engine::output
