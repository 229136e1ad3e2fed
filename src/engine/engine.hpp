#pragma once
// Starting, stopping and steering the mic engine: the device threads of one run, the
// parameter block every change ends in, the live setter by dotted path and the
// run-state file that brings the chain back after a restart.
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audiosetup/devices.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "result.hpp"

namespace bnk::engine {

// What start_engine hands to the device threads.
struct EngineDeviceSpec {
    std::string input;
    std::string output;
    std::optional<std::string> monitor;
    std::uint32_t safety_ms = 0;
    std::uint8_t monitor_mode = 1;  // shared 0, low latency 1, exclusive 2
};

// How long a start waits for one device thread's open report.
inline constexpr std::chrono::seconds kOpenReportLimit{5};

// Starts the run's threads in order (render, monitor, capture) and waits for each to
// open its device. On failure every thread started so far is stopped and joined.
Result<std::unique_ptr<RunningEngine>> start_device_threads(platform::AudioSystem& audio, const EngineDeviceSpec& spec,
                                                            const DspParams& block,
                                                            std::function<void()> on_fault = {});
// Raises the stop flag, joins every thread in start order, then releases what the audio
// thread handed back.
void stop_running_engine(std::unique_ptr<RunningEngine> engine);

// Hands a heavy object to the audio thread; a full ring releases it here.
void push_engine_resource(RunningEngine& engine, ResourceItem item);
void drain_retired_items(RunningEngine& engine);

// Fills an unset input or output device from the device list (in memory only).
void pick_engine_devices(EngineParams& params, const std::vector<audiosetup::DeviceEntry>& devices,
                         bool virtual_cable_mode = false);

// The parameter block of the live record with the engine's own entries (engine lock held).
DspParams compose_dsp_block(const EngineCore& core);
void publish_dsp_block(EngineCore& core, const DspParams& block);

Result<EngineStatus> start_engine(EngineShared& engine);
EngineStatus stop_engine(EngineShared& engine);

// The five paths that reopen the audio streams.
bool engine_path_needs_restart(std::string_view path);
// Paths that only steer live playing and are never written to engine.json.
bool engine_path_is_live_only(std::string_view path);
// Brings the engine's heavy resources in line after the live record changed.
Status engine_apply_params(EngineCore& core, const EngineParams& old);

Status set_engine_param(EngineShared& engine, std::string_view path, const nlohmann::json& value, bool quiet);
Result<EngineParams> set_engine_param_and_snapshot(EngineShared& engine, std::string_view path,
                                                   const nlohmann::json& value);
EngineParams engine_params_snapshot(EngineShared& engine);

// Waits until every queued engine.json write is done.
void flush_engine_saves(EngineShared& engine);

// ---- run state ----
struct RunState {
    bool mic = false;
    bool speakers = false;
    bool operator==(const RunState&) const = default;
};
enum class Chain { Mic, Speakers };

inline constexpr std::string_view kRunStateLog = "brannock_lib::engine::runstate";

RunState read_run_state(const std::filesystem::path& path);
std::string run_state_text(const RunState& s);
std::optional<std::filesystem::path> run_state_path();
void save_run_state(Chain chain, bool value);
bool run_state_says_running(Chain chain);
// A marker in the data folder while the chain runs; a clean stop or exit removes it.
void mark_chain_session(bool live);
// Whether the last run left the marker behind (it ended uncleanly while the chain ran);
// removes it.
bool take_unclean_session();

}  // namespace bnk::engine
