#pragma once
// The mic engine's status record with its "Hear myself" and monitor-effects reports:
// built under the engine lock, written as compact text (events, command answers) or as
// a value tree (control APIs).
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bnk::engine {

struct EngineCore;
class EngineShared;

// Published by the echo canceller, the co-host alignment and the plug-in racks (the
// racks' latency table in samples: 0 before the voice, 1 after the chain, 2 speakers).
inline std::atomic<bool> AEC_RUNNING{false};
inline std::atomic<std::uint32_t> COHOST_ALIGN_SAMPLES{0};
inline std::array<std::atomic<std::uint32_t>, 3> RACK_LATENCY_SAMPLES{};
// What a rack's plug-ins add beyond what its delay lines can make up for (samples): the
// voice is that much later still, and the raw track is not shifted by it.
inline std::array<std::atomic<std::uint32_t>, 3> RACK_UNCOMPENSATED_SAMPLES{};

// What the monitor thread reported when its stream opened.
struct MonitorReport {
    std::string mode;  // "shared", "lowLatency" or "exclusive"
    std::optional<std::string> note;
    float capture_ms = 0.0f;  // the capture side's device period
    float buffer_ms = 0.0f;   // the monitor device's buffer time
    float period_ms = 0.0f;   // the monitor device's period
    float floor_ms = 0.0f;    // a floor under the safety buffer
    // The monitor is a node of the sound server's graph, played at the graph's cycle: it
    // has no period of its own, so no mode asks a smaller one.
    bool graph = false;
    bool operator==(const MonitorReport&) const = default;
};

// Why the safety buffer of `safety_ms` has its size and when it comes down (Unix ms).
struct SafetyNoteFields {
    std::uint32_t safety_ms = 0;
    std::optional<std::string> reason;
    std::optional<std::uint64_t> down_at_ms;
};

struct SidetoneStatus {
    std::string tap;
    float latencyMs = 0.0f;
    float tapMs = 0.0f;
    float pathMs = 0.0f;
    float safetyMs = 0.0f;  // the safety buffer's size, part of pathMs
    float rawMs = 0.0f;
    float processedMs = 0.0f;
    float fastMs = 0.0f;
    float neuralMs = 0.0f;
    bool neuralActive = false;
    bool approx = false;
    std::optional<std::string> warn;
    std::optional<std::string> deviceMode;
    std::optional<std::string> deviceNote;
    std::optional<float> periodMs;
    // The monitor plays at the sound server's graph cycle, whatever mode is chosen (known
    // once a monitor opened there; none before).
    std::optional<bool> graphCycle;
    bool estimated = true;
    bool hasMonitor = false;
    bool operator==(const SidetoneStatus&) const = default;
};

struct MonitorFxStatus {
    bool enabled = false;
    bool audible = false;
    std::vector<std::string> heardOn;
    bool reverbPaused = false;
    bool delayPaused = false;
    float delayMs = 0.0f;
    std::optional<std::string> note;
    bool operator==(const MonitorFxStatus&) const = default;
};

struct EngineStatus {
    bool running = false;
    std::optional<std::string> inputDevice;
    std::optional<std::string> outputDevice;
    std::optional<std::string> monitorDevice;
    std::uint32_t sampleRate = 48000;
    std::uint32_t blockSize = 480;
    float latencyMs = 0.0f;
    float safetyMs = 0.0f;
    // Why the safety buffer has its size, and when the auto-tune lowers it (Unix ms).
    std::optional<std::string> safetyReason;
    std::optional<std::uint64_t> safetyDownAtMs;
    std::uint64_t xruns = 0;
    std::optional<std::string> error;
    std::optional<SidetoneStatus> sidetone;
    std::optional<MonitorFxStatus> monitorFx;
    bool operator==(const EngineStatus&) const = default;

    void to_json_compact(std::string& out) const;
    std::string to_json_compact() const;
};

nlohmann::json engine_status_to_value(const EngineStatus& s);
nlohmann::json sidetone_status_to_value(const SidetoneStatus& s);
nlohmann::json monitor_fx_status_to_value(const MonitorFxStatus& s);

// Builds the status from the core (engine lock held by the caller): picks up the
// running engine's dropouts and error, derives and caches both reports.
EngineStatus build_status_locked(EngineCore& core);
// Takes the engine lock for the whole build.
EngineStatus engine_build_status(EngineShared& engine);
// The status's "running" alone (the running engine's error taken in as the build does),
// for callers that ask every second.
bool engine_status_running(EngineShared& engine);

}  // namespace bnk::engine
