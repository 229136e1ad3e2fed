// The MIDI clock's timing decisions, driven on a simulated time line: one Timing Clock
// every 1000 frames at 120 bpm, Start on the anchor's quarter, Stop when the loop goes;
// and the clock thread that sends them to a MIDI output.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "looper/clock.hpp"
#include "looper/mod.hpp"
#include "platform/clock.hpp"
#include "platform/midi_out.hpp"
#include "support/idle_wait.hpp"

namespace bnk::looper {
namespace {

struct Sent {
    std::uint8_t message;
    double us;
};

// Runs the core from `t0` to `t1` µs: sleeps advance time, sends happen at their due time.
struct Line {
    ClockCore core;
    double now = 0.0;
    std::vector<Sent> sent;
    void run(double until, const std::function<ClockReading(double)>& reading) {
        while (now < until) {
            const ClockStep s = core.turn(reading(now), now);
            if (s.kind == ClockStep::Kind::Wait) now += 5000;
            else if (s.kind == ClockStep::Kind::Sleep) now += s.sleep_us;
            else {
                now = std::max(now, s.due_us);
                sent.push_back({s.message, now});
                core.sent(s);
            }
        }
    }
};

// The capture clock: frame 0 at 1 s, stamped every 10 ms.
ClockReading reading(double now, std::optional<std::uint64_t> anchor, float tempo = 120.0f, double delay = 0.0) {
    ClockReading r;
    r.tempo = tempo;
    r.anchor = anchor;
    r.delay_us = delay;
    if (now >= 1e6) {
        const auto block = static_cast<std::uint64_t>((now - 1e6) / 10'000);
        r.pair = std::make_pair(block * 480, static_cast<std::uint64_t>(1e6 + block * 10'000));
    }
    return r;
}

TEST(ClockCore, WaitsForTheCaptureClockThenTicksEvery1000Frames) {
    Line l;
    l.run(1e6, [](double t) { return reading(t, std::nullopt); });
    EXPECT_TRUE(l.sent.empty());
    l.run(3e6, [](double t) { return reading(t, std::nullopt); });
    ASSERT_GT(l.sent.size(), 90u);
    for (std::size_t i = 1; i < l.sent.size(); ++i) {
        EXPECT_EQ(l.sent[i].message, kTimingClock);
        EXPECT_NEAR(l.sent[i].us - l.sent[i - 1].us, 1e6 / 48.0, 1.0);  // 1000 frames
    }
}

TEST(ClockCore, TempoIsClampedTo20To400) {
    for (auto [tempo, frames] : {std::pair{10.0f, 6000.0}, std::pair{500.0f, 300.0}}) {
        Line l;
        l.run(2e6, [t = tempo](double now) { return reading(now, std::nullopt, t); });
        ASSERT_GT(l.sent.size(), 3u);
        EXPECT_NEAR(l.sent[3].us - l.sent[2].us, frames * 1e6 / 48'000.0, 1.0);
    }
}

TEST(ClockCore, StartOnTheAnchorsQuarterThenStopWhenTheLoopGoes) {
    Line l;
    l.run(3e6, [](double t) { return reading(t, std::nullopt); });
    // An anchor 50 000 frames in the past: Start at anchor + 72 000, a clock right after.
    const double h = (l.now - 1e6) * 0.048;
    const auto anchor = static_cast<std::uint64_t>(h - 50'000);
    l.sent.clear();
    l.run(5e6, [anchor](double t) { return reading(t, anchor); });
    ASSERT_GE(l.sent.size(), 3u);
    EXPECT_EQ(l.sent[0].message, kStart);
    EXPECT_NEAR(l.sent[0].us, 1e6 + (static_cast<double>(anchor) + 72'000) / 0.048, 1.0);
    EXPECT_EQ(l.sent[1].message, kTimingClock);
    EXPECT_NEAR(l.sent[1].us, l.sent[0].us, 1.0);
    EXPECT_NEAR(l.sent[2].us - l.sent[1].us, 1e6 / 48.0, 1.0);
    // The loop goes: Stop now, the clocks go on.
    l.sent.clear();
    l.run(5.5e6, [](double t) { return reading(t, std::nullopt); });
    ASSERT_GE(l.sent.size(), 2u);
    EXPECT_EQ(l.sent[0].message, kStop);
    EXPECT_EQ(l.sent[1].message, kTimingClock);
}

TEST(ClockCore, FutureAnchorStartsOnItselfAndTheDelayShiftsEverything) {
    Line l;
    l.run(1.5e6, [](double t) { return reading(t, std::nullopt, 120.0f, -20'000); });
    const auto anchor = static_cast<std::uint64_t>((l.now - 1e6) * 0.048 + 2'000);
    l.sent.clear();
    l.run(2e6, [anchor](double t) { return reading(t, anchor, 120.0f, -20'000); });
    ASSERT_FALSE(l.sent.empty());
    EXPECT_EQ(l.sent[0].message, kStart);
    EXPECT_NEAR(l.sent[0].us, 1e6 + static_cast<double>(anchor) / 0.048 - 20'000, 1.0);
}

// The thread on the real clock: the capture clock runs with time, a loop anchored at its
// first frame. It sends Start then Timing Clocks to the port, and Stop when told to end.
TEST(ClockThread, SendsStartAndClocksToThePortAndStopAtTheEnd) {
    platform::SystemClock clock;
    platform::SimMidiOutputs outs(&clock);
    outs.add_port(std::string("Clock Out"));
    auto connection = outs.connect(0);
    ASSERT_TRUE(connection) << connection.error();
    const auto t0 = clock.steady_now();
    ClockSource source = [&clock, t0] {
        ClockReading r;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock.steady_now() - t0).count();
        r.pair = std::make_pair(static_cast<std::uint64_t>(us) * 48 / 1000,
                                static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::microseconds>(clock.steady_now().time_since_epoch()).count()));
        r.anchor = 0;
        return r;
    };
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto error = std::make_shared<ErrorText>();
    std::thread t(looper_clock_thread, std::move(*connection), source, stop, error, std::ref(clock));
    (void)bnk::test::eventually([&] { return outs.sent(0).size() >= 12; }, std::chrono::seconds(30));
    stop->store(true);
    t.join();
    const auto sent = outs.sent(0);
    ASSERT_GE(sent.size(), 13u);
    EXPECT_EQ(sent.front().bytes, std::vector<std::uint8_t>{kStart});
    for (std::size_t i = 1; i + 1 < sent.size(); ++i) {
        EXPECT_EQ(sent[i].bytes, std::vector<std::uint8_t>{kTimingClock}) << i;
        EXPECT_LE(sent[i - 1].steady_ns, sent[i].steady_ns);
    }
    EXPECT_EQ(sent.back().bytes, std::vector<std::uint8_t>{kStop});
    EXPECT_FALSE(error->get().has_value());
}

TEST(ClockThread, ASendThatFailsEndsTheThreadWithItsText) {
    platform::SystemClock clock;
    platform::SimMidiOutputs outs(&clock);
    outs.add_port(std::string("Clock Out"));
    auto connection = outs.connect(0);
    ASSERT_TRUE(connection) << connection.error();
    outs.set_send_error("the port went away");
    ClockSource source = [&clock] {
        ClockReading r;
        const auto us = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(clock.steady_now().time_since_epoch()).count());
        r.pair = std::make_pair(us * 48 / 1000, us);
        return r;
    };
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto error = std::make_shared<ErrorText>();
    // Ends on its own: no stop is ever asked for.
    std::thread(looper_clock_thread, std::move(*connection), source, stop, error, std::ref(clock)).join();
    EXPECT_EQ(error->get(), std::optional<std::string>("the port went away"));
}

}  // namespace
}  // namespace bnk::looper
