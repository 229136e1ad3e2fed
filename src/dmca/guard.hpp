#pragma once
// The music guard: keeps music players out of the guarded virtual microphones, the VOD
// mix of multitrack recordings and the replay buffer, and warns where music reaches a
// target it does not guard. It changes no audio path itself: it publishes which
// applications count as music and which targets are guarded (DmcaGuardList), and the
// virtual microphones, the replay buffer and the recorder read that list.
//
// Its settings live in dmca.json; its thread "bnk-dmca" runs one pass at once and then
// every 2 s, and a changed setting runs a pass in the caller's thread before answering.
#include <nlohmann/json_fwd.hpp>

#include <condition_variable>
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

#include "result.hpp"
#include "settings_files/lenient.hpp"
#include "settings_files/record_members.hpp"
#include "shell/command_entry.hpp"

namespace bnk::platform {
class Clock;
class Platform;
}  // namespace bnk::platform
namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::dmca {

inline constexpr std::string_view kDmcaLog = "brannock_lib::dmca";

struct DmcaSettings {
    bool enabled = false;
    std::vector<std::string> outputs{"main", "stream"};
    bool recorder = true;
    bool replay = true;
    bool warn = true;
    bool operator==(const DmcaSettings&) const = default;
};

// dmca.json's name and top-level members, for the start-up check of the files.
settings::RecordFile dmca_record_file();

// What the guard publishes for the modules that send and record.
struct DmcaGuardList {
    std::vector<std::string> apps;
    bool main = false;
    bool stream = false;
    bool chat = false;
    bool recorder = false;
    bool replay = false;
    bool operator==(const DmcaGuardList&) const = default;
};

struct DmcaExclusion {
    std::string target;
    std::string label;
    std::string exe;
    std::string name;
    bool playing = false;
    bool operator==(const DmcaExclusion&) const = default;
};

struct DmcaWarning {
    std::string target;
    std::string exe;
    std::string message;
    bool operator==(const DmcaWarning&) const = default;
};

struct DmcaOutputGuard {
    std::string id;
    std::string label;
    bool enabled = false;
    bool guarded = false;
    bool operator==(const DmcaOutputGuard&) const = default;
};

struct DmcaState {
    DmcaSettings settings;
    std::vector<std::string> music;
    std::vector<DmcaExclusion> excluded;
    std::vector<DmcaWarning> warnings;
    std::vector<DmcaOutputGuard> outputs;
    bool operator==(const DmcaState&) const = default;
};

// Used when the replay module is not there.
inline constexpr std::string_view DEFAULT_MUSIC_APPS[] = {
    "spotify.exe", "applemusic.exe", "itunes.exe",  "tidal.exe", "deezer.exe",
    "amazon music.exe", "foobar2000.exe", "musicbee.exe", "aimp.exe", "winamp.exe",
    "spotify", "tidal-hifi", "rhythmbox", "audacious", "strawberry", "clementine", "elisa", "lollypop", "amarok", "deadbeef"};
inline constexpr std::string_view kKaraokeExe = "brannock-karaoke.exe";

// ---- what the other modules lend the guard (each empty while its module is absent) ----

struct ReplayFacts {
    std::vector<std::string> musicApps;
    bool enabled = false;
    bool desktop = false;
    bool recording = false;  // a multitrack recording is running
};
struct KaraokeFacts {
    bool on = false;
    bool app_source = false;  // karaoke separates an application's audio
    std::optional<std::string> app;
};
struct VmicOutputFacts {
    std::string id;
    bool enabled = false;
    std::vector<std::string> apps;  // executables sent to the output, in order
};
struct MixerAppFacts {
    std::string exe;
    std::string state;
    float peakDb = -60.0f;
};
struct DmcaSources {
    // None while the mixer is absent or has not published a live state yet.
    std::function<std::optional<std::vector<MixerAppFacts>>()> mixer_apps;
    std::function<std::optional<ReplayFacts>()> replay;
    std::function<std::optional<KaraokeFacts>()> karaoke;
    std::function<std::optional<std::vector<VmicOutputFacts>>()> vmics;
    // Whether a program is on this machine; none: every listed one counts as there.
    std::function<bool(std::string_view)> installed;
};

class DmcaGuard {
public:
    DmcaGuard(std::optional<std::filesystem::path> path, DmcaSettings settings);
    ~DmcaGuard();
    DmcaGuard(const DmcaGuard&) = delete;
    DmcaGuard& operator=(const DmcaGuard&) = delete;

    const std::optional<std::filesystem::path> path;

    std::mutex settings_m;
    DmcaSettings settings;
    // One setting change at a time: copy, save and store.
    std::mutex change_m;
    std::mutex state_m;
    std::optional<DmcaState> state;
    std::mutex notice_m;
    // The warnings told, by (target, exe), with the notice recorded for each.
    std::map<std::pair<std::string, std::string>, std::string> notices;

    void set_sources(DmcaSources s);
    DmcaSources sources() const;
    // "dmca:state" payloads go here once set.
    void set_emitter(std::function<void(std::string payload)> emit);
    // Records a new warning in the watchdog's history (kind "dmca"); `gone` hears the
    // notice of a warning that has gone (its app stopped, or the settings cover it).
    void set_watchdog(std::function<void(const std::string& message)> record,
                      std::function<void(const std::string& message)> gone = {});
    std::function<void(std::string)> emitter() const;
    std::function<void(const std::string&)> watchdog() const;
    std::function<void(const std::string&)> watchdog_gone() const;

    // The thread's stop signal and handle.
    struct ThreadControl {
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
    };
    const std::shared_ptr<ThreadControl> control = std::make_shared<ThreadControl>();
    std::mutex thread_m;
    std::thread thread;

private:
    mutable std::mutex hooks_m_;
    DmcaSources sources_;
    std::function<void(std::string)> emit_;
    std::function<void(const std::string&)> watchdog_;
    std::function<void(const std::string&)> watchdog_gone_;
};

// ---- settings ----

Result<DmcaSettings> read_dmca_settings(const nlohmann::json& value);
std::string dmca_settings_text(const DmcaSettings& s);  // pretty file form
// Known ids only, and no entry equal to the one before it.
void normalise_outputs(std::vector<std::string>& outputs);
// Reads dmca.json (or takes the defaults), makes the guard, registers it as the
// process-wide guard when none is, and publishes the guard list.
std::shared_ptr<DmcaGuard> dmca_load_state(std::optional<std::filesystem::path> path);
// The process-wide guard, or none.
std::shared_ptr<DmcaGuard> registered_guard();
DmcaSettings dmca_guard_snapshot(DmcaGuard& guard);
Result<DmcaState> dmca_set_setting(DmcaGuard& guard, std::string_view path, const nlohmann::json& value);
Result<DmcaState> dmca_toggle_enabled(DmcaGuard& guard, std::optional<bool> on);

// ---- list and pass ----

void dmca_publish_guard_list(DmcaGuard& guard);
// A copy of the published list (empty, all flags false before the first publication).
DmcaGuardList dmca_music_apps_snapshot();
// True while an application's session is active: its level decides "playing", and a
// level gives no notice when it changes.
bool dmca_guard_pass(DmcaGuard& guard);
// The thread body: a pass at once, then every 2 s while an application plays, else after
// each change of the audio state (or the backstop), until told to stop.
void dmca_thread_loop(std::weak_ptr<DmcaGuard> guard, std::shared_ptr<platform::Clock> clock);
// Starts "bnk-dmca" (a failure is logged, passes then run only after changes).
void start_dmca_thread(const std::shared_ptr<DmcaGuard>& guard, std::shared_ptr<platform::Clock> clock);
void stop_dmca_thread(DmcaGuard& guard);

// ---- state and commands ----

DmcaState dmca_guard_state(DmcaGuard& guard);
std::string dmca_state_json(const DmcaState& s);
// The tree that text parses to, built without it.
nlohmann::json dmca_state_value(const DmcaState& s);
nlohmann::json dmca_status_summary(const nlohmann::json& state);

void start_module(shell::App& app);
// Sets the guard's emitter and starts its thread on the machine's clock.
void start_thread(shell::App& app, const std::shared_ptr<platform::Platform>& platform);
void stop_module(shell::App& app);

void dmca_state(shell::App& app, shell::InvokeRequest&& req);
void dmca_set(shell::App& app, shell::InvokeRequest&& req);
void dmca_toggle(shell::App& app, shell::InvokeRequest&& req);

// This module's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kCommands[] = {
    {"dmca_state", dmca_state},
    {"dmca_set", dmca_set},
    {"dmca_toggle", dmca_toggle},
};

}  // namespace bnk::dmca

template <>
struct bnk::settings::JsonRecord<bnk::dmca::DmcaSettings> {
    static bnk::dmca::DmcaSettings defaults() { return {}; }
    static nlohmann::json to_value(const bnk::dmca::DmcaSettings& s);
    static Result<bnk::dmca::DmcaSettings> read_value(const nlohmann::json& v) { return bnk::dmca::read_dmca_settings(v); }
};
