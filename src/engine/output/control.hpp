#pragma once
// The speakers chain's life cycle and its status: listing the endpoints that can feed
// it, starting it (checks, three threads, waiting for the devices), stopping it, the
// `OutputStatus` record with its "output:status" event, and the settings snapshot with
// its "output:params" event.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "engine/output/mod.hpp"
#include "result.hpp"

namespace bnk::engine::output {

// One endpoint that can serve as the chain's source.
struct OutputSource {
    std::string id;
    std::string name;
    bool isDefault = false;
    std::string kind;  // "driver", "vbcable" or "other"
    bool operator==(const OutputSource&) const = default;
};

// "driver" for the product's own speakers endpoint (not its loopback), "vbcable" for a
// VB-CABLE A input, "other" otherwise.
std::string_view output_source_kind(std::string_view name);

struct OutputStatus {
    bool running = false;
    std::optional<std::string> sourceDevice;
    std::optional<std::string> outputDevice;
    bool virtualSourcePresent = false;
    std::optional<std::string> sourceKind;
    std::uint32_t sampleRate = 48000;
    std::uint32_t blockSize = 480;
    float latencyMs = 0.0f;
    float capturePeriodMs = 0.0f;
    float captureBufferMs = 0.0f;
    float renderBufferMs = 0.0f;
    float chainLatencyMs = 0.0f;
    std::uint64_t xruns = 0;
    std::optional<std::string> error;
    std::optional<std::string> mode;
    double autoSwitchPausedS = 0.0;
    std::optional<std::string> lastAutoSwitch;
    std::optional<std::string> lastAutoSwitchExe;
    VoicesStatus voices;
    // Why auto-switch cannot see the application in front on this desktop, if it cannot.
    std::optional<std::string> autoSwitchNote;
};

// Under the OutputEngine lock: refreshes the stored figures (xruns, a thread's error)
// and copies the status. Never fails.
OutputStatus output_status_snapshot(OutputEngine& engine);
// The same with the lock already held.
OutputStatus output_status_locked(OutputEngine& engine);
// The compact JSON text of the status (the "output:status" payload and command reply).
std::string output_status_json(const OutputStatus& s);
std::string voices_status_json(const VoicesStatus& v);

// Settings copy under the lock, and its compact JSON (the "output:params" payload).
OutputParams output_params_snapshot(OutputEngine& engine);
std::string output_params_json(const OutputParams& p);

// Sends the events when the front-end exists (the event lock is taken after the
// snapshot is built). Called without the OutputEngine lock.
void emit_output_status(OutputEngine& engine);
void emit_output_params(OutputEngine& engine);
// Events go to the front-end through `app` from now on.
void set_output_app(OutputEngine& engine, const std::shared_ptr<shell::App>& app);

// Saves output.json, logging a failure as "output: could not save settings: {}".
void save_output_params_logged(const OutputParams& p);
// A save prepared under the OutputEngine lock and written after it is released; a save
// older than the one already written is skipped.
struct StagedSave {
    OutputParams params;
    std::uint64_t version = 0;
};
StagedSave stage_save_locked(OutputEngine& engine);
void commit_save(OutputEngine& engine, const StagedSave& save);

// The candidate sources in the system's order; may pick and store a source.
Result<std::vector<OutputSource>> list_output_sources(OutputEngine& engine);
std::string output_sources_json(const std::vector<OutputSource>& list);

// Stops a running chain first, then starts one on the stored devices.
Result<OutputStatus> start_output_engine(const std::shared_ptr<OutputEngine>& engine);
// Never fails.
OutputStatus stop_output_engine(OutputEngine& engine);

// The (path, value) pairs of one request of unmask changes, widening moves first.
void order_unmask_batch(OutputEngine& engine, std::vector<std::pair<std::string, nlohmann::json>>& batch);

}  // namespace bnk::engine::output
