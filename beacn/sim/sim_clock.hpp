#pragma once
// A clock that moves only when told to. Sleeps and timed waits block until a test
// advances the time far enough; with auto-advance on, a sleep moves the time itself.
// Waiters re-check their condition every millisecond of real time, so wake-ups that
// do not come through the clock (a channel send) are seen promptly.
#include <atomic>
#include <cstdint>
#include <map>

#include "beacn/timers.hpp"

namespace beacn::sim {

class SimClock final : public Clock {
public:
    TimePoint now() const override;
    void sleep_for(Duration d) override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                    const std::function<bool()>& pred) override;

    void advance(Duration d);
    void set_auto_advance(bool on) { auto_advance_.store(on); }

    // Blocks (in real time, at most `limit`) until exactly `threads` threads are
    // blocked in this clock and each of them has looked at its condition again
    // and found nothing to do. Returns false on the time limit.
    bool settle(int threads = 1, std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    // The earliest deadline of the threads now blocked, or none.
    bool earliest_deadline(TimePoint& out) const;

private:
    struct Waiter {
        TimePoint deadline;
        std::uint64_t checks = 0;
    };
    std::uint64_t enter(TimePoint deadline);
    void checked(std::uint64_t id);
    void leave(std::uint64_t id);

    std::atomic<std::int64_t> now_ns_{1'000'000'000};
    std::atomic<bool> auto_advance_{false};
    mutable std::mutex m_;
    std::condition_variable moved_;
    std::map<std::uint64_t, Waiter> waiters_;
    std::uint64_t next_id_ = 1;
};

}  // namespace beacn::sim
