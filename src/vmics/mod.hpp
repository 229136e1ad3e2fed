#pragma once
// The virtual microphones: "main" (the engine's own output), "stream" and "chat", each
// with its own mix of the voice, the soundboard, the looper, the instrument and up to
// eight applications. The module decides what the engine's audio thread mixes (bus
// settings through a triple buffer, application captures through the engine's
// app-source queue), watches endpoints, recorders and playing applications on its
// thread "bnk-vmics", and shows it all as "vmics:state".
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "dmca/guard.hpp"
#include "engine/handover.hpp"
#include "platform/audio.hpp"
#include "platform/clock.hpp"
#include "platform/devices.hpp"
#include "result.hpp"
#include "routing/sessions.hpp"
#include "routing/vmic_endpoints.hpp"
#include "rt/triple_buffer.hpp"
#include "vmics/config.hpp"

namespace bnk::engine {
class EngineShared;
class LoopbackCapture;
}  // namespace bnk::engine
namespace bnk::routing {
class RoutingState;
}
namespace bnk::shell {
class App;
}
namespace bnk::json {
class Writer;
}

namespace bnk::vmics {

using routing::VmicEndpoint;

struct VmicRecorder {
    std::string exe;
    std::string name;
    std::uint32_t pid = 0;
    bool active = false;
    bool operator==(const VmicRecorder&) const = default;
};

struct PlayingApp {
    std::string name;
    std::vector<std::uint32_t> pids;
    bool operator==(const PlayingApp&) const = default;
};

struct MixNote {
    std::string output;
    std::string exe;
    std::string note;
    bool operator==(const MixNote&) const = default;
};

struct VmicRenderStatus {
    std::string device;
    std::optional<std::string> error;
    std::uint64_t index = 0;
    float bufferMs = 0.0f;
    bool ok = false;
    bool operator==(const VmicRenderStatus&) const = default;
};

// One application of the mixer's published state, as the monitor reads it.
struct MixerAppView {
    std::string exe;
    std::string name;
    std::vector<std::uint32_t> pids;
    std::string state;
    bool systemSounds = false;
};

// The control side of one engine run's virtual mix.
struct VmixLink {
    rt::TripleWriter<engine::VmixBuses> buses;
    std::uint64_t generation = 0;
};

// One of the eight application slots while the engine runs.
struct AppSlot {
    std::string exe;
    std::optional<std::string> note;
    std::shared_ptr<engine::LoopbackCapture> capture;
    std::optional<platform::SteadyTime> retry_after;
    bool karaoke_fed = false;
    // The speakers chain start the feed went to (a restarted chain needs a new one).
    std::uint64_t karaoke_epoch = 0;
};

// What the mix needs of karaoke: whether an application is the music karaoke plays (its
// slot then takes the speakers chain's karaoke bus instead of a capture), and the flag
// karaoke shows while a virtual microphone carries that bus.
class KaraokeFeedHook {
public:
    virtual ~KaraokeFeedHook() = default;
    virtual bool is_backing_app(std::string_view exe) = 0;
    virtual void set_vmic_fed(bool fed) = 0;
};
inline constexpr std::string_view kKaraokeBusUnavailable =
    "The karaoke bus is not available (the speakers chain is not running).";

using CaptureStarter =
    std::function<Result<std::shared_ptr<engine::LoopbackCapture>>(std::uint32_t pid, const std::string& name)>;

class VmicsShared {
public:
    VmicsShared(std::optional<std::filesystem::path> path, std::shared_ptr<engine::EngineShared> engine,
                std::shared_ptr<routing::RoutingState> routing, VmicsConfig config);
    ~VmicsShared();
    VmicsShared(const VmicsShared&) = delete;
    VmicsShared& operator=(const VmicsShared&) = delete;

    const std::optional<std::filesystem::path> file_path;
    const std::shared_ptr<engine::EngineShared> engine;
    const std::shared_ptr<routing::RoutingState> routing;

    platform::Clock& clock() const;
    std::uint32_t own_pid() const;

