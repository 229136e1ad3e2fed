#pragma once
// The speakers chain's metering thread `bnk-out-meters`: measures loudness and true
// peak of the chain's input and output in the meter bank, turns the source thread's per-block meter
// frames into "output:meters" ten times a second (twice with game mode's slow meters)
// and carries a run failure into the chain's status when the threads stop.
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "engine/metering/metering.hpp"
#include "engine/output/source.hpp"
#include "platform/audio.hpp"
#include "platform/clock.hpp"
#include "rt/spsc_ring.hpp"
#include "rt/triple_buffer.hpp"

namespace bnk::engine::output {

class OutputEngine;

// The meter bank's rows the speakers chain feeds: its output and its input.
inline constexpr MeterPoint kMeterRowOutput = MeterPoint::Speakers;
inline constexpr MeterPoint kMeterRowInput = MeterPoint::SpeakersIn;

// The "output:meters" payload.
struct OutputMeters {
    float peakIn = -100.0f, rmsIn = -100.0f, peakOut = -100.0f, rmsOut = -100.0f;
    float lufsShort = -100.0f, truePeakOut = -100.0f;
    float levelerGainDb = 0.0f;
    bool levelerFrozen = false;
    float levelerLufs = -100.0f;
    float voicesGainDb = 0.0f;
    bool voicesActive = false;
    float voicesLufs = -100.0f;
    float upwardGainDb = 0.0f, transientDb = 0.0f, limiterGrDb = 0.0f, gainReductionDb = 0.0f;
    float cpuPercent = 0.0f;
    std::uint64_t xruns = 0;
    float sustainedLoudS = 0.0f;
    std::array<float, 9> stageUs{};
    float totalUs = 0.0f;
    float unmaskDb = 0.0f;
    float unmaskUs = 0.0f;
};
std::string output_meters_json(const OutputMeters& m);

// The held values of one run: peaks falling 2 dB per emission, the loud time and the
// smoothed processing times.
class MeterHolds {
public:
    // One emission: `dt_s` seconds since the previous one.
    OutputMeters emit(const OutputMeterFrame& frame, const RowReading& row, std::uint64_t xruns, double dt_s);

private:
    float peak_in_ = -100.0f, true_peak_ = -100.0f, peak_out_ = -100.0f;
    double loud_s_ = 0.0;
    std::array<float, 9> stage_{};
    float total_ = 0.0f, unmask_ = 0.0f;
};

// The newest peakOut and when it was taken (process stamp, 0 = never); readers treat a
// value older than 500 ms as absent.
inline std::atomic<float> speakers_output_peak_db{-100.0f};
inline std::atomic<std::uint64_t> speakers_output_peak_stamp{0};

// What the thread reports: a record to send, or the run's failure text.
using MeterReport = std::variant<OutputMeters, std::string>;

struct MeteringArgs {
    rt::TripleReader<OutputMeterFrame> frames;
    rt::SampleReader input;
    rt::SampleReader output;
    OutputRunObjects run;
    std::function<void(MeterReport)> emit;
    platform::Clock* clock = nullptr;               // the process clock when null
    std::shared_ptr<platform::AudioEvent> wake;     // signalled by the stop; 5 ms waits
};

// The thread body; returns after the stop flag is raised.
void run_output_metering(MeteringArgs args);

// The emitter of a run: holds only a weak reference to the engine.
std::function<void(MeterReport)> output_meter_emitter(std::weak_ptr<OutputEngine> engine);

}  // namespace bnk::engine::output
