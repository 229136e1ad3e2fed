#pragma once
// The double-processing check in the running program: the module's shared state, the
// detection pass, the check that publishes "stacked:report" and journals new serious
// findings, the thread "stacked" with its triggers, and the module's start and stop.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "routing/sessions.hpp"
#include "stacked/report.hpp"

namespace bnk::platform {
class Platform;
class EndpointEffects;
}  // namespace bnk::platform
namespace bnk::engine {
class EngineShared;
}
namespace bnk::producer {
class Producer;
}
namespace bnk::doctor {
class Journal;
}
namespace bnk::shell {
class App;
}
namespace bnk::platform {
struct DeviceEntry;
}

namespace bnk::stacked {

inline constexpr std::size_t kTriggerRoom = 4;

// The module's state, one per process.
class StackedState {
public:
    StackedState(std::shared_ptr<platform::Platform> platform, std::shared_ptr<engine::EngineShared> engine,
                 std::shared_ptr<producer::Producer> producer, std::shared_ptr<doctor::Journal> journal);
    ~StackedState();
    StackedState(const StackedState&) = delete;
    StackedState& operator=(const StackedState&) = delete;

    platform::Platform& platform() const { return *platform_; }
    platform::EndpointEffects& effects() const { return *effects_; }
    const std::shared_ptr<engine::EngineShared>& engine() const { return engine_; }
    const std::shared_ptr<producer::Producer>& producer() const { return producer_; }

    // The front-end handle; a report is emitted only while one is set.
    void set_app(const std::shared_ptr<shell::App>& app);
    void emit_report(const StackedReport& report);

    std::optional<StackedReport> last_report() const;
    void store_report(StackedReport report);

    // The trigger channel: a send never blocks (a full queue or a closed channel drops
    // it). The receiver waits on the platform clock.
    void send_trigger();
    // An "engine:status" event's trigger: the status text is kept, so that a burst of
    // nothing but these is answered only when the engine's side of a check moved.
    void send_engine_trigger(std::string_view status);
    // Waits until `deadline` for a trigger; true when one is there (taken), false at the
    // deadline; nothing when the channel is closed.
    std::optional<bool> wait_trigger(platform::SteadyTime deadline);
    // Sleeps until `deadline` unless the channel closes first (false then).
    bool settle(platform::SteadyTime deadline);
    // Takes every queued trigger; true when one of those since the last take was other
    // than an engine status.
    bool drain_triggers();
    void close_triggers();

    // What a check reads of the engine: its last status text (hashed), the devices it
    // records and plays into, the noise suppression and the echo flags.
    struct EngineSide {
        std::uint64_t status = 0;
        std::optional<std::string> input, output;
        bool denoise = false;
        bool echo_cancelling = false;
        std::uint8_t listen = 0;
        bool operator==(const EngineSide&) const = default;
    };
    EngineSide engine_side() const;

    // True the first time an id is seen in this run.
    bool first_journal(const std::string& id);
    void journal(const std::string& message);

    // The probe cache: endpoint id to (time of the probe, its effects).
    using CacheEntry = std::pair<platform::SteadyTime, std::optional<std::vector<std::string>>>;
    std::optional<CacheEntry> cached_effects(const std::string& id) const;
    void cache_effects(const std::string& id, CacheEntry entry);
    void clear_probe_cache();

    // The capture-session fingerprint slot of the "routing:sessions" listener.
    routing::CaptureSessionSlot sessions;

    // Held for the whole of one detection pass.
    std::mutex check_m;

    std::mutex thread_m;
    std::thread thread;
    bool thread_started = false;

private:
    std::shared_ptr<platform::Platform> platform_;
    std::shared_ptr<platform::EndpointEffects> effects_;
    std::shared_ptr<engine::EngineShared> engine_;
    std::shared_ptr<producer::Producer> producer_;
    std::weak_ptr<doctor::Journal> journal_;

    std::mutex app_m_;
    std::weak_ptr<shell::App> app_;
    mutable std::mutex report_m_;
    std::optional<StackedReport> report_;
    mutable std::mutex trigger_m_;
    std::condition_variable trigger_cv_;
    std::size_t pending_ = 0;
    bool others_pending_ = false;  // a trigger other than an engine status since the last take
    std::uint64_t status_seen_ = 0;
    bool closed_ = false;
    std::mutex journaled_m_;
    std::set<std::string> journaled_;
    mutable std::mutex cache_m_;
    std::map<std::string, CacheEntry> cache_;
};

// The process's state, for the sound check and the uninstaller; none before start-up.
std::shared_ptr<StackedState> stacked_slot();

// The name with its first "Input" made "Output"; unchanged without one.
std::string counterpart_output_name(const std::string& name);
// The first capture endpoint whose name or id is `wanted` (the engine's microphone).
std::optional<Endpoint> stacked_find_capture(const std::vector<platform::DeviceEntry>& list,
                                             const std::string& wanted);
// The capture side of the endpoint the chain plays into (other apps record it).
std::optional<Endpoint> stacked_find_virtual_mic(const std::vector<platform::DeviceEntry>& list,
                                                 const std::optional<std::string>& output);

// Gathers the inputs of one pass and fills the detection side of the report.
StackedReport stacked_detect(StackedState& state);
// A pass, then "stacked:report" and the journal of new "high" findings.
StackedReport stacked_run_check(StackedState& state);
// "{title}." (unless it ends in ".", "!" or "?"), a space, then the fix.
std::string stacked_journal_message(const Detection& d);
// Replaces the producer's two lists of other suppressors; true when either changed.
bool tell_producer(producer::Producer& p, std::vector<std::string> apps, std::vector<std::string> notes);

// The thread's body: a check after 3 s, after each burst of triggers (2 s settle) and
// 60 s after the last check, until the channel closes. A burst of engine status events
// alone that left the engine's side as the last check read it checks nothing: the
// producer's rules change the chain's settings many times a minute while someone speaks.
void stacked_thread_main(std::shared_ptr<StackedState> state);

// Start-up: the state over the engine, the producer and the journal; registered with the
// shell, placed in the slot, and offered to the sound check.
void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform);
// The setup hook's part: the app handle, the "routing:sessions" and "engine:status"
// listeners, then the thread "stacked".
void start_thread(shell::App& app);
// Exit: the channel closes and the thread is joined.
void stop_module(shell::App& app);

}  // namespace bnk::stacked
