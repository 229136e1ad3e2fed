// The program's main loop for the sound library, through the interface the library
// drives it by: io readiness, timers on either clock, deferred work, events freed from
// callbacks, and the threaded side's lock, waits and wakes. No server is needed.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/lateness.hpp"
#include "platform/linux/pulse_loop.hpp"
#include "platform/linux/pulse_objects.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using platform::pulse::Loop;
using platform::pulse::ThreadedLoop;

// The library's mark of a timeval on the monotonic clock.
constexpr suseconds_t kMonotonic = static_cast<suseconds_t>(1) << 30;

timeval in_ms(int ms, clockid_t clock = CLOCK_MONOTONIC) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    const long long us = static_cast<long long>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000 + ms * 1000LL;
    timeval tv{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    if (clock == CLOCK_MONOTONIC) tv.tv_usec |= kMonotonic;
    return tv;
}

// What the callbacks saw, in order.
struct Seen {
    std::vector<std::string> order;
    int destroyed = 0;
};

struct Timer {
    Seen* seen;
    std::string name;
    pa_time_event* e = nullptr;
    pa_time_event* free_other = nullptr;  // freed from this one's callback
    int restarts = 0;                     // restarted from its own callback this often
};

void timer_cb(pa_mainloop_api* a, pa_time_event* e, const timeval*, void* ud) {
    auto* t = static_cast<Timer*>(ud);
    t->seen->order.push_back(t->name);
    if (t->free_other) a->time_free(t->free_other);
    if (t->restarts-- > 0) {
        const timeval again = in_ms(1);
        a->time_restart(e, &again);
    }
}

void count_destroy(pa_mainloop_api*, pa_time_event*, void* ud) { ++static_cast<Timer*>(ud)->seen->destroyed; }

// Runs rounds until `done` or a second has gone.
template <class Done>
bool iterate_until(Loop& loop, Done done) {
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        // A guard timer keeps a round from sleeping past the deadline.
        const timeval soon = in_ms(5);
        auto* guard = loop.api()->time_new(loop.api(), &soon, [](pa_mainloop_api*, pa_time_event*, const timeval*, void*) {}, nullptr);
        loop.iterate();
        loop.api()->time_free(guard);
    }
    return true;
}

// Runs rounds for a while, none sleeping past its end.
void run_for(Loop& loop, std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    iterate_until(loop, [&] { return std::chrono::steady_clock::now() >= until; });
}

