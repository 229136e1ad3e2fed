#include "beacn/sim/sim_clock.hpp"

#include <thread>

namespace beacn::sim {

namespace {
constexpr auto kPoll = std::chrono::milliseconds(1);
}

TimePoint SimClock::now() const { return TimePoint(Duration(now_ns_.load())); }

std::uint64_t SimClock::enter(TimePoint deadline) {
    std::lock_guard lock(m_);
    auto id = next_id_++;
    waiters_[id] = Waiter{deadline, 0};
    return id;
}

void SimClock::checked(std::uint64_t id) {
    std::lock_guard lock(m_);
    if (auto it = waiters_.find(id); it != waiters_.end()) ++it->second.checks;
}

void SimClock::leave(std::uint64_t id) {
    std::lock_guard lock(m_);
    waiters_.erase(id);
}

void SimClock::sleep_for(Duration d) {
    if (d <= Duration::zero()) return;
    const TimePoint target = now() + d;
    if (auto_advance_.load()) {
        std::int64_t cur = now_ns_.load();
        while (cur < target.time_since_epoch().count() &&
               !now_ns_.compare_exchange_weak(cur, target.time_since_epoch().count())) {
        }
        moved_.notify_all();
        return;
    }
    const auto id = enter(target);
    std::unique_lock lock(m_);
    while (now() < target) {
        if (auto_advance_.load()) {
            std::int64_t cur = now_ns_.load();
            const auto t = target.time_since_epoch().count();
            while (cur < t && !now_ns_.compare_exchange_weak(cur, t)) {
            }
            break;
        }
        if (auto it = waiters_.find(id); it != waiters_.end()) ++it->second.checks;
        moved_.wait_for(lock, kPoll);
    }
    waiters_.erase(id);
}

bool SimClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                          const std::function<bool()>& pred) {
    if (pred()) return true;
    // The latest time is no deadline: auto-advance has nothing to jump to.
    if (auto_advance_.load() && now() < deadline && deadline != TimePoint::max()) {
        // Nothing else can move the time for us: wait a little real time for the
        // condition, then jump to the deadline.
        cv.wait_for(lock, kPoll * 5, pred);
        if (pred()) return true;
        std::int64_t cur = now_ns_.load();
        const auto t = deadline.time_since_epoch().count();
        while (cur < t && !now_ns_.compare_exchange_weak(cur, t)) {
        }
        return pred();
    }
    const auto id = enter(deadline);
    bool ok = false;
    for (;;) {
        if (pred()) {
            ok = true;
            break;
        }
        if (now() >= deadline) break;
        checked(id);
        cv.wait_for(lock, kPoll);
    }
    leave(id);
    return ok;
}

void SimClock::advance(Duration d) {
    now_ns_.fetch_add(d.count());
    std::lock_guard lock(m_);
    moved_.notify_all();
}

bool SimClock::earliest_deadline(TimePoint& out) const {
    std::lock_guard lock(m_);
    bool any = false;
    for (const auto& [id, w] : waiters_) {
        if (!any || w.deadline < out) out = w.deadline;
        any = true;
    }
    return any;
}

bool SimClock::settle(int threads, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::map<std::uint64_t, std::uint64_t> first;
        {
            std::lock_guard lock(m_);
            if (static_cast<int>(waiters_.size()) == threads) {
                bool due = false;
                for (const auto& [id, w] : waiters_) {
                    if (w.deadline <= now()) due = true;
                    first[id] = w.checks;
                }
                if (due) first.clear();
            }
        }
        if (first.empty() && threads > 0) {
            std::this_thread::sleep_for(kPoll);
            continue;
        }
        // Each waiter must look at its condition twice more while staying blocked.
        std::this_thread::sleep_for(kPoll * 4);
        bool stable = true;
        {
            std::lock_guard lock(m_);
            if (waiters_.size() != first.size()) stable = false;
            for (const auto& [id, checks] : first) {
                auto it = waiters_.find(id);
                if (it == waiters_.end() || it->second.checks < checks + 2) stable = false;
            }
        }
        if (stable) return true;
    }
    return false;
}

}  // namespace beacn::sim
