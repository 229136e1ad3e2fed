#pragma once
// The plug-in manager: the one process-wide object of plug-in hosting. It owns the
// configuration and the scan cache, the three racks' run-time records with their shared
// audio mappings and real-time records, and the hooks through which it reaches the rest
// of the program. Created once at start-up and published in a write-once slot.
//
// Lock order: a rack's operation lock, its session lock (released before the state
// lock), its state lock, the configuration lock, the scan cache / scan status locks,
// then the hook and last-state locks innermost. No lock is held across a host request;
// the audio side takes none.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <chrono>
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
#include <vector>

#include "platform/clock.hpp"
#include "plugins/catalog.hpp"
#include "plugins/config.hpp"
#include "plugins/host/mapping.hpp"
#include "plugins/host/protocol.hpp"
#include "result.hpp"

namespace bnk::plugins {

class PluginHostSession;
struct PluginsState;
struct RackState;
struct RackTiming;
struct ParamInfo;

// The rack's shared audio mapping and its block event (owner-only shared memory and
// a named semaphore on this system).
using RackMapping = host::PluginAudioMapping;

// The rack's real-time record, shared with the audio-side rack nodes; atomics only.
struct RackShared {
    std::atomic<std::uint64_t> blocks{0};
    std::atomic<std::uint64_t> misses{0};
    std::atomic<std::uint64_t> down{0};
    std::atomic<std::uint32_t> budgetUs{2000};
    std::atomic<std::uint32_t> waitUs{0};
    std::atomic<std::uint32_t> maxWaitUs{0};
    std::atomic<bool> modeNext{false};
    std::atomic<bool> loaded{false};
    // The part of the rack's latency past what its delay lines hold (samples): the dry
    // path and the raw track are that much early.
    std::atomic<std::uint32_t> uncompensated{0};
    std::uint8_t glitchSource = 0;  // 0 mic for the mic racks, 3 speakersIn for speakers
};

struct RackRuntime {
    // Guards everything from `error` to `restart_attempts`.
    std::mutex state_m;
    std::optional<std::string> error;
    std::optional<platform::SteadyTime> restart_at;
    std::optional<platform::SteadyTime> started_at;
    std::optional<platform::SteadyTime> last_states_save;
    std::optional<platform::SteadyTime> states_dirty_since;
    std::uint64_t stall_counter = 0;
    std::optional<platform::SteadyTime> stall_start;
    std::string status = "off";  // "off", "starting", "running", "failed", "restarting"
    std::map<std::uint32_t, host::SlotReport> load_reports;
    std::map<std::uint32_t, std::vector<platform::SteadyTime>> crash_history;
    std::set<std::uint32_t> open_editors;
    std::uint64_t restart_attempts = 0;
    // Host ends since the last host that ran its minute; at the manager's `give_up_after`
    // supervision stops restarting the rack (`gave_up`) until the user retries it.
    std::uint64_t crashes_in_row = 0;
    bool gave_up = false;
    // A load was given up on because a plug-in hung in it; the host's end is booked
    // as that rather than as the kill.
    bool load_hung = false;
    // Parameter changes the program acknowledged that no taken state holds yet, by slot
    // key and parameter id, each with the number of its change: a host that ends before
    // the next states save gets them again after its slots' saved states.
    struct UnsavedParam {
        double value = 0.0;
        std::uint64_t seq = 0;
    };
    std::map<std::pair<std::uint32_t, std::uint32_t>, UnsavedParam> unsaved_params;
    std::uint64_t param_seq = 0;

    std::mutex session_m;
    std::shared_ptr<PluginHostSession> session;

    std::shared_ptr<RackMapping> mapping;
    std::shared_ptr<RackShared> shared;
    // Serialises the rack loads of this rack.
    std::mutex operation_m;
    std::atomic<bool> start_in_flight{false};
    // A "setRack" is out: the host's command thread is busy loading.
    std::atomic<bool> loading{false};
    // A states save of supervision runs off its tick, one at a time.
    std::atomic<bool> save_in_flight{false};
    std::uint8_t index = 0;
};

// The main window as the owner of plug-in editor windows.
// A slot's bypass request: off, on, or the opposite of now.
enum class BypassRequest : std::uint8_t { Off, On, Toggle };

// How a stored slot set reaches the host: waited for, or loaded on a thread of its own
// (callers that must not block on a host, such as the A/B switch and the mixer thread).
enum class RackLoad : std::uint8_t { Wait, Background };

struct OwnerWindow {
    std::uint64_t handle = 0;
    // The main window's corner on the screen, when the shell knows it.
    std::optional<std::pair<std::int32_t, std::int32_t>> corner;
};

inline const std::vector<std::uint64_t> kDefaultBackoffMs = {500, 1000, 2000, 5000, 10000, 30000};

// A host that ended this often in a row is not restarted again until the rack is retried:
// the rack's error then says so, and that Retry starts it (gave_up_rack_text).
inline constexpr std::uint64_t kGiveUpAfter = 5;
std::string gave_up_text(std::uint64_t times = kGiveUpAfter);
std::string gave_up_rack_text(std::uint64_t times = kGiveUpAfter);

class PluginManager : public std::enable_shared_from_this<PluginManager> {
public:
    std::filesystem::path data_folder;
    std::array<std::unique_ptr<RackRuntime>, kRacks> racks;
    std::vector<std::uint64_t> backoff_ms;
    std::filesystem::path host_exe;

