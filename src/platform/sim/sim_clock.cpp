#include "platform/sim/sim_clock.hpp"

#include <algorithm>

namespace bnk::platform::sim {

namespace {
// Marks the calling thread asleep for the scope's length.
class Asleep {
public:
    Asleep(std::mutex& m, std::vector<std::thread::id>& ids, std::atomic<std::uint64_t>& begun) : m_(m), ids_(ids) {
        std::lock_guard g(m_);
        ids_.push_back(std::this_thread::get_id());
        begun.fetch_add(1);
    }
    ~Asleep() {
        std::lock_guard g(m_);
        if (auto it = std::find(ids_.begin(), ids_.end(), std::this_thread::get_id()); it != ids_.end()) ids_.erase(it);
    }

private:
    std::mutex& m_;
    std::vector<std::thread::id>& ids_;
};
}  // namespace

int SimClock::sleepers() const {
    std::lock_guard g(ids_m_);
    return static_cast<int>(sleeping_.size());
}

bool SimClock::is_sleeping(std::thread::id id) const {
    std::lock_guard g(ids_m_);
    return std::find(sleeping_.begin(), sleeping_.end(), id) != sleeping_.end();
}

SimClock::SimClock(SystemTime wall_start)
    : wall_offset_ns_(wall_start.time_since_epoch().count() - 1'000'000'000) {
    sleeping_.reserve(64);
}

SteadyTime SimClock::steady_now() const { return SteadyTime{Nanos{steady_ns_.load()}}; }

SystemTime SimClock::system_now() const {
    return SystemTime{Nanos{steady_ns_.load() + wall_offset_ns_.load()}};
}

void SimClock::advance(Nanos d) {
    {
        std::lock_guard g(m_);
        steady_ns_.fetch_add(d.count());
    }
    moved_.notify_all();
}

void SimClock::set_system(SystemTime t) {
    wall_offset_ns_.store(t.time_since_epoch().count() - steady_ns_.load());
}

void SimClock::sleep_for(Nanos d) {
    if (d.count() <= 0) return;
    if (auto_advance_.load()) {
        advance(d);
        return;
    }
    const auto until = steady_ns_.load() + d.count();
    Asleep asleep(ids_m_, sleeping_, sleeps_begun_);
    std::unique_lock lk(m_);
    moved_.wait(lk, [&] { return steady_ns_.load() >= until; });
}

bool SimClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          SteadyTime deadline, const std::function<bool()>& pred) {
    // The caller's condition variable is notified by the caller's peers, the time by
    // advance(); poll both in short real slices so neither wake-up can be missed.
    Asleep asleep(ids_m_, sleeping_, sleeps_begun_);
    while (!pred()) {
        if (steady_now() >= deadline) break;
        cv.wait_for(lock, std::chrono::milliseconds(1));
        if (pred()) break;
        // The latest time is no deadline: nothing to jump to.
        if (auto_advance_.load() && deadline != SteadyTime::max()) {
            // Nobody drives the time: after giving peers a moment, jump to the deadline.
            const auto left = deadline - steady_now();
            if (left.count() > 0) advance(left);
        }
    }
    return pred();
}

}  // namespace bnk::platform::sim
