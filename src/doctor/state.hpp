#pragma once
// The doctor's module state: the live counters and the auto-tune under the doctor lock,
// the sound check's run state and last report, the front-end handle, and the links to
// the modules it reads (each a function, so the watch and the check can run against a
// scripted machine).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "doctor/devices.hpp"
#include "doctor/journal.hpp"
#include "doctor/live.hpp"
#include "headset/finding.hpp"
#include "platform/clock.hpp"
#include "platform/probes.hpp"
#include "platform/realtime.hpp"
#include "result.hpp"

namespace bnk::shell {
class App;
}

namespace bnk::doctor {

inline constexpr std::string_view kDoctorLog = "brannock_lib::doctor";
inline constexpr std::string_view kLiveEvent = "doctor:live";
inline constexpr std::string_view kProgressEvent = "doctor:progress";
inline constexpr std::string_view kReportEvent = "doctor:report";

// What the doctor reads of the mic engine (each under the engine's own lock).
struct EngineView {
    bool running = false;
    std::uint32_t safetyMs = 0;
    bool autoTune = true;
    std::optional<std::string> inputDevice, outputDevice, monitorDevice;
    bool heavyDenoiser = false;
};
struct SpeakersView {
    bool running = false;
    std::optional<std::string> sourceDevice, outputDevice;
};
struct NeuralView {
    bool active = false;
    std::uint64_t missed = 0;  // the two missed-deadline counters together
    std::string device;
};

struct DoctorLinks {
    std::function<EngineView()> engine;
    std::function<SpeakersView()> speakers;
    std::function<NeuralView()> neural;
    std::function<Status(std::uint32_t)> set_safety;
    // Why the safety buffer has its size and when it comes down, for the engine's status.
    std::function<void(const SafetyNote&)> safety_note;
    std::function<Result<std::vector<DeviceRow>>(const ConfiguredDevices&)> devices;
    std::shared_ptr<platform::SystemProbes> probes;
    // Other modules' checks; empty while the module does not run in this process.
    std::function<std::vector<headset::Finding>()> headset_findings;
    std::function<std::vector<headset::Finding>()> stacked_issues;
    // Game mode's slow meters (the engine's flag when unset).
    std::function<bool()> slow_meters;
    // What the audio threads' requests for real-time scheduling came to (none: not known).
    std::function<platform::RealtimeTally()> realtime;
    // After the mic chain's guard reset its stages: what the reset used up is replaced.
    std::function<void()> after_chain_reset;
};

struct SoundCheckState {
    bool running = false;
    std::uint64_t startedAtMs = 0;
    std::uint32_t elapsedS = 0;
    std::uint32_t durationS = 30;
    std::uint64_t glitches = 0;
    std::string phase = "measuring";
    bool operator==(const SoundCheckState&) const = default;
};
std::string sound_check_state_json(const SoundCheckState& s);

struct SoundCheckReport {
    std::uint64_t startedAtMs = 0;
    std::uint64_t finishedAtMs = 0;
    float durationS = 0.0f;
    bool engineRunning = false;
    bool speakersRunning = false;
    std::vector<GlitchCounts> glitches;
    std::uint64_t glitchTotal = 0;
    std::optional<platform::JitterResult> jitter;
    std::optional<std::string> jitterError;
    platform::PowerInfo power;
    std::vector<DeviceRow> devices;
    std::optional<std::string> formatsError;
    std::vector<headset::Finding> findings;
};
std::string sound_check_report_json(const SoundCheckReport& r);

class DoctorState {
public:
    DoctorState(platform::Clock& clock, DoctorLinks links, std::shared_ptr<Journal> journal);
    ~DoctorState();
    DoctorState(const DoctorState&) = delete;
    DoctorState& operator=(const DoctorState&) = delete;

    platform::Clock& clock() const { return clock_; }
    const DoctorLinks& links() const { return links_; }
    const std::shared_ptr<Journal>& journal() const { return journal_; }
    std::uint64_t now_ms() const;

    void set_app(const std::shared_ptr<shell::App>& app);
    // Emits under the front-end handle's lock; nothing without a handle.
    void emit(std::string_view event, std::string payload);

    // The engine's last chain load ("cpuPercent" of its meters).
    void store_chain_load(float percent) { chain_load_.store(percent); }
    float chain_load() const { return chain_load_.load(); }

    // The doctor lock and what it guards.
    std::mutex m;
    LiveFields live;
    TuneFields tune;
    std::optional<SafetyNote> told_note;  // the last one handed to the engine
    std::optional<SoundCheckState> check;
    std::optional<SoundCheckReport> report;

    // The sound check's cancel flag (shared with its timer probe) and thread.
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::mutex check_thread_m;
    std::thread check_thread;

    // Stops the watch thread and wakes a running check.
    std::atomic<bool> stopping{false};
    std::mutex wake_m;
    std::condition_variable wake_cv;
    std::thread watch_thread;

private:
    platform::Clock& clock_;
    DoctorLinks links_;
    std::shared_ptr<Journal> journal_;
    std::atomic<float> chain_load_{0.0f};
    std::mutex app_m_;
    std::weak_ptr<shell::App> app_;
};

// ---- the live counters ----
LiveCounters build_live_counters(DoctorState& d);
void emit_doctor_live(DoctorState& d, const LiveCounters& l);
LiveCounters reset_live_counters(DoctorState& d);

// One tick of the watch (steps 2 to 8); `last_emit` is the monotonic time of the last
// emission (nothing before the first tick).
void doctor_tick(DoctorState& d, std::optional<platform::SteadyTime>& last_emit);
// The watch body: a tick a second until `stopping`.
void doctor_watch(std::shared_ptr<DoctorState> d);
// Logs and journals resets of the mic chain's guard (outside the doctor lock).
void report_chain_resets(DoctorState& d, const ChainResetNews& n);
// Carries out one auto-tune decision (outside the doctor lock).
void apply_tune_action(DoctorState& d, const TuneAction& a, std::uint64_t now_ms);

// ---- the sound check ----
void emit_doctor_progress(DoctorState& d, const SoundCheckState& s);
// The body of "doctor-check".
void doctor_run_sound_check(std::shared_ptr<DoctorState> d);
// Starts a check: the run state, the thread, the first progress. Errors: "A sound check
// is already running.", "Could not start the sound check: ..." (the run then ends).
Result<SoundCheckState> start_sound_check(const std::shared_ptr<DoctorState>& d);
void join_sound_check(DoctorState& d);

}  // namespace bnk::doctor
