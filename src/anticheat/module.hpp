#pragma once
// The anti-cheat module's state in the running program: anticheat.json's setting and
// journal, the last probe of the system, the last scan's findings, safe mode, and the
// links to the modules safe mode drives.
#include <nlohmann/json_fwd.hpp>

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
#include <thread>
#include <vector>

#include "anticheat/compat.hpp"
#include "anticheat/config.hpp"
#include "anticheat/probe.hpp"
#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::platform {
class Platform;
}
namespace bnk::shell {
class App;
}

namespace bnk::anticheat {

// The last result of the system probe.
struct SystemProbe {
    std::optional<std::uint64_t> checkedAtMs;
    std::vector<std::string> installed;
    std::optional<DriverInfo> driver;
    std::optional<platform::SteadyTime> probedAt;
    BootOptions boot;
};

struct DetectedAntiCheat {
    std::string id;
    std::string name;
    std::string status;
    std::string statusText;
    std::vector<std::string> seen;
    std::vector<DetectedGame> games;
    std::string summary;
    std::string brannock;
    std::string lastChecked;
    std::vector<SourceLink> sources;
    bool installed = false;
    bool running = false;
    bool blocksTestMode = false;
    bool verified = false;
};

struct AntiCheatWarning {
    std::string id;
    std::string severity;  // "high", "medium", "info"
    std::string title;
    std::string detail;
    std::vector<std::string> commands;
};

struct SafeModeStatus {
    bool active = false;
    std::optional<std::string> reason;
    std::optional<platform::SteadyTime> firstSeen;
    std::optional<platform::SteadyTime> lastSeen;
};

// One application as the mixer lists it: its executable and where it is routed.
struct MixerAppRoute {
    std::string exe;
    std::string target;  // "default", "endpoint", "mixed"
    std::optional<std::string> endpointId;
    std::optional<std::string> endpointName;
};

// What the module reaches of the others; each link may be empty in a bare test.
struct AntiCheatLinks {
    // One watchdog pass with the trigger "antiCheat", repairs applied.
    std::function<void()> watchdog_pass;
    // A repair journal entry: kind "antiCheat", fixed and ok true, trigger "antiCheat".
    std::function<void(const std::string& message, std::optional<std::string> action)> record;
    std::function<bool()> mixer_running;
    std::function<Result<std::vector<MixerAppRoute>>()> mixer_apps;
    std::function<Status(const std::string& exe, const std::string& target)> route_app;
    // The speakers chain's source and output, and the mic chain's output endpoint.
    std::function<std::pair<std::optional<std::string>, std::optional<std::string>>()> speakers;
    std::function<std::optional<std::string>()> mic_output;
    // Whether the stream and the chat virtual mics are on; both off while the virtual
    // mics are not running.
    std::function<std::pair<bool, bool>()> vmics_on;
    // The name of the endpoint the user chose for a role before safe mode moved it.
    std::function<std::optional<std::string>(const std::string& role)> preferred;
    // The program's own folder (the driver package lies beside it).
    std::function<std::optional<std::filesystem::path>()> driver_script;
    // The home folder (Steam's libraries on Linux).
    std::optional<std::filesystem::path> home;
};

class AntiCheatModule {
public:
    std::shared_ptr<platform::Platform> platform;
    std::optional<std::filesystem::path> path;  // anticheat.json
    AntiCheatLinks links;

    mutable std::mutex config_m;
    AntiCheatConfig config;

    mutable std::mutex safe_m;
    SafeModeStatus safe;

    mutable std::mutex probe_m;
    SystemProbe probe;

    mutable std::mutex detections_m;
    std::vector<DetectedAntiCheat> detected;
    std::vector<AntiCheatWarning> warnings;
    std::optional<std::string> reason;

    mutable std::mutex since_m;
    std::optional<std::uint64_t> sinceMs;

    mutable std::mutex error_m;
    std::optional<std::string> error;  // the last failed driver removal

    mutable std::mutex handle_m;
    std::weak_ptr<shell::App> app;

    mutable std::mutex event_m;
    std::string last_signature;

    std::mutex update_m;
    // A switch on or off runs without the update lock; an update that arrives meanwhile
    // is kept here and run by the switching thread after it (the latest one wins).
    std::mutex switch_m;
    std::condition_variable switch_cv;  // told when a switching thread is done
    bool switching = false;
    bool update_pending = false;
    std::optional<std::string> pending_reason;
    platform::SteadyTime pending_at{};