    std::mutex config_m;
    PluginsConfig config;
    std::mutex cache_m;
    ScanCache cache;
    std::mutex scan_m;
    std::optional<ScanStatus> scan_status;

    std::mutex event_hook_m;
    std::function<void(std::string_view event, const nlohmann::json& payload)> event_hook;
    std::mutex latency_hook_m;
    std::function<void()> latency_hook;
    std::mutex owner_hook_m;
    std::function<std::optional<OwnerWindow>()> owner_hook;
    // The status part's sender of "plugins:state": called after every change of a
    // rack's status; it keeps the last payload sent under the last-state lock.
    std::mutex last_state_m;
    std::optional<std::string> last_state;
    std::function<void(PluginManager&)> state_emitter;

    std::uint64_t set_rack_timeout_ms = 60000;
    // Host ends in a row after which supervision stops restarting a rack.
    std::uint64_t give_up_after = kGiveUpAfter;
    // How long one plug-in may take to load before its host counts as hung.
    std::chrono::milliseconds load_limit = std::chrono::milliseconds(8000);
    // How long a scan child may take to answer.
    std::uint64_t scan_timeout_ms = 30000;
    std::atomic<bool> shutting_down{false};
    std::atomic<bool> supervision_started{false};
    std::atomic<std::uint64_t> ticks{0};

    // plugins.json saves one at a time, so the temporary file is never written twice
    // at once.
    std::mutex save_m;

    // Serialises "plugins:state" emissions, so the last one sent shows the newest state;
    // each carries the next sequence number.
    std::mutex emit_m;
    std::uint64_t state_seq = 0;

    RackRuntime& rack(std::size_t index) { return *racks[index]; }

    ~PluginManager();

    // ---- supervision (supervise.cpp) ----
    // The body of "bnk-plugins": one tick every 100 ms until the manager is gone or
    // shutting down; while no rack has a host or a plug-in to start, asleep until woken.
    static void supervise(std::weak_ptr<PluginManager> weak);
    // Wakes the supervisor from its idle wait: a host session appeared, the configuration
    // was saved, the manager is shutting down or going away.
    void wake_supervisor();
    // Shared with "bnk-plugins", which holds the manager only weakly while it waits.
    struct SupervisorBell {
        std::mutex m;
        std::condition_variable cv;
        bool rung = false;
    };
    std::shared_ptr<SupervisorBell> supervisor_bell = std::make_shared<SupervisorBell>();
    // One tick of it (also driven by tests).
    static void supervise_tick(const std::shared_ptr<PluginManager>& self);
    // A host that ended or hung: dry at once, the crash booked on the plug-in that ran,
    // quarantine after three within ten minutes, the restart scheduled.
    void on_host_exit(std::size_t rack, const std::string& reason);
    // Asks the host for its plug-ins' states; the number of slots whose state changed.
    Result<std::size_t> save_states(std::size_t rack);
    std::vector<RackTiming> rack_timings();

    // ---- status (state.cpp) ----
    PluginsState snapshot();
    // The racks of the snapshot alone (what the status object summarises).
    std::vector<RackState> rack_states();

    // ---- scanning (scan.cpp) ----
    // Collects the folders' plug-in files and starts their scan; a running scan's
    // status when one runs.
    Result<ScanStatus> scan(bool full);
    Result<ScanStatus> start_scan(std::vector<std::string> files, bool full, bool retry);

    // ---- rack editing (edit.cpp) ----
    Result<std::uint32_t> add_slot(std::size_t rack, const std::string& uid, const std::optional<std::string>& path,
                                   std::optional<std::uint64_t> index);
    Status remove_slot(std::size_t rack, std::uint32_t key);
    Status move_slot(std::size_t rack, std::uint32_t key, std::uint64_t index);
    Result<bool> set_bypass(std::size_t rack, std::optional<std::uint32_t> key, BypassRequest request);
    Status configure_rack(std::size_t rack, std::optional<std::uint32_t> key, const std::optional<std::string>& fold,
                          const std::optional<std::string>& mode, std::optional<float> budget_ms);
    Status retry_slot(std::size_t rack, std::uint32_t key);
    // A stored slot set (start-up, scene, output settings, A/B snapshot): the first eight,
    // fresh keys; slots that are not catalogued, are blocklisted, or are quarantined (in
    // the set, or in the rack now) stay, disabled with the reason.
    Status replace_rack_slots(std::size_t rack, const std::vector<Slot>& slots, std::optional<bool> bypass,
                              RackLoad load = RackLoad::Wait);
    Result<std::shared_ptr<PluginHostSession>> running_host(std::size_t rack);
    // Why a stored slot may not load (not catalogued, blocklisted), or nothing.
    std::optional<std::string> stored_slot_refusal(const Slot& slot);

