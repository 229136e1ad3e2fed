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
// audio over), which stand still while the server's clock runs on in two more ways, each
// noted as a stall too:
// - held up: one waited to run for most of the last kHeldWindow (its run-queue wait, from
//   its schedstat), its processor taken by other work of a loaded machine (another test's
//   real-time threads);
// - on a processor that stalled alone: a virtual machine's host takes some of its
//   processors for milliseconds at a time, not all. A witness like the one above on each
//   processor sees those; one is noted where a watched thread was on that processor last.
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
#include <cstring>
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
    // `watched`: threads (of any process) whose hold-ups, and the stalls of the processors
    // they are on, count as stalls too.
    explicit MachineStalls(std::vector<pid_t> watched = {}) : where_(watched.size()) {
        for (auto& w : where_) w.store(-1);
        if (!watched.empty()) {
            cpu_set_t allowed;
            CPU_ZERO(&allowed);
            if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
                for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
                    if (CPU_ISSET(cpu, &allowed)) per_cpu_.emplace_back([this, cpu] { run_on(cpu); });
        }
        thread_ = std::thread([this, w = std::move(watched)] { run(w); });
    }
    MachineStalls(const MachineStalls&) = delete;
    MachineStalls& operator=(const MachineStalls&) = delete;
    ~MachineStalls() { stop(); }

    // Ends the watch; when each stall began (Unix time, ms), the first kKept (a storm of
    // stalls of single processors notes a few a second).
    std::vector<std::int64_t> stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        for (auto& t : per_cpu_)
            if (t.joinable()) t.join();
        const std::size_t n = std::min<std::size_t>(count_.load(), kKept);
        return {at_.begin(), at_.begin() + static_cast<std::ptrdiff_t>(n)};
    }
    bool watching() const { return watching_.load(); }
    // How many of the stalls were hold-ups of the watched threads, and stalls of a
    // processor a watched thread was on.
    std::size_t held_ups() const { return held_.load(); }
    std::size_t processor_stalls() const { return on_cpu_.load(); }
    // How long the stalls lasted in all, at most (one seen by more than one witness is
    // counted by each): what the server's clock may have run on while the way stood still.
    std::chrono::milliseconds stood_still() const { return std::chrono::milliseconds(stood_ns_.load() / 1'000'000); }