    // The watcher thread "anticheat".
    std::mutex thread_m;
    std::thread thread;
    std::mutex stop_m;
    std::condition_variable stop_cv;
    bool stop = false;
    std::atomic<bool> watcher_started{false};

    ~AntiCheatModule();
};

// Start-up, in the order of module loads: anticheat.json read leniently, the links to
// the mixer, the speakers chain, the engine and the watchdog, the automation hook.
void start_module(shell::App& app, std::shared_ptr<platform::Platform> platform);
// The setup hook's part: the event handle, then the thread "anticheat".
void start_thread(shell::App& app);
// Exit: the thread ends and is joined.
void stop_module(shell::App& app);
// The control API's status part and actions.
void publish_api_parts(shell::App& app);

// ---- probe and scan ----
void anticheat_probe(AntiCheatModule& m, bool force);
SystemProbe probe_copy(const AntiCheatModule& m);
// Whether Brannock's devices are a kernel driver's: only where the system reports driver
// facts of its own (a sound server's null sinks and a machine without such facts have none).
bool own_devices_are_a_driver(const AntiCheatModule& m);
void anticheat_scan(AntiCheatModule& m);
// The scan's findings from its inputs: known services (none: no manager), running
// executable names (sorted, lower-case) and the probe.
struct ScanResult {
    std::vector<DetectedAntiCheat> detected;
    std::vector<AntiCheatWarning> warnings;
    std::optional<std::string> reason;
};
ScanResult scan_findings(const CompatTable& t, const std::vector<std::pair<std::string, bool>>& services,
                         const std::vector<std::string>& running, const SystemProbe& probe);

// ---- safe mode ----
// `seen_at`: when the scan that found `reason` began, so a scan that ends late (or an
// update kept while a switch ran) counts a game as seen when it was, not when it is
// judged.
void anticheat_update_safe_mode(AntiCheatModule& m, std::optional<std::string> reason, platform::SteadyTime seen_at);
void anticheat_restore_moves(AntiCheatModule& m);
// The fresh state record as compact JSON, or the error of writing the settings file.
Result<std::string> anticheat_set_safe_mode(AntiCheatModule& m, AntiCheatMode mode);

// ---- state ----
struct RoutingRow {
    std::string item;
    std::string normal;
    std::string safe;
    bool onDriver = false;
};
struct AntiCheatState {
    std::string mode;
    bool active = false;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> sinceMs;
    std::vector<DetectedAntiCheat> detected;
    std::vector<AntiCheatWarning> warnings;
    BootOptions boot;
    std::optional<DriverInfo> driver;
    bool driverScript = false;
    bool vbCable = false;
    std::vector<RoutingRow> routing;
    std::vector<AppMove> movedApps;
    std::optional<std::uint64_t> checkedAtMs;
    std::string compatVersion;
    std::string compatUpdated;
    std::string supportEmail;
    std::string vbCableUrl;
    std::string compatUrl;  // the maker's compatibility list page
    std::optional<std::string> error;
};
AntiCheatState anticheat_evaluate(AntiCheatModule& m);
std::optional<std::string> anticheat_mode_status(AntiCheatModule& m);
std::string anticheat_state_json(const AntiCheatState& s);
nlohmann::json serialize_anticheat_status(const AntiCheatState& s);
void emit_anticheat_state(AntiCheatModule& m);
// What the rows of what safe mode changes are built from: the endpoint names, the mic
// chain's output M, the speakers chain's source P and output, the stream and chat mics.
struct RoutingInputs {
    std::vector<std::string> render;
    std::vector<std::string> capture;
    std::optional<std::string> mic_out;
    std::optional<std::string> speakers_source;
    std::optional<std::string> speakers_output;
    bool stream_on = false;
    bool chat_on = false;
    // False where Brannock's devices are no kernel driver's (own_devices_are_a_driver).
    bool kernel_driver = true;
};
std::vector<RoutingRow> routing_rows(const RoutingInputs& in);

// ---- problem report ----
std::string anticheat_report_text(const AntiCheatState& s, std::string_view version, std::string_view os);

}  // namespace bnk::anticheat
