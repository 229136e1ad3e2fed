/*
 * Backs the clock interface with the standard steady clock, which does not jump when the system
 * time is set.
 */
#include "beacn/timers.hpp"

#include <thread>

namespace beacn {

TimePoint SteadyClock::now() const {
    return std::chrono::time_point_cast<Duration>(std::chrono::steady_clock::now());
}

void SteadyClock::sleep_for(Duration d) {
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
}

bool SteadyClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                             const std::function<bool()>& pred) {
    // The latest time stands for "no deadline".
    if (deadline == TimePoint::max()) {
        // Without a deadline only pred can end the wait, so the result is true.
        cv.wait(lock, pred);
        return true;
    }
    // pred is tested once more at the deadline, so a condition met at the last moment counts.
    return cv.wait_until(lock, deadline, pred);
}

std::shared_ptr<Clock> steady_clock() {
    // Callers share one instance; its initialisation is thread-safe.
    static auto c = std::make_shared<SteadyClock>();
    return c;
}

}  // namespace beacn
