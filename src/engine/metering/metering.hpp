#pragma once
// Loudness, true peak, correlation and fine spectra at five fixed points of the audio
// system (the meter bank), the loudness suite that compares four of them with a
// delivery target, the app-source hand-over to the audio thread and the meter history
// rows of the control API.
//
// The bank is one process-wide object that outlives engine restarts. Producers on
// different threads push 480-frame blocks; readers measure at their own pace. Each
// point has its own lock and only the pair push holds two of them; the audio threads
// never touch the bank.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/params/params.hpp"
#include "result.hpp"
#include "rt/spsc_ring.hpp"
#include "shell/command_entry.hpp"

namespace bnk::shell {
class App;
class InvokeRequest;
}  // namespace bnk::shell

namespace bnk::engine {

class EngineShared;

// ---- meter bank ----

enum class MeterPoint : std::uint8_t { MicRaw = 0, MicOut = 1, Speakers = 2, Recorder = 3, SpeakersIn = 4 };
inline constexpr std::size_t kMeterPoints = 5;
inline constexpr std::size_t kSpectrumBands = 64;

std::string_view meter_point_id(MeterPoint p);
std::string_view meter_point_label(MeterPoint p);
// "micRaw", "micOut", "speakers", "recorder" and "speakersIn"; anything else is none.
std::optional<MeterPoint> parse_meter_point(std::string_view text);

struct RowReading {
    float short_term = -100.0f;   // LUFS
    float integrated = -100.0f;   // LUFS
    float true_peak_db = -100.0f; // the last block's true peak, dBTP
};

// A reader of the largest block true peak "since its previous report": every reader
// keeps its own, so concurrent reports never take each other's peaks.
class PeakReader {
public:
    PeakReader();
    ~PeakReader();
    PeakReader(const PeakReader&) = delete;
    PeakReader& operator=(const PeakReader&) = delete;
    std::uint64_t id() const { return id_; }

private:
    std::uint64_t id_;
};

struct SuitePoint;

class MeterBank {
public:
    // Created on first use; lives until the process ends.
    static MeterBank& instance();
    ~MeterBank();
    MeterBank(const MeterBank&) = delete;
    MeterBank& operator=(const MeterBank&) = delete;

    // One block of interleaved samples (frames × the point's channels).
    void push_block(MeterPoint point, std::span<const float> samples);
    // A block for each of two points, as push_block(a, xa) and push_block(b, xb) give
    // them, their loudness filters run side by side (the analysis thread's raw and
    // processed mic): the one operation that holds two rows' locks, taken together.
    void push_pair(MeterPoint a, std::span<const float> xa, MeterPoint b, std::span<const float> xb);
    RowReading read_row(MeterPoint point);
    // None when never pushed, when the last push is a second old or older, or at -100.
    std::optional<float> short_term_live(MeterPoint point);
    // Resets one point's loudness, or every point's; spectra are kept.
    void reset(std::optional<MeterPoint> point);

    // Milliseconds since the bank was created, on the process clock.
    std::uint64_t now_ms() const;
    // The loudness suite's watch deadline (ms since the epoch; 0: nobody watches).
    std::atomic<std::uint64_t> watch_deadline_ms{0};

    // One point of a suite report (the suite's own use): everything measured under the
    // point's lock at `now_ns`, spectra when asked; the true peak since the reader's
    // previous report only with a reader (-100 without).
    SuitePoint report_point(MeterPoint point, bool spectra, std::int64_t now_ns, const PeakReader* reader);
    // Forgets a reader's peaks (its destructor calls this).
    void drop_reader(std::uint64_t id);

