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

class MeterEmitter;

// What start_engine hands to the device threads.
struct EngineDevicePlan {
    std::string input;
    std::string output;
    std::optional<std::string> monitor;
    std::uint32_t safety_ms = 0;
    std::uint8_t monitor_mode = 1;  // shared 0, low latency 1, exclusive 2
};

// The module ends start_engine gathered for the run's threads.
struct DeviceHandover {
    std::optional<VirtualMicPlan> vmic_plan;
    std::shared_ptr<SoundboardFeed> soundboard;
    rt::SpscProducer<EngineRecBlock> rec_tap;
    rt::SpscProducer<VmicRecBlock> vmic_tap;
    std::unique_ptr<SpeakFeed> speak;
    std::shared_ptr<const AnalysisHooks> analysis;
    platform::Clock* clock = nullptr;  // the engine's platform clock
    std::shared_ptr<MeterEmitter> emitter;
    std::shared_ptr<AbShared> ab;
    std::optional<AppSourceReceiver> app_sources;
};

// How long a start waits for one device thread's open report.
inline constexpr std::chrono::seconds kOpenReportLimit{5};

// Starts the run's threads in order (render, monitor, the virtual-mic outputs, capture,
// analysis) and waits for each device thread to open its device. On failure every
// thread started so far is stopped and joined. A virtual-mic output that does not open
// never fails the start.
Result<std::unique_ptr<RunningEngine>> start_device_threads(platform::AudioSystem& audio, const EngineDevicePlan& setup,
                                                            const DspParams& block, DeviceHandover handover = {},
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

// A voice preset replaces the whole voice section (the push-to-voice hold stays).
Result<EngineParams> replace_voice_params(EngineShared& engine, Voice voice);

enum class OutputRole { Monitor, Speakers, Mixer };
// Gives one output role a playback device; answers whether anything changed.
Result<bool> set_output_role_device(EngineShared& engine, OutputRole role, const RoleDevice& device);

struct TapResult {
    EngineParams params;
    std::uint32_t taps = 0;
};
// Tap tempo: from the second tap within 2 s the tempo follows the taps.
Result<TapResult> music_tap_tempo(EngineShared& engine);
// The music tempo follows the MIDI clock, or stops following it.
Status set_music_source(EngineShared& engine, bool follow);

// Hands the audio thread a new type-to-speak command; false when its ring is full or
// the engine does not run. Finished phrases are released here, off the audio thread.
bool push_speak_command(EngineShared& engine, SpeakCommand command);

// Installs (or clears, with null) the modules' hooks.
void set_soundboard_hook(EngineShared& engine, std::shared_ptr<SoundboardHostingHook> hook);
void set_virtual_mic_hook(EngineShared& engine, std::shared_ptr<VirtualMicHook> hook);
void set_analysis_hooks(EngineShared& engine, std::shared_ptr<const AnalysisHooks> hooks);
// The record taps' reader ends of the current run (taken out: the recorder owns them).
EngineRecTapReader take_engine_record_tap(EngineShared& engine);
VmicRecTapReader take_vmic_record_tap(EngineShared& engine);
rt::SampleReader take_music_feed(EngineShared& engine);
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
