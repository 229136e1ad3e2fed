// The change watch: what moves it on the simulated machine, and how a waiter wakes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/change_watch.hpp"
#include "platform_audio/sim_fixture.hpp"

namespace bnk::test {
namespace {

namespace sim = platform::sim;
using platform::Flow;

class ChangeWatchTest : public SimAudioTest {
protected:
    void SetUp() override {
        SimAudioTest::SetUp();
        audio->add_endpoint(sim::SimEndpointSetup::speakers("{0.0.0.00000000}.{spk}", "Speakers (Sim)"));
        audio->add_endpoint(sim::SimEndpointSetup::microphone("{0.0.1.00000000}.{mic}", "Microphone (Sim)"));
        audio->add_process(100, "C:\\Apps\\player.exe");
    }
};

// Every scripted change of devices, defaults, sessions and processes moves the
// generation: the pollers that sleep on it see each of them.
TEST_F(ChangeWatchTest, EveryScriptedChangeMovesTheGeneration) {
    std::string session;
    const std::vector<std::pair<std::string, std::function<void()>>> changes = {
        {"add endpoint", [&] { audio->add_endpoint(sim::SimEndpointSetup::headphones("{0.0.0.00000000}.{hp}", "Headset (Sim)")); }},
        {"default", [&] { audio->set_default(Flow::Render, "{0.0.0.00000000}.{hp}"); }},
        {"rename", [&] { audio->rename("{0.0.0.00000000}.{hp}", "Renamed (Sim)"); }},
        {"unplug", [&] { audio->unplug("{0.0.0.00000000}.{hp}"); }},
        {"remove endpoint", [&] { audio->remove_endpoint("{0.0.0.00000000}.{hp}"); }},
        {"process starts", [&] { audio->add_process(101, "C:\\Apps\\chat.exe"); }},
        {"plays", [&] { session = audio->play(100, sim::silence_source(), std::string("{0.0.0.00000000}.{spk}")); }},
        {"stops playing", [&] { audio->stop_playing(session); }},
        {"records", [&] { audio->record(101, std::string("{0.0.1.00000000}.{mic}"), "Chat"); }},
        {"system sounds", [&] { audio->add_system_sounds("{0.0.0.00000000}.{spk}"); }},
        {"process ends", [&] { audio->exit_process(101); }},
    };
    auto& watch = platform::audio_changes();
    for (const auto& [name, change] : changes) {
        const std::uint64_t before = watch.generation();
        change();
        EXPECT_GT(watch.generation(), before) << name;
    }
}

// A waiter on a frozen clock has no deadline to reach: only the change wakes it, and
// it wakes at once. Its own stop condition still ends the wait.
TEST_F(ChangeWatchTest, AWaiterOnAFrozenClockWakesOnAChangeAndOnItsStop) {
    auto& watch = platform::audio_changes();
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    std::atomic<int> woke{0};
    std::atomic<bool> stopped{false};
    std::thread waiter([&] {
        const auto attached = watch.attach(m, cv);
        std::uint64_t seen = watch.generation();
        for (;;) {
            std::unique_lock lk(m);
            if (platform::wait_for_change(*clock, watch, lk, cv, seen, clock->steady_now() + std::chrono::hours(1),
                                          [&] { return stop; })) {
                stopped = true;
                return;
            }
            ++woke;
        }
    });
    ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
    EXPECT_EQ(woke.load(), 0);
    audio->rename("{0.0.1.00000000}.{mic}", "Studio Mic (Sim)");
    EXPECT_TRUE(eventually([&] { return woke.load() >= 1; }));
    {
        std::lock_guard g(m);
        stop = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_TRUE(stopped.load());
}

// On the system clock a wait with nothing changing ends at its deadline.
TEST(ChangeWatch, AWaitWithoutAChangeEndsAtItsDeadline) {
    platform::ChangeWatch watch;
    platform::SystemClock clock;
    std::mutex m;
    std::condition_variable cv;
    const auto attached = watch.attach(m, cv);
    std::uint64_t seen = watch.generation();
    std::unique_lock lk(m);
    const auto start = clock.steady_now();
    EXPECT_FALSE(platform::wait_for_change(clock, watch, lk, cv, seen, start + std::chrono::milliseconds(30),
                                           [] { return false; }));
    EXPECT_GE(clock.steady_now() - start, std::chrono::milliseconds(30));
    EXPECT_EQ(seen, watch.generation());
    lk.unlock();
    // A change made while nobody waits is seen by the next wait at once.
    watch.bump();
    lk.lock();
    EXPECT_FALSE(platform::wait_for_change(clock, watch, lk, cv, seen, clock.steady_now() + std::chrono::hours(1),
                                           [] { return false; }));
    EXPECT_EQ(seen, watch.generation());
}

}  // namespace
}  // namespace bnk::test
