#pragma once
// The looper module: its shared state over looper.json and the engine's looper port,
// the operations the commands, the control API and the automation actions call, the
// state record, the looper thread and the MIDI clock output it supervises.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/looper/player.hpp"

namespace bnk::engine::looper {
class LooperPort;
}
#include "looper/chop.hpp"
#include "looper/settings.hpp"
#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::engine {
class EngineShared;
}
namespace bnk::engine::cohost {
class CohostCapture;
}
namespace bnk::platform {
class MidiOutputs;
}

namespace bnk::looper {

using engine::looper::LooperOp;
using Instant = platform::SteadyTime;

// A text slot under its own lock, written by a worker thread and read by the snapshot.
struct ErrorText {
    std::mutex m;
    std::optional<std::string> text;
    std::optional<std::string> get() {
        std::lock_guard g(m);
        return text;
    }
    void set(std::optional<std::string> t) {
        std::lock_guard g(m);
        text = std::move(t);
    }
};

using engine::instrument::CabInfo;
using engine::instrument::InstrumentStatus;
using engine::instrument::ModelInfo;

// A running MIDI clock output.
struct ClockOutHandle {
    std::string port;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> ended;
    std::shared_ptr<ErrorText> error;
    std::thread thread;
};

// An open instrument capture: the "bnk-inst" thread and the underruns its node counts.
struct InstrumentCapture {
    std::string device;
    std::unique_ptr<engine::cohost::CohostCapture> capture;
    std::shared_ptr<std::atomic<std::uint64_t>> underruns;
    InstrumentCapture();
    ~InstrumentCapture();
    bool ended() const;
    std::optional<std::string> error() const;
};

// The last Routing sent; instrument-on starts as not-yet-sent.
struct SentRouting {
    std::uint64_t compensation = 0;
    float looper_gain = 0.0f;
    float instrument_gain = 0.0f;
    std::uint8_t input = 0;
    bool looper_enabled = false;
    std::optional<bool> instrument_on;
};

// Everything the runtime lock guards.
struct LooperRuntime {
    std::unique_ptr<InstrumentCapture> instrument;
    std::optional<std::string> instrument_error;
    // The loaded amp model's and response's info, paths, errors and gain.
    engine::instrument::InstrumentState inst;
    std::unique_ptr<ClockOutHandle> clock;
    std::optional<std::string> clock_error;
    std::optional<Instant> instrument_retry;
    std::optional<Instant> clock_retry;
    std::optional<Instant> last_push;
    // The compact text of the state last sent: a pass at rest sends only a state that differs.
    std::string last_text;
    SentRouting routing;
    std::shared_ptr<engine::looper::LoopPlayerStatus> node;
    std::uint32_t node_seconds = 0;
    std::uint8_t node_undo = 0;
    ChopRenderCache chops;
};

struct TrackView {
    std::uint32_t track = 1;
    std::string state = "empty";
    float lengthS = 0.0f, positionS = 0.0f, progress = 0.0f, multiple = 0.0f;
    std::uint8_t undo = 0, redo = 0;
    bool closing = false;
    float peakDb = -100.0f;
    float levelDb = 0.0f;
    bool muted = false, reverse = false, half = false;
    std::array<float, 64> waveform{};
};

struct ClockOutStatus {
    bool enabled = false;
    std::optional<std::string> port;
    bool running = false;
    std::optional<std::string> error;
};

struct LooperState {
    LooperSettings settings;
    bool engineRunning = false;
    bool allocated = false;
    std::uint64_t memoryBytes = 0;
    std::uint32_t maxSeconds = 64;
    float masterS = 0.0f;
    std::optional<float> bars;
    float tempo = 120.0f;
    std::uint32_t countIn = 0;
    std::uint8_t selected = 1;
    float compMs = 0.0f;
    std::uint32_t costUs = 0;
    std::array<TrackView, 4> tracks;
    ClockOutStatus clockOut;
    InstrumentStatus instrument;
    std::uint32_t refused = 0;

    // The command answer's text (keys in declared order) and the event's value tree.
    std::string write_json() const;
    nlohmann::json to_value() const;
};

using EventSender = std::function<void(std::string_view event, std::string payload)>;

class LooperShared {
public:
    LooperShared(std::optional<std::filesystem::path> path, std::shared_ptr<engine::EngineShared> engine,
                 LooperSettings settings);
    ~LooperShared();

