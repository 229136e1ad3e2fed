#pragma once
// The performance settings (performance.json): how the program gets out of a game's
// way and how long an unused neural voice stays loaded.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "result.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::perf {

inline constexpr std::string_view kPerfLog = "brannock_lib::perf";
inline constexpr std::string_view kPerfFile = "performance.json";

struct PerfSettings {
    bool gameModeAuto = true;
    bool idleUnload = true;
    std::uint32_t idleUnloadMinutes = 10;
    std::uint32_t gameUnloadMinutes = 2;
    bool gameLightDenoise = true;
    bool gamePauseProducer = true;
    bool gameSlowMeters = true;
    bool operator==(const PerfSettings&) const = default;
};

// performance.json's name and top-level members, for the start-up check of the files.
settings::RecordFile performance_record_file();

// Reads the record from an object (unknown keys ignored, a duplicate key refused) or an
// array (values by position; missing trailing ones take their defaults).
Result<PerfSettings> load_perf_settings(const nlohmann::json& value);
// Reads the record from JSON text the same way (duplicate keys are seen in text only).
Result<PerfSettings> load_perf_settings_text(std::string_view text);
void serialize_perf_settings(json::Writer& w, const PerfSettings& s);
void write_json(json::Writer& w, const PerfSettings& s);
nlohmann::json perf_settings_value(const PerfSettings& s);

// Minutes outside their ranges fall back: idleUnloadMinutes to 10, gameUnloadMinutes
// above 60 to 2.
void sanitize_perf_settings(PerfSettings& s);
// performance.json read leniently (what reads stays, defaults for the rest), sanitised;
// a missing or unreadable file gives the defaults.
PerfSettings load_perf_settings_file(const std::filesystem::path& file);

// One key changed on a copy, with the user's texts for a wrong key, type or range.
Status apply_perf_setting(PerfSettings& s, std::string_view path, const nlohmann::json& value);

}  // namespace bnk::perf
