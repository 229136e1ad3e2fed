#pragma once
// What the lights read from the rest of the process: the engine's mic and voice, the
// speakers, the music bus and the looper's master loop. Each reader may be called from
// any thread and holds at most one lock at a time, only for its copy.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "lights/module.hpp"

namespace bnk::engine {
class EngineShared;
}

namespace bnk::lights {

struct LoopClockReading {
    std::optional<std::int64_t> start_sample;
    std::uint64_t length = 0;  // master loop length in samples
    std::int64_t now_sample = 0;
    float bpm = 120.0f;
    std::uint32_t beats_per_bar = 4;
};
struct LoopPosition {
    std::uint32_t bar = 0, bars = 0, beat = 0;
    float phase = 0.0f;
};
// Bar, beat and phase of the master loop; none without a started loop.
std::optional<LoopPosition> loop_position(const LoopClockReading& r);

struct ProgramReading {
    std::optional<nlohmann::json> music;
    bool micOutFound = false;
    float micOut = 0.0f;
    bool speakersFresh = false;
    float speakers = 0.0f;
    std::uint64_t nowMs = 0;
    bool loopRunning = false;
    std::uint32_t loopBar = 0, loopBars = 0, loopBeat = 0;
    float loopPhase = 0.0f;
    float voice = -100.0f;
    bool voiceFlag = false;
    bool muted = false;
};

// Where the snapshot reads each part; a missing reader reads as "nothing published".
struct LightsSources {
    std::function<std::optional<nlohmann::json>()> music;
    std::function<std::optional<float>()> mic_out;
    // Level and publication time (ms since the process start, 0 = never).
    std::function<std::pair<float, std::uint64_t>()> speakers;
    // Flag, value and publication time of the audio thread's voice reading.
    std::function<std::tuple<bool, float, std::uint64_t>()> voice;
    std::function<std::optional<LoopClockReading>()> loop;
    std::function<bool()> muted;
    // Milliseconds since the process start.
    std::function<std::uint64_t()> elapsed_ms;
};

class LightsSnapshot {
public:
    explicit LightsSnapshot(LightsSources sources) : sources_(std::move(sources)) {}
    ProgramReading operator()();

private:
    LightsSources sources_;
    std::mutex cache_m_;
    std::uint64_t cached_at_ = 0;
    bool cached_muted_ = false;
};

// The snapshot over the engine and what the rest of the process publishes now.
std::function<ProgramReading()> lights_status_snapshot(std::shared_ptr<engine::EngineShared> engine);

// The module's snapshot source: the snapshot above in the lights' own terms, with the
// music's beat stamp moved to the lights' clock.
SnapshotSource lights_sample_source(std::shared_ptr<engine::EngineShared> engine);

}  // namespace bnk::lights
