#pragma once
// The configuration of the three virtual microphones (vmics.json): per output whether
// it is on, which voice and microphone feed it, the levels of the voice, soundboard,
// looper and instrument, and up to eight applications mixed in; beside them the
// mix-minus switch. Every loaded or changed record is normalised before it is used.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "result.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::json {
template <class R>
struct RecordDesc;
}

namespace bnk::vmics {

inline constexpr std::string_view kVmicsLog = "brannock_lib::vmics";

// The outputs in index order.
struct OutputRow {
    std::string_view id;
    std::string_view label;
};
inline constexpr std::array<OutputRow, 3> kOutputs{{{"main", "Microphone"}, {"stream", "Stream Mic"}, {"chat", "Chat Mic"}}};
inline constexpr std::size_t kMaxApps = 8;
inline constexpr float kMinDb = -40.0f;
inline constexpr float kMaxDb = 12.0f;
inline constexpr float kMaxAppDb = 6.0f;

// "Microphone", "Stream Mic", "Chat Mic"; any other id is its own label.
std::string output_label(std::string_view id);
// 0..2, or none.
std::optional<std::size_t> output_index(std::string_view id);

struct AppSend {
    std::string exe;
    float db = 0.0f;
    bool operator==(const AppSend&) const = default;
};

struct OutputConfig {
    std::string id;
    bool enabled = false;
    std::string voice = "processed";
    std::string mic = "all";
    float voiceDb = 0.0f;
    bool soundboard = true;
    float soundboardDb = 0.0f;
    std::vector<AppSend> apps;
    bool looper = true;
    float looperDb = 0.0f;
    bool instrument = true;
    float instrumentDb = 0.0f;
    bool operator==(const OutputConfig&) const = default;
};

struct VmicsConfig {
    std::vector<OutputConfig> outputs;
    bool mixMinus = true;
    bool operator==(const VmicsConfig&) const = default;
};

// vmics.json's name and top-level members, for the start-up check of the files.
settings::RecordFile vmics_record_file();

// An output's fields, listed once for the reader, the writer and the setter by key.
const bnk::json::RecordDesc<OutputConfig>& record_descriptor(std::type_identity<OutputConfig>);

OutputConfig default_output_config(std::string_view id);
VmicsConfig default_vmics_config();

// "all" 0, "host" 1, "guest" + 1..4 (an optional "+", leading zeros) 2..5.
std::optional<std::uint8_t> parse_mic_choice(std::string_view text);
// Trimmed, ASCII letters lower-cased.
std::string normalize_exe(std::string_view exe);
// An executable's file name: 1 to 128 bytes, no slash, colon, backslash or control
// character, not "." or "..". Linux names ("spotify") and Windows ones ("spotify.exe").
bool valid_app_name(std::string_view exe);

// Normalises one entry; whether it stays (valid and not in `seen`). Adds it to `seen`.
bool normalize_app_send(AppSend& app, std::vector<std::string>& seen);
void normalize_vmics_config(VmicsConfig& config);

// Strict readers of the three records from a value tree (object or array form).
Result<VmicsConfig> read_vmics_config(const nlohmann::json& value);
nlohmann::json vmics_config_value(const VmicsConfig& config);
// The pretty file text (two-space indent, no trailing newline).
std::string vmics_config_text(const VmicsConfig& config);

// Writes vmics.json through its "json.tmp" sibling; no path writes nothing.
Status save_vmics_config(const std::optional<std::filesystem::path>& path, const VmicsConfig& config);
// Reads vmics.json leniently (defaults for what does not read) and normalises it.
VmicsConfig load_vmics_config(const std::optional<std::filesystem::path>& path);

}  // namespace bnk::vmics

template <>
struct bnk::settings::JsonRecord<bnk::vmics::VmicsConfig> {
    static bnk::vmics::VmicsConfig defaults() { return bnk::vmics::default_vmics_config(); }
    static nlohmann::json to_value(const bnk::vmics::VmicsConfig& c);
    // The file itself must hold an object (the array form is for the records inside).
    static Result<bnk::vmics::VmicsConfig> read_value(const nlohmann::json& v);
};
