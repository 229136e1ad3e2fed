/*
 * Moves the producer's settings between the struct, its JSON form and producer.json. Two
 * descriptor tables hold the keys and their rules, and the reader, the writer and the list of
 * top-level keys all work from them. Reading takes numbers of any size; sanitize() then pulls them
 * into range, which both text readers do before they hand out a record, while
 * read_producer_settings() does not. The file writer at the end knows nothing of settings and
 * takes any path and bytes.
 */
#include "producer/settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>

#include "json/key_rules.hpp"
#include "json/record_forms.hpp"
#include "log/log.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"

namespace bnk::producer {

namespace bj = bnk::json;
using bj::Presence;

// The file keeps a float as the double of the same value, not as the float's shortest text.
using bj::WideF32;

namespace {

constexpr std::string_view kNeedsFlag = "{0} needs true or false";
constexpr bj::KeyTexts kNeedsNumber{"{0} needs a number"};
// Given as both ends of a range, so that a number is not refused for its size; the limits are
// applied later by sanitize().
constexpr double kUnbounded = std::numeric_limits<double>::infinity();

// Any number, as its whole part within the member's range; sanitize() then holds it to the setting's own.
Result<std::uint32_t> count_value(const bj::KeyRule& r, std::string_view key, const nlohmann::json& v) {
    if (!v.is_number()) return fail(bj::key_text(r.wrong_type, key));
    const double d = v.get<double>();
    // The clamp must come before the cast, because converting a double outside the target's range
    // is undefined; NaN would pass through the clamp, so it is taken out first. 20.9 gives 20, -5
    // gives 0 and 1e12 gives 4294967295.
    return std::isnan(d) ? 0u : static_cast<std::uint32_t>(std::clamp(std::trunc(d), 0.0, 4294967295.0));
}

}  // namespace

// The argument carries only a type, which picks the overload. The table is a function static:
// built once, on the first call, and valid until the program ends, so callers may keep the
// reference.
const bj::RecordDesc<AutoFlags>& record_descriptor(std::type_identity<AutoFlags>) {
    constexpr auto Def = Presence::Defaulted;
    static const bj::FieldDesc<AutoFlags> fields[] = {
        bj::field<&AutoFlags::noise>("noise", Def, bj::flag(kNeedsFlag)),
        bj::field<&AutoFlags::sibilance>("sibilance", Def, bj::flag(kNeedsFlag)),
        bj::field<&AutoFlags::plosives>("plosives", Def, bj::flag(kNeedsFlag)),
        bj::field<&AutoFlags::proximity>("proximity", Def, bj::flag(kNeedsFlag)),
        bj::field<&AutoFlags::headroom>("headroom", Def, bj::flag(kNeedsFlag)),
    };
    static const bj::RecordDesc<AutoFlags> desc{"struct AutoFlags", "", [] { return AutoFlags{}; }, fields,
                                                bj::Forms::ObjectOnly};
    return desc;
}

const bj::RecordDesc<ProducerSettings>& record_descriptor(std::type_identity<ProducerSettings>) {
    using P = ProducerSettings;
    constexpr auto Def = Presence::Defaulted;
    constexpr auto any_number = bj::number(-kUnbounded, kUnbounded, kNeedsNumber);
    // Counts go through count_value, so a fraction or a negative number is converted and not
    // refused.
    constexpr auto count = bj::own<&count_value>(any_number);
    static const bj::FieldDesc<P> fields[] = {
        bj::field<&P::autoFlags>("auto", Def, bj::sub()),
        bj::field<&P::slowEnabled>("slowEnabled", Def, bj::flag(kNeedsFlag)),
        bj::field<&P::slowIntervalS>("slowIntervalS", Def, count),
        bj::field<&P::targetLufs, WideF32>("targetLufs", Def, any_number),
        bj::field<&P::targetSpeechRmsDb, WideF32>("targetSpeechRmsDb", Def, any_number),
        bj::field<&P::callsPerHourCap>("callsPerHourCap", Def, count),
        bj::field<&P::maxTokensPerCall>("maxTokensPerCall", Def, count),
    };
    static const bj::RecordDesc<P> desc{"struct ProducerSettings", "", [] { return P{}; }, fields,
                                        bj::Forms::ObjectOnly};
    return desc;
}

nlohmann::json ProducerSettings::to_value(const ProducerSettings& s) { return bj::record_tree(s); }

// The result is not sanitised: a slowIntervalS of 5 comes back as 5. Callers that need values in
// range must call sanitize() themselves.
Result<ProducerSettings> read_producer_settings(const nlohmann::json& v) {
    auto r = bj::read_record_value(v, bj::descriptor_of<ProducerSettings>());
    if (!r) return fail(r.error().text());
    return std::move(*r);
}

void sanitize(ProducerSettings& s) {
    s.slowIntervalS = std::clamp<std::uint32_t>(s.slowIntervalS, 10, 300);
    // std::clamp hands NaN back unchanged, hence the test first. An infinity also takes the
    // default, not the nearer limit: -5 becomes -10, but infinity becomes -16.
    s.targetLufs = std::isfinite(s.targetLufs) ? std::clamp(s.targetLufs, -24.0f, -10.0f) : -16.0f;
    s.targetSpeechRmsDb = std::isfinite(s.targetSpeechRmsDb) ? std::clamp(s.targetSpeechRmsDb, -24.0f, -12.0f) : -18.0f;
    // The lowest cap is 1, so a 0 in the file does not stop the calls; slowEnabled is the switch
    // for that.
    s.callsPerHourCap = std::clamp<std::uint32_t>(s.callsPerHourCap, 1, 1000);
    s.maxTokensPerCall = std::clamp<std::uint32_t>(s.maxTokensPerCall, 256, 4096);
}

std::string settings_file_text(const ProducerSettings& s) { return bj::record_text(s, bj::Layout::Pretty, 256); }

settings::RecordFile producer_record_file() {
    return {"producer.json", bj::field_keys(bj::descriptor_of<ProducerSettings>())};
}

}  // namespace bnk::producer

