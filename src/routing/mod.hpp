#pragma once
// Per-application routing: the processes' own default endpoints set through the audio
// policy interface, the route targets ("brannock", "raw", "vmic:..." or an endpoint),
// the per-executable choices remembered in routing.json, and the "routing-watch" thread
// that gives new processes of a remembered application their microphone and announces
// changes of the session list ("routing:sessions").
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "result.hpp"
#include "routing/sessions.hpp"
#include "settings_files/routing_rules.hpp"

namespace bnk::platform {
class Platform;
class AudioSystem;
class AppEndpointPolicy;
struct AudioError;
class Clock;
enum class Flow : std::uint32_t;
enum class Role : std::uint32_t;
}  // namespace bnk::platform
namespace bnk::shell {
class App;
}

namespace bnk::routing {

inline constexpr std::string_view kRoutingLog = "brannock_lib::routing";

using settings::AppRule;

// The engine's device settings the route targets depend on, read under the engine's lock.
struct EngineDevices {
    std::optional<std::string> inputDevice;
    std::optional<std::string> outputDevice;
};

// The routing module's shared state.
class RoutingState {
public:
    RoutingState(std::shared_ptr<platform::Platform> platform, std::optional<std::filesystem::path> rules_path,
                 std::vector<AppRule> rules);
    ~RoutingState();
    RoutingState(const RoutingState&) = delete;
    RoutingState& operator=(const RoutingState&) = delete;

    platform::AudioSystem& audio() const;
    platform::Clock& clock() const;
    // Whether Brannock adds its own devices to this system's sound server when it starts.
    bool adds_own_devices() const;

    // Fixed after construction.
    const std::optional<std::filesystem::path> rules_path;
    // The engine's devices and the speakers chain's source; empty readers give none.
    std::function<EngineDevices()> engine_devices;
    std::function<std::optional<std::string>()> speakers_source;
    // Whether the virtual microphone with that id ("stream", "chat") is switched on; none
    // when unknown (no virtual-mic module).
    std::function<std::optional<bool>(std::string_view id)> vmic_enabled;

    std::mutex rules_m;
    std::vector<AppRule> rules;  // sorted by exe

    std::mutex app_m;
    std::weak_ptr<shell::App> app;

    std::mutex pids_m;
    std::set<std::uint32_t> routed_pids;

    std::mutex digest_m;
    std::uint64_t digest = 0;

    std::atomic<bool> watcher_started{false};

    // The watcher's stop signal, shared with its thread (which holds the state only
    // weakly and only during a pass).
    struct WatchControl {
        std::mutex m;
        std::condition_variable cv;
        bool stop = false;
    };
    const std::shared_ptr<WatchControl> control = std::make_shared<WatchControl>();
    std::mutex thread_m;
    std::thread watcher;
    // Missing targets already warned about; a target leaves the set once it resolves.
    std::mutex warned_m;
    std::set<std::string> warned_missing;

