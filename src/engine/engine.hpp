#pragma once
// Starting, stopping and steering the mic engine: the device threads of one run, the
// parameter block every change ends in, the live setter by dotted path and the
// run-state file that brings the chain back after a restart.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/devices.hpp"
#include "engine/dsp/rack_node.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/dsp/speech_insert.hpp"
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
    // A chain coming back by itself (after a failure) comes back without its monitor where
    // the monitor's device is not there: the monitor follows once it is. A start asked for
    // fails and says why.
    bool monitor_may_follow = false;
};

// The module ends start_engine gathered for the run's threads.
struct DeviceHandover {
    std::optional<VirtualMicPlan> vmic_plan;
    std::shared_ptr<SoundboardFeed> soundboard;
    rt::SpscProducer<EngineRecBlock> rec_tap;
    rt::SpscProducer<VmicRecBlock> vmic_tap;
    std::unique_ptr<dsp::SpeechInsert> speech;
    std::shared_ptr<const AnalysisHooks> analysis;
    platform::Clock* clock = nullptr;  // the engine's platform clock
    std::shared_ptr<MeterEmitter> emitter;
    std::shared_ptr<AbShared> ab;
    std::optional<AppSourceReceiver> app_sources;
    // The plug-in racks before the voice and after the chain (absent while plug-in
    // hosting is off).
    std::array<std::unique_ptr<dsp::MicRackNode>, 2> racks;
    // The capture thread's ends of the echo link rings.
    std::optional<EchoLinkEnds> echo;
    // The audio loop's ends of the co-host link (co-hosts on at the start only).
    std::optional<cohost::CohostLoopEnds> cohost;
};

// How long a start waits for one device thread's open report: long enough for a sound
// server's stream that is never connected to its device to say so, at each of the two
// formats a stream tries (3 s each).
inline constexpr std::chrono::seconds kOpenReportLimit{8};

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
// Kinds: 0 ambience clip, 1 neural voice, 2 music-bus feed, 3 fresh noise suppressor.
void push_engine_resource(RunningEngine& engine, ResourceItem item);
void drain_retired_items(RunningEngine& engine);
// Fresh suppressor states (made here, off the audio thread) for the denoiser to start from
// at its next reset, which uses up the ones it had.
void offer_denoise_spares(RunningEngine& engine);

// Set by the compatibility checks while output must go through the virtual cable: an
// unset output is then only ever the cable.
inline std::atomic<bool> VIRTUAL_CABLE_MODE{false};

// Fills an unset input or output device from the device list (in memory only).
void pick_engine_devices(EngineParams& params, const std::vector<platform::DeviceEntry>& devices,
                         bool virtual_cable_mode = false);

// The parameter block of the live record with the engine's own entries (engine lock held).
DspParams compose_dsp_block(const EngineCore& core);
void publish_dsp_block(EngineCore& core, const DspParams& block);
// The run is up and has reported no failure (engine lock held).
bool healthy_locked(const EngineCore& core);

Result<EngineStatus> start_engine(EngineShared& engine);
// Starts the mic chain again when the user started it and it is not running now; true
// when it did.
Result<bool> ensure_engine_running(EngineShared& engine);
EngineStatus stop_engine(EngineShared& engine);

// ---- echo cancelling ----
// Reconciles the echo state with the parameters, the speakers chain and the engine;
// when anything changed, republishes the block and emits "engine:status" and
// "aec:status". Called by the engine start, the watcher and "aec." changes.
void refresh_aec_reference(EngineShared& engine);
// A copy of the echo status (the `aec_status` answer).
AecStatus aec_status_snapshot(EngineShared& engine);
// Ends echo cancelling for good (shutdown): stops the threads, drops the rings.
void shutdown_echo(EngineShared& engine);

// The five paths that reopen the audio streams.
bool engine_path_needs_restart(std::string_view path);
// Paths that only steer live playing and are never written to engine.json.
bool engine_path_is_live_only(std::string_view path);
// Brings the engine's heavy resources (the ambience clip, the neural voice) in line
// after the live record replaced `old` (engine lock held), handing them to the audio
// thread when it runs. Errors: the loaders' texts.
Status engine_apply_params(EngineCore& core, const EngineParams& old);
// The two resource steps, also run once at start-up with the loaded record. On an error
// the clip loaded before stays; a voice that fails to load leaves none loaded.
// Errors: "Ambience file "{}" is not in the ambience folder", the data folder's text,
// the decoder's and the voice loader's texts.
Status load_ambience_clip(EngineCore& core);
Status load_neural_voice(EngineCore& core);
// Installs the voice module's loaders (an empty one leaves the one installed before) and
// loads what the live record names with them.
void set_voice_loaders(EngineShared& engine, VoiceLoaders loaders);

