#pragma once
// The producer's shared state object, the one change path every producer change takes
// (read the old value, route by path, record the attempt), undo, the settings command's
// body, the language-model key, and the status the producer page shows.
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/metering/meters_reader.hpp"
#include "platform/clock.hpp"
#include "producer/action_log.hpp"
#include "producer/calibration/calibration.hpp"
#include "producer/llm.hpp"
#include "producer/measure.hpp"
#include "producer/settings.hpp"
#include "producer/telemetry.hpp"
#include "result.hpp"

namespace bnk::engine {
class EngineShared;
}
namespace bnk::device {
struct DeviceManager;
}
namespace bnk::platform {
class Clock;
class Credentials;
}  // namespace bnk::platform
namespace bnk::shell {
class App;
}

namespace bnk::producer {

inline constexpr std::size_t kMeterChannelRoom = 16;
inline constexpr std::string_view kAssistantNotRunning = "the assistant is not running";
inline constexpr std::string_view kPluginsNotRunning = "plugin hosting is not running";
inline constexpr std::string_view kHwWritesVar = "BRANNOCK_ALLOW_HW_WRITES";
inline constexpr std::string_view kApiKeyVar = "ANTHROPIC_API_KEY";
inline constexpr std::string_view kApiKeyPrefix = "sk-ant-";

// What another module offers the change path once it runs; an empty member reads as
// "not running". The assistant and the plug-in racks install theirs when they start.
// What the context text tells of the assistant while it runs.
struct AssistantFacts {
    std::vector<std::pair<std::string, float>> macros;  // id and position, in the assistant's order
    std::optional<std::pair<std::string, std::string>> voice_take;  // where from, when
    std::vector<std::string> references;                            // profile names in order
};
// One plug-in slot and its parameters as the context text shows them.
struct PluginSlotFacts {
    std::size_t rack = 0;  // 0 micPre, 1 micPost, 2 speakers
    std::uint32_t key = 0;
    std::string name, vendor;
    bool bypassed = false;
    bool disabled = false;
};
struct PluginParamFacts {
    std::uint32_t id = 0;
    std::string name;
    double value = 0.0;
    std::string display;
    bool automatable = false;
    bool readOnly = false;
};

struct AssistantTarget {
    std::function<Status(std::string_view macro_id, float amount)> apply_macro;
    std::function<std::optional<float>(std::string_view macro_id)> macro_position;
    std::function<Status(float amount)> set_tone_match_amount;
    std::function<Status(bool enabled)> set_tone_match_enabled;
    std::function<Status(std::string_view name)> select_reference;
    std::function<std::optional<std::string>()> selected_reference;
    // The target curves' names, built-in ones first.
    std::function<std::vector<std::string>()> curve_names;
    std::function<std::optional<AssistantFacts>()> facts;
};
struct PluginTarget {
    // One parameter (0..1, the racks' own range check) or a slot's bypass switch.
    std::function<Status(std::size_t rack, std::uint32_t key, std::uint32_t param, double value)> set_param;
    std::function<Status(std::size_t rack, std::uint32_t key, bool on)> set_bypass;
    std::function<std::optional<nlohmann::json>(std::string_view path)> read;
    // The racks' slots in order (a copy of the configuration), and one slot's parameters
    // (blocks on the rack's host up to its time-out).
    std::function<std::vector<PluginSlotFacts>()> slots;
    std::function<Result<std::vector<PluginParamFacts>>(std::size_t rack, std::uint32_t key)> params;
};

// One applied slow change, watched until 30 s of telemetry decide whether it stays.
struct PendingRevert {
    std::string param;
    nlohmann::json value;
    std::uint64_t actionId = 0;
    std::uint64_t t = 0;
    float before = 0.0f;
    WatchKind kind = WatchKind::Level;
};

struct ProducerDeps {
    std::shared_ptr<engine::EngineShared> engine;
    std::shared_ptr<device::DeviceManager> device;
    std::shared_ptr<platform::Credentials> credentials;
    platform::Clock* clock = nullptr;
    // The files; none when the application-data folder cannot be found.
    std::optional<std::filesystem::path> settings_path;
    std::optional<std::filesystem::path> log_path;
    // Where the language-model client talks; the service's own unless a test points it
    // at a loopback server.
    LlmEndpoint llm;
};

class Producer : public std::enable_shared_from_this<Producer> {
public:
    explicit Producer(ProducerDeps deps);

