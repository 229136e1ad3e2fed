#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "automation/obs/fx.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/compare.hpp"
#include "harness/harness.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/idle_wait.hpp"

namespace bnk::automation::obs {
namespace {

using nlohmann::json;
using bnk::test::eventually;
using namespace std::chrono_literals;

// The system clock, except that a wait on the test's own thread (a glide's step) ends
// at once, as if its time had run out, after a look at the chain.
class StepClock final : public platform::Clock {
public:
    platform::SteadyTime steady_now() const override { return real_.steady_now(); }
    platform::SystemTime system_now() const override { return real_.system_now(); }
    void sleep_for(platform::Nanos d) override { real_.sleep_for(d); }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, platform::SteadyTime deadline,
                    const std::function<bool()>& pred) override {
        if (on_sleep && std::this_thread::get_id() == stepper_) {
            on_sleep();
            return pred();
        }
        return real_.wait_until(lock, cv, deadline, pred);
    }
    std::function<void()> on_sleep;

private:
    platform::SystemClock real_;
    const std::thread::id stepper_ = std::this_thread::get_id();
};

class FxGlide : public ::testing::Test {
protected:
    FxGlide() : home_(dir_.path()) {
        saved_ = platform::clock_ptr();
        platform::set_clock(clock_);
        platform_ = std::make_shared<platform::sim::SimPlatform>(false);
        engine = engine::EngineShared::create(platform_, engine::EngineParams{});
        clock_->on_sleep = [this] {
            seen.push_back(*engine::engine_read_param_path(*engine, "gain.db"));
            modes.push_back(*engine::engine_read_param_path(*engine, "gain.mode"));
            if (on_step) on_step(seen.size());
        };
    }
    ~FxGlide() override {
        clock_->on_sleep = nullptr;
        engine::flush_engine_saves(*engine);
        platform::set_clock(saved_);
    }
    json gain() { return *engine::engine_read_param_path(*engine, "gain.db"); }
    void glide(const json& target, std::uint32_t ms) { run_fx_glide(*engine, target, ++FX_GLIDE_GENERATION, ms); }

    test::TempDir dir_;
    test::HomeGuard home_;
    std::shared_ptr<platform::Clock> saved_;
    std::shared_ptr<StepClock> clock_ = std::make_shared<StepClock>();
    std::shared_ptr<platform::sim::SimPlatform> platform_;
    std::shared_ptr<engine::EngineShared> engine;
    std::vector<json> seen, modes;
    std::function<void(std::size_t)> on_step;
};

TEST_F(FxGlide, FloatsGlideInTwentyMillisecondSteps) {
    glide(json{{"gain", {{"db", 6.0}}}}, 100);
    ASSERT_EQ(seen.size(), 5u);
    const double want[] = {1.2, 2.4, 3.6, 4.8, 6.0};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(seen[i].get<double>(), want[i], 1e-4) << i;
    EXPECT_NEAR(gain().get<double>(), 6.0, 1e-6);

    // 30 ms is one step; an equal target no step at all.
    seen.clear();
    glide(json{{"gain", {{"db", 3.0}}}}, 30);
    EXPECT_EQ(seen.size(), 1u);
    seen.clear();
    glide(json{{"gain", {{"db", 3.0}}}}, 1000);
    EXPECT_TRUE(seen.empty());
}

TEST_F(FxGlide, IntegersAndTextsSwitchAtOnce) {
    // An integer is no glide: with nothing else gliding the final apply sets it.
    glide(json{{"gain", {{"db", 6}, {"mode", "manual"}}}}, 200);
    EXPECT_TRUE(seen.empty());
    EXPECT_NEAR(gain().get<double>(), 6.0, 1e-6);
    EXPECT_EQ(*engine::engine_read_param_path(*engine, "gain.mode"), "manual");
    // Beside a gliding value the switches land before the first step.
    glide(json{{"gain", {{"db", 0}, {"mode", "auto"}}}, {"gate", {{"threshold", -40.0}}}, {"inputDevice", "x"}}, 100);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_NEAR(seen[0].get<double>(), 0.0, 1e-6);
    EXPECT_EQ(modes[0], "auto");
    EXPECT_NEAR(engine::engine_read_param_path(*engine, "gate.threshold")->get<double>(), -40.0, 1e-4);
    EXPECT_EQ(engine::engine_params_snapshot(*engine).inputDevice, engine::EngineParams{}.inputDevice);
}

TEST_F(FxGlide, TheNewestGlideWins) {
    on_step = [](std::size_t n) {
        if (n == 2) ++FX_GLIDE_GENERATION;  // a newer glide starts
    };
    glide(json{{"gain", {{"db", 10.0}}}}, 200);
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_NEAR(gain().get<double>(), 2.0, 1e-4);  // stopped after step 2, no final apply
}

// Glides on their own thread against the machine's clock, which moves only when told:
// a step's wait ends only when a newer glide or a stop wakes it. The glide thread holds
// the engine, so the engine's count of holders shows whether a glide thread is still
// there.
class FxGlideThread : public ::testing::Test {
protected:
    FxGlideThread() : home_(dir_.path()), base_(engine.use_count()), sleepers_(clock().sleepers()) {
        open_fx_glides();  // a back end stopped earlier in this process closed them
    }
    ~FxGlideThread() override {
        stop_fx_glide();
        engine::flush_engine_saves(*engine);
    }
    platform::sim::SimClock& clock() { return *platform_->sim_clock(); }
    double gain() { return engine::engine_read_param_path(*engine, "gain.db")->get<double>(); }
    // The glide made its step and waits for the next one.
    bool stepped_to(double want) {
        return eventually([&] { return std::abs(gain() - want) < 1e-6 && clock().sleepers() == sleepers_ + 1; });
    }
    long glide_threads() const { return engine.use_count() - base_; }