    struct Row;

private:
    MeterBank();
    std::array<std::unique_ptr<Row>, kMeterPoints> rows_;
    std::int64_t epoch_ns_;
};

void reset_loudness_meters(std::optional<MeterPoint> point);

// ---- loudness suite ----

struct DeliveryTarget {
    std::string_view id;
    std::string_view label;
    float lufs;
};
extern const std::array<DeliveryTarget, 6> DELIVERY_TARGETS;

struct TargetCheck {
    std::optional<float> delta;
    std::optional<std::string> basis;    // "integrated" or "shortTerm"
    std::optional<std::string> verdict;  // "under", "on" or "over"
    bool truePeakOver = false;
};

struct SuitePoint {
    std::string point;
    std::string label;
    bool live = false;
    std::uint32_t channels = 1;
    float momentary = -100.0f;
    float shortTerm = -100.0f;
    std::optional<float> integrated;
    std::optional<float> lra;
    float truePeak = -100.0f;
    float truePeakMax = -100.0f;
    float seconds = 0.0f;
    std::optional<float> correlation;
    std::optional<std::vector<float>> spectrum;
    std::optional<std::vector<float>> spectrumPeak;
    TargetCheck target;
};

struct SuiteTarget {
    std::string id;
    std::string label;
    float lufs = -16.0f;
    float truePeak = -1.0f;
    std::string readout;
};

struct SuiteReport {
    std::vector<SuitePoint> points;
    SuiteTarget target;
    std::vector<float> bandEdges;
};

struct LoudnessPoint {
    std::string point;
    bool live = false;
    float momentary = -100.0f;
    float shortTerm = -100.0f;
    std::optional<float> integrated;
    std::optional<float> lra;
    float truePeakMax = -100.0f;
    std::optional<float> delta;
    std::optional<std::string> verdict;
    bool truePeakOver = false;
    bool operator==(const LoudnessPoint&) const = default;
};

struct LoudnessReadout {
    std::vector<LoudnessPoint> points;
    float target = -16.0f;
    float truePeak = -1.0f;
    std::string readout;
};

float target_lufs(const MeterSettings& settings);
TargetCheck loudness_verdict(std::optional<float> integrated, float short_term, float seconds, float true_peak_max,
                             const MeterSettings& settings);

// The reports' common reader when a caller brings none.
PeakReader& shared_peak_reader();
SuiteReport meters_suite_report(bool spectra, const MeterSettings& settings, const PeakReader& reader = shared_peak_reader());
nlohmann::json serialize_meters_suite(const SuiteReport& report);
// The command replies' direct text: the same keys and structure, in declared order.
std::string meters_suite_text(const SuiteReport& report);

// The readout holds no true peak of a period: it takes none from any reader's.
LoudnessReadout loudness_readout(const MeterSettings& settings);
nlohmann::json serialize_loudness_readout(const LoudnessReadout& readout);
nlohmann::json serialize_loudness_point(const LoudnessPoint& point);
// Equal when every field is; floats exactly, a NaN never equals.
bool same_readout(const LoudnessReadout& a, const LoudnessReadout& b);
std::optional<LoudnessReadout> last_loudness_readout();
// The last readout in the control APIs: "loudness" in the "status" object (the point the
// readout names) and in the "state" object (the whole readout); absent before the first.
void publish_metering_parts();

// Body of `bnk-meters`: until `stop` is raised (the process's end; tests stop it).
struct MetersSuiteArgs {
    std::function<MeterSettings()> settings;
    std::function<void(std::string_view event, const nlohmann::json& payload)> emit;
    const std::atomic<bool>* stop = nullptr;
    // Wakes the thread's sleeps at stop.
    std::function<bool(std::chrono::milliseconds)> sleep;
};
void run_meters_suite(MetersSuiteArgs args);

// Starts `bnk-meters` with the application (the settings from the engine parameters);
// stops it at shutdown.
// `settings`: where the suite reads the meter settings (the engine's by default).
void start_metering(shell::App& app, std::function<MeterSettings()> settings = {});
void stop_metering(shell::App& app);

// Commands.
void meters_suite(shell::App& app, shell::InvokeRequest&& req);
void meters_watch(shell::App& app, shell::InvokeRequest&& req);
void meters_reset(shell::App& app, shell::InvokeRequest&& req);

// ---- app-source hand-over ----

struct AppSourceMessage {
    std::uint64_t slot = 0;
    std::optional<rt::SampleReader> source;  // none clears the slot
};

inline constexpr std::size_t kAppSourceQueue = 16;

// The control end of one run's app-source queue: the queue's producer and the return
// ring through which the audio thread hands back the sources it replaced (never
// dropped on the audio thread, where the last reference would free the ring).
struct AppSourceSender {
    rt::SpscProducer<AppSourceMessage> queue;
    rt::SpscConsumer<rt::SampleReader> returned;
    explicit operator bool() const { return static_cast<bool>(queue); }
};
// The audio thread's end.
struct AppSourceReceiver {
    rt::SpscConsumer<AppSourceMessage> queue;
    rt::SpscProducer<rt::SampleReader> returned;
};
struct AppSourceChannel {
    AppSourceSender sender;
    AppSourceReceiver receiver;
};
AppSourceChannel make_app_source_channel();

inline constexpr std::string_view kAppSourceBusy = "the audio thread is not taking app sources right now";

// Hands a source (or, with none, a clear) for one app slot to the audio thread. A full
// queue releases the source here and answers the error text.
Status metering_add_app_source(AppSourceSender& sender, std::uint64_t slot, std::optional<rt::SampleReader> source);
// The same through the running engine's queue (the virtual microphones' entry).
Status engine_add_app_source(EngineShared& engine, std::uint64_t slot, std::optional<rt::SampleReader> source);

// ---- meter history rows ----

struct HistoryRow {
    std::int64_t t = 0;
    float lufsShort = 0.0f;
    float lufsIntegrated = 0.0f;
    float noiseFloorDb = 0.0f;
    float gainDb = 0.0f;
    float speech = 0.0f;
    float spectralTilt = 0.0f;
    float sibilance = 0.0f;
    float peakIn = 0.0f;
};
// The control API's answer: status 500 and "could not serialise the result: ..." on a
// writer failure.
Result<nlohmann::json> serialize_history_rows(const std::vector<HistoryRow>& rows);

// The meters suite's commands, as the front-end's command table lists them.
inline constexpr shell::CommandEntry kMeteringCommands[] = {
    {"meters_suite", meters_suite},
    {"meters_watch", meters_watch},
    {"meters_reset", meters_reset},
};

}  // namespace bnk::engine
