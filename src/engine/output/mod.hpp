#pragma once
// The speakers chain's shared state and the publishing of its real-time block. Every
// change that affects sound rebuilds the whole block under the OutputEngine lock and
// publishes it to a live chain (running, error slot empty) through the triple buffer;
// the source thread picks it up at its next block.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/output/params.hpp"
#include "result.hpp"
#include "engine/output/rt_params.hpp"
#include "engine/output/run.hpp"
#include "platform/clock.hpp"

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

// One call application as the voices status shows it.
struct VoicesApp {
    std::string exe;
    std::string name;
    bool routed = false;
    bool playing = false;
    std::string endpoint;
    bool operator==(const VoicesApp&) const = default;
};

// Which call applications the voices leveler reaches, and the sentence for the user.
struct VoicesStatus {
    bool enabled = false;
    bool live = false;
    std::vector<VoicesApp> apps;
    std::vector<std::string> shared;
    std::optional<std::string> note;
    bool operator==(const VoicesStatus&) const = default;
};

// One render session as the session listing reports it.
struct SessionInfo {
    std::string exe;          // lower-case executable file name
    std::string displayName;  // the session's own display name
    std::string state;        // "active", "inactive" or "expired"
    std::string flow = "render";
    std::string endpointId;
    std::string endpointName;  // the id itself when the name is unknown
    bool systemSounds = false;
};

// The auto-switch follower's progress (under the OutputEngine lock).
struct AutoSwitchState {
    std::optional<std::string> pending;
    platform::SteadyTime pending_since{};
    platform::Nanos debounce = std::chrono::seconds(3);
    platform::Nanos manual_pause = std::chrono::seconds(60);
    std::optional<platform::SteadyTime> paused_until;
    // (mode, executable) of the last switch the follower made.
    std::optional<std::pair<std::string, std::string>> last_switch;
    // Why the application in front cannot be known here, when it cannot.
    std::optional<std::string> unavailable;
};

// What neighbouring modules lend the speakers chain; each is empty until its module
// installs it (guarded by OutputEngine::hooks_m).
struct OutputNeighbours {
    // The render sessions of every endpoint (per-app routing).
    std::function<Result<std::vector<SessionInfo>>()> list_sessions;
    // Sends an application's output to a device (the mixer, once its thread runs).
    std::function<Status(const std::string& exe, const std::string& device)> route_app;
    // The mixer's source slot: the source endpoint while the chain runs, empty otherwise.
    std::function<void(std::optional<std::string>)> mixer_source;
    // The speakers plug-in rack's real-time node, when plug-in hosting runs.
    std::function<std::unique_ptr<SpeakersRackNode>()> rack_node;
};

class OutputEngine {
public:
    explicit OutputEngine(OutputParams p) : params(std::move(p)) {}
    // A run still held ends before the machine its threads use goes away.
    ~OutputEngine();
    OutputEngine(const OutputEngine&) = delete;
    OutputEngine& operator=(const OutputEngine&) = delete;

    // The OutputEngine lock: guards everything below. Never held while threads start,
    // are waited for or are joined; the audio threads never take it.
    std::mutex lock;
    OutputParams params;
    // The running chain, when there is one (also after its threads failed, until the
    // next start or stop).
    std::unique_ptr<OutputRun> run;
    // What the status shows: running since the last successful start; the last start or
    // run failure.
    bool running = false;
    std::optional<std::string> error;
    // Stream figures of the last start, the fixed part of the latency and the last copied
    // xrun count; they keep their values after a stop.
    float capture_period_ms = 0.0f;
    float capture_buffer_ms = 0.0f;
    float render_buffer_ms = 0.0f;
    float fixed_latency_ms = 0.0f;
    std::uint64_t xruns = 0;
    bool virtual_source_present = false;
    // The voices status (its `live` flag goes into the block), the auto-switch state
    // and the A/B level-match trim: not stored in output.json.
    VoicesStatus voices;
    AutoSwitchState autoswitch;
    float compare_trim_db = 0.0f;

    // Set by a successful start, cleared by a stop (read by the watchdog).
    std::atomic<bool> wanted{false};
    // Set by the module's shutdown: no new start from then on.
    std::atomic<bool> closing{false};
    // Starts and stops one at a time (never taken while holding `lock`).
    std::mutex start_m;
    // output.json saves made outside `lock`: each change takes a version under `lock`;
    // a save older than the one on disk is skipped.
    std::uint64_t params_version = 0;
    std::mutex save_m;
    std::uint64_t saved_version = 0;

    // The machine (audio, clock, foreground window); set at start-up, fixed afterwards.
    std::shared_ptr<platform::Platform> platform;
    platform::Clock& clock() const;

    std::mutex hooks_m;
    OutputNeighbours neighbours;

    // The application handle events go through, behind the event lock; none before the
    // front-end exists. `status_emitter` is an extra observer of "output:status".
    std::mutex event_m;
    std::weak_ptr<shell::App> app;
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
// republishes its block when it runs (either engine may be null when it is absent).
void set_compare_trim(OutputEngine* speakers, EngineShared* mic, Chain which, float db);

// Registered with the plug-in racks: a rack's latency changed.
void republish_after_rack_latency(OutputEngine& speakers, EngineShared* mic);

// Start-up: loads output.json once and registers the shared OutputEngine with the app.
void start_module(shell::App& app, const std::shared_ptr<platform::Platform>& platform);
// The setup hook's step: events go to the front-end from now on, the engine's places
// for this chain are filled, the foreground follower starts and the status is sent.
void ready_module(shell::App& app);
// The speakers chain in the control APIs' "status" object: "outputMode" (the mode loaded
// last, absent when none) and "unmask" (its summary).
void publish_api_parts(shell::App& app);
// Shutdown: the follower ends and a running chain is stopped (threads joined outside the
// lock); run-state.json keeps its value for the next launch.
void stop_module(shell::App& app);

}  // namespace bnk::engine::output
