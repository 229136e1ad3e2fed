/*
 * Condenses wake-up lateness samples into a summary and hands out the probes that fit the
 * platform's kind. The simulated probes replay a scripted result: it is copied under the mutex,
 * then the span passes on the caller's clock with the mutex free, so the script can be changed
 * meanwhile. Cancelling shortens that run and scales its counts.
 */
#include "platform/probes.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "platform/platform.hpp"

namespace bnk::platform {

JitterResult jitter_stats(std::vector<std::uint32_t> samples, float duration_s) {
    JitterResult r;
    r.durationS = duration_s;
    r.samples = samples.size();
    if (samples.empty()) return r;
    std::sort(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    // With 10 samples, q 0.99 gives round(8.91) = 9, the largest. The early return above matters
    // here: with n at 0, n - 1 would wrap round.
    auto at = [&](double q) {
        const auto idx = static_cast<std::size_t>(std::llround(q * static_cast<double>(n - 1)));
        return samples[std::min(idx, n - 1)];
    };
    r.p50Us = at(0.5);
    r.p99Us = at(0.99);
    r.p999Us = at(0.999);
    r.maxUs = samples.back();
    for (auto s : samples) {
        // Both limits are exclusive and the counts nest: 6000 raises both, 1000 neither.
        if (s > 1000) ++r.over1ms;
        if (s > 5000) ++r.over5ms;
    }
    return r;
}

std::shared_ptr<SystemProbes> system_probes(Platform& platform) {
    if (platform.kind() == Kind::Sim) return sim::sim_probes();
    static const std::shared_ptr<SystemProbes> probes = linux_probes();
    return probes;
}

namespace sim {

JitterResult SimProbes::default_jitter() {
    std::vector<std::uint32_t> samples(29000, 40);
    // This makes 290 samples of 120, which sort to index 28710 and up. The p99 index is 28709, so
    // p99 is still 40, while p999 (index 28970) and the maximum are 120.
    for (std::size_t i = 0; i < samples.size(); i += 100) samples[i] = 120;
    return jitter_stats(std::move(samples), 29.0f);
}

PowerInfo SimProbes::default_power() {
    PowerInfo p;
    p.plan = "Performance";
    p.planKind = "highPerformance";
    p.onBattery = false;
    p.usbSelectiveSuspend = false;
    return p;
}

Result<JitterResult> SimProbes::measure_jitter(Clock& clock, const std::atomic<bool>& cancel, Nanos span) {
    Result<JitterResult> scripted;
    {
        std::lock_guard g(m_);
        scripted = jitter_;
    }
    // A scripted error comes back at once, without the span passing.
    if (!scripted) return scripted;
    // The span passes on the given clock, one second at a time, watching the flag.
    std::mutex m;
    // Nothing here notifies this condition, so the short steps are what bound the time until the
    // flag is read again.
    std::condition_variable cv;
    const auto start = clock.steady_now();
    Nanos left = span;
    while (left.count() > 0 && !cancel.load()) {
        const Nanos step = std::min<Nanos>(left, std::chrono::seconds(1));
        std::unique_lock lk(m);
        clock.wait_for(lk, cv, step, [&] { return cancel.load(); });
        // Taken from the start time and not by subtracting steps, so waits that overrun do not add
        // up to a longer run.
        left = span - (clock.steady_now() - start);
    }
    const float ran = std::chrono::duration<float>(clock.steady_now() - start).count();
    // A 29 s span cut at 14.5 s turns 29000 samples into 14500; the percentiles and the maximum
    // stay as scripted. A cancel that comes after the full span changes no count.
    if (cancel.load() && ran < std::chrono::duration<float>(span).count()) {
        // A cut run keeps the scripted spread over the ticks it had.
        const auto full = std::chrono::duration<float>(span).count();
        const double part = full > 0 ? ran / full : 0.0;
        scripted->samples = static_cast<std::uint64_t>(static_cast<double>(scripted->samples) * part);
        scripted->over1ms = static_cast<std::uint64_t>(static_cast<double>(scripted->over1ms) * part);
        scripted->over5ms = static_cast<std::uint64_t>(static_cast<double>(scripted->over5ms) * part);
    }
    scripted->durationS = ran;
    return scripted;
}

PowerInfo SimProbes::power() {
    std::lock_guard g(m_);
    return power_;
}

void SimProbes::set_jitter(Result<JitterResult> r) {
    std::lock_guard g(m_);
    jitter_ = std::move(r);
}

void SimProbes::set_power(PowerInfo p) {
    std::lock_guard g(m_);
    power_ = std::move(p);
}

void SimProbes::reset() {
    std::lock_guard g(m_);
    jitter_ = default_jitter();
    power_ = default_power();
}

std::shared_ptr<SimProbes> sim_probes() {
    static const auto probes = std::make_shared<SimProbes>();
    return probes;
}

}  // namespace sim

}  // namespace bnk::platform
