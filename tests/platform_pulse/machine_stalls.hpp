#pragma once
// A witness of the machine's own stalls: a thread at the highest real-time priority that
// wakes every millisecond and notes when it woke more than 4 ms late. Nothing on the
// machine outranks it, so such a wake is a stall of the whole machine (its host took the
// processors, or the kernel held them): every thread of the servers and of the program
// stood still alike, and the server's clock ran on. A loss told at that moment is the
// machine's. Where real-time scheduling is not allowed it notes nothing, as its own
// lateness would then be the load's, which the program must ride.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace bnk::test {

class MachineStalls {
public:
    MachineStalls() : thread_([this] { run(); }) {}
    MachineStalls(const MachineStalls&) = delete;
    MachineStalls& operator=(const MachineStalls&) = delete;
    ~MachineStalls() { stop(); }

    // Ends the watch; when each stall began (Unix time, ms), the first 256.
    std::vector<std::int64_t> stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        const std::size_t n = std::min<std::size_t>(count_.load(), kKept);
        return {at_.begin(), at_.begin() + static_cast<std::ptrdiff_t>(n)};
    }
    bool watching() const { return watching_.load(); }

private:
    static constexpr std::size_t kKept = 256;
    static constexpr std::int64_t kPeriodNs = 1'000'000, kStallNs = 4'000'000;

    static std::int64_t ns(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

    void run() {
        sched_param p{};
        p.sched_priority = sched_get_priority_max(SCHED_FIFO);
        if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) != 0) return;
        watching_.store(true);
        timespec next{};
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        bool stalled = false;
        while (!stop_.load(std::memory_order_relaxed)) {
            std::int64_t due = ns(next) + kPeriodNs;
            next.tv_sec = static_cast<time_t>(due / 1'000'000'000);
            next.tv_nsec = static_cast<long>(due % 1'000'000'000);
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const bool late = ns(now) - due > kStallNs;
            // One stall, however many wakes it took; the watch goes on from now.
            if (late && !stalled) {
                const std::size_t i = count_.load(std::memory_order_relaxed);
                if (i < kKept) {
                    const auto wall = std::chrono::system_clock::now() -
                                      std::chrono::nanoseconds(ns(now) - due);
                    at_[i] = std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
                }
                count_.store(i + 1);
            }
            if (late) next = now;
            stalled = late;
        }
    }

    std::atomic<bool> stop_{false}, watching_{false};
    std::atomic<std::size_t> count_{0};
    std::array<std::int64_t, kKept> at_{};
    std::thread thread_;
};

}  // namespace bnk::test
