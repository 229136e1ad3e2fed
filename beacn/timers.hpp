#pragma once
// The library's own notion of time, so that the hot-plug settle delay and the
// transfer time-outs can run on a simulated clock in tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace beacn {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::time_point<std::chrono::steady_clock, Duration>;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual void sleep_for(Duration d) = 0;
    // Waits on `cv` (with `lock` held on entry and exit) until `pred` holds or the
    // time reaches `deadline`. Returns pred().
    virtual bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                            const std::function<bool()>& pred) = 0;
};

// The machine's monotonic clock.
class SteadyClock final : public Clock {
public:
    TimePoint now() const override;
    void sleep_for(Duration d) override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                    const std::function<bool()>& pred) override;
};

std::shared_ptr<Clock> steady_clock();

}  // namespace beacn