// A batch of dotted-path changes.
using ChangeList = std::vector<std::pair<std::string, nlohmann::json>>;
// Applies every change or none, brings the resources in line, saves engine.json and
// publishes the block (unless the block is held); never restarts the streams. Returns
// the new record, or the first error ("{} cannot be part of an A/B or a snapshot" for
// the paths that need a restart, the setter's and the loaders' texts).
Result<EngineParams> engine_set_path(EngineShared& engine, const ChangeList& changes);
// The value at a dotted path of the live record ("eq.1.gain"), or nothing.
std::optional<nlohmann::json> engine_read_param_path(EngineShared& engine, std::string_view path);

// The assistant's access to the engine parameters.
class EngineParamAccess {
public:
    explicit EngineParamAccess(std::shared_ptr<EngineShared> engine) : engine_(std::move(engine)) {}
    std::optional<nlohmann::json> read(std::string_view path) const;
    Status write(const ChangeList& changes) const;

private:
    std::shared_ptr<EngineShared> engine_;
};

// While `owner` holds the block, batch and single-path changes leave the audio thread's
// block alone; nothing releases it.
void set_block_hold(EngineShared& engine, std::optional<std::string> owner);
bool block_held(EngineShared& engine);

// Game mode's light noise suppression: stores the flag and, when it changed, publishes
// a fresh block and emits "engine:status".
void set_game_light_denoise(EngineShared& engine, bool light);

// Why the safety buffer of `safety_ms` has that size and when the auto-tune lowers it
// (Unix ms), as the crackle doctor knows them; when they changed, "engine:status" is sent.
// The status shows them only while the buffer still has the size they explain.
void engine_set_safety_note(EngineShared& engine, std::uint32_t safety_ms, std::optional<std::string> reason,
                            std::optional<std::uint64_t> down_at_ms);

// Reloads a parked neural voice on the thread "bnk-voice-load" when it is wanted (or
// always with `force`); returns at once when none is parked or a reload runs.
void reload_neural_voice(EngineShared& engine, bool force);

Status set_engine_param(EngineShared& engine, std::string_view path, const nlohmann::json& value, bool quiet);
// Sets every value it can (a refused one is skipped) as one unsaved change with one
// block published and no event: a step of an effects glide. engine.json follows later.
void set_engine_params_deferred(EngineShared& engine, const ChangeList& changes);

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

// ---- typed speech (each under the speech lock) ----
// The chain holds the other end of the current command ring.
bool speech_chain_running(EngineShared& engine);
// Reclaims returned clips, then queues a play command. Errors: "The mic chain is not
// running", "Typed speech is busy; try again".
Status queue_speech_clip(EngineShared& engine, std::uint32_t id, SpeechClipRef clip, bool raw);
// A stop command when the ring exists and has room; otherwise nothing.
void stop_speech_playback(EngineShared& engine);
std::shared_ptr<SpeechPlayback> speech_playback(EngineShared& engine);
// Frees the clips the chain handed back.
void reclaim_speech_clips(EngineShared& engine);

// Installs (or clears, with null) the modules' hooks.
void set_soundboard_hook(EngineShared& engine, std::shared_ptr<SoundboardHostingHook> hook);
void set_virtual_mic_hook(EngineShared& engine, std::shared_ptr<VirtualMicHook> hook);
void set_analysis_hooks(EngineShared& engine, std::shared_ptr<const AnalysisHooks> hooks);
// The record taps' reader ends of the current run (taken out: the recorder owns them).
EngineRecTapReader take_engine_record_tap(EngineShared& engine);
VmicRecTapReader take_vmic_record_tap(EngineShared& engine);
// Writes mono samples into the vocoder's application carrier ring of the running engine,
// as many as fit; the rest is dropped. 0 while no engine run holds the ring.
std::size_t write_music_carrier(EngineShared& engine, std::span<const float> samples);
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

// Readers of the engine's settings for modules that run beside it (the meters, the OBS
// client, the lights); each holds the engine's lock only for its copy.
std::function<MeterSettings()> meter_settings_source(std::shared_ptr<EngineShared> engine);
std::function<bool()> mic_muted_probe(std::shared_ptr<EngineShared> engine);

}  // namespace bnk::engine
