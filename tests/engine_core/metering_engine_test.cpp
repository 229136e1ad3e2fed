// Meters of a running engine: "engine:meters" at its cadence, the meters commands, the
// stream failure reported once, and the app-source queue on the audio thread.
#include <gmock/gmock.h>

#include <thread>

#include "engine/glitch_log.hpp"
#include "engine/metering/analysis.hpp"
#include "engine/metering/metering.hpp"
#include "producer/commands.hpp"
#include "vmics/mod.hpp"
#include "engine_fixture.hpp"
#include "rt_guard.hpp"
#include "support/alloc_counter.hpp"
#include "support/idle_wait.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";

class EngineMeters : public EngineOnSim {
protected:
    std::vector<Event> named(const std::string& name) {
        std::vector<Event> out;
        for (auto& e : backend->events())
            if (e.name == name) out.push_back(e);
        return out;
    }
    // Device time with a moment of real time per block, so that the analysis thread
    // (not a stream thread) keeps pace with the device.
    void paced(std::chrono::milliseconds d) {
        for (auto t = 0ms; t < d; t += 10ms) {
            audio->advance(10ms);
            std::this_thread::sleep_for(1ms);
        }
    }
    // Device time in 50 ms steps; after each step the analysis thread is given (real)
    // time until it has sent a record, or at most `wait`.
    void by_ticks(std::chrono::milliseconds d, std::chrono::milliseconds wait) {
        for (auto t = 0ms; t < d; t += 50ms) {
            const auto before = named("engine:meters").size();
            for (int i = 0; i < 5; ++i) audio->advance(10ms);
            const auto until = std::chrono::steady_clock::now() + wait;
            while (named("engine:meters").size() == before && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(1ms);
        }
    }
};

TEST_F(EngineMeters, RecordsFlowEveryFiftyMillisecondsAndSlowerInGameMode) {
    audio->set_source(kMicId, platform::sim::sine_source(1000.0, 0.25f));
    ASSERT_TRUE(call("engine_set", {{"path", "denoise.enabled"}, {"value", false}}).ok);
    ASSERT_TRUE(call("engine_start").ok);
    by_ticks(500ms, 10s);
    backend->clear_events();
    by_ticks(1000ms, 10s);
    auto evs = named("engine:meters");
    // One per 50 ms of device time.
    EXPECT_GE(evs.size(), 18u);
    EXPECT_LE(evs.size(), 21u);
    ASSERT_FALSE(evs.empty());
    const auto m = evs.back().value();
    EXPECT_EQ(m.size(), 30u);
    EXPECT_NEAR(m["peakIn"].get<double>(), -12.0, 1.5);
    EXPECT_NEAR(m["rmsIn"].get<double>(), -15.0, 1.5);
    EXPECT_EQ(m["spectrum"].size(), 32u);
    EXPECT_GT(m["lufsShort"].get<double>(), -40.0);
    EXPECT_GT(m["truePeakOut"].get<double>(), -40.0);

    engine::SLOW_METERS = true;
    by_ticks(300ms, 300ms);
    backend->clear_events();
    by_ticks(1000ms, 60ms);
    engine::SLOW_METERS = false;
    evs = named("engine:meters");
    // One per 250 ms: at most five in a second, however long each step waited.
    EXPECT_GE(evs.size(), 1u);
    EXPECT_LE(evs.size(), 5u);
}

TEST_F(EngineMeters, CommandsReportTheSuiteAndRefuseUnknownPoints) {
    audio->set_source(kMicId, platform::sim::sine_source(1000.0, 0.25f));
    ASSERT_TRUE(call("engine_start").ok);
    paced(500ms);
    auto r = call("meters_suite");
    ASSERT_TRUE(r.ok) << r.text;
    ASSERT_EQ(r.value["points"].size(), 4u);
    EXPECT_EQ(r.value["points"][1]["point"], "micOut");
    EXPECT_TRUE(r.value["points"][1]["live"].get<bool>());
    EXPECT_EQ(r.value["points"][1]["spectrum"].size(), 64u);
    EXPECT_EQ(r.value["target"]["label"], "Podcast (stereo)");

    const struct {
        nlohmann::json point;
        const char* error;
    } bad[] = {{"speakersIn", "No meter point \"speakersIn\""}, {"mic", "No meter point \"mic\""}};
    for (const auto& b : bad) {
        auto e = call("meters_reset", {{"point", b.point}});
        ASSERT_FALSE(e.ok);
        EXPECT_EQ(e.error(), b.error);
    }
    auto wrong = call("meters_reset", {{"point", 3}});
    EXPECT_FALSE(wrong.ok);
    auto reset = call("meters_reset", {{"point", "micOut"}});
    ASSERT_TRUE(reset.ok) << reset.text;
    EXPECT_LT(reset.value["points"][1]["seconds"].get<double>(), 0.2);
    ASSERT_TRUE(call("meters_reset", {{"point", nullptr}}).ok);
    auto w = call("meters_watch", {{"on", true}});
    ASSERT_TRUE(w.ok);
    EXPECT_TRUE(w.value.is_null());
    EXPECT_FALSE(call("meters_watch").ok);

    // Stopped: no more records, and a second later nothing is live.
    ASSERT_TRUE(call("engine_stop").ok);
    backend->clear_events();
    std::this_thread::sleep_for(1100ms);  // the bank keeps the process's own time
    run_for(200ms);
    EXPECT_TRUE(named("engine:meters").empty());
    r = call("meters_suite");
    ASSERT_TRUE(r.ok);
    for (const auto& p : r.value["points"]) {
        EXPECT_FALSE(p["live"].get<bool>());
        EXPECT_EQ(p["momentary"], -100.0);
    }
    ASSERT_TRUE(call("meters_watch", {{"on", false}}).ok);
}

TEST_F(EngineMeters, ADeviceFailureReachesTheStatusOnce) {
    // The producer's fast rules move parameters of their own, and every change sends the
    // status again, error and all.
    bnk::producer::stop_module(backend->app());
    ASSERT_TRUE(call("engine_start").ok);
    run_for(200ms);
    // The output ran dry a few times before (a loaded machine): the auto-tune raised the
    // safety buffer, and the lowering it set a time for goes with the stop.
    for (int i = 0; i < 3; ++i) engine::glitch::record_glitch(engine::glitch::kSourceOutput, engine::glitch::kUnderrun);
    ASSERT_TRUE(eventually([&] {
        paced(50ms);
        return status()["safetyDownAtMs"].is_number();
    }, 30s));
    backend->clear_events();
    audio->unplug(kMicId);
    run_for(3500ms);
    auto failures = [&] {
        std::size_t n = 0;
        for (const auto& e : named("engine:status"))
            if (!e.value()["running"].get<bool>() && e.value()["error"].is_string()) ++n;
        return n;
    };
    // The analysis thread reports on its way out, in its own (real) time.
    EXPECT_TRUE(eventually([&] {
        paced(10ms);
        return failures() != 0;
    }, 30s));
    // Longer than the crackle doctor's look (a second), which sees the stop.
    paced(1500ms);
    EXPECT_EQ(failures(), 1u);
    EXPECT_THAT(status()["error"].get<std::string>(), ::testing::HasSubstr("stopped delivering audio"));
    EXPECT_FALSE(status()["running"].get<bool>());
    EXPECT_EQ(status()["safetyMs"], 10.0);
    EXPECT_TRUE(status()["safetyDownAtMs"].is_null()) << "a stopped chain has no time to lower it";
}

TEST_F(EngineMeters, AppSourcesReachTheAudioThreadAndComeBackWithoutAllocating) {
    // The virtual microphones' reconciler would hand its own sources to the same slots.
    bnk::vmics::stop_module(backend->app());
    auto idle = rt::make_sample_ring(64);
    auto r = engine::engine_add_app_source(*engine, 0, std::move(idle.consumer));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the audio thread is not taking app sources right now");
    EXPECT_TRUE(idle.producer.sole_owner());

    ASSERT_TRUE(call("engine_start").ok);
    run_for(100ms);
    auto ring = rt::make_sample_ring(1920);
    bnk::alloc_count::start_counting(&bnk::engine::on_audio_thread);
    g_audio_locks = 0;
    ASSERT_TRUE(engine::engine_add_app_source(*engine, 0, std::move(ring.consumer)));
    run_for(100ms);
    // The next hand-over releases what the audio thread gave back.
    ASSERT_TRUE(engine::engine_add_app_source(*engine, 0, std::nullopt));
    run_for(100ms);
    bnk::alloc_count::stop_counting();
    EXPECT_EQ(bnk::alloc_count::allocations(), 0u);
    EXPECT_EQ(g_audio_locks.load(), 0u);
    EXPECT_TRUE(ring.producer.sole_owner());
}

}  // namespace
}  // namespace bnk::test
