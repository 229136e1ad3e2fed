#pragma once
// `bnk-analysis`: the audio thread's non-real-time companion. It takes the raw and the
// processed block in pairs from their rings, feeds the meter bank, the assistant's
// captures, the karaoke feed, the detectors and the before/after take tap, and every
// 50 ms (250 ms with slow meters) sends one meter record. On its way out it hands the
// run's stream failure, if any, to the meter emitter.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "engine/capture_loop.hpp"
#include "engine/engine_shared.hpp"
#include "platform/clock.hpp"

namespace bnk::engine {

class MeterEmitter;
struct AbShared;

// Set by game mode: the analysis thread then ticks every 250 ms.
inline std::atomic<bool> SLOW_METERS{false};

struct AnalysisArgs {
    rt::TripleReader<MeterBlock> meters;
    rt::SampleReader raw;
    rt::SampleReader processed;
    FaultReporter fault;
    // Receives the records and the run's failure; none in tests that only count blocks.
    std::shared_ptr<MeterEmitter> emitter;
    // The before/after take tap.
    std::shared_ptr<AbShared> ab;
    // Further consumers of this run; may be empty.
    std::shared_ptr<const AnalysisHooks> hooks;
    // The tick's time source; the process clock when null.
    platform::Clock* clock = nullptr;
};

void run_analysis_thread(AnalysisArgs args);

// ---- short captures of the mic (the assistant's) ----

struct CaptureTap {
    std::uint64_t id = 0;
    std::uint8_t source = 0;  // 0 raw input, 1 processed output
    std::size_t wanted = 0;
    std::vector<float> samples;
};

// Adds a capture of 0.5 to 60 seconds; the analysis thread fills it block by block.
std::uint64_t register_capture_tap(std::uint8_t source, float seconds);
// The samples of a finished capture, taken out of the list; none while it is still
// filling or unknown.
std::optional<std::vector<float>> take_capture_tap(std::uint64_t id);
// Drops a capture whether finished or not.
void cancel_capture_tap(std::uint64_t id);
// One block pair for every listed capture (raw input to source 0, processed output to
// source 1), each up to its wanted count; nothing while no capture is listed. Captures
// reserve their whole length, so filling never allocates.
void fill_capture_taps(std::span<const float> raw, std::span<const float> processed);
// Samples collected / wanted (wanted taken as 1 when 0); 0 for an unknown id.
float capture_tap_fill(std::uint64_t id);

// ---- the karaoke's mic feed ----

// Installs (or, with an empty writer, removes) the ring that receives every raw block
// while the karaoke runs; a full ring misses that block.
void set_karaoke_mic_feed(rt::SampleWriter ring);
// One raw block into that ring: a flag test while karaoke is off; a block that does not
// fit whole is dropped, never waited for.
void feed_karaoke_mic(std::span<const float> block);

}  // namespace bnk::engine
