#pragma once
// The compact status summaries of the features (one small JSON object each, written the
// same way in the "status" action, the state queries and the status events), the music
// analyser's record, the reading of the A/B record, and the small lookups and change
// tests of the status mirror.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/output/params.hpp"
#include "engine/params/params_names.hpp"
#include "json/tree.hpp"
#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::engine {
struct EngineParams;
struct CohostSettings;
struct Modulators;
}  // namespace bnk::engine

namespace bnk::automation {

using bnk::json::f32_json;
// "C", "C#", ... for a key number (modulo 12).
std::string_view key_name(std::int64_t key);

using engine::output::UnmaskSummary;

struct MonitorFxSummary {
    bool enabled = false;
    std::string wetTo;
    bool reverb = false, delay = false;
    nlohmann::json to_value() const;
};

struct TuneSummary {
    bool enabled = false;
    std::optional<bool> hard;  // none: left out (the mirror's form)
    std::int64_t key = 0;
    std::string scale;
    float tempo = 0.0f;
    std::string source;
    static TuneSummary from_params(const engine::EngineParams& p);
    nlohmann::json to_value() const;
};

struct HarmonySummary {
    bool enabled = false;
    bool held = false;
    std::optional<std::string> preset;
    std::uint64_t voices = 0;
    bool doubler = false;
    std::optional<std::string> pattern;
    static HarmonySummary from_params(const engine::EngineParams& p);
    // Without "held" (the mirror's form) or with it.
    nlohmann::json to_value(bool with_held = true) const;
};

struct KeyView {
    std::uint8_t key = 0;
    std::string keyName, scale, name;
    float confidence = 0.0f;
    bool operator==(const KeyView&) const = default;
};
struct TempoView {
    float bpm = 0.0f, confidence = 0.0f, periodMs = 0.0f, phase = 0.0f;
    bool operator==(const TempoView&) const = default;
};
struct SourceOption {
    std::string listen, label;
    bool playing = false;
    bool operator==(const SourceOption&) const = default;
};

struct MusicState {
    std::uint64_t ts = 0;
    bool enabled = false;
    std::string listen;
    bool lockKey = false;
    bool follow = false;
    std::string status;
    std::optional<std::string> note, capturing, captureMode;
    std::optional<KeyView> key, hearing;
    std::optional<TempoView> tempo;
    float heardS = 0.0f, needsS = 0.0f, levelDb = 0.0f, cpuPercent = 0.0f;
    bool carrier = false;
    bool echo = false;
    std::vector<SourceOption> sources;
    bool operator==(const MusicState&) const = default;

    static Result<MusicState> from_value(const nlohmann::json& v);
    nlohmann::json to_value() const;
};
// The idle state for when the analyser holds none.
MusicState idle_music_state(const engine::EngineParams& p, std::uint64_t now_ms);

struct MusicSummary {
    bool enabled = false;
    std::string status;
    bool follow = false, lockKey = false;
    std::optional<std::uint8_t> key;
    std::optional<std::string> keyName, scale;
    std::optional<double> tempo;
    bool echo = false;
    static MusicSummary from_state(const MusicState& s);
    nlohmann::json to_value() const;
};

struct BlockView {
    std::string id;
    std::optional<std::string> active;  // "a" or "b"
    float trimDb = 0.0f;
};
struct CompareState {
    std::optional<std::string> focus;
    std::vector<BlockView> blocks;
    nlohmann::json available, snapshots;
    static Result<CompareState> from_value(const nlohmann::json& v);
};
struct CompareSummary {
    std::optional<std::string> focus, active;
    std::vector<std::string> open;
    float trimDb = 0.0f;
    static CompareSummary from_state(const CompareState& s);
    nlohmann::json to_value() const;
};

struct CohostMicSummary {
    std::uint64_t index = 0;
    std::string name;
    bool enabled = false, muted = false;
};
struct CohostSummary {
    bool enabled = false, automix = false;
    std::optional<bool> active;
    std::vector<CohostMicSummary> mics;
    static CohostSummary from_settings(const engine::CohostSettings& c);
    nlohmann::json to_value() const;
};

// The rack summary list from a plug-in hosting snapshot value; [] when it has no racks.
nlohmann::json summarise_racks(const nlohmann::json& plugins_state);
// The modulators' summary: the master switch, how many slots move something, and each
// slot's number, switch, kind, target and depth.
nlohmann::json serialize_modulator_status(const engine::Modulators& m);

nlohmann::json write_name_list(std::span<const std::string_view, 5> names);
nlohmann::json write_optional_names(std::span<const std::optional<std::string>> names);
// The names the engine's path rules take, as the queries offer them.
inline constexpr const auto& kHarmonyPresets = engine::names::kHarmonyPresets;
inline constexpr const auto& kEchoDivisions = engine::names::kNoteDivisions;

// ---- the mirror's small tools ----

// Deep equality that tells integers from floats (1 and 1.0 differ).
bool same_json(const nlohmann::json& a, const nlohmann::json& b);
// The new value when it differs from the stored one (which then holds a copy).
std::optional<nlohmann::json> take_if_changed(std::optional<nlohmann::json>& slot, const nlohmann::json& value);

struct RateTimer {
    std::optional<platform::SteadyTime> last;
    platform::Nanos interval{std::chrono::milliseconds(250)};
    bool ready(platform::SteadyTime now);
};

double meter_value(const nlohmann::json& v, std::string_view key);
double assistant_macro_value(const nlohmann::json& state, std::string_view id);
nlohmann::json connected_midi_device_names(const nlohmann::json& devices);

}  // namespace bnk::automation
