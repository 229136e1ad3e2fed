#pragma once
// The watchdog's check pass: the audio set-up as the machine shows it now, compared with
// what the user configured through the repair plan, each issue applied or reported, the
// open issues kept for the next pass, every change and new problem journalled, and the
// status published. The plan and the repair steps are handed in (the watchdog module
// owns them); this side owns the pass, its state and the checks around it.
#include <atomic>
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
#include <vector>

#include "audiosetup/repair.hpp"
#include "defaultmic/defaultmic.hpp"
#include "doctor/journal.hpp"
#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::platform {
class AudioSystem;
}

namespace bnk::doctor {

enum class Trigger { Startup, Resume, DeviceChange, Periodic, Manual, AntiCheat };
std::string_view trigger_name(Trigger t);

struct ScannedEndpoint {
    std::string id;
    std::string name;
    std::string flow;   // "capture" or "render"
    std::string label;  // the name as the program lists it
    std::string adapter;
    std::optional<std::string> container;
    bool operator==(const ScannedEndpoint&) const = default;
};

struct ChainCheckResult {
    std::optional<std::string> error;
    bool wanted = false;
    bool running = false;
    bool may_restart = true;
    bool operator==(const ChainCheckResult&) const = default;
};

struct RouteCandidate {
    std::string exe;
    std::string target;
    std::uint32_t pid = 0;
    std::optional<std::string> current;  // the endpoint id the process records from
    std::string label = {};              // the app as the pages name it ("Discord")
};

// The roles in their order: input, output, monitor, speakersSource, speakersOutput, listen.
inline constexpr std::array<std::string_view, 6> kRoles = {"input",          "output",         "monitor",
                                                           "speakersSource", "speakersOutput", "listen"};

struct PlanInputs {
    std::vector<ScannedEndpoint> endpoints;
    std::vector<RouteCandidate> routes;
    ChainCheckResult mic;
    ChainCheckResult speakers;
    defaultmic::SystemDefaults systemDefaults;
    std::optional<defaultmic::DefaultMicStatus> defaultMic;
    std::map<std::string, std::optional<std::string>> configured;  // by role
    std::map<std::string, audiosetup::DeviceBinding> bindings;     // by role
    bool safeMode = false;
    // Brannock's devices are a kernel driver's (Windows); elsewhere they are sound-server
    // devices Brannock makes itself, and no outside cable stands in for them.
    bool ownDriver = true;
};

// One issue of the plan with its texts.
struct PlannedIssue {
    audiosetup::RepairStep step;
    std::string key;
    std::string summary;
    std::string message;
    // A route planned again right after it was repaired: the repair did not hold, and
    // this says so with what the pass saw.
    std::string unheld = {};
};
std::string_view issue_kind_name(audiosetup::RepairKind k);

struct OpenIssue {
    std::string key;
    std::string kind;
    std::string message;
    std::optional<std::string> fix;
    bool operator==(const OpenIssue&) const = default;
};

// A virtual microphone as the check compares it: where it plays now, where it should.
struct VmicSlot {
    std::string label;  // "Stream Mic", "Chat Mic"
    std::optional<std::string> current;
    std::optional<std::string> resolved;
    bool output_open = false;
};
struct VmicFinding {
    std::string text;
    bool opens_endpoint = false;
};
// The table of the virtual-microphone check for one slot.
std::optional<VmicFinding> vmic_finding(const VmicSlot& slot, bool safe_mode, bool own_driver = true);
bool is_own_endpoint_name(std::string_view name);

// "A VB-Audio update gave a cable back its old name (X). Open Audio setup to name it again."
std::string names_reset_message(const std::vector<std::string>& names);

// The file beside the program's folder "driver", when it exists.
std::optional<std::filesystem::path> driver_package_dir(const std::filesystem::path& exe, std::string_view file);
// Windows PowerShell, which runs the driver package's scripts.
std::filesystem::path powershell_path();

// The restart table: per chain, the last attempt and the number of attempts.
struct RestartTable {
    std::mutex m;
    std::map<std::string, audiosetup::RestartMemory> entries;
};
// Whether a restart may be tried now (5 s, doubling to 300 s, 8 attempts), resetting the
// entry when the chain runs or is not meant to.
ChainCheckResult chain_check(RestartTable& table, const std::string& chain, bool wanted, bool running,
                             std::optional<std::string> error, platform::SteadyTime now);

// What the pass reads of the machine and the other modules; every member may be empty.
struct PassLinks {
    std::function<Result<std::vector<ScannedEndpoint>>()> scan;
    std::function<std::map<std::string, std::optional<std::string>>()> configured;
    std::function<Result<defaultmic::DefaultMicStatus>()> default_mic;
    std::function<Result<std::vector<RouteCandidate>>()> routes;
    std::function<defaultmic::SystemDefaults()> system_defaults;
    // The chains: wanted, running and last error.
    std::function<ChainCheckResult()> mic_chain;
    std::function<ChainCheckResult()> speakers_chain;
    std::function<bool()> auto_repair;
    std::function<bool()> safe_mode;
    // The repair plan and one repair step (the watchdog's).
    std::function<std::vector<PlannedIssue>(const PlanInputs&)> plan;
    std::function<Status(const audiosetup::RepairStep&)> apply;
    // The virtual microphones (absent where they do not run): the slots, whether the mic
    // chain runs, making sure it runs, and re-applying the mixes with the new assignment.
    std::function<std::optional<std::vector<VmicSlot>>()> vmic_slots;
    std::function<Status()> ensure_engine_running;
    std::function<void(const std::vector<VmicSlot>&)> vmic_apply;
    // The endpoint names the product gave that a driver update reset (absent without the
    // audio set-up in this process).
    std::function<std::optional<std::vector<std::string>>()> reset_names;
    std::function<void(const std::string&)> emit_status;
    std::optional<std::filesystem::path> exe_path;
    // Brannock's devices are a kernel driver's and VB-CABLE, a Windows download, can stand
    // in for them: elsewhere neither is said or offered.
    bool own_driver = true;
};

struct WatchdogStatusFields {
    std::optional<std::string> lastCheckAt;
    std::optional<std::string> lastTrigger;
    std::optional<std::string> lastError;
    std::uint64_t checks = 0;
    std::vector<OpenIssue> issues;
};

class CheckPass {
public:
    CheckPass(std::shared_ptr<Journal> journal, PassLinks links, platform::Clock& clock);

