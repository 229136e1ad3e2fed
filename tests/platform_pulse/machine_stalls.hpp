#pragma once
// A witness of the machine's own stalls: a thread at the highest real-time priority that
// wakes every millisecond and notes when it woke more than 4 ms late. Nothing on the
// machine outranks it, so such a wake is a stall of the whole machine (its host took the
// processors, or the kernel held them): every thread of the servers and of the program
// stood still alike, and the server's clock ran on. A loss told at that moment is the
// machine's. Where real-time scheduling is not allowed it notes nothing, as its own
// lateness would then be the load's, which the program must ride.
//
// It may also watch threads of the way (a server's, the program's thread that hands its
// audio over): one that waited to run for most of the last kHeldWindow (its run-queue
// wait, from its schedstat) stood still as in a stall of the machine while the server's
// clock ran on, its processor taken by other work of a loaded machine (another test's
// real-time threads). Each such hold-up is noted as a stall too.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bnk::test {

// The threads of a process, and this process's threads whose names begin with `prefix`.
inline std::vector<pid_t> threads_of(pid_t pid) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        out.push_back(std::atoi(e.path().filename().c_str()));
    return out;
}
inline std::vector<pid_t> threads_named(std::string_view prefix) {
    std::vector<pid_t> out;
    for (pid_t t : threads_of(::getpid())) {
        std::ifstream f("/proc/self/task/" + std::to_string(t) + "/comm");
        std::string name;
        if (std::getline(f, name) && name.rfind(prefix, 0) == 0) out.push_back(t);
    }
    return out;
}

class MachineStalls {
public:
    // `watched`: threads (of any process) whose hold-ups count as stalls too.
    explicit MachineStalls(std::vector<pid_t> watched = {}) : thread_([this, w = std::move(watched)] { run(w); }) {}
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
    // How many of the stalls were hold-ups of the watched threads.
    std::size_t held_ups() const { return held_.load(); }

private:
    static constexpr std::size_t kKept = 256;
    static constexpr std::int64_t kPeriodNs = 1'000'000, kStallNs = 4'000'000;
    // A watched thread held up: it waited kHeldNs of the last kHeldWindow wakes' time.
    static constexpr std::size_t kHeldWindow = 16;
    static constexpr std::int64_t kHeldNs = 12'000'000;

    struct Watch {
        int fd = -1;
        std::array<std::int64_t, kHeldWindow> waited{};  // run-queue wait (ns) at each wake
        std::array<std::int64_t, kHeldWindow> at{};      // when
        std::size_t n = 0;
        bool held = false;
    };

    // The run-queue wait of a thread so far (ns), from its open schedstat; -1 once gone.
    static std::int64_t waited(int fd) {
        char buf[96];
        const ssize_t got = ::pread(fd, buf, sizeof buf - 1, 0);
        if (got <= 0) return -1;
        buf[got] = 0;
        char* end = nullptr;
        (void)std::strtoll(buf, &end, 10);
        return std::strtoll(end, nullptr, 10);
    }

    void note(std::int64_t wall_ms) {
        const std::size_t i = count_.load(std::memory_order_relaxed);
        if (i < kKept) at_[i] = wall_ms;
        count_.store(i + 1);
    }

    static std::int64_t ns(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

    void run(const std::vector<pid_t>& watched) {
        sched_param p{};
        p.sched_priority = sched_get_priority_max(SCHED_FIFO);
        if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) != 0) return;
        watching_.store(true);
        std::vector<Watch> watches;
        for (pid_t t : watched) {
            Watch w;
            w.fd = ::open(("/proc/" + std::to_string(t) + "/task/" + std::to_string(t) + "/schedstat").c_str(),
                          O_RDONLY | O_CLOEXEC);
            if (w.fd >= 0) watches.push_back(w);
        }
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
            const auto wall_ms = [&](std::int64_t back_ns) {
                const auto wall = std::chrono::system_clock::now() - std::chrono::nanoseconds(back_ns);
                return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
            };
            if (late && !stalled) note(wall_ms(ns(now) - due));
            if (late) next = now;
            stalled = late;
            for (auto& w : watches) {
                if (w.fd < 0) continue;
                const std::int64_t so_far = waited(w.fd);
                if (so_far < 0) {
                    ::close(w.fd);
                    w.fd = -1;
                    continue;
                }
                const std::size_t slot = w.n % kHeldWindow;
                const bool full = w.n >= kHeldWindow;
                // (A stall of the machine holds every thread up alike: noted once, above.)
                const bool held = full && !late && so_far - w.waited[slot] >= kHeldNs;
                if (held && !w.held) {
                    note(wall_ms(ns(now) - w.at[slot]));
                    held_.fetch_add(1);
                }
                w.held = held;
                w.waited[slot] = so_far;
                w.at[slot] = ns(now);
                ++w.n;
            }
        }
        for (auto& w : watches)
            if (w.fd >= 0) ::close(w.fd);
    }

    std::atomic<bool> stop_{false}, watching_{false};
    std::atomic<std::size_t> count_{0}, held_{0};
    std::array<std::int64_t, kKept> at_{};
    std::thread thread_;
};

}  // namespace bnk::test
