#pragma once
// Small computations the producer's loops and calibration share: the one-second
// telemetry record, the measure that judges a change, the mean band spectrum, and the
// list of proposed changes.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bnk::producer {

// One second of meter snapshots, summarised.
struct TelemetrySample {
    std::uint64_t t = 0;
    std::uint64_t clipCount = 0;
    float lufsShort = -100.0f;
    float lufsIntegrated = -100.0f;
    float noiseFloorDb = -100.0f;
    float sibilance = 0.0f;
    float spectralTilt = 0.0f;
    float plosivesPerS = 0.0f;
    float proximityDb = 0.0f;
    float gainDb = 0.0f;
    float peakIn = -100.0f;
    float speechRmsDb = -100.0f;
    float speechFraction = 0.0f;
    float gateOpenFraction = 0.0f;
};

enum class WatchKind : std::uint8_t { Level, Noise, Sibilance, Tone, Plosives, Headroom, Music, Assistant };
std::string_view watch_kind_name(WatchKind k);
// The measure that judges a change of a path, by the parameter's family.
WatchKind watch_kind_for(std::string_view param);

// Absent when the kind has no measure or no sample counts.
std::optional<float> telemetry_window_metric(WatchKind kind, const std::vector<TelemetrySample>& samples,
                                             float target_lufs);

inline constexpr std::size_t kBands = 32;
struct BandFrame {
    std::vector<float> bands;
};
std::array<float, kBands> mean_band_levels(const std::vector<BandFrame>& frames);
std::array<float, kBands> mean_band_levels(const std::vector<std::reference_wrapper<const BandFrame>>& frames);

// One proposed change (of the language model or of a calibration).
struct ProposalChange {
    std::string param;
    nlohmann::json from;
    nlohmann::json to;
    std::string reason;
};
// Appends the change with both values rounded to 4 decimals, unless they are then equal.
void push_calibration_change(std::vector<ProposalChange>& changes, std::string param, const nlohmann::json& current,
                             const nlohmann::json& proposed, std::string note);

}  // namespace bnk::producer
