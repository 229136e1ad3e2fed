#include <gtest/gtest.h>

#include "automation/obs/fx.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/compare.hpp"
#include "harness/harness.hpp"
#include "platform/sim/sim_platform.hpp"

namespace bnk::automation::obs {
namespace {

using nlohmann::json;

// The system clock, except that a sleep returns at once after a look at the chain.
class StepClock final : public platform::Clock {
public:
    platform::SteadyTime steady_now() const override { return real_.steady_now(); }
    platform::SystemTime system_now() const override { return real_.system_now(); }
    void sleep_for(platform::Nanos) override {
        if (on_sleep) on_sleep();
    }
    bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, platform::SteadyTime deadline,
                    const std::function<bool()>& pred) override {
        return real_.wait_until(lock, cv, deadline, pred);
    }
    std::function<void()> on_sleep;

private:
    platform::SystemClock real_;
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
