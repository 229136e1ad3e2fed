#include "producer/settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>

#include "log/log.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/paths.hpp"

namespace bnk::producer {

namespace {

// A missing key keeps `out`; a present one must be of the key's kind.
Status read_bool(const nlohmann::json& o, const char* key, bool& out) {
    auto it = o.find(key);
    if (it == o.end()) return {};
    if (!it->is_boolean()) return fail(fmt::format("{}: expected a boolean", key));
    out = it->get<bool>();
    return {};
}

Status read_u32(const nlohmann::json& o, const char* key, std::uint32_t& out) {
    auto it = o.find(key);
    if (it == o.end()) return {};
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > std::numeric_limits<std::uint32_t>::max()) return fail(fmt::format("{}: out of range", key));
        out = static_cast<std::uint32_t>(v);
        return {};
    }
    if (it->is_number_integer()) return fail(fmt::format("{}: expected an unsigned integer", key));
    // A float that holds a whole number is still not an integer in the file.
    return fail(fmt::format("{}: expected an unsigned integer", key));
}

Status read_f32(const nlohmann::json& o, const char* key, float& out) {
    auto it = o.find(key);
    if (it == o.end()) return {};
    if (!it->is_number()) return fail(fmt::format("{}: expected a number", key));
    out = static_cast<float>(it->get<double>());
    return {};
}

}  // namespace

nlohmann::json ProducerSettings::to_value(const ProducerSettings& s) {
    return nlohmann::json{
        {"auto",
         {{"noise", s.autoFlags.noise},
          {"sibilance", s.autoFlags.sibilance},
          {"plosives", s.autoFlags.plosives},
          {"proximity", s.autoFlags.proximity},
          {"headroom", s.autoFlags.headroom}}},
        {"slowEnabled", s.slowEnabled},
        {"slowIntervalS", s.slowIntervalS},
        {"targetLufs", s.targetLufs},
        {"targetSpeechRmsDb", s.targetSpeechRmsDb},
        {"callsPerHourCap", s.callsPerHourCap},
        {"maxTokensPerCall", s.maxTokensPerCall},
    };
}

Result<ProducerSettings> read_producer_settings(const nlohmann::json& v) {
    if (!v.is_object()) return fail("expected an object");
    ProducerSettings s;
    if (auto it = v.find("auto"); it != v.end()) {
        if (!it->is_object()) return fail("auto: expected an object");
        for (auto [key, field] : {std::pair{"noise", &s.autoFlags.noise}, {"sibilance", &s.autoFlags.sibilance},
                                  {"plosives", &s.autoFlags.plosives}, {"proximity", &s.autoFlags.proximity},
                                  {"headroom", &s.autoFlags.headroom}})
            if (auto r = read_bool(*it, key, *field); !r) return fail("auto." + r.error());
    }
    Status r = read_bool(v, "slowEnabled", s.slowEnabled);
    if (r) r = read_u32(v, "slowIntervalS", s.slowIntervalS);
    if (r) r = read_f32(v, "targetLufs", s.targetLufs);
    if (r) r = read_f32(v, "targetSpeechRmsDb", s.targetSpeechRmsDb);
    if (r) r = read_u32(v, "callsPerHourCap", s.callsPerHourCap);
    if (r) r = read_u32(v, "maxTokensPerCall", s.maxTokensPerCall);
    if (!r) return fail(r.error());
    return s;
}

void sanitize(ProducerSettings& s) {
    s.slowIntervalS = std::clamp<std::uint32_t>(s.slowIntervalS, 10, 300);
    s.targetLufs = std::isfinite(s.targetLufs) ? std::clamp(s.targetLufs, -24.0f, -10.0f) : -16.0f;
    s.targetSpeechRmsDb = std::isfinite(s.targetSpeechRmsDb) ? std::clamp(s.targetSpeechRmsDb, -24.0f, -12.0f) : -18.0f;
    s.callsPerHourCap = std::clamp<std::uint32_t>(s.callsPerHourCap, 1, 1000);
    s.maxTokensPerCall = std::clamp<std::uint32_t>(s.maxTokensPerCall, 256, 4096);
}

std::string settings_file_text(const ProducerSettings& s) {
    nlohmann::ordered_json a{{"noise", s.autoFlags.noise},
                             {"sibilance", s.autoFlags.sibilance},
                             {"plosives", s.autoFlags.plosives},
                             {"proximity", s.autoFlags.proximity},
                             {"headroom", s.autoFlags.headroom}};
    nlohmann::ordered_json o;
    o["auto"] = a;
    o["slowEnabled"] = s.slowEnabled;
    o["slowIntervalS"] = s.slowIntervalS;
    o["targetLufs"] = s.targetLufs;
    o["targetSpeechRmsDb"] = s.targetSpeechRmsDb;
    o["callsPerHourCap"] = s.callsPerHourCap;
    o["maxTokensPerCall"] = s.maxTokensPerCall;
    return o.dump(2);
}

// Written by hand, every member always: its written form names them.
settings::RecordFile producer_record_file() {
    return {"producer.json", settings::written_members(ProducerSettings::to_value(ProducerSettings{}))};
}

}  // namespace bnk::producer

template <>
struct bnk::settings::JsonRecord<bnk::producer::ProducerSettings> {
    static bnk::producer::ProducerSettings defaults() { return {}; }
    static nlohmann::json to_value(const bnk::producer::ProducerSettings& r) {
        return bnk::producer::ProducerSettings::to_value(r);
    }
    static bnk::Result<bnk::producer::ProducerSettings> read_value(const nlohmann::json& v) {
        return bnk::producer::read_producer_settings(v);
    }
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

ProducerSettings load_producer_settings(const std::optional<std::filesystem::path>& path) {
    if (!path) return {};
    std::optional<std::string> text = settings::detail::read_module_file(*path);
    if (!text) return {};
    auto read = read_settings_text(*text);
    if (!read) {
        log::warn(kStoreLog, "producer: ignoring unreadable {}: {}{}", path->string(), read.error(),
                  settings::keep_unusable_file(*path));
        return {};
    }
    // The next save writes the defaults in their place: say which.
    if (!read->dropped.empty())
        log::warn(kStoreLog, "producer: dropped unreadable entries in {}: {}{}", path->string(),
                  fmt::format("{}", fmt::join(read->dropped, ", ")), settings::keep_unusable_file(*path));
    settings::keep_unknown_entries(*path, read->unknown);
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
    tmp.replace_extension("tmp");
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return fail(fmt::format("Could not write {}: {}", tmp.string(), std::error_code(errno, std::generic_category()).message()));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        if (!out) return fail(fmt::format("Could not write {}: {}", tmp.string(), std::error_code(errno, std::generic_category()).message()));
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) return fail(fmt::format("Could not replace {}: {}", path.string(), ec.message()));
    return {};
}

}  // namespace bnk::producer
