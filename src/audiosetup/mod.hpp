#pragma once
// The audio set-up module: its shared state, the set-up checks, the steps behind the
// page's choices and fixes, the speakers-default evaluation and its worker, the level
// meter, the chain test, the naming of the virtual endpoints and the watchdog's repair
// steps. One AudioSetupShared per process; the worker and the meter hold weak handles.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/device_names.hpp"
#include "audiosetup/state.hpp"
#include "audiosetup/store.hpp"
#include "platform/clock.hpp"
#include "result.hpp"
#include "shell/command_entry.hpp"

namespace bnk::platform {
class Platform;
}
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell
namespace bnk::settings {
struct SettingsState;
struct Settings;
}  // namespace bnk::settings
namespace bnk::engine {
class EngineShared;
}
namespace bnk::engine::output {
class OutputEngine;
}
namespace bnk::mixer {
class MixerShared;
}

namespace bnk::audiosetup {

inline constexpr std::string_view kAudioSetupLog = "brannock_lib::audiosetup";
inline constexpr std::string_view kNamesLog = "brannock_lib::audiosetup::names";
inline constexpr std::string_view kNotRunning = "Audio setup is not running";
inline constexpr std::string_view kVbCableUrl = "https://vb-audio.com/Cable/";

struct SetupMeterState {
    std::optional<float> mic_level;
    std::optional<float> bnk_mic_level;
    std::optional<platform::SteadyTime> deadline;
    std::optional<platform::SteadyTime> mic_heard_at;
    std::optional<platform::SteadyTime> bnk_mic_heard_at;
    // When the microphone's level last reached full scale.
    std::optional<platform::SteadyTime> mic_clipped_at;
    bool running = false;
    // The heard facts the last published state carried.
    SetupHeard published;
};

// A level above this counts as heard, for this long after it.
inline constexpr float kHeardDb = -50.0f;
// A microphone cannot capture past full scale: a peak this close to it is a clip (the
// Mixer's mic strip warns from the same level).
inline constexpr float kClipDb = -1.0f;
bool heard_recently(const std::optional<platform::SteadyTime>& at, platform::SteadyTime now);

// Records an audio-setup event in the watchdog's repair history (message, action name).
using RepairRecorder = std::function<void(const std::string& message, const std::optional<std::string>& action)>;

class AudioSetupShared : public std::enable_shared_from_this<AudioSetupShared> {
public:
    std::shared_ptr<platform::Platform> platform;
    std::shared_ptr<engine::EngineShared> engine;
    std::shared_ptr<engine::output::OutputEngine> speakers;
    std::shared_ptr<settings::SettingsState> settings;
    std::weak_ptr<mixer::MixerShared> mixer;

    mutable std::mutex meter_m;
    SetupMeterState meter;

    std::atomic<bool> shutdown{false};
    std::atomic<bool> test_running{false};
    // A heard fact flipped: the worker publishes a fresh state.
    std::atomic<bool> recheck{false};

    void push_note(std::string text);
    std::vector<std::string> notes() const;
    void set_error(std::optional<std::string> e);
    std::optional<std::string> error() const;
    // Notes first, the error inside, as the state copies them.
    std::pair<std::vector<std::string>, std::optional<std::string>> notes_and_error() const;

    // The front-end's emitter; set once.
    void set_app(const std::shared_ptr<shell::App>& app);
    std::shared_ptr<shell::App> app() const;
    void emit(std::string_view event, std::string payload) const;

    void set_watchdog(RepairRecorder recorder);
    RepairRecorder watchdog() const;

    std::mutex stopped_m;
    std::optional<platform::SteadyTime> speakers_stopped_since;
    std::mutex last_state_m;
    std::string last_state_text;

    // Wakes the worker and the meter thread early when shutting down.
    std::mutex wake_m;
    std::condition_variable wake_cv;
    std::thread worker_thread;
    std::mutex meter_thread_m;
    std::thread meter_thread;

    // Naming and restoring take this in turn, so a restore never loses recorded names.
    std::mutex names_m;

