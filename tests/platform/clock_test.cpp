#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/clock.hpp"
#include "platform/sim/sim_clock.hpp"

using namespace std::chrono_literals;
using bnk::platform::sim::SimClock;

namespace {
// Real-time guard for waits that must end because of the simulated clock.
void wait_until_sleeping(SimClock& c, int n) {
    for (int i = 0; i < 5000 && c.sleepers() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(c.sleepers(), n);
}
}  // namespace

TEST(SimClock, SleepEndsOnlyWhenTimeIsAdvanced) {
    SimClock c;
    const auto start = c.steady_now();
    std::atomic<bool> woke{false};
    std::thread t([&] {
        c.sleep_for(1500ms);
        woke = true;
    });
    wait_until_sleeping(c, 1);
    c.advance(1000ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(woke.load());
    c.advance(500ms);
    t.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(c.steady_now() - start, 1500ms);
}

TEST(SimClock, TimedWaitEndsByTimeOrByPredicate) {
    SimClock c;
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;

    // By time: the predicate never holds.
    std::atomic<int> result{-1};
    std::thread t([&] {
        std::unique_lock lk(m);
        result = c.wait_for(lk, cv, 10s, [&] { return flag; }) ? 1 : 0;
    });
    wait_until_sleeping(c, 1);
    c.advance(10s);
    t.join();
    EXPECT_EQ(result.load(), 0);

    // By predicate, long before the deadline.
    std::thread u([&] {
        std::unique_lock lk(m);
        result = c.wait_for(lk, cv, 10s, [&] { return flag; }) ? 1 : 0;
    });
    wait_until_sleeping(c, 1);
    {
        std::lock_guard g(m);
        flag = true;
    }
    cv.notify_all();
    u.join();
    EXPECT_EQ(result.load(), 1);
}

TEST(SimClock, AutoAdvanceAndWallClock) {
    SimClock c;
    c.set_auto_advance(true);
    const auto s0 = c.steady_now();
    const auto w0 = c.system_now();
    c.sleep_for(250ms);
    EXPECT_EQ(c.steady_now() - s0, 250ms);
    EXPECT_EQ(c.system_now() - w0, 250ms);

    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lk(m);
    EXPECT_FALSE(c.wait_for(lk, cv, 3s, [] { return false; }));
    EXPECT_GE(c.steady_now() - s0, 3250ms);

    const auto t = bnk::platform::SystemTime{std::chrono::seconds{1'738'332'000}};
    c.set_system(t);
    EXPECT_EQ(c.system_now(), t);
}

TEST(ProcessClock, CanBeReplacedAndRestored) {
    auto before = bnk::platform::clock_ptr();
    auto sim = std::make_shared<SimClock>();
    bnk::platform::set_clock(sim);
    EXPECT_EQ(&bnk::platform::clock(), sim.get());
    sim->advance(5s);
    EXPECT_EQ(bnk::platform::clock().steady_now(), sim->steady_now());
    bnk::platform::set_clock(before);
    EXPECT_EQ(&bnk::platform::clock(), before.get());
}