    EngineDevices devices() const;
    std::optional<std::string> source_device() const;

private:
    std::shared_ptr<platform::Platform> platform_;
};

// ---- the audio policy interface ----

struct AudioPolicyConfig {
    std::shared_ptr<platform::AppEndpointPolicy> iface;
    int variant = 0;  // 0 answers "win11", 1 "win10"
};

// The policy of one process and flow: the device-interface path (empty: the system
// default) and the three roles in order.
struct PolicyRoute {
    std::string path;
    std::vector<platform::Role> roles;
    std::uint32_t pid = 0;
    platform::Flow flow{};
};

// Errors: "Per-app devices are not available on this system: ..." with the reason.
Result<AudioPolicyConfig> open_audio_policy_config(platform::AudioSystem& audio);
// A failure as its texts name it: "0x" and eight upper-case hexadecimal digits where
// the platform shows its codes, else its words.
std::string code_text(const platform::AudioError& e);
// None, the endpoint id, or the failure.
std::expected<std::optional<std::string>, platform::AudioError> get_persisted_endpoint(
    platform::AppEndpointPolicy& policy, std::uint32_t pid, platform::Flow flow, platform::Role role);
// Console, then communications; E_INVALIDARG counts as none.
Result<std::optional<std::string>> get_app_default_endpoint(platform::AppEndpointPolicy& policy, std::uint32_t pid,
                                                            platform::Flow flow);
Result<PolicyRoute> policy_endpoint_path(std::uint32_t pid, platform::Flow flow, const std::optional<std::string>& id);
Status apply_policy_route(platform::AppEndpointPolicy& policy, const PolicyRoute& route);
// Applies the route, then reads it back from the server until it shows the process's
// streams where the route sends them (`target`, none for the system default), waiting at
// most `kRouteSettle` for the server's own report: a server may answer a move before it
// makes it, and not make it at all. A route that did not take fails with a sentence that
// names `app`, the target and where the streams stayed.
inline constexpr std::chrono::seconds kRouteSettle{2};
Status apply_and_confirm_route(RoutingState& state, platform::AppEndpointPolicy& policy, const PolicyRoute& route,
                               const std::optional<Endpoint>& target, std::string_view app);

// ---- route targets ----

// A virtual microphone as a route target.
struct VmicTarget {
    std::string target;  // "vmic:stream", "vmic:chat"
    std::string label;
    std::optional<Endpoint> endpoint;
    bool operator==(const VmicTarget&) const = default;
};

// The device list's texts are passed on.
Result<std::optional<Endpoint>> voice_capture_endpoint(RoutingState& state);
Result<std::optional<Endpoint>> raw_mic_endpoint(RoutingState& state);
Result<std::vector<VmicTarget>> list_vmic_targets(RoutingState& state);
// The virtual microphones of a device list, the engine's output and the speakers source.
std::vector<VmicTarget> build_virtual_mic_list(const std::vector<Endpoint>& renders, const std::vector<Endpoint>& captures,
                                               const std::optional<std::string>& output_device,
                                               const std::optional<std::string>& source_device);
// None is the system default.
Result<std::optional<Endpoint>> resolve_route_target(RoutingState& state, platform::Flow flow, std::string_view target);
// "brannock" or a "vmic:" target.
bool is_remembered_target(std::string_view target);

// ---- rules ----

// "could not create|write|replace {}: {}".
Status save_routing_rules(const std::filesystem::path& path, const std::vector<AppRule>& rules);
void remember_routing_rule(RoutingState& state, std::string_view exe, std::string_view target);
void forget_routing_rule(RoutingState& state, std::string_view exe);
std::vector<AppRule> routing_rules_copy(RoutingState& state);
// The rule an app falls under: its own, else, for an app of a shared runtime, its
// executable's, so a rule stored under "python3" still covers every python3 app that has
// no rule of its own. Rules with a blank name cover nothing.
const AppRule* rule_of_app(const std::vector<AppRule>& rules, std::string_view app);
// Routes every running process of the executable to a capture target; the number of
// processes changed.
Result<std::size_t> set_app_default_endpoint(RoutingState& state, std::string_view exe, std::string_view target);

// ---- the watcher ----

// One pass (without the sleep).
void routing_watch_pass(RoutingState& state);
// The thread body: a first pass after 2 s, then one after each change of the audio state
// (or the backstop), until the state is gone or told to stop.
void routing_watch_main(std::weak_ptr<RoutingState> weak);
// Installs the app handle and starts "routing-watch" once.
void start_routing_watcher(const std::shared_ptr<RoutingState>& state, const std::shared_ptr<shell::App>& app);
// Signals the watcher and joins it.
void stop_routing_watcher(RoutingState& state);

// ---- command bodies ----

struct AppRoute {
    std::optional<std::string> endpointId;
    std::optional<std::string> endpointName;
    std::string target;
    bool operator==(const AppRoute&) const = default;
};

std::string route_target_label(const std::optional<std::string>& id, const std::optional<Endpoint>& brannock,
                               const std::optional<Endpoint>& raw, const std::vector<VmicTarget>& vmics);
Result<platform::Flow> parse_flow(std::string_view flow);
Result<AppRoute> read_app_route(RoutingState& state, std::uint32_t pid, platform::Flow flow);
Result<AppRoute> set_app_route(RoutingState& state, std::uint32_t pid, platform::Flow flow, std::string_view target);
Status routing_clear_all(RoutingState& state);

struct PolicyStatus {
    bool available = false;
    std::optional<std::string> variant;
    std::optional<std::string> error;
};

struct RoutingSnapshot {
    std::vector<AudioSession> sessions;
    DefaultEndpoints defaults;
    std::optional<Endpoint> brannock;
    std::optional<Endpoint> raw;
    PolicyStatus policy;
    std::map<std::uint32_t, AppRoute> routes;
    std::vector<AppRule> rules;
    std::vector<Endpoint> captureDevices;
    std::vector<VmicTarget> vmics;
    // Why a virtual mic's column cannot take an app now (it is off), by target.
    std::map<std::string, std::string> vmicRefusals;
};
Result<RoutingSnapshot> build_routing_snapshot(RoutingState& state);
// The refusal of a virtual mic that is off, as routing an app to it answers.
std::string vmic_off_text(std::string_view label);

std::string app_route_json(const AppRoute& r);
std::string rules_json(const std::vector<AppRule>& rules);
std::string routing_snapshot_json(const RoutingSnapshot& s);

// ---- start-up ----

// The state with the rules of routing.json in the application-data folder (no rules and
// no file without that folder).
std::shared_ptr<RoutingState> load_routing_state(std::shared_ptr<platform::Platform> platform);
// load_routing_state wired to the engine and the speakers chain, registered; lends the
// speakers chain the session listing.
std::shared_ptr<RoutingState> start_module(shell::App& app, std::shared_ptr<platform::Platform> platform);
void start_watcher(shell::App& app);
void stop_module(shell::App& app);

}  // namespace bnk::routing