    const ProducerDeps deps;
    // The deps' clock, else the process-wide one.
    platform::Clock& clock() const;
    engine::MetersSender meters;
    std::atomic<bool> stop{false};
    std::atomic<bool> game_paused{false};

    // ---- behind the producer lock ----
    mutable std::mutex lock;
    std::deque<ProducerAction> actions;
    std::uint64_t next_id = 1;
    ProducerSettings settings;
    std::optional<engine::Meters> last_meters;
    std::deque<TelemetrySample> telemetry;  // oldest first, at most 180
    bool fast_running = false;
    std::optional<std::chrono::nanoseconds> last_frame_at;  // steady clock
    std::optional<std::chrono::nanoseconds> last_speech_at;
    TelemetryWindow window;  // the fast loop's accumulators
    // The guided calibration's run (the fast rules rest while one exists) and its latest
    // status, published as "producer:calibration".
    std::optional<CalibrationRun> calibration_run;
    std::optional<CalibrationStatus> calibration_latest;
    std::vector<PendingRevert> pending_reverts;  // applied slow changes still watched
    // Controls the user put back with an undo, and the value the undo set: the loops leave
    // each there until it moves (held_by_user).
    std::map<std::string, nlohmann::json, std::less<>> user_holds;
    // The slow loop's published state and counters.
    std::string slow_state, slow_detail;
    std::optional<std::chrono::nanoseconds> next_call_at;  // steady clock
    std::deque<std::chrono::nanoseconds> call_times;       // slow calls and typed requests, oldest first
    std::optional<std::string> last_call_at, last_error, last_summary, last_refused;
    std::optional<float> last_confidence;
    std::uint64_t tokens_in = 0, tokens_out = 0, tokens_cache_read = 0, tokens_cache_write = 0;
    // Other noise suppression on the voice, as the double-processing check last found
    // it: the apps (the status, the change guard) and their "{app} ({kind}, {certainty})"
    // descriptions (the context text).
    std::vector<std::string> stacked_apps;
    std::vector<std::string> stacked_notes;

    std::optional<engine::MetersReceiver> take_receiver();
    // The body of "producer-fast" (fast_loop.cpp).
    void fast_loop(engine::MetersReceiver rx);
    // A copy of the telemetry history, oldest first.
    std::vector<TelemetrySample> telemetry_snapshot() const;
    void set_app(std::weak_ptr<shell::App> app);
    std::shared_ptr<shell::App> app() const;
    void set_assistant(std::shared_ptr<const AssistantTarget> t);
    void set_plugins(std::shared_ptr<const PluginTarget> t);
    std::shared_ptr<const AssistantTarget> assistant() const;
    std::shared_ptr<const PluginTarget> plugins() const;

    // Copies of the newest min(max(n,1), size) actions, newest first.
    std::vector<ProducerAction> tail(std::size_t n) const;
    // One snapshot into the calibration run, producer lock held; the status to publish.
    std::optional<CalibrationStatus> feed_calibration(const engine::Meters& m);
    // Stores the status as the latest and emits "producer:calibration".
    void publish_calibration(const CalibrationStatus& s);
    std::optional<CalibrationStatus> calibration() const;
    nlohmann::json calibration_value() const;
    // Calibration applies one at a time: they share one ".tmp" file.
    std::mutex apply_lock;
    nlohmann::json build_status();
    void emit_state();
    // "producer:state" for engine events, at most 4 a second; a skipped one is sent by
    // the slow loop's next tick.
    void emit_state_coalesced();
    void flush_coalesced_state();
    std::atomic<std::int64_t> last_engine_emit_ns{std::numeric_limits<std::int64_t>::min() / 2};
    std::atomic<bool> engine_emit_pending{false};

