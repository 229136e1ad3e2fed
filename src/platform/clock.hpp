#pragma once
// Time for every module: steady time, wall-clock time, sleeps and timed waits.
// Modules never read std::chrono clocks or sleep directly, so tests can run
// seconds-long timings deterministically on the simulated clock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace bnk::platform {

using Nanos = std::chrono::nanoseconds;
// Monotonic time since an arbitrary epoch.
using SteadyTime = std::chrono::time_point<std::chrono::steady_clock, Nanos>;
// Wall-clock time (UTC based; local time by the usual conversions).
using SystemTime = std::chrono::time_point<std::chrono::system_clock, Nanos>;

class Clock {
public:
    virtual ~Clock() = default;
    virtual SteadyTime steady_now() const = 0;
    virtual SystemTime system_now() const = 0;
    virtual void sleep_for(Nanos d) = 0;
    // Waits on `cv` (with `lock` held on entry and exit) until `pred` holds or the
    // steady time reaches `deadline`. Returns pred().
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                            SteadyTime deadline, const std::function<bool()>& pred) = 0;

    bool wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Nanos d,
                  const std::function<bool()>& pred) {
        return wait_until(lock, cv, steady_now() + d, pred);
    }
};

// The real machine's clock.
class SystemClock final : public Clock {
public:
    SteadyTime steady_now() const override;
    SystemTime system_now() const override;
    void sleep_for(Nanos d) override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    SteadyTime deadline, const std::function<bool()>& pred) override;
};

// The process-wide clock; the system clock unless a test or the sim platform set another.
Clock& clock();
std::shared_ptr<Clock> clock_ptr();
void set_clock(std::shared_ptr<Clock> c);

}  // namespace bnk::platform
