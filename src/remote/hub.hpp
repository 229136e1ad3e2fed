#pragma once
// The shared state of one API server (the phone remote's or the local API's): the
// context its actions reach, its event channels, its connected WebSocket clients and
// its access token with the pairing state. A hub lives from start-up to exit and
// outlives every start and stop of its server.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.hpp"
#include "remote/broadcast.hpp"

namespace bnk::shell {
class App;
}
namespace bnk::engine {
class EngineShared;
}
namespace bnk::history {
class HistoryStore;
}

namespace bnk::remote {

inline constexpr std::string_view kRemoteLog = "brannock_lib::remote";
inline constexpr std::string_view API_VERSION = "1.17";

// The error of an action or of a handler's own check: a sentence for people and a
// status with HTTP meaning.
struct ApiError {
    std::string message;
    std::uint16_t status = 400;
    bool operator==(const ApiError&) const = default;
};
using ApiResult = std::expected<nlohmann::json, ApiError>;
// A result as the servers send it: the value's compact JSON text.
using ApiTextResult = std::expected<std::string, ApiError>;

inline std::unexpected<ApiError> api_fail(std::string message, std::uint16_t status = 400) {
    return std::unexpected<ApiError>(ApiError{std::move(message), status});
}

// The application's parts that actions reach; one record serves both hubs.
struct ApiContext {
    std::string version;
    std::shared_ptr<engine::EngineShared> engine;
    std::shared_ptr<history::HistoryStore> history;  // optional
    // The latest engine meter frame (the "engine:meters" payload text), as the AI
    // producer keeps it; none before the first frame.
    std::function<std::optional<std::string>()> meter_frame;
    std::weak_ptr<shell::App> app;
};

// One context for both hubs, following "engine:meters" for the meter readings.
std::shared_ptr<ApiContext> make_api_context(shell::App& app, std::string version,
                                             std::shared_ptr<engine::EngineShared> engine,
                                             std::shared_ptr<history::HistoryStore> history);

// At most one "engine:meters" per interval passes; the first of a burst wins.
struct MetersGate {
    platform::Nanos meters_interval = std::chrono::milliseconds(100);
    platform::Clock* clock = nullptr;  // the process clock when null
    std::mutex lock;
    std::optional<platform::SteadyTime> last_meters;
    // Takes the clock reading; true when this event may pass (and restarts the interval).
    bool pass();
};

struct ApiChannels {
    ApiChannels();
    BroadcastChannel events;    // capacity 256
    BroadcastChannel reactive;  // capacity 8, only for subscribers of "reactive"
    MetersGate meters;
    std::atomic<bool> tapInstalled{false};
};

// A client's close signal: fired once, watched by its connection.
class CloseSignal {
public:
    void fire();
    bool fired() const { return fired_.load(); }
    // The watcher is called (from the firing thread) when the signal fires; a watcher
    // set after the signal fired is called at once.
    void watch(std::function<void()> fn);
    void unwatch();

private:
    std::atomic<bool> fired_{false};
    std::mutex m_;
    std::function<void()> watcher_;
};

// The public part of a connected WebSocket client.
struct ApiClient {
    std::uint64_t id = 0;
    std::string peer;
    std::string userAgent;
    std::string connectedAt;
    bool operator==(const ApiClient&) const = default;
};

struct ApiClientEntry {
    ApiClient client;
    std::shared_ptr<CloseSignal> close;
};

struct ApiClientList {
    std::mutex lock;
    std::vector<ApiClientEntry> entries;
    std::atomic<std::uint64_t> next_id{0};
    std::mutex on_change_lock;
    std::function<void(const std::vector<ApiClient>&)> on_change;
};

struct PairingState {
    std::string token;
    std::string code;
    std::optional<platform::SteadyTime> lockedUntil;
    std::optional<platform::SteadyTime> lastAttempt;
    std::uint64_t pairs = 0;
    std::uint32_t wrongInRow = 0;
    // The code is accepted only while the desktop shows it; when the window lapses or
    // is closed the code is replaced.
    std::optional<platform::SteadyTime> windowUntil;
};

// One build at a time of a snapshot that is the same whoever asks ("state", "status"):
// those who ask while one is being built share the next one, which starts after they
// asked. A burst of calls (a phone pipelining them) costs a build a turn, not a build a
// call on every worker at once, and no answer holds what was read before it was asked for.
template <class R>
class SharedBuildOf {
public:
    R get(const std::function<R()>& build);
    // How many callers wait for a build now.
    std::size_t waiting() {
        std::lock_guard g(m_);
        return waiting_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool building_ = false;
    std::uint64_t started_ = 0;  // builds begun
    std::size_t waiting_ = 0;
    // The newest build that had someone waiting for it, and its number.
    std::shared_ptr<const R> shared_;
    std::uint64_t shared_at_ = 0;
};
using SharedBuild = SharedBuildOf<ApiResult>;

struct ApiHub {
    // The label names the server in logs and threads ("remote", "api").
    static std::shared_ptr<ApiHub> create(std::shared_ptr<ApiContext> context, std::string token, std::string label);

