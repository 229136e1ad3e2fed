#pragma once
// Before/after takes: while the chain runs, a take of 3 to 30 seconds records the raw
// mic and the chain's output side by side (fed by the analysis thread), lines them up
// by the chain's look-ahead, measures how much louder the processed voice is and plays
// the raw half, level-matched, then the processed half on the headphones. Nothing is
// saved: a take lives until the next one replaces it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "result.hpp"
#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell
namespace bnk::platform {
class Clock;
class AudioSystem;
}  // namespace bnk::platform

namespace bnk::engine {

class EngineShared;

struct AbState {
    std::string phase = "idle";  // "idle", "recording" or "playing"
    std::optional<std::string> playing;
    float elapsedS = 0.0f;
    float durationS = 0.0f;
    bool hasTake = false;
    float takeSeconds = 0.0f;
    std::optional<float> matchDb;
    std::optional<std::int64_t> recordedAtMs;
    std::optional<std::string> device;
    std::optional<std::string> error;
    bool operator==(const AbState&) const = default;

    std::string to_json() const;
};

struct AbRecording {
    std::vector<float> raw, processed;
    std::size_t target = 0;  // samples
    std::size_t offset = 0;  // the chain's look-ahead, samples
};

struct AbTake {
    std::vector<float> raw, processed;  // equal lengths, aligned
    float match_db = 0.0f;
};

struct AbShared {
    AbShared() = default;
    // Joins a finished worker (or lets it go when the worker itself drops the last handle).
    ~AbShared();
    AbShared(const AbShared&) = delete;
    AbShared& operator=(const AbShared&) = delete;

    // Also the stop flag of the playback's render stream.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::mutex m;  // guards state, recording and take; never held while waiting or emitting
    AbState state;
    std::optional<AbRecording> recording;
    std::optional<AbTake> take;
    // One recorder or player at a time.
    std::atomic<bool> busy{false};

    // The worker thread of the last take or playback, joined before the next starts
    // and at shutdown; its waits end early on `wake`.
    std::mutex thread_m;
    std::thread worker;
    std::mutex wait_m;
    std::condition_variable wake;
};

inline constexpr std::uint32_t kAbRate = 48000;
inline constexpr std::size_t kAbBlock = 480;

// The take tap, called by the analysis thread with each pair of 480-sample blocks.
void append_take_block(AbShared& ab, std::span<const float> raw, std::span<const float> processed);
// How much louder the processed half is, dB (0 for silence; clamped to ±24).
float take_match_db(std::span<const float> raw, std::span<const float> processed);
AbState ab_state_copy(AbShared& ab);

// Sends "ab:state"; made from the engine's application handle at each record or play.
using AbEmitter = std::function<void(const AbState&)>;
AbEmitter make_ab_emitter(EngineShared& engine);

// What a take needs from around it: the clock, the audio system to play on.
struct AbContext {
    platform::Clock* clock = nullptr;
    platform::AudioSystem* audio = nullptr;
};

// Body of `bnk-ab-take`.
void record_take(const std::string& device, const std::shared_ptr<AbShared>& ab, const AbEmitter& emit,
                 std::uint32_t seconds, AbContext ctx);
// Plays the stored take ("raw", "processed", anything else both) on the calling thread.
void play_take(AbShared& ab, std::string_view which, const std::string& device, const AbEmitter& emit, AbContext ctx);

// The headphones device for the take and the headphone preview: the monitor device, the
// remembered listening device, else the default output unless it is a virtual cable.
Result<std::string> resolve_preview_output(EngineShared& engine);

// Stops a running take or playback and joins its thread (shutdown).
void ab_shutdown(AbShared& ab);

// Commands.
void ab_state(shell::App& app, shell::InvokeRequest&& req);
void ab_record(shell::App& app, shell::InvokeRequest&& req);
void ab_play(shell::App& app, shell::InvokeRequest&& req);
void ab_stop(shell::App& app, shell::InvokeRequest&& req);

// The A/B recorder's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kAbCommands[] = {
    {"ab_state", ab_state},
    {"ab_record", ab_record},
    {"ab_play", ab_play},
    {"ab_stop", ab_stop},
};

}  // namespace bnk::engine