private:
    static constexpr std::size_t kKept = 4096;
    static constexpr std::int64_t kPeriodNs = 1'000'000, kStallNs = 4'000'000;
    // A watched thread held up: it waited kHeldNs of the last kHeldWindow wakes' time.
    static constexpr std::size_t kHeldWindow = 16;
    static constexpr std::int64_t kHeldNs = 12'000'000;

    struct Watch {
        int fd = -1;
        int stat = -1;  // its /proc stat, for the processor it is on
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

    // The processor a thread last ran on, from its open stat (the 39th field); -1 if unread.
    static int processor(int fd) {
        char buf[1024];
        const ssize_t got = ::pread(fd, buf, sizeof buf - 1, 0);
        if (got <= 0) return -1;
        buf[got] = 0;
        const char* p = std::strrchr(buf, ')');
        if (!p) return -1;
        // Fields from the third (the state) on follow the name, one space apart.
        for (int field = 2; field < 39 && p; ++field) p = std::strchr(p + 1, ' ');
        return p ? std::atoi(p + 1) : -1;
    }

    void note(std::int64_t wall_ms) {
        const std::size_t i = count_.fetch_add(1);
        if (i < kKept) at_[i] = wall_ms;
    }

    static std::int64_t wall_ms_before(std::int64_t back_ns) {
        const auto wall = std::chrono::system_clock::now() - std::chrono::nanoseconds(back_ns);
        return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
    }

    // One wake of a witness: how late it came (ns), whether that is a stall, whether a
    // stall began with it (one stall, however many wakes it took), and when (ns).
    struct Wake {
        std::int64_t late_ns = 0;
        bool late = false, began = false;
        std::int64_t now_ns = 0;
    };

    // Wakes every millisecond until stopped, `each` at every wake; a late wake's watch goes
    // on from then.
    template <class Each>
    void every_ms(Each&& each) {
        timespec next{};
        ::clock_gettime(CLOCK_MONOTONIC, &next);
        bool stalled = false;
        while (!stop_.load(std::memory_order_relaxed)) {
            const std::int64_t due = ns(next) + kPeriodNs;
            next.tv_sec = static_cast<time_t>(due / 1'000'000'000);
            next.tv_nsec = static_cast<long>(due % 1'000'000'000);
            ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            Wake w;
            w.late_ns = ns(now) - due;
            w.late = w.late_ns > kStallNs;
            w.began = w.late && !stalled;
            w.now_ns = ns(now);
            if (w.late) next = now;
            stalled = w.late;
            each(w);
        }
    }

    static bool top_priority() {
        sched_param p{};
        p.sched_priority = sched_get_priority_max(SCHED_FIFO);
        return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) == 0;
    }

    // One processor's witness: its stalls, where a watched thread was on it.
    void run_on(int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0 || !top_priority()) return;
        every_ms([&](const Wake& w) {
            if (!w.late ||
                std::none_of(where_.begin(), where_.end(), [&](const std::atomic<int>& at) { return at.load() == cpu; }))
                return;
            stood_ns_.fetch_add(w.late_ns);
            if (w.began) {
                note(wall_ms_before(w.late_ns));
                on_cpu_.fetch_add(1);
            }
        });
    }

    // One watched thread at a wake: where it is, and whether it was held up.
    void look_at(Watch& w, std::atomic<int>& where, const Wake& wake) {
        if (w.stat >= 0) where.store(processor(w.stat));
        if (w.fd < 0) return;
        const std::int64_t so_far = waited(w.fd);
        if (so_far < 0) {
            ::close(w.fd);
            w.fd = -1;
            where.store(-1);
            return;
        }
        const std::size_t slot = w.n % kHeldWindow;
        // (A stall of the machine holds every thread up alike: noted once, by the wake.)
        const bool held = w.n >= kHeldWindow && !wake.late && so_far - w.waited[slot] >= kHeldNs;
        if (held && !w.held) {
            note(wall_ms_before(wake.now_ns - w.at[slot]));
            held_.fetch_add(1);
            stood_ns_.fetch_add(so_far - w.waited[slot]);
        } else if (held) {
            stood_ns_.fetch_add(so_far - w.waited[(w.n + kHeldWindow - 1) % kHeldWindow]);
        }
        w.held = held;
        w.waited[slot] = so_far;
        w.at[slot] = wake.now_ns;
        ++w.n;
    }

    static std::int64_t ns(const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

    void run(const std::vector<pid_t>& watched) {
        if (!top_priority()) return;
        watching_.store(true);
        std::vector<Watch> watches;
        for (pid_t t : watched) {
            const std::string task = "/proc/" + std::to_string(t) + "/task/" + std::to_string(t);
            Watch w;
            w.fd = ::open((task + "/schedstat").c_str(), O_RDONLY | O_CLOEXEC);
            w.stat = ::open((task + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
            watches.push_back(w);
        }
        every_ms([&](const Wake& wake) {
            if (wake.began) note(wall_ms_before(wake.late_ns));
            if (wake.late) stood_ns_.fetch_add(wake.late_ns);
            for (std::size_t i = 0; i < watches.size(); ++i) look_at(watches[i], where_[i], wake);
        });
        for (auto& w : watches)
            for (int fd : {w.fd, w.stat})
                if (fd >= 0) ::close(fd);
    }

    std::atomic<bool> stop_{false}, watching_{false};
    std::atomic<std::size_t> count_{0}, held_{0}, on_cpu_{0};
    std::atomic<std::int64_t> stood_ns_{0};
    std::array<std::int64_t, kKept> at_{};
    // The processor each watched thread was on at the last wake (-1: not known).
    std::vector<std::atomic<int>> where_;
    std::vector<std::thread> per_cpu_;
    std::thread thread_;
};

}  // namespace bnk::test
