#pragma once
// The lights module's one state object: the settings behind their lock, the network,
// the four hooks start-up fills, the runtime state the three lights threads share, and
// the status picture ("lights:state").
#include <nlohmann/json.hpp>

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

#include "lights/network.hpp"
#include "lights/settings.hpp"
#include "result.hpp"

namespace bnk::lights {

inline constexpr std::string_view kStateEvent = "lights:state";
inline constexpr std::string_view kNotRunning = "Lights and data out are not running";
// How long an idle lights thread sleeps when nothing wakes it.
inline constexpr std::uint64_t kIdlePauseMs = 5000;

// What the snapshot source hands the reactive loop.
struct LightsSample {
    enum class Analyser : std::uint8_t { Off, NoKey, Key };
    bool minor = false;
    std::uint8_t tonic = 0;
    Analyser analyser_state = Analyser::Off;
    std::string key;
    bool tempo_known = false;
    float bpm = 0.0f;
    std::uint64_t music_onsets = 0;
    std::uint64_t beat_time = 0;
    float music_db = -100.0f;
    float beat_period_ms = 0.0f;
    float beat_phase = 0.0f;
    bool loudness_valid = false;
    float loudness = -100.0f;
    bool speakers_valid = false;
    float speakers_db = -100.0f;
    bool looper_playing = false;
    std::uint32_t bar = 0, bars = 1, beat = 0;
    float loop_phase = 0.0f;
    float voice_db = -100.0f;
    bool voice_active = false;
    bool muted = false;
};

struct ReactiveFrame {
    std::uint64_t t = 0;
    bool muted = false;
    struct Voice {
        double db = -100, level = 0;
        bool active = false, onset = false;
        std::uint64_t onsets = 0;
    } voice;
    struct Music {
        bool live = false;
        double db = -100, level = 0;
        bool onset = false;
        std::uint64_t onsets = 0;
        bool beat = false;
        std::uint64_t beats = 0;
        double phase = 0;
        std::optional<double> bpm;
        std::optional<std::string> key;
        std::optional<std::uint8_t> tonic;
        std::optional<std::string> scale;
    } music;
    std::optional<double> loudness;
    struct Speakers {
        double db = -100, level = 0;
    } speakers;
    struct Looper {
        std::uint32_t bar = 0, bars = 0, beat = 0;
        double phase = 0;
    };
    std::optional<Looper> looper;
};
nlohmann::json serialize_reactive_frame(const ReactiveFrame& f);

struct LightCommand {
    float brightness = 0.0f;
    std::uint8_t red = 0, green = 0, blue = 0;
    std::uint8_t state = 2;  // 1: new from bnk-lights; 2: nothing new
};

struct HueLight {
    std::string id;
    std::string name;
    bool reachable = true;
    bool colour = false;
};

// The hooks start-up fills once.
struct ReactiveFeed {
    std::function<std::uint64_t()> subscribers;
    std::function<void(const nlohmann::json&)> publish;
};
using SnapshotSource = std::function<LightsSample()>;
using EmitHook = std::function<void(std::string_view event, const nlohmann::json& value)>;
using DispatchHook = std::function<Result<nlohmann::json>(const std::string& action, const nlohmann::json& args)>;

struct Running {
    bool feed = false, osc = false, lights = false, preview = false;
    bool operator==(const Running&) const = default;
};

// One consumer's timing (feed, OSC, lights).
struct Schedule {
    bool timed = false;
    double next_due = 0.0;
    double period = 0.0;
    // Whether the consumer fires in this pass at `t`.
    bool due(double t, double rate_or_period, bool is_period = false);
};

struct PrevCounts {
    bool present = false;
    std::uint64_t voice = 0, music = 0, beats = 0;
};

// The reactive loop's working state (under the runtime lock; only bnk-lights uses it).
struct WorkingState {
    std::optional<std::uint64_t> prev_pass;
    std::optional<double> floor;
    bool armed = false;
    std::optional<std::uint64_t> last_onset;
    std::uint64_t voice_onsets = 0;
    std::optional<std::uint64_t> music_baseline;
    std::uint64_t music_onsets = 0;
    std::optional<std::uint64_t> last_beat;
    std::uint64_t beats = 0;
    PrevCounts feed_prev, osc_prev;
    std::optional<std::uint64_t> lights_prev_beats;
    Schedule feed_sched, osc_sched, light_sched;
    // OSC output memory.
    std::map<std::string, float, std::less<>> osc_sent_values;
    std::optional<std::string> osc_key;
    std::uint64_t osc_forced_at = 0;
    // Light state.
    std::optional<std::uint64_t> prev_light;
    double voice_env = 0, music_env = 0, flash = 0;
    std::optional<std::uint64_t> last_flash;
};

struct OscInRecord {
    std::optional<std::string> listening;
    std::optional<std::string> error;
    std::uint64_t received = 0;
    std::uint64_t ignored = 0;
};

struct HueRecord {
    std::vector<HueLight> lights;
    std::optional<std::string> bridge;
    std::optional<std::string> error;
    bool paired = false;
};

// The picture of the module: a value tree with the members of the lights status.
struct LightsStatus {
    nlohmann::json value;
    std::string text() const;
};

// Addresses the tests point at loopback peers; the defaults are the products' own.
struct Endpoints {
    std::uint16_t hue_port = 80;
    std::string govee_group = "239.255.255.250";
    std::uint16_t govee_scan_port = 4001;
    std::uint16_t govee_answer_port = 4002;
    std::uint16_t govee_control_port = 4003;
    std::chrono::milliseconds govee_listen{2000};
};

class LightsModule : public std::enable_shared_from_this<LightsModule> {
public:
    LightsModule(std::optional<std::filesystem::path> path, LightsSettings s, std::shared_ptr<LightsNetwork> net,
                 KeyStore keys);