    std::mutex config_m;
    VmicsConfig config;

    // One reconcile run at a time; held while captures open, without the runtime lock.
    std::mutex reconcile_m;

    std::mutex runtime_m;
    std::vector<std::pair<std::uint64_t, std::string>> render_targets;
    std::vector<VmicRenderStatus> render_status;
    std::vector<VmicEndpoint> endpoints;
    std::vector<MixNote> notes;
    std::optional<std::vector<std::pair<std::uint64_t, std::string>>> render_targets_in_effect;
    std::array<std::optional<std::string>, kMaxApps> slot_table;
    std::array<std::optional<AppSlot>, kMaxApps> app_slots;
    std::optional<platform::SteadyTime> last_refresh;
    std::optional<platform::SteadyTime> last_emit;
    std::map<std::string, std::vector<VmicRecorder>> recorders;
    std::map<std::string, PlayingApp, platform::AppNameLess> playing;  // "spotify.exe" finds "spotify"
    std::optional<VmixLink> link;
    // The karaoke module, once it is up (runtime lock).
    std::shared_ptr<KaraokeFeedHook> karaoke;
    std::uint64_t fingerprint = 0;
    std::uint64_t link_generation = 0;

    std::mutex emitter_m;
    std::function<void(std::string)> emitter;

    std::mutex error_m;
    std::optional<std::string> error;

    std::atomic<bool> thread_started{false};

    // Replaceable in tests and benchmarks; set before the module is shared.
    CaptureStarter start_capture;
    std::function<std::optional<std::vector<MixerAppView>>()> mixer_apps;
    std::function<Status()> restart_engine;