    test::TempDir dir_;
    test::HomeGuard home_;
    std::shared_ptr<platform::sim::SimPlatform> platform_ = std::make_shared<platform::sim::SimPlatform>(true);
    std::shared_ptr<engine::EngineShared> engine = engine::EngineShared::create(platform_, engine::EngineParams{});
    const long base_;
    const int sleepers_;
};

TEST_F(FxGlideThread, AStopWakesTheGlideAndWaitsForItsThread) {
    start_fx_glide(engine, json{{"gain", {{"db", 10.0}}}}, 60000);
    ASSERT_TRUE(stepped_to(10.0 / 3000));
    EXPECT_EQ(glide_threads(), 1);
    // Nothing moves the clock: a glide sleeping its step out would hold the stop for good.
    auto stopped = std::async(std::launch::async, [] { stop_fx_glide(); });
    const bool returned = stopped.wait_for(10s) == std::future_status::ready;
    if (!returned) clock().set_auto_advance(true);  // lets the test end
    ASSERT_TRUE(returned);
    EXPECT_EQ(glide_threads(), 0);
    EXPECT_EQ(clock().sleepers(), sleepers_);
    EXPECT_NEAR(gain(), 10.0 / 3000, 1e-9);
}

TEST_F(FxGlideThread, ANewGlideStartsOnceTheRunningOneHasEnded) {
    start_fx_glide(engine, json{{"gain", {{"db", 10.0}}}}, 60000);
    const double first = 10.0 / 3000;
    ASSERT_TRUE(stepped_to(first));
    start_fx_glide(engine, json{{"gain", {{"db", -3.0}}}}, 60000);
    EXPECT_EQ(glide_threads(), 1);
    // The newer glide goes on from where the older one stopped.
    ASSERT_TRUE(stepped_to(first + (-3.0 - first) / 3000));
    stop_fx_glide();
    EXPECT_EQ(glide_threads(), 0);
}

// After the module's stop a glide asked for by a request still under way does not start.
TEST_F(FxGlideThread, AClosedModuleStartsNoGlide) {
    start_fx_glide(engine, json{{"gain", {{"db", 10.0}}}}, 60000);
    ASSERT_TRUE(stepped_to(10.0 / 3000));
    close_fx_glides();
    EXPECT_EQ(glide_threads(), 0);
    start_fx_glide(engine, json{{"gain", {{"db", 4.0}}}}, 0);
    EXPECT_EQ(glide_threads(), 0);
    open_fx_glides();  // the module's start
    start_fx_glide(engine, json{{"gain", {{"db", 4.0}}}}, 0);
    EXPECT_TRUE(eventually([&] { return std::abs(gain() - 4.0) < 1e-6; }));
}

TEST_F(FxGlide, ReadsOnlyTheEffectSections) {
    const json fx = read_fx_chain(*engine);
    ASSERT_TRUE(fx.is_object());
    EXPECT_EQ(fx.size(), FX_GLIDE_BLOCKS.size());
    EXPECT_FALSE(fx.contains("inputDevice"));
    EXPECT_FALSE(fx.contains("muted"));
    EXPECT_EQ(engine::output::pick_json_keys(json{{"a", 1}, {"b", 2}}, {"b", "c"}), (json{{"b", 2}}));
    EXPECT_EQ(engine::output::pick_json_keys(json(3), {"b"}), json::object());
}

}  // namespace
}  // namespace bnk::automation::obs