    static std::shared_ptr<LightsModule> create(std::optional<std::filesystem::path> path, LightsSettings s,
                                                std::shared_ptr<LightsNetwork> net, KeyStore keys = nullptr);

    const std::optional<std::filesystem::path> settings_path;
    const std::shared_ptr<LightsNetwork> network;
    const KeyStore keys;
    Endpoints endpoints;

    LightsSettings settings_snapshot() const;
    void store_settings(LightsSettings s);
    void apply_settings(const LightsSettings& s);
    // Saves the copy, then puts it in force; the caller holds save_m from its snapshot on.
    Status save_and_apply(const LightsSettings& s);
    void connect(SnapshotSource snapshot, ReactiveFeed feed, EmitHook emit, DispatchHook dispatch);
    LightsStatus status();
    LightsStatus publish_state();
    static std::uint64_t now_ms();
    void extend_preview();

    // Hooks (filled once before the threads start).
    SnapshotSource snapshot_source;
    ReactiveFeed reactive_feed;
    EmitHook emit;
    DispatchHook dispatch_action;

    // Runtime lock.
    std::mutex runtime_m;
    WorkingState work;
    std::optional<std::string> osc_error;
    std::optional<ReactiveFrame> last_frame;
    LightCommand last_light;
    std::uint64_t frames_sent = 0, osc_sent = 0, osc_errors = 0;
    Running running;

    std::atomic<std::uint64_t> preview_until{0};

    // Light command slot.
    std::mutex slot_m;
    std::condition_variable slot_cv;
    LightCommand slot;

    std::mutex hue_m;
    HueRecord hue;
    std::mutex govee_m;
    std::optional<std::string> govee_error;
    std::mutex osc_in_m;
    OscInRecord osc_in;

    // One read-change-save-store at a time.
    std::mutex save_m;

    // The threads' stop signal (set at shutdown) and the threads themselves.
    std::atomic<bool> stopping{false};
    std::vector<std::thread> threads;
    void stop_threads();
    // Waits `ms` on the platform clock; false once the module is stopping. Given the
    // `wakes` count read before the pass looked at the settings, it also ends at the
    // next `wake` (new settings, a preview, the hooks connected).
    bool pause(std::uint64_t ms, std::optional<std::uint64_t> since = std::nullopt);
    void wake();
    std::uint64_t wakes();
    // Waits until the module clock (now_ms) reads `at`; false once the module is stopping.
    bool pause_until(std::uint64_t at);
    std::mutex stop_m;
    std::condition_variable stop_cv;
    std::uint64_t wake_count = 0;  // stop_m

private:
    mutable std::mutex settings_m_;
    LightsSettings settings_;
};

// The process-wide module cell.
std::shared_ptr<LightsModule> lights_module();
void set_lights_module(std::shared_ptr<LightsModule> m);
void clear_lights_module();

// The flash cap in force.
float flash_hz(const LightSettings& l);
// The OSC catalogues: {address, types, meaning}.
nlohmann::json osc_out_catalogue();
nlohmann::json osc_in_catalogue();

// The key masked in a text (error texts carry request URLs).
std::string mask_key(std::string text, const std::optional<std::string>& key);

}  // namespace bnk::lights