    // The thread's stop signal and handle.
    struct ThreadControl {
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
    };
    const std::shared_ptr<ThreadControl> control = std::make_shared<ThreadControl>();
    std::mutex thread_m;
    std::thread thread;
};

// ---- endpoints ----

// The three endpoint records of the present devices (no device list: all "none").
std::vector<VmicEndpoint> find_vmic_endpoints(VmicsShared& s, const std::optional<std::string>& engine_output);
// The same over a device list read already (none when it could not be read).
std::vector<VmicEndpoint> find_vmic_endpoints(VmicsShared& s, const std::optional<std::string>& engine_output,
                                              const Result<std::vector<platform::DeviceEntry>>& devices);
// The stream and chat feeds to render: enabled outputs whose endpoint has a render side.
std::vector<std::pair<std::uint64_t, std::string>> resolve_vmic_endpoints(const std::vector<OutputConfig>& outputs,
                                                                         const std::vector<VmicEndpoint>& matches);

// ---- state and start-up ----

struct ConfigCopy {
    std::vector<OutputConfig> outputs;
    bool mixMinus = true;
};
ConfigCopy vmics_config_snapshot(VmicsShared& s);

// Reads vmics.json, builds the state and installs the engine hook.
std::shared_ptr<VmicsShared> vmics_load_state(std::shared_ptr<engine::EngineShared> engine,
                                              std::shared_ptr<routing::RoutingState> routing,
                                              std::optional<std::filesystem::path> path);

// The engine hook over a weak reference.
class VmicsEngineHook final : public engine::VirtualMicHook {
public:
    explicit VmicsEngineHook(std::weak_ptr<VmicsShared> s) : weak_(std::move(s)) {}
    std::optional<engine::VirtualMicPlan> plan(const std::string& output_device) override;
    void started(const std::vector<engine::VirtualMicOutput>& outputs) override;
    void stopped() override;

private:
    std::weak_ptr<VmicsShared> weak_;
};

// ---- the mix ----

struct BusBuild {
    engine::VmixBuses buses;
    std::vector<MixNote> notes;
};
using RecorderExes = std::map<std::string, std::vector<std::string>>;
RecorderExes recorder_exes_by_output(const std::map<std::string, std::vector<VmicRecorder>>& recorders);
// The start record: main live with unity gains, stream and chat silent.
engine::VmixBuses start_vmix_settings();
BusBuild build_bus_settings(const ConfigCopy& config, const std::array<std::optional<std::string>, kMaxApps>& slots,
                            const RecorderExes& recorders, const std::array<bool, 3>& live,
                            const dmca::DmcaGuardList& guard);
// Which outputs the engine mixes now (runtime lock held): main while the mix is linked,
// stream and chat while their render streams work.
std::array<bool, 3> live_outputs(const VmicsShared& s);
void vmics_reconcile(VmicsShared& s);
// Empties all eight slots (runtime lock held): captures go to `retired`, a karaoke feed
// is detached and karaoke's flag cleared.
void drop_app_slots(VmicsShared& s, std::vector<std::shared_ptr<engine::LoopbackCapture>>& retired);
// Installs (or, with none, removes) the karaoke module's side of the mix.
void set_karaoke_hook(VmicsShared& s, std::shared_ptr<KaraokeFeedHook> hook);

// ---- the monitor ----

std::vector<VmicRecorder> capture_recorders(const std::vector<routing::AudioSession>& sessions, std::uint32_t own_pid,
                                            std::string_view capture_name);
void vmics_refresh(VmicsShared& s);
void vmics_tick(VmicsShared& s);
// Starts "bnk-vmics" once (a pass every 0.5 s while the state lives); stops and joins it.
void start_vmics_thread(const std::shared_ptr<VmicsShared>& s);
void stop_vmics_thread(VmicsShared& s);

// ---- the state record ----

struct VmicAppState {
    std::string exe;
    std::string name;
    float db = 0.0f;
    bool running = false;
    bool captured = false;
    std::optional<std::string> note;
};
struct VmicOutputState {
    OutputConfig config;
    std::string label;
    std::optional<std::string> render;
    std::optional<std::string> capture;
    std::string backend = "none";
    bool running = false;
    std::optional<std::string> error;
    float peakDb = -100.0f;
    std::vector<VmicRecorder> recorders;
    std::vector<VmicAppState> apps;
};
struct VmicsAppEntry {
    std::string exe;
    std::string name;
    bool playing = false;
    std::vector<std::string> recordsFrom;
};
struct VmicsPreset {
    std::string_view id;
    std::string_view name;
    std::string_view description;
};
struct VmicsState {
    std::vector<VmicOutputState> outputs;
    bool mixMinus = true;
    std::optional<std::string> notice;
    bool engineRunning = false;
    std::vector<VmicsAppEntry> apps;
    std::optional<std::string> error;
};

const std::array<VmicsPreset, 3>& vmics_preset_list();
// `added_at_start`: Brannock adds its own extra mics to this system's sound server at start.
std::optional<std::string> build_vmics_notice(const std::vector<VmicEndpoint>& endpoints, bool added_at_start);
VmicsState build_vmics_state(VmicsShared& s);
std::string write_vmics_state_json(const VmicsState& st);
std::string serialize_vmics_presets();
// The same as value trees (the control API).
nlohmann::json serialize_vmics_state(const VmicsState& st);
nlohmann::json serialize_vmics_presets_value();
void emit_vmics_state(VmicsShared& s);

// ---- changes ----

Result<VmicsState> set_vmic_value(VmicsShared& s, std::string_view id, std::string_view path, const nlohmann::json& value);
Result<VmicsState> set_vmic_app(VmicsShared& s, std::string_view id, std::string_view exe, bool on,
                                std::optional<double> db);
Result<VmicsState> set_vmics_mix_minus(VmicsShared& s, bool on);
Result<VmicsState> apply_vmics_preset(VmicsShared& s, std::string_view id);
Result<VmicsState> send_app_to_vmic(VmicsShared& s, std::string_view exe, std::string_view id);
// Starts a running engine again so the changed set of outputs opens.
Status reopen_vmic_outputs(VmicsShared& s);

// ---- start-up ----

// vmics_load_state wired to the engine, the routing module and the mixer; registered.
void start_module(shell::App& app);
// The event emitter, then the thread.
void start_thread(shell::App& app);
void stop_module(shell::App& app);

}  // namespace bnk::vmics
