#include "perf/settings.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/reader_record.hpp"
#include "settings_files/lenient.hpp"

namespace bnk::perf {

const bnk::json::RecordDesc<PerfSettings>& record_descriptor(std::type_identity<PerfSettings>) {
    using bnk::json::field;
    using bnk::json::Presence;
    static const bnk::json::FieldDesc<PerfSettings> fields[] = {
        field<&PerfSettings::gameModeAuto>("gameModeAuto", Presence::Defaulted),
        field<&PerfSettings::idleUnload>("idleUnload", Presence::Defaulted),
        field<&PerfSettings::idleUnloadMinutes>("idleUnloadMinutes", Presence::Defaulted),
        field<&PerfSettings::gameUnloadMinutes>("gameUnloadMinutes", Presence::Defaulted),
        field<&PerfSettings::gameLightDenoise>("gameLightDenoise", Presence::Defaulted),
        field<&PerfSettings::gamePauseProducer>("gamePauseProducer", Presence::Defaulted),
        field<&PerfSettings::gameSlowMeters>("gameSlowMeters", Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<PerfSettings> d{"struct PerfSettings", "", [] { return PerfSettings{}; },
                                                       fields};
    return d;
}

settings::RecordFile performance_record_file() {
    return {"performance.json", bnk::json::field_keys(record_descriptor(std::type_identity<PerfSettings>{}))};
}

}  // namespace bnk::perf

namespace bnk::settings {

template <>
struct JsonRecord<perf::PerfSettings> {
    static perf::PerfSettings defaults() { return {}; }
    static nlohmann::json to_value(const perf::PerfSettings& s) { return perf::perf_settings_value(s); }
    static Result<perf::PerfSettings> read_value(const nlohmann::json& v) { return perf::load_perf_settings(v); }
};

}  // namespace bnk::settings

namespace bnk::perf {

namespace {

// A JSON integer of zero or more (no fraction, no exponent, no other type).
std::optional<std::uint64_t> whole_number(const nlohmann::json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::nullopt;
}

}  // namespace

const std::vector<std::string_view>& perf_setting_keys() {
    static const std::vector<std::string_view> keys = {"gameModeAuto",      "idleUnload",       "idleUnloadMinutes",
                                                       "gameUnloadMinutes", "gameLightDenoise", "gamePauseProducer",
                                                       "gameSlowMeters"};
    return keys;
}

Result<PerfSettings> load_perf_settings(const nlohmann::json& value) {
    auto r = bnk::json::Codec<PerfSettings>::value(value);
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

Result<PerfSettings> load_perf_settings_text(std::string_view text) {
    auto r = bnk::json::read_text_document<PerfSettings>(
        text, [](bnk::json::TextReader& t) { return bnk::json::Codec<PerfSettings>::text(t); });
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

void serialize_perf_settings(json::Writer& w, const PerfSettings& s) { bnk::json::Codec<PerfSettings>::write(w, s); }

void write_json(json::Writer& w, const PerfSettings& s) { serialize_perf_settings(w, s); }

nlohmann::json perf_settings_value(const PerfSettings& s) { return bnk::json::record_tree(s); }

void sanitize_perf_settings(PerfSettings& s) {
    if (s.idleUnloadMinutes < 1 || s.idleUnloadMinutes > 240) s.idleUnloadMinutes = 10;
    if (s.gameUnloadMinutes > 60) s.gameUnloadMinutes = 2;
}

PerfSettings load_perf_settings_file(const std::filesystem::path& file) {
    auto s = settings::load_lenient<PerfSettings>(file);
    sanitize_perf_settings(s);
    return s;
}

Status apply_perf_setting(PerfSettings& s, std::string_view path, const nlohmann::json& value) {
    auto flag = [&](bool& field) -> Status {
        if (!value.is_boolean()) return fail(fmt::format("{} must be true or false", path));
        field = value.get<bool>();
        return {};
    };
    auto minutes = [&](std::uint32_t& field, std::uint64_t lo, std::uint64_t hi) -> Status {
        auto n = whole_number(value);
        if (!n) return fail(fmt::format("{} must be a whole number of minutes", path));
        if (*n < lo || *n > hi) return fail(fmt::format("{} must be between {} and {} minutes", path, lo, hi));
        field = static_cast<std::uint32_t>(*n);
        return {};
    };
    if (path == "gameModeAuto") return flag(s.gameModeAuto);
    if (path == "idleUnload") return flag(s.idleUnload);
    if (path == "idleUnloadMinutes") return minutes(s.idleUnloadMinutes, 1, 240);
    if (path == "gameUnloadMinutes") return minutes(s.gameUnloadMinutes, 0, 60);
    if (path == "gameLightDenoise") return flag(s.gameLightDenoise);
    if (path == "gamePauseProducer") return flag(s.gamePauseProducer);
    if (path == "gameSlowMeters") return flag(s.gameSlowMeters);
    std::string known;
    for (auto k : perf_setting_keys()) known += (known.empty() ? "" : ", ") + std::string(k);
    return fail(fmt::format("Unknown performance setting \"{}\" (known: {})", path, known));
}

}  // namespace bnk::perf