    std::shared_ptr<ApiContext> context;
    std::shared_ptr<ApiChannels> channels;
    std::shared_ptr<ApiClientList> clients;
    std::string label;
    std::mutex pairing_lock;
    PairingState pairing;  // guarded by pairing_lock
    // The WebSocket keep-alive Ping interval.
    std::atomic<std::int64_t> keepalive_ms{20000};
    platform::Clock* clock = nullptr;  // the process clock when null
    SharedBuild state_build, status_build;
    // The same for the servers, which share the reply's text: one build and one writing
    // of a snapshot serve every call that came in while it was made.
    SharedBuildOf<ApiTextResult> state_text_build, status_text_build;

    platform::Clock& clock_ref() const;
    std::string token();
};

// ---- event fan-out ----
inline constexpr std::array<std::string_view, 27> REMOTE_TAP_EVENTS = {
    "engine:meters",   "engine:status",   "engine:params",        "device:state",       "device:presence",
    "producer:action", "producer:state",  "producer:calibration", "soundboard:playing", "routing:sessions",
    "hotkeys:held",    "mixer:state",     "replay:state",         "speak:state",        "music:state",
    "plugins:state",   "meters:loudness", "compare:state",        "assistant:state",    "output:params",
    "midi:state",      "looper:state",    "karaoke:state",        "dmca:state",         "takes:state",
    "lights:state",    "sing:state"};

// {"type":"event","name":<name>,"payload":<payload text as given>}, no white space.
std::string event_message_text(std::string_view name, std::string_view payload_text);
// One event with a JSON payload (written anew, keys in byte order) onto the events channel.
void broadcast_api_event(ApiChannels& channels, std::string_view name, const nlohmann::json& payload);
// One event with the payload text the application emitted, kept as it is.
void forward_event_text(ApiChannels& channels, std::string_view name, std::string_view payload_text);
// The reactive stream (the lights module's sink).
std::size_t reactive_sink_has_listeners(const ApiChannels& channels);
void send_reactive_frame(ApiChannels& channels, const nlohmann::json& payload);
// "remote:clients" with the list, members in the record's order.
void emit_remote_clients(shell::App& app, const std::vector<ApiClient>& clients);
// The client list as a JSON array, members in the record's order (id, peer, userAgent, connectedAt).
std::string api_clients_text(const std::vector<ApiClient>& clients);
nlohmann::json api_clients_value(const std::vector<ApiClient>& clients);

// ---- the client list ----
void add_api_client(ApiHub& hub, ApiClientEntry entry);
void remove_api_client(ApiHub& hub, std::uint64_t id);
std::vector<ApiClient> list_api_clients(ApiHub& hub);
std::size_t count_api_clients(ApiHub& hub);
void close_api_client(const ApiClientEntry& entry);
// Fires every client's close signal, in list order, under the list lock.
void close_all_api_clients(ApiHub& hub);

}  // namespace bnk::remote