    // The page's choices are applied one at a time in the order they arrived: a choice
    // that takes long (a device to open) must not finish after, and undo, a later one.
    // A ticket is taken when a choice arrives; `wait_choice_turn` returns once every
    // ticket before it is done, and `choice_done` ends a ticket's turn (also for a choice
    // that never ran).
    std::uint64_t take_choice_ticket();
    void wait_choice_turn(std::uint64_t ticket);
    void choice_done(std::uint64_t ticket);

private:
    mutable std::mutex notes_m_;
    std::vector<std::string> notes_;
    mutable std::mutex error_m_;
    std::optional<std::string> error_;
    mutable std::mutex app_m_;
    std::weak_ptr<shell::App> app_;
    bool app_set_ = false;
    mutable std::mutex watchdog_m_;
    RepairRecorder watchdog_;
    std::mutex choice_m_;
    std::condition_variable choice_cv_;
    std::uint64_t choice_next_ = 0;  // the next ticket handed out
    std::uint64_t choice_turn_ = 0;  // the ticket whose turn it is
    std::set<std::uint64_t> choices_done_;  // later tickets already done
};

// The process-wide state (none in the special command-line modes).
std::shared_ptr<AudioSetupShared> audiosetup_shared();

void audiosetup_report(AudioSetupShared& s, const std::string& message, const std::optional<std::string>& action);

// ---- checks ----

struct AudioSetupInputs {
    std::vector<platform::DeviceEntry> devices;
    std::vector<platform::OutputKind> outputKinds;
    std::vector<std::string> listenOverrides;
    std::vector<platform::EndpointName> endpointNames;
    NameStore nameStore;
    std::optional<std::string> inputDevice;
    std::optional<platform::RememberedDevice> listenDevice;
    std::optional<std::string> defaultOutputId;
    std::optional<std::string> speakersSource;
    std::optional<std::string> monitorDevice;
    std::optional<std::string> speakersOutput;
    std::optional<std::string> mixerOutput;
    SetupLevels levels;
    bool micChainRunning = false;
    bool listenAlsoDefault = false;
    bool virtualMicIsDefault = false;
    bool speakersMode = false;
    bool speakersMakeDefault = false;
    bool speakersRunning = false;
    bool micHeard = false;
    bool virtualMicHeard = false;
    bool micClipping = false;
};

AudioSetupInputs audiosetup_gather_inputs(AudioSetupShared& s);
// The state from a snapshot (notes and error left empty).
AudioSetupState audiosetup_derive_state(const AudioSetupInputs& in);
AudioSetupState audiosetup_run_checks(AudioSetupShared& s);

// The step finisher: stores the step's error (or clears it), gathers the state, emits
// "audiosetup:state", answers the state or the error.
Result<AudioSetupState> emit_audiosetup_state(AudioSetupShared& s, const Status& step);

// Whether an endpoint text (id or name) belongs to the remembered output: equal to its id
// or name, or to the id or name of the render entry found for it, or, when none is
// found, equal to its name once both lose the "2- " index Windows puts before duplicates.
bool identity_matches_name(std::string_view text, const platform::RememberedDevice& remembered,
                           const std::vector<platform::DeviceEntry>& devices);

// ---- listen features ----

inline constexpr std::string_view kListenFeatures[3] = {"monitor", "speakers", "mixer"};
std::string_view listen_feature_label(std::size_t feature);
std::vector<std::string> audiosetup_describe_outputs(AudioSetupShared& s);
// Hearing yourself on speakers feeds the voice back into the microphone: when the
// monitor follows headphones that are speakers, the voice is taken out of it (with a note).
// With `unless_headphones` (a choice made for the user) an output not known to be
// headphones counts as speakers.
void keep_voice_off_speakers(AudioSetupShared& s, const platform::DeviceEntry& phones, const std::vector<platform::OutputKind>& kinds,
                             bool unless_headphones = false);
Status audiosetup_set_listen_device(AudioSetupShared& s, const std::string& id, const std::string& name);

// ---- steps ----

Status pick_headphones(AudioSetupShared& s, const std::string& text);
Status make_headphones_default(AudioSetupShared& s);
Status set_route_device(AudioSetupShared& s, std::size_t feature, const std::optional<std::string>& device);
Status set_speakers_mode(AudioSetupShared& s, bool on);
Status set_speakers_make_default(AudioSetupShared& s, bool on);
Result<AudioSetupState> audiosetup_pick_by_name(AudioSetupShared& s, const std::string& path, const nlohmann::json& value);
Result<AudioSetupState> audiosetup_run_fix(AudioSetupShared& s, const std::string& action);

// ---- speakers default, worker, start-up ----

void apply_speakers_default(AudioSetupShared& s, bool active, bool exiting);
void audiosetup_worker(std::weak_ptr<AudioSetupShared> weak);
void startup_put_back(AudioSetupShared& s);
void first_start_migration(AudioSetupShared& s);

// ---- meter and chain test ----

struct AudioTestResult {
    std::string step;
    std::string device;
    std::string deviceLabel;
    bool ok = false;
    std::optional<float> peakDb;
    std::optional<bool> heard;
    std::string message;
    std::string to_json() const;
};

// 40 800 mono samples at 48 kHz: two notes with a pause.
std::vector<float> make_test_chime();
Result<AudioTestResult> run_audio_setup_test(AudioSetupShared& s, const std::string& step,
                                             const std::optional<std::string>& device);
void audiosetup_meter(AudioSetupShared& s, bool on);
// New levels of the microphone and Brannock Mic (from the set-up meter, or the mic
// chain's meters while it runs), taken under the meter lock; when a heard fact flips,
// the worker is asked to publish the state. Returns the levels now kept.
SetupLevels audiosetup_note_levels(AudioSetupShared& s, std::optional<float> mic, std::optional<float> bnk_mic);

// ---- naming ----

Status apply_device_names(AudioSetupShared& s);
Status restore_device_names(AudioSetupShared& s);

// ---- module life ----

// Start-up: creates the shared state once and registers it with the app.
void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform);
// The setup hook's core step: the emitter, then the put-back of a default output a
// previous run left switched.
void ready_module(shell::App& app);
// The setup hook's module step: the first-start migration, then the worker thread.
void start_workers(shell::App& app);
// The exit handler: the worker ends and the default output goes back.
void on_app_exit(shell::App& app);
// Shutdown: the worker and the meter thread are joined.
void stop_module(shell::App& app);
// Sleeps `d` on the platform clock; false when shutting down.
bool audiosetup_sleep(AudioSetupShared& s, platform::Nanos d);

// Commands.
void audio_setup_state(shell::App& app, shell::InvokeRequest&& req);
void audio_setup_set(shell::App& app, shell::InvokeRequest&& req);
void audio_setup_fix(shell::App& app, shell::InvokeRequest&& req);
void audio_setup_test(shell::App& app, shell::InvokeRequest&& req);
void audio_setup_meter(shell::App& app, shell::InvokeRequest&& req);
void audio_setup_name_devices(shell::App& app, shell::InvokeRequest&& req);
void audio_setup_restore_names(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"audio_setup_state", audio_setup_state},
    {"audio_setup_set", audio_setup_set},
    {"audio_setup_fix", audio_setup_fix},
    {"audio_setup_test", audio_setup_test},
    {"audio_setup_name_devices", audio_setup_name_devices},
    {"audio_setup_restore_names", audio_setup_restore_names},
    {"audio_setup_meter", audio_setup_meter},
};

}  // namespace bnk::audiosetup
