#pragma once
// The speakers chain's shared state and the publishing of its real-time block. Every
// change that affects sound rebuilds the whole block under the OutputEngine lock and
// publishes it to a live chain (running, error slot empty) through the triple buffer;
// the source thread picks it up at its next block.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/output/params.hpp"
#include "engine/output/rt_params.hpp"
#include "engine/output/run.hpp"

namespace bnk::engine {
class EngineShared;
enum class Chain;
}  // namespace bnk::engine
namespace bnk::platform {
class Platform;
}
namespace bnk::shell {
class App;
}

namespace bnk::engine::output {

class OutputEngine {
public:
    explicit OutputEngine(OutputParams p) : params(std::move(p)) {}
    OutputEngine(const OutputEngine&) = delete;
    OutputEngine& operator=(const OutputEngine&) = delete;

    // The OutputEngine lock: guards everything below. Never held while threads start,
    // are waited for or are joined; the audio threads never take it.
    std::mutex lock;
    OutputParams params;
    // The running chain, when there is one.
    std::unique_ptr<OutputRun> run;
    // The voices status's `live` flag and the A/B level-match trim: not stored in
    // output.json, they last as long as the process.
    bool voices_live = false;
    float compare_trim_db = 0.0f;

    // Sends "output:status"; installed by the chain's control. Called without the lock.
    std::mutex event_m;
    std::function<void()> status_emitter;
};

// Running and no thread has stored an error (lock held).
bool chain_live(const OutputEngine& engine);
// Builds the block from the record and publishes it when the chain is live (lock held).
// Returns whether it was published.
bool publish_locked(OutputEngine& engine);

// Takes the lock, publishes, releases it, then sends "output:status".
void publish_output_rt_params(OutputEngine& engine);

// The A/B comparison's level-match trim for one chain: a non-finite value counts as 0,
// others are clamped to -12..12 dB; a change below 0.05 dB changes nothing. The speakers
// side republishes its block; the mic side stores the trim in the mic engine and
// republishes its block when it runs (`mic` may be null when there is no mic engine).
void set_compare_trim(OutputEngine& speakers, EngineShared* mic, Chain which, float db);

// Registered with the plug-in racks: a rack's latency changed.
void republish_after_rack_latency(OutputEngine& speakers, EngineShared* mic);

// Start-up: loads output.json once and registers the shared OutputEngine with the app.
void start_module(shell::App& app, const std::shared_ptr<platform::Platform>& platform);
// Shutdown: a running chain is stopped (its threads joined outside the lock).
void stop_module(shell::App& app);

}  // namespace bnk::engine::output
