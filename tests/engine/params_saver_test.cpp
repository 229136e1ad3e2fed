// engine.json writes: a burst of changes is written once with its newest record, a flush
// or the stop never waits for the gathering moment, and nothing queued is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/params/params_file.hpp"
#include "engine/params/saver.hpp"
#include "platform/sim/sim_clock.hpp"

namespace {

using namespace bnk;
using namespace std::chrono_literals;
using engine::EngineParams;
using engine::ParamsSaver;

// What the saver wrote: the gate threshold of each record, in order.
struct Disk {
    std::mutex m;
    std::vector<float> written;
    ParamsSaver::WriteFn fn() {
        return [this](std::string_view text) -> Status {
            auto back = engine::read_engine_params_lenient(text);
            if (!back) return fail(back.error());
            std::lock_guard g(m);
            written.push_back(back->gate.threshold);
            return {};
        };
    }
    std::vector<float> seen() {
        std::lock_guard g(m);
        return written;
    }
};

EngineParams with_threshold(float t) {
    EngineParams p = EngineParams::defaults();
    p.gate.threshold = t;
    return p;
}

// Real time waits for the writer thread's condition (a generous deadline).
template <class F>
bool eventually(F&& done) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(ParamsSaver, ABurstIsWrittenOnceWithItsNewestRecord) {
    auto clock = std::make_shared<platform::sim::SimClock>();
    Disk disk;
    ParamsSaver saver(std::nullopt, disk.fn(), clock);
    for (int i = 0; i < 60; ++i) saver.request(with_threshold(-40.0f - static_cast<float>(i)));
    // Inside the gathering moment nothing is written.
    ASSERT_TRUE(eventually([&] { return clock->sleepers() > 0; }));
    EXPECT_TRUE(disk.seen().empty());
    clock->advance(ParamsSaver::kGather);
    ASSERT_TRUE(eventually([&] { return saver.writes() == 1; }));
    EXPECT_EQ(disk.seen(), (std::vector<float>{-99.0f}));
    saver.stop();
    EXPECT_EQ(saver.writes(), 1u);
}

TEST(ParamsSaver, ChangesAtSixtyASecondAreGatheredNotDropped) {
    auto clock = std::make_shared<platform::sim::SimClock>();
    Disk disk;
    ParamsSaver saver(std::nullopt, disk.fn(), clock);
    // One second of changes, one every 1/60 s of simulated time.
    for (int i = 0; i < 60; ++i) {
        saver.request(with_threshold(-10.0f - static_cast<float>(i)));
        clock->advance(16667us);
        std::this_thread::sleep_for(200us);
    }
    saver.flush();
    const auto seen = disk.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_LE(seen.size(), 10u) << "one write per gathering moment, not per change";
    EXPECT_EQ(seen.back(), -69.0f);
}

TEST(ParamsSaver, FlushAndStopDoNotWaitForTheMoment) {
    // The simulated time never moves: only the flush and the stop end the gathering.
    auto clock = std::make_shared<platform::sim::SimClock>();
    Disk disk;
    ParamsSaver saver(std::nullopt, disk.fn(), clock);
    saver.request(with_threshold(-20.0f));
    saver.flush();
    EXPECT_EQ(disk.seen(), (std::vector<float>{-20.0f}));
    saver.request(with_threshold(-21.0f));
    saver.request(with_threshold(-22.0f));
    saver.stop();
    EXPECT_EQ(disk.seen(), (std::vector<float>{-20.0f, -22.0f}));
    EXPECT_EQ(saver.writes(), 2u);
}

}  // namespace