    // ---- parameters and editors (params.cpp) ----
    Result<std::vector<ParamInfo>> list_rack_params(std::size_t rack, std::uint32_t key);
    Result<ParamInfo> set_param(std::size_t rack, std::uint32_t key, std::uint32_t param, double value);
    // The rack load's step for slots loaded from their saved states (`keys`): the
    // unsaved changes of those slots, sent again before the rack goes live.
    void reapply_unsaved_params(std::size_t rack, PluginHostSession& host, const std::set<std::uint32_t>& keys);
    // After a states save: the changes up to `upto` of the slots whose state was taken
    // are in it, and those of slots the rack no longer has are gone.
    void forget_saved_params(std::size_t rack, std::uint64_t upto, const std::set<std::uint32_t>& taken,
                             const std::set<std::uint32_t>& present);
    std::optional<nlohmann::json> path_value(std::string_view path);
    Result<nlohmann::json> open_editor(std::size_t rack, std::uint32_t key, bool open);
};

// Builds the manager: plugins.json (normalised) and plugin-cache.json, then each rack's
// mapping, event and real-time record. Starts no process and no thread. An empty
// back-off table means the default one. Errors are the mapping's creation texts.
Result<std::shared_ptr<PluginManager>> init_plugin_racks(const std::filesystem::path& data_folder,
                                                         const std::filesystem::path& host_exe,
                                                         std::vector<std::uint64_t> backoff_ms);

// The process-wide manager: empty until published, then fixed for the run.
std::shared_ptr<PluginManager> plugin_manager();
// Publishes `m` when nothing was published yet; false otherwise.
bool publish_plugin_manager(std::shared_ptr<PluginManager> m);
// The end of a run: the slot is emptied, so that a later run in the same process (the
// tests' back ends) publishes its own manager.
void retire_plugin_manager();

// Writes the configuration to plugins.json through "plugins.json.tmp". Failures are
// logged, never returned.
void save_plugins_config(PluginManager& m);

// Each rack's latency (0 while inactive, else the host's total plus 480 in mode "next",
// at most 48480) into the process-wide table, and what lies past 48480 into the
// uncompensated table; the latency-change hook runs once when any entry changed.
void refresh_latency_table(PluginManager& m);

// Sends an event through the event hook (dropped while none is installed).
void emit_plugin_event(PluginManager& m, std::string_view event, const nlohmann::json& payload);
// "plugins:state" through the status part's sender, when installed.
void emit_plugins_state(PluginManager& m);

// A rack whose host is gone: out of the signal path at once (dry, no delay), with no
// plug-in latency. The latency is the host's sum over the plug-ins it runs; only a host
// writes it again.
void take_rack_out(RackRuntime& r);

// The rack's settings into its real-time record (configuration lock held).
void apply_rack_settings(RackShared& shared, const Rack& rack);

// A stored slot set from another module (A/B snapshots): replace_rack_slots with the
// host's part on a thread of its own. Errors: a bad rack index.
Status replace_rack_slots(PluginManager& m, std::size_t rack, const std::vector<Slot>& slots,
                          std::optional<bool> bypass);

// The stored racks as start-up finds them: every slot that may not load is disabled with
// its reason (kept in plugins.json), so that supervision starts only what may run.
void check_stored_racks(PluginManager& m);

// The host path: the running program's folder joined with the host's file name (the
// bare name when that folder is unknown). Not checked for existence.
std::filesystem::path plugin_host_path(const std::filesystem::path& main_executable);

// A plug-in that crashed this often within ten minutes is held back (quarantined): the
// reason given, and whether a reason is it.
inline constexpr std::size_t kQuarantineAfter = 3;
std::string quarantine_text();
bool is_quarantine_reason(const std::optional<std::string>& reason);

// The exit step: every rack leaves the signal path and its host is told to quit (1.5 s
// each before it is ended).
void shutdown_plugin_hosts(PluginManager& m);

inline constexpr std::string_view kHostFileName = "bnk-pluginhost";
inline constexpr std::uint32_t kMaxRackLatency = 48480;

}  // namespace bnk::plugins