    // The watchdog's repair plan and repair step, installed once it runs.
    void set_repairs(std::function<std::vector<PlannedIssue>(const PlanInputs&)> plan,
                     std::function<Status(const audiosetup::RepairStep&)> apply);
    // Where the end of every pass is published (the watchdog's status event).
    void set_status_sink(std::function<void(const std::string&)> emit);
    // One pass; never fails (a failed scan ends in lastError).
    WatchdogStatusFields run(Trigger trigger, bool fix);
    WatchdogStatusFields status() const;
    RestartTable& restarts() { return restarts_; }
    std::map<std::string, audiosetup::DeviceBinding> bindings() const;
    void set_binding(const std::string& role, audiosetup::DeviceBinding b);

private:
    std::shared_ptr<Journal> journal_;
    PassLinks links_;
    platform::Clock& clock_;
    std::mutex pass_m_;
    std::atomic<std::uint64_t> checks_{0};
    mutable std::mutex issues_m_;
    std::vector<OpenIssue> issues_;
    mutable std::mutex fields_m_;
    std::optional<std::string> last_check_at_, last_trigger_, last_error_;
    RestartTable restarts_;
    mutable std::mutex bindings_m_;
    std::map<std::string, audiosetup::DeviceBinding> bindings_;
    std::optional<std::vector<VmicSlot>> last_applied_;
    // Route repairs of the last pass, and routes that did not hold since: a route
    // planned again is told once as not holding and left alone until it holds or the
    // user asks for a fix. Under the pass lock.
    std::set<std::string> routes_repaired_;
};

// The machine's endpoints for the pass: capture first, then render.
Result<std::vector<ScannedEndpoint>> scan_endpoints(platform::AudioSystem& audio);

}  // namespace bnk::doctor
