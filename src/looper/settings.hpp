#pragma once
// The looper's settings record, looper.json: four tracks, the MIDI clock output and the
// instrument input's section, with the corrections applied after a load.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/instrument/mod.hpp"
#include "json/writer.hpp"
#include "result.hpp"
#include "settings_files/record_members.hpp"

namespace bnk::json {
template <class R>
struct RecordDesc;
}  // namespace bnk::json

namespace bnk::looper {

struct TrackSettings {
    float levelDb = 0.0f;
    bool muted = false;
    bool reverse = false;
    bool half = false;
    bool operator==(const TrackSettings&) const = default;
};

struct ClockOutSettings {
    bool enabled = false;
    std::optional<std::string> port;
    float offsetMs = 0.0f;
    bool operator==(const ClockOutSettings&) const = default;
};

using engine::instrument::InstrumentSettings;

struct LooperSettings {
    std::uint32_t version = 1;
    bool enabled = false;
    std::uint32_t maxSeconds = 64;
    std::uint8_t undoLevels = 2;
    std::string quantize = "free";
    std::uint8_t beatsPerBar = 4;
    std::uint8_t countInBars = 1;
    float feedback = 1.0f;
    std::string input = "voice";
    bool monitor = true;
    float monitorDb = 0.0f;
    float clickDb = -12.0f;
    float latencyNudgeMs = 0.0f;
    std::uint8_t selected = 0;
    std::vector<TrackSettings> tracks = std::vector<TrackSettings>(4);
    ClockOutSettings clockOut;
    InstrumentSettings instrument;
    bool operator==(const LooperSettings&) const = default;

    // The corrections after a load (never logged).
    void correct();
};

// The record's descriptor: its JSON form and the rule each dotted path is set by.
const json::RecordDesc<LooperSettings>& record_descriptor(std::type_identity<LooperSettings>);

// looper.json's name and top-level members, for the start-up check of the files.
settings::RecordFile looper_record_file();

// The most seconds of layers that fit the memory budget (256 MiB).
inline constexpr std::uint32_t kMemoryBudgetSeconds = 1398;
inline constexpr std::string_view kLooperLog = "brannock_lib::looper";

void write_json(json::Writer& w, const LooperSettings& s);
void write_json(json::TreeWriter& w, const LooperSettings& s);
// Strict read of a parsed value (missing keys take defaults, unknown keys are ignored).
Result<LooperSettings> read_looper_settings(const nlohmann::json& value);
// The lenient load of the file with the corrections; defaults without a path.
LooperSettings load_looper_settings(const std::optional<std::filesystem::path>& file);
// The file's pretty text.
std::string looper_settings_text(const LooperSettings& s);
// Input code of the routing: voice 0, voicePreFx 1, instrument 2, voiceAndInstrument 3.
std::uint8_t input_code(std::string_view input);

}  // namespace bnk::looper