TEST(PulseLoop, TimersRunInTheirOrderOnceEachAndAsRestartedOrFreedFromCallbacks) {
    struct Case {
        const char* name;
        std::vector<int> in_ms;       // each timer's deadline; below zero: none (disabled)
        int restarts_of_first = 0;    // the first timer restarts itself this often
        int first_frees = -1;         // the first timer frees this one when it runs
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"ordered by deadline", {30, 10, 20}, 0, -1, {"t1", "t2", "t0"}},
        {"due together, earliest first", {-1, 0, 0}, 0, -1, {"t1", "t2"}},
        {"a null time is disabled", {-1, 5}, 0, -1, {"t1"}},
        {"restarted from its own callback", {0}, 2, -1, {"t0", "t0", "t0"}},
        {"freed by one due before it", {0, 3}, 0, 1, {"t0"}},
        {"freed by one due with it", {0, 0}, 0, 1, {"t0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen;
        std::vector<Timer> timers(c.in_ms.size());
        {
            Loop loop;
            ASSERT_TRUE(loop.ok());
            auto* api = loop.api();
            for (std::size_t i = 0; i < timers.size(); ++i) {
                timers[i].seen = &seen;
                timers[i].name = "t" + std::to_string(i);
                const timeval tv = in_ms(c.in_ms[i]);
                timers[i].e = api->time_new(api, c.in_ms[i] < 0 ? nullptr : &tv, &timer_cb, &timers[i]);
                api->time_set_destroy(timers[i].e, &count_destroy);
            }
            timers[0].restarts = c.restarts_of_first;
            if (c.first_frees >= 0) timers[0].free_other = timers[static_cast<std::size_t>(c.first_frees)].e;
            iterate_until(loop, [&] { return seen.order.size() >= c.order.size(); });
            // Nothing more runs later.
            run_for(loop, 60ms);
            EXPECT_EQ(seen.order, c.order);
            // The freed one's destroy callback ran at once, after the round.
            EXPECT_EQ(seen.destroyed, c.first_frees >= 0 ? 1 : 0);
        }
        // The loop's end frees the rest, each destroyed once.
        EXPECT_EQ(seen.destroyed, static_cast<int>(timers.size()));
    }
}

TEST(PulseLoop, ATimerOnEitherClockRunsNoEarlierThanItsTimeAndGetsItsTimevalBack) {
    for (const clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
        SCOPED_TRACE(clock == CLOCK_MONOTONIC ? "monotonic" : "wall clock");
        Loop loop;
        struct Got {
            timeval tv{};
            std::chrono::steady_clock::time_point at{};
        } got;
        const timeval due = in_ms(40, clock);
        const auto start = std::chrono::steady_clock::now();
        loop.api()->time_new(
            loop.api(), &due,
            [](pa_mainloop_api*, pa_time_event*, const timeval* tv, void* ud) {
                static_cast<Got*>(ud)->tv = *tv;
                static_cast<Got*>(ud)->at = std::chrono::steady_clock::now();
            },
            &got);
        // One round sleeps until the timer is due and runs it.
        loop.iterate();
        ASSERT_NE(got.at, std::chrono::steady_clock::time_point{});
        EXPECT_GE(got.at - start, 39ms);
        EXPECT_LT(got.at - start, 500ms);
        EXPECT_EQ(got.tv.tv_sec, due.tv_sec);
        EXPECT_EQ(got.tv.tv_usec, due.tv_usec);
    }
}

struct Io {
    int fd;
    int calls = 0;
    pa_io_event_flags_t last{};
    bool free_self = false;
    int destroyed = 0;
};

void io_cb(pa_mainloop_api* a, pa_io_event* e, int fd, pa_io_event_flags_t f, void* ud) {
    auto* io = static_cast<Io*>(ud);
    ++io->calls;
    io->last = f;
    std::uint64_t v;
    [[maybe_unused]] auto r = ::read(fd, &v, sizeof v);
    if (io->free_self) a->io_free(e);
}

void poke(int fd) {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
}

TEST(PulseLoop, AnIoEventRunsWhileReadyAndEnabledAndNotOnceFreedFromItsCallback) {
    Loop loop;
    auto* api = loop.api();
    Io io{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    ASSERT_GE(io.fd, 0);
    auto* e = api->io_new(api, io.fd, PA_IO_EVENT_INPUT, &io_cb, &io);
    api->io_set_destroy(e, [](pa_mainloop_api*, pa_io_event*, void* ud) { ++static_cast<Io*>(ud)->destroyed; });

    // Not ready: nothing runs.
    run_for(loop, 20ms);
    EXPECT_EQ(io.calls, 0);
    poke(io.fd);
    EXPECT_TRUE(iterate_until(loop, [&] { return io.calls == 1; }));
    EXPECT_EQ(io.last, PA_IO_EVENT_INPUT);

    // Turned off, a ready descriptor is left alone; turned on again, it runs.
    api->io_enable(e, PA_IO_EVENT_NULL);
    poke(io.fd);
    run_for(loop, 20ms);
    EXPECT_EQ(io.calls, 1);
    api->io_enable(e, PA_IO_EVENT_INPUT);
    EXPECT_TRUE(iterate_until(loop, [&] { return io.calls == 2; }));

    // Freed from its own callback: its destroy callback runs once, the event never again.
    io.free_self = true;
    poke(io.fd);
    EXPECT_TRUE(iterate_until(loop, [&] { return io.calls == 3; }));
    EXPECT_EQ(io.destroyed, 1);
    poke(io.fd);
    run_for(loop, 20ms);
    EXPECT_EQ(io.calls, 3);
    EXPECT_EQ(io.destroyed, 1);
    ::close(io.fd);
}

TEST(PulseLoop, DeferredWorkRunsEachRoundWhileEnabledWithoutWaiting) {
    Loop loop;
    auto* api = loop.api();
    struct Defer {
        int runs = 0;
        int stop_after = 3;
    } d;
    auto* e = api->defer_new(
        api,
        [](pa_mainloop_api* a, pa_defer_event* self, void* ud) {
            auto* d = static_cast<Defer*>(ud);
            if (++d->runs == d->stop_after) a->defer_enable(self, 0);
        },
        &d);
    // Three rounds that do not wait (nothing else is there to wake them), then it is off.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) loop.iterate();
    EXPECT_EQ(d.runs, 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
    run_for(loop, 20ms);
    EXPECT_EQ(d.runs, 3);
    d.stop_after = 4;
    api->defer_enable(e, 1);
    loop.iterate();
    EXPECT_EQ(d.runs, 4);
    api->defer_free(e);
}

TEST(PulseLoop, AChangeFromAnotherThreadWakesTheSleepingLoopAndQuitEndsIt) {
    ThreadedLoop loop;
    ASSERT_TRUE(loop.ok());
    ASSERT_TRUE(loop.start("bnk-test-loop"));
    // The loop sleeps with nothing to wait for; each of these has it run something at once.
    std::this_thread::sleep_for(20ms);
    struct Ran {
        std::promise<void> p;
    };
    auto* api = loop.api();
    {
        Ran ran;
        loop.lock();
        api->defer_new(
            api,
            [](pa_mainloop_api* a, pa_defer_event* e, void* ud) {
                a->defer_free(e);
                static_cast<Ran*>(ud)->p.set_value();
            },
            &ran);
        loop.unlock();
        EXPECT_EQ(ran.p.get_future().wait_for(1s), std::future_status::ready) << "deferred work";
    }
    std::this_thread::sleep_for(20ms);
    {
        Ran ran;
        loop.lock();
        const timeval now = in_ms(0);
        api->time_new(
            api, &now,
            [](pa_mainloop_api* a, pa_time_event* e, const timeval*, void* ud) {
                a->time_free(e);
                static_cast<Ran*>(ud)->p.set_value();
            },
            &ran);
        loop.unlock();
        EXPECT_EQ(ran.p.get_future().wait_for(1s), std::future_status::ready) << "a timer due now";
    }
    std::this_thread::sleep_for(20ms);
    {
        Io io{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
        loop.lock();
        auto* e = api->io_new(api, io.fd, PA_IO_EVENT_NULL, &io_cb, &io);
        loop.unlock();
        poke(io.fd);
        std::this_thread::sleep_for(20ms);
        loop.lock();
        EXPECT_EQ(io.calls, 0);
        // Turned on from here while the loop sleeps on it turned off.
        api->io_enable(e, PA_IO_EVENT_INPUT);
        const auto until = std::chrono::steady_clock::now() + 1s;
        while (io.calls == 0 && std::chrono::steady_clock::now() < until) {
            loop.unlock();
            std::this_thread::sleep_for(1ms);
            loop.lock();
        }
        EXPECT_EQ(io.calls, 1) << "an io event turned on";
        api->io_free(e);
        loop.unlock();
        ::close(io.fd);
    }
    // Stopping tells the sleeping loop to quit and waits for its thread.
    const auto start = std::chrono::steady_clock::now();
    loop.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(PulseLoop, ThreadedLoopHoldsItsLockOverCallbacksSignalsWaitersAndRunsOnceUnlocked) {
    ThreadedLoop loop;
    ASSERT_TRUE(loop.start("bnk-test-loop"));
    auto* api = loop.api();

    // A waiter holding the lock once is woken by a callback's signal.
    struct Flag {
        ThreadedLoop* loop;
        bool done = false;
    } flag{&loop};
    loop.lock();
    api->defer_new(
        api,
        [](pa_mainloop_api* a, pa_defer_event* e, void* ud) {
            a->defer_free(e);
            static_cast<Flag*>(ud)->done = true;
            static_cast<Flag*>(ud)->loop->signal();
        },
        &flag);
    while (!flag.done) loop.wait();
    loop.unlock();

    // The lock is recursive.
    loop.lock();
    loop.lock();
    loop.unlock();
    loop.unlock();

    // Once unlocked: runs on the loop's thread, and another thread takes the lock meanwhile.
    struct Once {
        std::promise<std::thread::id> started;
        std::promise<void> locked_elsewhere;
    } once;
    loop.lock();
    loop.once_unlocked(
        [](void* ud) {
            auto* o = static_cast<Once*>(ud);
            o->started.set_value(std::this_thread::get_id());
            (void)o->locked_elsewhere.get_future().wait_for(2s);
        },
        &once);
    loop.unlock();
    auto started = once.started.get_future();
    ASSERT_EQ(started.wait_for(1s), std::future_status::ready);
    EXPECT_NE(started.get(), std::this_thread::get_id());
    loop.lock();  // would wait until the call ended, were the lock held over it
    once.locked_elsewhere.set_value();
    loop.unlock();
    loop.stop();
}

// A stream's event tells the lateness witness how late its waiter came to it; the back
// end's own supervisor, on no audio's way, waits on purpose and tells it nothing.
TEST(PulseLoop, OnlyAnEventOnTheAudiosWayTellsTheLatenessWitness) {
    for (const bool witnessed : {false, true}) {
        SCOPED_TRACE(witnessed ? "a stream's event" : "the supervisor's");
        platform::pulse::detail::FdEvent e(witnessed);
        ASSERT_TRUE(e.ok());
        const auto before = std::chrono::steady_clock::now();
        e.signal();
        // The waiter comes 40 ms after the signal.
        std::this_thread::sleep_for(40ms);
        ASSERT_TRUE(e.wait(0ms));
        EXPECT_GE(e.woke_late(), 40ms);
        const platform::SteadyTime now{std::chrono::steady_clock::now().time_since_epoch()};
        const auto told = platform::program_late_within(now, std::chrono::steady_clock::now() - before + 1ms);
        if (witnessed) {
            EXPECT_GE(told, 39ms);
        } else {
            EXPECT_LT(told, 20ms);
        }
    }
}

}  // namespace
}  // namespace bnk::test
