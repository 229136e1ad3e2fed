#include "engine/output/params.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>

#include "log/log.hpp"
#include "engine/output/modes.hpp"
#include "engine/params/params_detail.hpp"
#include "json/reader_record.hpp"
#include "json/tree.hpp"
#include "json/writer.hpp"
#include "settings_files/files.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"

namespace bnk::settings {

template <>
struct JsonRecord<engine::output::OutputParams> {
    static engine::output::OutputParams defaults() { return {}; }
    static nlohmann::json to_value(const engine::output::OutputParams& p) {
        auto v = engine::output::serialize_output_params(p);
        if (!v) throw std::runtime_error(v.error());
        return std::move(*v);
    }
    static Result<engine::output::OutputParams> read_value(const nlohmann::json& v) {
        return engine::output::read_output_params(v);
    }
};

}  // namespace bnk::settings

namespace bnk::engine::output {

using bnk::json::field;
using bnk::json::Presence;
using nlohmann::json;

// ---- readers -----------------------------------------------------------------------------

const bnk::json::RecordDesc<VoicesSettings>& record_descriptor(std::type_identity<VoicesSettings>) {
    static const bnk::json::FieldDesc<VoicesSettings> fields[] = {
        field<&VoicesSettings::enabled>("enabled", Presence::Defaulted),
        field<&VoicesSettings::targetLufs>("targetLufs", Presence::Defaulted),
        field<&VoicesSettings::maxBoostDb>("maxBoostDb", Presence::Defaulted),
        field<&VoicesSettings::maxCutDb>("maxCutDb", Presence::Defaulted),
        field<&VoicesSettings::ceilingDb>("ceilingDb", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<VoicesSettings> d{"struct VoicesSettings", "", [] { return VoicesSettings{}; },
                                                         fields};
    return d;
}

const bnk::json::RecordDesc<UnmaskSettings>& record_descriptor(std::type_identity<UnmaskSettings>) {
    static const bnk::json::FieldDesc<UnmaskSettings> fields[] = {
        field<&UnmaskSettings::enabled>("enabled", Presence::Defaulted),
        field<&UnmaskSettings::lowHz>("lowHz", Presence::Defaulted),
        field<&UnmaskSettings::highHz>("highHz", Presence::Defaulted),
        field<&UnmaskSettings::depthDb>("depthDb", Presence::Defaulted),
        field<&UnmaskSettings::attackMs>("attackMs", Presence::Defaulted),
        field<&UnmaskSettings::releaseMs>("releaseMs", Presence::Defaulted),
        field<&UnmaskSettings::thresholdDb>("thresholdDb", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<UnmaskSettings> d{"struct UnmaskSettings", "", [] { return UnmaskSettings{}; },
                                                         fields};
    return d;
}

const bnk::json::RecordDesc<OutputParams>& record_descriptor(std::type_identity<OutputParams>) {
    static const bnk::json::FieldDesc<OutputParams> fields[] = {
        field<&OutputParams::sourceDevice>("sourceDevice", Presence::Defaulted),
        field<&OutputParams::outputDevice>("outputDevice", Presence::Defaulted),
        field<&OutputParams::mode>("mode", Presence::Defaulted),
        field<&OutputParams::autoSwitchEnabled>("autoSwitchEnabled", Presence::Defaulted),
        field<&OutputParams::autoSwitch>("autoSwitch", Presence::Defaulted),
        field<&OutputParams::chain>("chain", Presence::Defaulted),
        field<&OutputParams::voices>("voices", Presence::Defaulted),
        field<&OutputParams::unmask>("unmask", Presence::Defaulted),
        field<&OutputParams::hpcal>("hpcal", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<OutputParams> d{"struct OutputParams", "", [] { return OutputParams{}; }, fields};
    return d;
}

settings::RecordFile output_record_file() {
    return {"output.json", bnk::json::field_keys(record_descriptor(std::type_identity<OutputParams>{}))};
}

Result<OutputParams> read_output_params(const json& value) {
    auto r = bnk::json::Codec<OutputParams>::value(value);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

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

Result<json> serialize_output_params(const OutputParams& p) {
    try {
        return bnk::json::record_tree(p);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

json serialize_unmask_settings(const UnmaskSettings& u) { return bnk::json::record_tree(u); }

json serialize_voices_settings(const VoicesSettings& v) { return bnk::json::record_tree(v); }

// ---- members by name ---------------------------------------------------------------------

Status set_voices_member(VoicesSettings& v, std::string_view name, std::string_view path, const json& value) {
    using detail::assign;
    if (name == "enabled") return assign(detail::read_bool(path, value), v.enabled);
    if (name == "targetLufs") return assign(detail::read_f32(path, value, -30.0f, -12.0f), v.targetLufs);
    if (name == "maxBoostDb") return assign(detail::read_f32(path, value, 0.0f, 24.0f), v.maxBoostDb);
    if (name == "maxCutDb") return assign(detail::read_f32(path, value, 0.0f, 24.0f), v.maxCutDb);
    if (name == "ceilingDb") return assign(detail::read_f32(path, value, -12.0f, -1.0f), v.ceilingDb);
    return detail::unknown(path);
}

Status set_unmask_member(UnmaskSettings& u, std::string_view name, std::string_view path, const json& value) {
    using detail::assign;
    if (name == "enabled") return assign(detail::read_bool(path, value), u.enabled);
    if (name == "lowHz") return assign(detail::read_f32(path, value, 300.0f, 4000.0f), u.lowHz);
    if (name == "highHz") return assign(detail::read_f32(path, value, 1000.0f, 10000.0f), u.highHz);
    if (name == "depthDb") return assign(detail::read_f32(path, value, 1.0f, 18.0f), u.depthDb);
    if (name == "attackMs") return assign(detail::read_f32(path, value, 1.0f, 500.0f), u.attackMs);
    if (name == "releaseMs") return assign(detail::read_f32(path, value, 20.0f, 3000.0f), u.releaseMs);
    if (name == "thresholdDb") return assign(detail::read_f32(path, value, -90.0f, 0.0f), u.thresholdDb);
    return detail::unknown(path);
}

bool unmask_band_ok(const UnmaskSettings& u) { return !(u.lowHz * 1.25f > u.highHz); }

// ---- the file ----------------------------------------------------------------------------

std::optional<std::filesystem::path> output_json_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "output.json";
}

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

namespace {

// The record again from its own fields, each through the path setter: a refused value
// keeps the default.
template <class R, class Set>
R rebuild(const json& value, std::string_view prefix, Set set) {
    R fresh{};
    if (!value.is_object()) return fresh;
    for (const auto& f : bnk::json::descriptor_of<R>().fields) {
        auto it = value.find(std::string(f.key));
        if (it == value.end()) continue;
        (void)set(fresh, f.key, fmt::format("{}.{}", prefix, f.key), *it);
    }
    return fresh;
}

}  // namespace

bool same_device(const std::optional<std::string>& a, const std::optional<std::string>& b,
                 const EndpointIdResolver& resolve) {
    if (!a || !b) return false;
    if (!resolve) return *a == *b;
    const auto ia = resolve(*a);
    const auto ib = resolve(*b);
    return ia && ib && *ia == *ib;
}

void normalise_output_params(OutputParams& p, const EndpointIdResolver& resolve) {
    sanitize_output_chain(p.chain);
    sanitize_hp_cal_settings(p.hpcal);
    p.voices = rebuild<VoicesSettings>(serialize_voices_settings(p.voices), "voices",
                                       [](VoicesSettings& v, std::string_view k, const std::string& path, const json& x) {
                                           return set_voices_member(v, k, path, x);
                                       });
    p.unmask = rebuild<UnmaskSettings>(serialize_unmask_settings(p.unmask), "unmask",
                                       [](UnmaskSettings& u, std::string_view k, const std::string& path, const json& x) {
                                           return set_unmask_member(u, k, path, x);
                                       });
    if (!unmask_band_ok(p.unmask)) {
        p.unmask.lowHz = 1000.0f;
        p.unmask.highHz = 4000.0f;
    }
    // A chain playing into its own source would feed back.
    if (same_device(p.sourceDevice, p.outputDevice, resolve)) p.outputDevice.reset();
    auto rules = parse_autoswitch_rules("autoSwitch", serialize_auto_rule(p.autoSwitch));
    p.autoSwitch = rules ? std::move(*rules) : std::vector<AutoRule>{};
    if (p.mode && !validate_mode_name(*p.mode)) p.mode.reset();
}

OutputParams load_output_params_from(const std::filesystem::path& path, const EndpointIdResolver& resolve) {
    std::optional<std::string> text = settings::detail::read_module_file(path);
    if (!text) return OutputParams{};
    Result<settings::Lenient<OutputParams>> read = settings::read_lenient<OutputParams>(*text);
    const std::string shown = settings::path_text(path);
    if (!read) {
        log::warn(kParamsLog, "output: ignoring unreadable {}: {}{}", shown, read.error(), settings::keep_unusable_file(path));
        return OutputParams{};
    }
    if (!read->dropped.empty())
        log::warn(kParamsLog, "output: dropped unreadable entries in {}: {}{}", shown, fmt::join(read->dropped, ", "),
                  settings::keep_unusable_file(path));
    settings::keep_unknown_entries(path, read->unknown);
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
