#pragma once
// The OBS client: its one shared object (rules, status, request channel, settings
// generation, hooks, stop flag), the status record, the blocking request call other
// threads use, the rule application run by `bnk-obs`, and the password in the
// credential store.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "automation/obs/rules.hpp"
#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::platform {
class Credentials;
}
namespace bnk::settings {
struct SettingsState;
}

namespace bnk::automation::obs {

struct ObsStatus {
    bool enabled = false;
    std::string host;
    std::uint16_t port = 0;
    bool connected = false;
    std::optional<std::string> error;
    std::optional<std::string> scene;
    bool recording = false;
    bool streaming = false;
    std::optional<std::string> obsVersion;
    bool passwordSet = false;
    // The password is held for this run only (the credential store could not be
    // reached): why, and that it is asked for again after a restart.
    std::optional<std::string> passwordRunOnly;
    std::optional<std::uint64_t> retryInS;
    // Nobody listens at OBS's address: the wait looks every second and connects as soon
    // as OBS listens again, so `retryInS` is not when the connection comes back.
    bool looking = false;
    std::optional<std::string> lastRule;
    // Compact JSON, keys in the record's order.
    std::string to_json() const;
    nlohmann::json to_value() const;
};

// The callbacks through which the client reaches the rest of the application.
struct ObsHooks {
    std::function<void(const ObsStatus&)> on_status;
    // A dotted control-API action, run synchronously: its result or its error text.
    std::function<Result<nlohmann::json>(const std::string& action, const nlohmann::json& args)> run_command;
    std::function<bool()> mic_muted;
    // Record everything running, ducking on, game mode active.
    std::function<std::array<bool, 3>()> outputs_state;
    std::function<nlohmann::json()> capture_fx;
    std::function<void(const nlohmann::json& fx, std::uint32_t crossfadeMs)> restore_fx;
};

// The one-shot answer to a request: a JSON value or an error text. Dropping it unsent
// closes the requester's wait.
class ObsReply {
public:
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Result<nlohmann::json>> value;
        bool closed = false;
    };
    ObsReply() = default;
    explicit ObsReply(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    ObsReply(ObsReply&&) noexcept = default;
    ObsReply& operator=(ObsReply&& o) noexcept;
    ~ObsReply();
    void send(Result<nlohmann::json> value);

private:
    void close();
    std::shared_ptr<Slot> slot_;
};

struct ObsRequest {
    std::string requestType;
    std::optional<nlohmann::json> requestData;
    ObsReply reply;
};

enum class ObsOutput : std::uint8_t { Recording = 1, Streaming = 2 };

// What the output rules hold: per reaction (record everything, ducking, game mode) the
// outputs asking for it and whether the rules turned it on.
struct OutputHolds {
    std::array<std::uint8_t, 3> holders{0, 0, 0};
    std::array<bool, 3> ours{false, false, false};
};

struct KeptFx {
    nlohmann::json fx;
    std::uint32_t crossfadeMs = 0;
};

struct ObsStatusFields {
    std::optional<std::string> error, scene, obsVersion, lastRule;
    std::optional<platform::SteadyTime> retryAt;
    bool looking = false;  // during the wait before retryAt
    bool connected = false, recording = false, streaming = false;
};

struct ObsIo;  // the client thread's network objects (Boost.Beast), inside client.cpp

struct ObsClientState {
    ObsClientState(std::shared_ptr<settings::SettingsState> settings, std::optional<std::filesystem::path> path,
                   ObsRules rules, std::shared_ptr<platform::Credentials> credentials,
                   std::shared_ptr<platform::Clock> clock);
    ~ObsClientState();
    ObsClientState(const ObsClientState&) = delete;
    ObsClientState& operator=(const ObsClientState&) = delete;

    platform::Clock& clock() const { return *clock_; }

    const std::shared_ptr<settings::SettingsState> settings;
    const std::optional<std::filesystem::path> path;
    const std::shared_ptr<platform::Credentials> credentials;

    std::mutex rules_m;
    ObsRules rules;  // guarded by rules_m
    // Saves of obs.json, one at a time.
    std::mutex save_m;

    std::mutex status_m;
    ObsStatusFields status;  // guarded by status_m
    std::optional<std::string> password_run_only;  // guarded by status_m

    // Bumped under the settings' mutex by obs_configure, and read under it with the
    // settings copy, so a connection runs with the settings of its generation.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<bool> passwordSet{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> started{false};

