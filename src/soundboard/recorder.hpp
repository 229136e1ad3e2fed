#pragma once
// The sound recorder: one take from the Chain page's input device, recorded by a
// capture stream of its own ("bnk-recorder") into a shared buffer, summarised as 240
// peaks, and cut into the library with sound_trim.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::engine {
struct SharedSamples;
}
namespace bnk::json {
class Writer;
}

namespace bnk::soundboard {

struct SoundboardState;
struct Sound;

inline constexpr float kRecorderDefaultSecs = 30.0f;
inline constexpr float kRecorderMaxSecs = 120.0f;
inline constexpr std::size_t kTakePeaks = 240;

struct RecorderTake {
    float durationSecs = 0.0f;
    float peakDb = -200.0f;
    std::vector<float> peaks;  // 240
    void write(json::Writer& w) const;
    std::string serialize() const;
};

struct RecorderStatus {
    bool recording = false;
    std::optional<std::string> device;
    float seconds = 0.0f;
    float maxSecs = kRecorderDefaultSecs;
    std::optional<RecorderTake> take;
    std::optional<std::string> error;
    void write(json::Writer& w) const;
    std::string serialize() const;
};

// How a capture thread ended: still running, succeeded, failed with a text, crashed.
struct RecorderOutcome {
    std::atomic<bool> done{false};
    bool crashed = false;
    Status result;
};

struct RecorderRun {
    std::string device;
    platform::SteadyTime start;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<RecorderOutcome> outcome;
    std::thread thread;
    float maxSecs = kRecorderDefaultSecs;
};

class SoundRecorder {
public:
    SoundRecorder();
    std::mutex run_m;
    std::optional<RecorderRun> run;
    std::shared_ptr<engine::SharedSamples> take;  // its own lock inside
    std::mutex summary_m;
    std::optional<RecorderTake> summary;
    std::mutex error_m;
    std::optional<std::string> error;
};

// The limit a requested length gives: (0, 120] seconds, 30 otherwise.
float recorder_limit(std::optional<double> max_secs);
RecorderTake summarise_take(const std::vector<float>& samples);

Result<RecorderStatus> recorder_start(SoundboardState& state, std::optional<double> max_secs);
Result<RecorderTake> recorder_stop(SoundboardState& state);
RecorderStatus recorder_status(SoundboardState& state);
// Ends a running capture at shutdown without keeping a summary.
void recorder_shutdown(SoundboardState& state);

// Keeps a part of the take as a new library sound.
Result<Sound> sound_trim(SoundboardState& state, float start_secs, float end_secs, std::string_view name);

}  // namespace bnk::soundboard
