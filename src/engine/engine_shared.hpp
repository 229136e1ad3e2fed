#pragma once
// The mic engine's one shared state object: the engine lock over the live parameters,
// the status fields and the running engine, plus the hand-over slots that have their own
// locks. Created once at start-up and shared by reference counting.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/aec.hpp"
#include "engine/params/dsp_params.hpp"
#include "engine/handover.hpp"
#include "engine/metering/metering.hpp"
#include "engine/params/params.hpp"
#include "engine/params/saver.hpp"
#include "engine/resources.hpp"
#include "platform/clock.hpp"
#include "engine/status.hpp"
#include "result.hpp"
#include "engine/stream/stream_render_device.hpp"
#include "rt/spsc_ring.hpp"
#include "rt/triple_buffer.hpp"

namespace bnk::platform {
class Platform;
}
namespace bnk::engine::dsp {
struct AmbienceClip;
class MicRackNode;
}
namespace bnk::shell {
class App;
}
namespace bnk::engine::cohost {
struct CohostState;
}

namespace bnk::engine {

inline constexpr std::uint32_t ENGINE_SAMPLE_RATE = 48000;
inline constexpr std::uint32_t ENGINE_BLOCK_FRAMES = 480;
inline constexpr std::string_view kEngineLog = "brannock_lib::engine";

// One slot of the resource and retired rings: a heavy object travelling to or from the
// audio thread. `release` frees `object` on whichever thread ends up owning it.
struct ResourceItem {
    std::uint64_t kind = 0;  // 0 ambience clip, 1 neural voice, 2 music-bus feed
    void* object = nullptr;
    void (*release)(void*) = nullptr;

    void dispose() noexcept {
        if (object && release) release(object);
        object = nullptr;
    }
};

inline constexpr std::size_t kResourceRingSlots = 32;

// The record of one run: its threads in start order, what they opened and the control
// ends of its hand-over objects.
struct RunningEngine {
    std::vector<std::thread> threads;
    std::string input_device;
    std::string output_device;
    std::optional<std::string> monitor_device;
    std::optional<MonitorReport> monitor_report;
    std::uint32_t sample_rate = ENGINE_SAMPLE_RATE;
    std::uint32_t block_size = ENGINE_BLOCK_FRAMES;
    float estimated_ms = 0.0f;
    float capture_period_ms = 0.0f;
    float capture_buffer_ms = 0.0f;
    float chain_latency_ms = 0.0f;
    float output_buffer_ms = 0.0f;
    float safety_ms = 0.0f;
    // What the output and the monitor threads keep toward their devices, as they play, and
    // the capture stream's figures (its device's own latency, where it tells).
    std::shared_ptr<RenderFigures> output_figures = std::make_shared<RenderFigures>();
    std::shared_ptr<RenderFigures> monitor_figures = std::make_shared<RenderFigures>();
    std::shared_ptr<const platform::CaptureService> capture_service;
    FaultReporter fault;
    // The monitor's own error: a failing monitor ends only the monitor path.
    std::shared_ptr<ErrorSlot> monitor_error;
    std::shared_ptr<std::atomic<std::uint64_t>> safety_frames;
    rt::TripleWriter<DspParams> params;
    rt::SpscProducer<ResourceItem> resources;
    rt::SpscConsumer<ResourceItem> retired;
    // The denoiser switch of the last published block: switching it off sends the
    // chain a fresh suppressor state for the next time it is switched on.
    bool denoise_published = true;
    // Every planned virtual-mic output, opened or not, with its own error slot.
    std::vector<VirtualMicOutput> vmic_outputs;
    // Events of the run's own streams, signalled at stop so that no thread sits out a
    // full device wait before it sees the stop flag.
    std::shared_ptr<std::vector<std::shared_ptr<platform::AudioEvent>>> wake;
    std::shared_ptr<std::mutex> wake_m;