    const std::optional<std::filesystem::path> path;
    const std::shared_ptr<engine::EngineShared> engine;
    // The engine's looper port (under its own lock).
    const std::shared_ptr<::bnk::engine::looper::LooperPort> port;

    LooperSettings settings_snapshot();
    void store_settings(LooperSettings s);
    // Installs, replaces or removes the node and sends Config, InstrumentParams, Routing.
    void apply_settings();
    // Sends Routing when one of its values changed.
    void apply_routing();
    Result<LooperState> select_tracks(std::optional<std::uint64_t> track, std::int32_t step);

    // The event sender, set once by the application's set-up.
    void set_event_sender(EventSender sender);
    // The platform's clock (the simulated one on `sim`): retries and pacing follow it.
    platform::Clock& clock() const;

    std::mutex settings_m;
    LooperSettings settings;
    std::mutex runtime_m;
    LooperRuntime rt;
    std::mutex save_m;  // one save at a time
    std::mutex load_m;  // one model or response load at a time (they run outside runtime_m)
    std::mutex sender_m;
    EventSender sender;
    // The soundboard's shared state, set at start when the soundboard runs in this process.
    std::mutex soundboard_m;
    std::shared_ptr<soundboard::SoundboardState> soundboard;
    std::shared_ptr<soundboard::SoundboardState> soundboard_state();
    // Set at exit: the looper thread ends.
    std::atomic<bool> stopping{false};
    std::thread thread;

    // Asks the looper thread for a pass now: a command, a setting, the engine starting or
    // stopping. An idle looper thread sleeps until then.
    void wake();
    std::mutex wake_m;
    std::condition_variable wake_cv;
    bool woken = false;
    // Passes the thread has run; stays flat while the looper is idle.
    std::atomic<std::uint64_t> passes{0};
};

// The process-wide handle, set when the module is created and let go when it stops (it
// holds the engine, which must end with its run).
void set_looper_handle(std::shared_ptr<LooperShared> looper);
void retire_looper_handle(const LooperShared& looper);
std::shared_ptr<LooperShared> looper_handle();

std::shared_ptr<LooperShared> looper_load_state(std::shared_ptr<engine::EngineShared> engine,
                                                std::optional<std::filesystem::path> path);
void save_looper_settings(LooperShared& looper);

std::optional<LooperOp> parse_looper_op(std::string_view name);
Result<LooperState> looper_track_op(LooperShared& looper, std::optional<std::uint64_t> track, LooperOp op);
Result<LooperState> looper_all_op(LooperShared& looper, std::string_view what);
// Who asks: the front-end, or the control API and automation (whose file paths must be
// local files in the allowed folders).
enum class Caller : std::uint8_t { FrontEnd, Outside };
Result<LooperState> looper_set_setting(LooperShared& looper, std::string_view path, const nlohmann::json& value,
                                       Caller caller = Caller::FrontEnd);
nlohmann::json looper_list_devices(LooperShared& looper);
std::vector<std::string> list_midi_output_names(platform::MidiOutputs& outputs);
// The engine's output-side latency in ms, 0 while the chain is stopped.
float output_latency_ms(engine::EngineShared& engine);

LooperState looper_snapshot(LooperShared& looper);
// Sends "looper:state" (the state's value tree); `text` is the state's compact text when
// the caller has made it already.
void emit_looper_state(LooperShared& looper, const LooperState& state, std::string text = {});
nlohmann::json looper_summary(const nlohmann::json& state);
// The same summary straight from the record, without its tree.
nlohmann::json looper_summary(const LooperState& state);

// One pass of the looper thread, and when the next is due: 50 ms later while something
// moves (a track records or plays, a count-in, a clock output wanted or open, a capture
// open), 250 ms later while the engine runs with the looper switched on (its cost and
// compensation move with every block) or an instrument input waiting for its capture,
// never otherwise. The thread body sleeps until then, or until woken or stopping.
std::optional<std::chrono::milliseconds> looper_pass(LooperShared& looper);
void looper_thread(std::shared_ptr<LooperShared> looper);
// Ends the clock output and the instrument capture (at exit).
void looper_release_threads(LooperShared& looper);

}  // namespace bnk::looper
