#pragma once
// The producer's settings (producer.json): what the fast loop may correct on its own,
// the slow loop's pacing and budget, the loudness targets; their reading, sanitising,
// and the producer's own atomic file writer.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "result.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::json {
template <class R>
struct RecordDesc;
}  // namespace bnk::json

namespace bnk::producer {

inline constexpr std::string_view kProducerLog = "brannock_lib::producer";
inline constexpr std::string_view kStoreLog = "brannock_lib::producer::store";

struct AutoFlags {
    bool noise = true;
    bool sibilance = true;
    bool plosives = true;
    bool proximity = true;
    bool headroom = true;
    bool operator==(const AutoFlags&) const = default;
};

struct ProducerSettings {
    AutoFlags autoFlags;
    bool slowEnabled = true;
    std::uint32_t slowIntervalS = 20;
    float targetLufs = -16.0f;
    float targetSpeechRmsDb = -18.0f;
    std::uint32_t callsPerHourCap = 240;
    std::uint32_t maxTokensPerCall = 1024;
    bool operator==(const ProducerSettings&) const = default;

    // The object form (generic value; its key order carries no meaning).
    static nlohmann::json to_value(const ProducerSettings& s);
};

// The record's descriptor: its JSON form and the rule each key is set by.
const json::RecordDesc<ProducerSettings>& record_descriptor(std::type_identity<ProducerSettings>);

// producer.json's name and top-level members, for the start-up check of the files.
settings::RecordFile producer_record_file();

// Strict reader: unknown keys ignored, missing keys default, wrong kinds fail.
Result<ProducerSettings> read_producer_settings(const nlohmann::json& v);
void sanitize(ProducerSettings& s);
// The file's text: two-space indent, keys in their fixed order.
std::string settings_file_text(const ProducerSettings& s);

// What a file's text gives: the settings, or the reason it cannot be used at all.
Result<ProducerSettings> parse_settings_text(std::string_view text);
// producer.json's settings; defaults when missing, a warning when unusable.
ProducerSettings load_producer_settings(const std::optional<std::filesystem::path>& path);

std::optional<std::filesystem::path> producer_settings_path();
std::optional<std::filesystem::path> producer_log_path();

// Writes through a sibling with the extension "tmp", then moves it over the target.
Status write_producer_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace bnk::producer