    RunningEngine() = default;
    RunningEngine(RunningEngine&&) = default;
    RunningEngine& operator=(RunningEngine&&) = default;
    // Threads still joinable are joined (never left detached).
    ~RunningEngine();
};

// Everything the engine lock guards.
struct EngineCore {
    EngineParams params;
    // The loaded neural voice and its length in 480-frame blocks (both present or both
    // absent), when it was loaded, the last failed background reload, the parked reason
    // (present while the voice is unloaded and waits for a reload), the instant it was
    // last wanted and whether a background reload runs.
    std::shared_ptr<NeuralVoice> neural_voice;
    std::optional<std::uint32_t> neural_blocks;
    std::optional<platform::SteadyTime> neural_loaded_at;
    std::optional<std::string> neural_error;
    std::optional<std::string> neural_parked;
    std::optional<platform::SteadyTime> neural_wanted_at;
    bool neural_reload_in_flight = false;
    // Type-to-speak speaks through the voice effects: the neural voice counts as wanted.
    bool speak_hold = false;
    // Game mode's light noise suppression: the block's deep-model switch stays off.
    bool game_light_denoise = false;
    VoiceLoaders loaders;
    platform::Clock* clock = nullptr;
    std::optional<std::string> input_name, output_name, monitor_name;
    std::optional<SidetoneStatus> sidetone;
    std::optional<MonitorFxStatus> monitor_fx;
    std::uint64_t xruns = 0;
    std::uint32_t sample_rate = ENGINE_SAMPLE_RATE;
    std::uint32_t block_size = ENGINE_BLOCK_FRAMES;
    float latency_ms = 0.0f;
    float safety_ms = 0.0f;
    // The crackle doctor's word on the safety buffer (engine_set_safety_note).
    SafetyNoteFields safety_note;
    std::optional<std::string> error;
    // The error is the monitor's, which the monitor's thread clears once it plays again.
    bool error_is_monitors = false;
    bool running = false;
    std::unique_ptr<RunningEngine> engine;
    std::optional<MonitorReport> monitor_report;
    // Whether the last monitor that opened was a node of the graph: kept after the chain
    // stops, so the estimate and its advice know what the sound server gives.
    std::optional<bool> monitor_graph;
    // The way a monitor on the graph took with no safety buffer, as the last run measured
    // it, and the devices it ran between: the estimate once the chain stopped, while the
    // same devices are chosen (the graph's figure, not another system's buffer sizes).
    struct GraphWay {
        float ms = 0.0f;
        std::optional<std::string> input, monitor;
        float cycle_ms = 0.0f;  // the graph's cycle the monitor played in
    };
    std::optional<GraphWay> monitor_graph_way;
    float base_latency_ms = 0.0f;
    // The loaded ambience clip (voice.ambience.file decoded), shared with the audio thread.
    std::shared_ptr<const dsp::AmbienceClip> ambience;
    // The compare trim in dB, set by the A/B module and copied into every block.
    float live_trim = 0.0f;
};

struct MeterBlock;
struct AbShared;

// A playback device for one output role, as the audio setup names it.
struct RoleDevice {
    std::string id;
    std::string name;
};

// What other modules lend the engine for the narrow operations of live control; each
// is empty until its module installs it.
struct EngineNeighbours {
    // The speakers chain and the mixer set their own output: answer whether it changed.
    std::function<Result<bool>(const RoleDevice&)> speakers_role;
    std::function<Result<bool>(const RoleDevice&)> mixer_role;
    // The speakers chain's status says running, and its start (the resume at start-up).
    std::function<bool()> speakers_running;
    // The speakers chain's output device while it runs (the echo reference it plays on).
    std::function<std::optional<std::string>()> speakers_output;
    std::function<Status()> start_speakers;
    // The MIDI clock input's measured tempo, and the session tempo setter.
    std::function<std::optional<float>()> midi_clock_tempo;
    std::function<Status(float)> set_session_tempo;
    // The plug-in racks' real-time end for a run: rack 0 before the voice, 1 after the
    // chain; nothing while plug-in hosting is off.
    std::function<std::unique_ptr<dsp::MicRackNode>(std::size_t rack)> rack_node;
};

// The analysis thread's consumers (the meter bank, the capture list, the meter
// emitter): called on `bnk-analysis`, never on the audio thread.
struct AnalysisHooks {
    // One pair of 480-sample blocks: the raw input and the processed output.
    std::function<void(std::span<const float> raw, std::span<const float> processed)> on_block;
    // Every 50 ms (250 ms with slow meters): the newest meter block and the dropouts.
    std::function<void(const MeterBlock& newest, std::uint64_t xruns)> on_tick;
};

class EngineShared : public std::enable_shared_from_this<EngineShared> {
public:
    static std::shared_ptr<EngineShared> create(std::shared_ptr<platform::Platform> platform, EngineParams params);
    ~EngineShared();
    EngineShared(const EngineShared&) = delete;
    EngineShared& operator=(const EngineShared&) = delete;

