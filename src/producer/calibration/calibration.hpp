#pragma once
// The guided calibration: about forty seconds of silence, a passage read aloud and one
// hand clap, measured from the engine's meter snapshots (no audio is kept), turned into
// measurements of room and voice and a proposed chain setting; and applying that
// proposal as the base profile.
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "producer/measure.hpp"
#include "result.hpp"

namespace bnk::engine {
struct EngineParams;
struct Meters;
}  // namespace bnk::engine

namespace bnk::producer {

class Producer;
struct ProducerSettings;

inline constexpr std::string_view kCalibrateLog = "brannock_lib::producer::calibrate";
inline constexpr std::string_view kEngineNotRunningForCalibration = "Start the engine (Chain page) before calibrating";
inline constexpr std::string_view kCalibrationRunning = "A calibration is already running";
inline constexpr std::string_view kCalibrationEngineStopped = "Calibration cancelled: no meter readings for 10 s (the engine stopped)";
// A run with no snapshot for this long ends as cancelled.
inline constexpr std::chrono::seconds kCalibrationStall{10};

enum class CalibrationStep : std::uint8_t { Silence, Passage, Clap, Analysing, Done, Cancelled };
std::string_view calibration_step_text(CalibrationStep s);

struct CalibrationFrame {
    BandFrame bandLevels;
    float rmsIn = -100.0f;
    float peakIn = -100.0f;
    float lufsShort = -100.0f;
    float tilt = 0.0f;
    float sibilance = 0.0f;
    float plosivesPerS = 0.0f;
    bool speechActive = false;
};
CalibrationFrame calibration_frame(const engine::Meters& m);

struct CalibrationMeasurement {
    float floorDb = -60.0f;
    std::optional<float> humHz;
    float speechSeconds = 0.0f;
    float speechRmsDb = -100.0f;
    float speechP10Db = -100.0f;
    float speechP90Db = -100.0f;
    float dynamicRangeDb = 0.0f;
    float lufsShort = -100.0f;
    float tilt = 0.0f;
    float sibilance = 0.0f;
    float plosivesPerS = 0.0f;
    float peakDb = -100.0f;
    std::optional<float> rt60S;
    std::string room;
    std::array<float, 4> bandLevelsDb{};
    // Keys in their fixed order.
    nlohmann::ordered_json to_ordered() const;
    nlohmann::json to_value() const;
};

struct MicGainProposal {
    std::int32_t current = 0;
    std::int32_t proposed = 0;
    std::string note;
};

struct CalibrationResult {
    CalibrationMeasurement measured;
    std::vector<ProposalChange> changes;
    std::optional<MicGainProposal> micGain;
    std::vector<std::string> warnings;
    std::optional<std::string> summary;
    bool applied = false;
    std::optional<std::string> savedAt;
    nlohmann::ordered_json to_ordered() const;
};

struct CalibrationLive {
    float floorDb = -100.0f;
    float rmsDb = -100.0f;
    float peakDb = -100.0f;
    float lufsShort = -100.0f;
    float tilt = 0.0f;
    float sibilance = 0.0f;
    float plosivesPerS = 0.0f;
    bool speechActive = false;
    std::optional<float> humHz;
    bool clapDetected = false;
};

using CalInstant = std::chrono::nanoseconds;  // a monotonic reading

struct CalibrationRun {
    std::vector<CalibrationFrame> silenceFrames, passageFrames, clapFrames;
    CalibrationStep step = CalibrationStep::Silence;
    CalInstant stepStartedAt{0};
    CalInstant lastStatusAt{0};
    CalInstant lastFrameAt{0};  // the run's start until the first snapshot
    std::optional<CalInstant> clapAt;
    float clapFloorDb = -60.0f;
    CalibrationLive live;
    // A run that starts now, its lists reserved for the step lengths.
    static CalibrationRun starting(CalInstant now);
};

struct CalibrationStatus {
    CalibrationStep step = CalibrationStep::Silence;
    float progress = 0.0f;
    float secondsLeft = 0.0f;
    std::string message;
    CalibrationLive live;
    std::optional<CalibrationResult> result;
    // The direct form, keys in their fixed order.
    std::string write_json() const;
    // The value form (keys in byte order once written).
    nlohmann::json to_value() const;
};

// ---- the analysis ----
// Centre of band k of a 32-band list, in Hz.
float calibration_band_centre(std::size_t k);
struct MicFactsForCalibration {
    bool connected = false;
    std::uint32_t micGain = 0;
};
CalibrationResult analyse_calibration(const std::vector<CalibrationFrame>& silence,
                                      const std::vector<CalibrationFrame>& passage,
                                      const std::vector<CalibrationFrame>& clap, const engine::EngineParams& params,
                                      const MicFactsForCalibration& mic, const ProducerSettings& settings);
// The median of the finite rmsIn values (the upper middle one for an even count).
std::optional<float> calibration_floor(const std::vector<CalibrationFrame>& frames);
// The hum rule over silence frames: the centre of the band with the greatest excess.
std::optional<float> calibration_hum(const std::vector<CalibrationFrame>& silence);

// ---- the run ----
CalibrationStatus calibration_status_from_run(const CalibrationRun& run, CalInstant now,
                                              std::optional<CalibrationResult> result);
Result<CalibrationStatus> start_calibration(Producer& p);
void cancel_calibration(Producer& p);
// The fast loop's side after a snapshot was fed (producer lock released): publishes the
// status, and asks for the summary of a finished run when a key is present.
void after_calibration_feed(Producer& p, std::optional<CalibrationStatus> status);
// From the fast loop when no snapshot came: ends a run that has waited too long.
void check_calibration_stall(Producer& p);

// ---- applying it ----
Result<CalibrationStatus> apply_calibration(Producer& p);
// Runs on its own thread; asks the service for three sentences on the result.
void summarise_calibration(CalibrationResult result, std::string key, std::weak_ptr<Producer> p);

}  // namespace bnk::producer
