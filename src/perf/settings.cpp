/*
 * Reads, writes and changes the performance settings through one table of fields, so key names and
 * ranges are stated once. Loading a file is lenient and is followed by a repair of the minute
 * values, whereas changing a single key answers with an error text when it is refused.
 */
#include "perf/settings.hpp"

#include <nlohmann/json.hpp>

#include "json/key_rules.hpp"
#include "json/reader_record.hpp"
#include "settings_files/lenient.hpp"

namespace bnk::perf {

// The argument carries no data and merely selects the overload for this type. Fields and
// descriptor are static because the returned reference, and the descriptor's own view of the
// fields, must outlive the call.
const bnk::json::RecordDesc<PerfSettings>& record_descriptor(std::type_identity<PerfSettings>) {
    namespace bj = bnk::json;
    using bj::field;
    constexpr auto d = bj::Presence::Defaulted;
    // The placeholders stand for the key and its bounds, as in "idleUnloadMinutes must be between
    // 1 and 240 minutes". The game time may also be 0, which unloads the voice as soon as it is
    // unused.
    constexpr bj::KeyTexts minutes{"{0} must be a whole number of minutes", "{0} must be between {1} and {2} minutes"};
    static const bj::FieldDesc<PerfSettings> fields[] = {
        field<&PerfSettings::gameModeAuto>("gameModeAuto", d, bj::flag()),
        field<&PerfSettings::idleUnload>("idleUnload", d, bj::flag()),
        field<&PerfSettings::idleUnloadMinutes>("idleUnloadMinutes", d, bj::whole(1, 240, minutes)),
        field<&PerfSettings::gameUnloadMinutes>("gameUnloadMinutes", d, bj::whole(0, 60, minutes)),
        field<&PerfSettings::gameLightDenoise>("gameLightDenoise", d, bj::flag()),
        field<&PerfSettings::gamePauseProducer>("gamePauseProducer", d, bj::flag()),
        field<&PerfSettings::gameSlowMeters>("gameSlowMeters", d, bj::flag()),
    };
    static const bj::RecordDesc<PerfSettings> desc{"struct PerfSettings", "", [] { return PerfSettings{}; }, fields};
    return desc;
}

settings::RecordFile performance_record_file() {
    // The key list is derived from the descriptor, so a new field there joins it without a second
    // edit.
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
    // A value out of range is replaced by a fixed one, not moved to the nearest bound: 500 becomes
    // 10, not 240.
    if (s.idleUnloadMinutes < 1 || s.idleUnloadMinutes > 240) s.idleUnloadMinutes = 10;
    // 0 is a valid value here, so only the upper end is tested.
    if (s.gameUnloadMinutes > 60) s.gameUnloadMinutes = 2;
}

PerfSettings load_perf_settings_file(const std::filesystem::path& file) {
    auto s = settings::load_lenient<PerfSettings>(file);
    // Runs on whatever the lenient load returned, so callers get minutes within the table's
    // ranges.
    sanitize_perf_settings(s);
    return s;
}

Status apply_perf_setting(PerfSettings& s, std::string_view path, const nlohmann::json& value) {
    // Works on the caller's record directly; perf_set passes a copy, so a refused value never
    // reaches the live settings.
    return json::apply_key(json::descriptor_of<PerfSettings>(), s, path, value,
                           "Unknown performance setting \"{0}\" (known: {1})");
}

}  // namespace bnk::perf