    platform::Platform& platform() { return *platform_; }
    std::shared_ptr<platform::Platform> platform_ptr() { return platform_; }

    // The engine lock.
    std::mutex lock;
    EngineCore core;

    // While an owner holds the block (its name), batch changes do not publish parameter
    // blocks. Taken under the engine lock, never the other way round.
    std::mutex hold_m;
    std::optional<std::string> block_hold;

    // Serialises whole starts and stops, so overlapping starts cannot interleave their
    // device opening. Taken before (never under) the engine lock.
    std::mutex start_stop;

    // Weak self-reference for side threads.
    std::mutex self_m;
    std::weak_ptr<EngineShared> self;

    // The application-handle slot; events go out while its lock is held.
    std::mutex app_m;
    std::weak_ptr<shell::App> app;

    std::atomic<bool> chain_started{false};
    std::atomic<bool> pending_save{false};

    ParamsSaver saver;

    // Tempo taps (seconds), under their own lock.
    std::mutex taps_m;
    std::vector<double> taps;

    // Hand-over slots, each under its own lock; never taken under the engine lock.
    std::mutex soundboard_m;
    std::shared_ptr<SoundboardHostingHook> soundboard_hook;
    std::mutex rec_tap_m;
    EngineRecTapReader rec_tap;
    std::mutex vmic_m;
    std::shared_ptr<VirtualMicHook> vmic_hook;
    std::mutex vmic_tap_m;
    VmicRecTapReader vmic_tap;
    // The speech lock: typed speech's playback block (made with the state) and the
    // control ends of the run's speech rings.
    std::mutex speak_m;
    std::shared_ptr<SpeechPlayback> speech_playback = std::make_shared<SpeechPlayback>();
    rt::SpscProducer<SpeechCommand> speech_commands;
    rt::SpscConsumer<SpeechClipRef> speech_returns;
    // The writing end of the vocoder's application carrier ring (the music bus writes).
    std::mutex music_m;
    rt::SampleWriter music_feed;
    std::mutex neighbours_m;
    EngineNeighbours neighbours;
    std::mutex analysis_m;
    std::shared_ptr<const AnalysisHooks> analysis;
    // The running engine's app-source queue (control end), for the virtual microphones.
    std::mutex app_source_m;
    AppSourceSender app_sources;
    // The before/after takes, created with the state at start-up.
    std::shared_ptr<AbShared> ab;

    // The co-host microphones: the cohost lock and the runtime (never taken together
    // with the engine lock).
    std::shared_ptr<cohost::CohostState> cohost;
    // The reader end of the co-host track tap, present while a run mixes co-hosts.
    std::mutex cohost_tap_m;
    CohostRecTapReader cohost_tap;

    // Echo cancelling: its state under its own locks (never taken under the engine lock).
    AecState aec;
    // The echo watcher's stop signal.
    std::mutex aec_watch_m;
    std::condition_variable aec_watch_cv;
    bool aec_watch_running = false;

private:
    explicit EngineShared(std::shared_ptr<platform::Platform> platform, EngineParams params);
    std::shared_ptr<platform::Platform> platform_;
};

// Attaches (or clears) the application handle used for events.
void set_engine_app(EngineShared& engine, const std::shared_ptr<shell::App>& app);

// Sends "engine:status" with a freshly built status; nothing without an app handle.
void emit_engine_status(EngineShared& engine);
// Sends `status`, built a moment ago.
void emit_engine_status(EngineShared& engine, const EngineStatus& status);
// Sends "engine:params" with the compact text of the live record.
void emit_engine_params(EngineShared& engine);

}  // namespace bnk::engine