    // Installed once before the thread starts.
    void install_hooks(ObsHooks h);
    bool hooks_installed() const { return hooks_set_.load(); }
    const ObsHooks& hooks() const { return hooks_; }

    // The request channel (many senders, the client thread receives).
    bool push_request(ObsRequest r);
    std::deque<ObsRequest> take_requests();
    // Wakes the client thread's waits (a request, a new generation, the stop).
    void wake();
    // Waits on the platform clock until `deadline` or a wake.
    void wait_wake(platform::SteadyTime deadline);
    // Whether the channel still has its receiver (the client thread has not ended).
    std::atomic<bool> receiver_alive{true};

    // The rule application's memory for the process.
    std::mutex holds_m;
    OutputHolds holds;
    std::mutex kept_m;
    std::optional<KeptFx> kept;

    // Test seam: runs on `bnk-obs` as it is about to take the settings of an attempt
    // (set before obs_start).
    std::function<void()> before_settings_read;

    std::shared_ptr<ObsIo> io;  // set by the client thread while it has a socket; under wake_m
    std::mutex wake_m;
    std::thread thread;

private:
    std::shared_ptr<platform::Clock> clock_;
    ObsHooks hooks_;
    std::atomic<bool> hooks_set_{false};
    std::mutex req_m;
    std::condition_variable req_cv;
    std::deque<ObsRequest> requests_;
    bool woken_ = false;
};

// ---- rules file ----
// Reads obs.json (leniently) and builds the shared object around it; never fails.
std::shared_ptr<ObsClientState> obs_load_state(std::shared_ptr<settings::SettingsState> settings,
                                               std::optional<std::filesystem::path> path,
                                               std::shared_ptr<platform::Credentials> credentials,
                                               std::shared_ptr<platform::Clock> clock);
// Normalises, checks, writes obs.json and replaces the rules; the stored rules.
Result<ObsRules> save_obs_rules(ObsClientState& s, ObsRules rules);

// ---- status ----
ObsStatus obs_status_snapshot(ObsClientState& s);
void obs_publish_status(ObsClientState& s);

// ---- password ----
std::optional<std::string> obs_password_entry(ObsClientState& s);
Status store_obs_password(ObsClientState& s, const std::string& password);

// ---- commands' operations ----
// Settings first checked as a whole, then saved; then a reconnect.
Result<ObsStatus> obs_configure(ObsClientState& s, std::optional<bool> enabled, std::optional<std::string> host,
                                std::optional<std::int64_t> port);
Result<ObsStatus> obs_set_password(ObsClientState& s, const std::string& password);

// ---- requests to OBS (never on `bnk-obs`) ----
Result<nlohmann::json> obs_request(ObsClientState& s, std::string requestType,
                                   std::optional<nlohmann::json> requestData);
Status obs_request_set_scene(ObsClientState& s, std::string_view scene);
std::vector<std::string> obs_parse_scene_list(const nlohmann::json& answer);
std::vector<std::string> obs_parse_input_list(const nlohmann::json& answer);
Result<std::vector<std::string>> obs_scene_names(ObsClientState& s);
Result<std::vector<std::string>> obs_input_names(ObsClientState& s);

// ---- the client thread (client.cpp) ----
void obs_run(const std::shared_ptr<ObsClientState>& s);
// Installs the hooks and starts `bnk-obs` once.
void obs_start(const std::shared_ptr<ObsClientState>& s, ObsHooks hooks);
// Sets the stop flag and waits for the thread (it closes within about 50 ms).
void obs_stop(ObsClientState& s);

// ---- rule application (apply.cpp; all on `bnk-obs`) ----
struct RuleStep {
    int kind = 0;
    std::string action;
    nlohmann::json args = nlohmann::json::object();
    std::string text;
    std::uint32_t crossfadeMs = 0;  // kind 13
};
void obs_handle_event(ObsClientState& s, const std::string& eventType, const nlohmann::json& eventData);
void obs_handle_response(ObsClientState& s, const std::string& requestId, bool result,
                         const std::optional<std::string>& comment, const nlohmann::json& responseData);
void obs_output_changed(ObsClientState& s, ObsOutput output, bool started);
void obs_apply_scene_rules(ObsClientState& s, const std::string& sceneName);
void obs_run_rule_steps(ObsClientState& s, const std::string& title, const std::vector<RuleStep>& steps);
void obs_set_last_rule(ObsClientState& s, const std::string& text);
// Whether an output is among the holders of any output reaction.
bool obs_output_held(ObsClientState& s, ObsOutput output);

}  // namespace bnk::automation::obs
