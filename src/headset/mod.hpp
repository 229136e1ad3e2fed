#pragma once
// Headset detection: the module's shared state, the detection pass, the check that
// emits "headset:state" and records call-mode notices, the "bnk-headset" worker and the
// module's start and stop.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "headset/records.hpp"
#include "platform/clock.hpp"

namespace bnk::platform {
class Platform;
}
namespace bnk::engine {
class EngineShared;
}
namespace bnk::routing {
class RoutingState;
}
namespace bnk::shell {
class App;
}

namespace bnk::headset {

inline constexpr std::string_view kHeadsetLog = "brannock_lib::headset";
inline constexpr std::string_view kHeadsetEvent = "headset:state";

// A call-mode notice for the repair history: kind "headset", trigger "headsetCheck",
// action "openHealth", not a fix, ok.
struct HeadsetNotice {
    std::string kind = "headset";
    std::string message;
    bool fixed = false;
    bool ok = true;
    std::string trigger = "headsetCheck";
    std::optional<std::string> action = "openHealth";
    std::optional<std::string> actionArg;
};

// The module's state, one per process, shared by the worker, the commands and the
// sound check.
class HeadsetShared {
public:
    HeadsetShared(std::shared_ptr<platform::Platform> platform, std::shared_ptr<engine::EngineShared> engine,
                  std::shared_ptr<routing::RoutingState> routing);
    ~HeadsetShared();
    HeadsetShared(const HeadsetShared&) = delete;
    HeadsetShared& operator=(const HeadsetShared&) = delete;

    platform::Platform& platform() const { return *platform_; }
    // Null where the module was not started.
    const std::shared_ptr<engine::EngineShared>& engine() const { return engine_; }
    const std::shared_ptr<routing::RoutingState>& routing() const { return routing_; }

    // The repair history's recorder; without one, notices are logged as warnings.
    void set_notice_recorder(std::function<void(const HeadsetNotice&)> recorder);
    void record_notice(const HeadsetNotice& notice);

    void set_app(const std::shared_ptr<shell::App>& app);
    // Emits under the app-handle lock; nothing without an app handle.
    void emit_report(const HeadsetReport& report);

    std::optional<HeadsetReport> latest() const;
    void store_latest(HeadsetReport report);

    // True (and the time stored) when a notice for the pair is due: never given, or at
    // least 600 s ago.
    bool notice_due(const std::string& key, const std::string& app_name);

    // Held for the whole of one detection pass.
    std::mutex detection_m;

    // The worker's stop signal, so start-up and shutdown can join it.
    struct WorkerControl {
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
    };
    const std::shared_ptr<WorkerControl> control = std::make_shared<WorkerControl>();
    std::mutex thread_m;
    std::thread worker;

private:
    std::shared_ptr<platform::Platform> platform_;
    std::shared_ptr<engine::EngineShared> engine_;
    std::shared_ptr<routing::RoutingState> routing_;

    std::mutex recorder_m_;
    std::function<void(const HeadsetNotice&)> recorder_;
    std::mutex app_m_;
    std::weak_ptr<shell::App> app_;
    mutable std::mutex report_m_;
    std::optional<HeadsetReport> latest_;
    std::mutex notices_m_;
    std::map<std::pair<std::string, std::string>, platform::SteadyTime> notices_;
};

// The process-wide slot for the sound check: set by the first state created while no
// earlier one is alive.
std::shared_ptr<HeadsetShared> headset_slot();

// Gathers the inputs of one pass (endpoints, sessions, engine, defaults, voice endpoint,
// system build). A failed endpoint list gives none.
std::optional<HeadsetInputs> gather_headset_inputs(HeadsetShared& shared);
// One detection pass; its report also becomes the latest report.
HeadsetReport headset_detect(HeadsetShared& shared);
// One pass, "headset:state" when the report changed, and a notice per headset newly in
// call mode.
HeadsetReport headset_check_and_emit(HeadsetShared& shared);
// "Your headset {} just switched to call mode because {} opened its mic: ..."
std::string call_mode_notice_text(std::string_view headset, std::string_view app_name, bool other_mic);

// The worker body: 2 s, then a check after each change of the audio state (or the
// backstop) until stopped.
void headset_worker(std::shared_ptr<HeadsetShared> shared);
// Stores the app handle and starts "bnk-headset" (a failure is logged; the commands still work).
void start_headset_worker(const std::shared_ptr<HeadsetShared>& shared, const std::shared_ptr<shell::App>& app);
void stop_headset_worker(HeadsetShared& shared);

// Start-up: the state from the engine and the routing module, registered with the shell.
void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform);
// The setup hook's part: the app handle, then the worker.
void start_thread(shell::App& app);
void stop_module(shell::App& app);

}  // namespace bnk::headset