    // ---- the slow loop (slow_loop.cpp) ----
    void slow_loop();
    // True when either text differs from the stored one.
    bool set_slow_state(std::string state, std::string detail);
    void note_refused_suppression(const std::vector<std::string>& notes);

    std::mutex threads_lock;
    std::vector<std::thread> threads;
    // The loops' wake-ups. While meters flow the fast loop takes them at its 100 ms pass,
    // so a record wakes it only while it waits for one (none came for 2 s, or a
    // calibration runs) or once kFramesPerWake wait unread; the slow loop has a wait of
    // its own that records never touch. wake() is the stop: both loops.
    static constexpr std::size_t kFramesPerWake = 4;
    std::mutex wake_m;
    std::condition_variable wake_cv;
    std::condition_variable slow_cv;
    bool woken = false;
    bool frame_wanted = false;
    std::size_t unread = 0;
    void wake();
    // A meter record went into the fast loop's channel.
    void frame_offered();

    // The language-model key and where it comes from, as producer_api_key and its
    // source read them, but with the keyring's answer kept: a read there is a session
    // with the secret service, and the slow loop and every status ask. A found key is
    // read again once forget_api_key() says it was stored or removed; none found (an
    // unreachable store answers none as well), after kKeyRecheck; a failed read, at once.
    static constexpr std::chrono::seconds kKeyRecheck{30};
    std::optional<std::string> api_key();
    std::string api_key_source();
    void forget_api_key();
    ~Producer();

private:
    // The keyring's key (trimmed, none when none or blank), read at key_read_at.
    const std::optional<std::string>& stored_key_locked();
    std::mutex key_m_;
    std::optional<platform::SteadyTime> key_read_at_;  // under key_m_
    std::optional<std::string> stored_key_;            // under key_m_
    mutable std::mutex small_;
    std::optional<engine::MetersReceiver> receiver_;
    std::weak_ptr<shell::App> app_;
    std::shared_ptr<const AssistantTarget> assistant_;
    std::shared_ptr<const PluginTarget> plugins_;
};

// Settings and action log read back from the files the deps name; never fails.
std::shared_ptr<Producer> load_producer_store(ProducerDeps deps);

// ---- the change path ----
double round4(double v);
nlohmann::json rounded(const nlohmann::json& v);
// The hardware-write gate, evaluated afresh on every call.
bool hw_writes_allowed();
std::optional<nlohmann::json> read_producer_param(Producer& p, std::string_view param);
ProducerAction record_producer_action(Producer& p, ProducerAction a);
Result<ProducerAction> apply_producer_change(Producer& p, ProducerSource source, std::string_view param,
                                             nlohmann::json to, std::string reason,
                                             std::optional<std::uint64_t> undo_of = std::nullopt);
Status set_plugin_param_checked(const PluginTarget* racks, std::string_view param, const nlohmann::json& to);
Result<ProducerAction> producer_undo_action(Producer& p, std::uint64_t id);
// Whether the producer's own loops leave `param` alone: an undo put it where it is and it
// has not moved since. A control that moved (the user set it again) ends its hold.
bool held_by_user(Producer& p, std::string_view param);
// The settings command's body; answers the status.
Result<nlohmann::json> producer_set_setting(Producer& p, std::string_view path, const nlohmann::json& value);

// ---- the language-model key: never logged, shown or filed ----
std::optional<std::string> producer_api_key(platform::Credentials* store);
// Stores the trimmed key, or clears it when blank.
Status producer_store_api_key(platform::Credentials& store, std::string key);

// The explanation of what the producer may do with noise suppression.
std::string suppression_note(bool enabled, bool locked, float strength, float ceiling,
                             const std::vector<std::string>& stacked);

// Local time as RFC 3339 with milliseconds and the local offset ("Z" for zero).
std::string rfc3339_local(std::int64_t unix_ms);

}  // namespace bnk::producer
