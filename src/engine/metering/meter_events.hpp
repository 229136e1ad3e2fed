#pragma once
// "engine:meters": the voice detectors that run on every raw block, the tick that turns
// the newest meter block into a `Meters` record, the record's JSON text, and the
// emitter that delivers records and the run's stream failure. All of it runs on the
// analysis thread; only delivery takes short locks.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/metering/meters_reader.hpp"
#include "engine/metering/metering.hpp"
#include "engine/metering/band_analyser.hpp"

namespace bnk::engine {

class EngineShared;
struct MeterBlock;

extern const std::array<std::string_view, 12> NOTE_NAMES;
// "A4" for 69, "C#4" for 61, "B-2" for -1.
std::string note_name(std::int32_t midi);

// The record's text: keys in declared order, floats in their shortest form, non-finite
// numbers as null.
std::string meters_to_json(const Meters& m);

// The detector and tick state of one analysis-thread run.
// The plosive detector of one signal: low-band bursts that outweigh the block, counted
// over the last second of blocks.
class PopDetector {
public:
    struct Levels {
        float full = -200.0f, low = -200.0f, peak = 0.0f;
    };
    // One 480-sample block: its levels, and whether it starts a burst.
    Levels block(std::span<const float> x);
    // Bursts in the last 100 blocks.
    float per_second() const;

private:
    float low_y_ = 0.0f;
    float low_avg_ = -60.0f;
    std::uint32_t hold_ = 0;
    std::array<std::uint8_t, 100> onsets_{};
    std::size_t onset_pos_ = 0;
};

class MeterAnalysis {
public:
    static constexpr std::size_t kStages = 15;

    MeterAnalysis();

    // One raw and one processed block of 480 samples: histories and detectors.
    void push_blocks(std::span<const float> raw, std::span<const float> processed);
    // The raw-block detectors alone (push_blocks runs them).
    void detect(std::span<const float> raw);
    // One emission: the newest meter block, the run's xruns and the point micOut. The
    // record is this object's, written over by the next tick (its lists keep their room).
    const Meters& tick(const MeterBlock& block, std::uint64_t xruns, const RowReading& mic_out);

    std::uint64_t clip_count() const { return clips_; }

private:
    BandAnalyser voice_;     // raw input
    BandAnalyser spectrum_;  // processed output
    float peak_in_ = -100.0f, peak_out_ = -100.0f, true_peak_out_ = -100.0f;
    std::array<float, kStages> stage_us_{};
    float total_us_ = 0.0f;
    PopDetector pops_;      // raw input
    PopDetector pops_out_;  // processed output
    float noise_ref_ = -60.0f;
    std::uint32_t speech_blocks_ = 0;
    float speech_level_ = -100.0f;
    float tilt_ = 0.0f, sibilance_ = 0.0f, sibilance_out_ = 0.0f;
    float prox_fast_ = 0.0f, prox_slow_ = 0.0f;
    std::uint32_t prox_count_ = 0;
    std::uint64_t clips_ = 0;
    Meters record_;
};

// Delivers meter records as "engine:meters" and the run's stream failure to the engine
// state. Holds the engine weakly, so it never keeps it alive; never fails its caller.
class MeterEmitter {
public:
    explicit MeterEmitter(std::weak_ptr<EngineShared> engine) : engine_(std::move(engine)) {}
    void deliver(const Meters& record);
    // The engine stops counting as running, keeps the text as its error and sends its status.
    void deliver_failure(const std::string& text);

private:
    // The mic's and hear myself's figures become known, and move, between the changes
    // that send the status: looked at twice a second, and sent when they read otherwise.
    void send_figures(EngineShared& engine);

    std::weak_ptr<EngineShared> engine_;
    std::chrono::steady_clock::time_point figures_at_{};
    std::array<float, 3> figures_{-1.0f, -1.0f, -1.0f};  // as last sent (ms); -1 before the first look
};

}  // namespace bnk::engine
