#pragma once
// Measurements of the machine for the sound check: how late a real-time thread wakes
// on a 1 ms timer, and the power state (plan, battery, USB power saving). Both only
// read; neither changes a setting.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "result.hpp"

namespace bnk::platform {

class Platform;

struct JitterResult {
    std::uint64_t samples = 0;
    float durationS = 0.0f;
    std::uint32_t p50Us = 0;
    std::uint32_t p99Us = 0;
    std::uint32_t p999Us = 0;
    std::uint32_t maxUs = 0;
    std::uint64_t over1ms = 0;
    std::uint64_t over5ms = 0;
    // Set when the probe ran without real-time priority (the report says so).
    std::optional<std::string> note;
    bool operator==(const JitterResult&) const = default;
};

// Percentiles of the lateness samples (microseconds): sorted, value at
// min(round(q * (n - 1)), n - 1); with no samples everything but the duration is 0.
JitterResult jitter_stats(std::vector<std::uint32_t> samples, float duration_s);

struct PowerInfo {
    std::optional<std::string> plan;
    std::string planKind = "unknown";  // "powerSaver", "balanced", "highPerformance", "ultimate", "other", "unknown"
    std::optional<bool> onBattery;
    std::optional<bool> usbSelectiveSuspend;
    bool operator==(const PowerInfo&) const = default;
};

inline constexpr const char* kJitterTimerError = "Could not create a high-resolution timer: ";

class SystemProbes {
public:
    virtual ~SystemProbes() = default;
    // Wakes every 1 ms for `span` (or until `cancel`) and measures how late each wake-up
    // came. Fails only when no timer can be had.
    virtual Result<JitterResult> measure_jitter(Clock& clock, const std::atomic<bool>& cancel,
                                                Nanos span = std::chrono::seconds(29)) = 0;
    // Never fails: what cannot be read is null ("unknown" for the plan kind).
    virtual PowerInfo power() = 0;
};

// The probes of the machine the platform stands for.
std::shared_ptr<SystemProbes> system_probes(Platform& platform);

// The real machine's probes (clock_nanosleep, power-profiles-daemon, /sys).
std::shared_ptr<SystemProbes> linux_probes();
// The power facts from the files of a /sys tree and a power profile name (tests give
// their own tree); the profile is nothing when the daemon did not answer.
PowerInfo linux_power_from(const std::string& sys_root, const std::optional<std::string>& profile);

namespace sim {
// A scripted machine: a jitter result (or an error) after the probe's span on the given
// clock, and a power state. Healthy by default.
class SimProbes final : public SystemProbes {
public:
    Result<JitterResult> measure_jitter(Clock& clock, const std::atomic<bool>& cancel, Nanos span) override;
    PowerInfo power() override;

    void set_jitter(Result<JitterResult> r);
    void set_power(PowerInfo p);
    void reset();

private:
    std::mutex m_;
    Result<JitterResult> jitter_ = default_jitter();
    PowerInfo power_ = default_power();
    static JitterResult default_jitter();
    static PowerInfo default_power();
};
// The process-wide scripted probes of the sim platform.
std::shared_ptr<SimProbes> sim_probes();
}  // namespace sim

}  // namespace bnk::platform