// Has to stand before the first use of the lenient reader with this type further down, since a
// specialisation must be declared before it would be instantiated. It also has to sit outside
// bnk::producer, which does not enclose bnk::settings; that is why the namespace is closed and
// opened again.
template <>
struct bnk::settings::JsonRecord<bnk::producer::ProducerSettings> {
    static bnk::producer::ProducerSettings defaults() { return {}; }
    static nlohmann::json to_value(const bnk::producer::ProducerSettings& r) {
        return bnk::producer::ProducerSettings::to_value(r);
    }
    static bnk::Result<bnk::producer::ProducerSettings> read_value(const nlohmann::json& v) {
        return bnk::producer::read_producer_settings(v);
    }
    static std::string file_text(const bnk::producer::ProducerSettings& s) { return bnk::producer::settings_file_text(s); }
};

namespace bnk::producer {

namespace {
Result<settings::Lenient<ProducerSettings>> read_settings_text(std::string_view text) {
    auto read = settings::read_lenient<ProducerSettings>(text);
    if (!read) return fail(read.error());
    sanitize(read->record);
    return read;
}
}  // namespace

Result<ProducerSettings> parse_settings_text(std::string_view text) {
    auto read = read_settings_text(text);
    if (!read) return fail(read.error());
    return std::move(read->record);
}

// Reports no failure to the caller: no path, no text from the file and unusable text all end in
// the defaults.
ProducerSettings load_producer_settings(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    std::optional<std::string> text = settings::detail::read_module_file(*path);
    if (!text) return {};
    auto read = settings::read_lenient_file<ProducerSettings>(*path, *text, {"producer", kStoreLog});
    if (!read) return {};
    sanitize(read->record);
    return std::move(read->record);
}

std::optional<std::filesystem::path> producer_settings_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "producer.json";
}

std::optional<std::filesystem::path> producer_log_path() {
    auto dir = settings::app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "producer-log.jsonl";
}

Status write_producer_file(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail(fmt::format("Could not create {}: {}", path.parent_path().string(), ec.message()));
    }
    std::filesystem::path tmp = path;
    // The sibling is in the target's own directory, so the rename stays within one file system.
    // The extension is replaced, not added: producer.json goes through producer.tmp, so two
    // targets that differ only in extension share one sibling.
    tmp.replace_extension("tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(fmt::format("Could not write {}: {}", tmp.string(), std::error_code(errno, std::generic_category()).message()));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // Forces the buffered bytes out while the stream can still be asked about errors; a
        // failure in the destructor would go unseen and a short file would replace the good one.
        // The enclosing block then closes the file before the rename.
        out.flush();
        if (!out) return fail(fmt::format("Could not write {}: {}", tmp.string(), std::error_code(errno, std::generic_category()).message()));
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) return fail(fmt::format("Could not replace {}: {}", path.string(), ec.message()));
    return {};
}

}  // namespace bnk::producer
