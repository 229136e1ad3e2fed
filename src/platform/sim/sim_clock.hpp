#pragma once
// A clock that moves only when told to. sleep_for and timed waits block until
// another thread advances the time far enough; with auto-advance on, a sleep moves
// the time itself and returns at once.
#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock.hpp"

namespace bnk::platform::sim {

class SimClock final : public Clock {
public:
    explicit SimClock(SystemTime wall_start = SystemTime{std::chrono::seconds{1'767'225'600}});  // 2026-01-01T00:00:00Z

    SteadyTime steady_now() const override;
    SystemTime system_now() const override;
    void sleep_for(Nanos d) override;
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                    SteadyTime deadline, const std::function<bool()>& pred) override;

    // Moves both times forward and wakes sleepers whose time has come.
    void advance(Nanos d);
    // Sets the wall-clock time without moving steady time.
    void set_system(SystemTime t);
    void set_auto_advance(bool on) { auto_advance_.store(on); }
    // How many threads are blocked in sleep_for or wait_until right now.
    int sleepers() const;
    // Whether `id` is blocked in sleep_for or wait_until right now.
    bool is_sleeping(std::thread::id id) const;
    // How many times a thread began to block in sleep_for or wait_until: once it grew
    // after an advance, the woken thread has done its work and sleeps again.
    std::uint64_t sleeps_begun() const { return sleeps_begun_.load(); }

private:
    std::atomic<std::int64_t> steady_ns_{1'000'000'000};
    std::atomic<std::int64_t> wall_offset_ns_;
    std::atomic<bool> auto_advance_{false};
    std::atomic<std::uint64_t> sleeps_begun_{0};
    mutable std::mutex m_;
    mutable std::mutex ids_m_;
    std::vector<std::thread::id> sleeping_;
    std::condition_variable moved_;
};

}  // namespace bnk::platform::sim
