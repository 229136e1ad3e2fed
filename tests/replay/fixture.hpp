#pragma once
// A replay module on its own simulated machine: the engine's shared state (not started),
// the replay state, and the simulated clock and audio to drive it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "engine/engine.hpp"
#include "harness.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_platform.hpp"
#include "replay/mod.hpp"

namespace bnk::test {

class ReplayOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        platform::sim::add_standard_endpoints(audio());
        engine = engine::EngineShared::create(platform, engine::EngineParams{});
    }
    void TearDown() override {
        if (shared) shared->stop_threads();
    }
    // The module with these settings (replay.json in `config` when given).
    void make(replay::ReplaySettings s = {}, std::optional<std::filesystem::path> config = std::nullopt) {
        shared = std::make_shared<replay::ReplayShared>(engine, nullptr, std::move(config), std::move(s));
    }
    platform::sim::SimAudio& audio() { return platform->sim_audio(); }
    platform::sim::SimClock& clock() { return *platform->sim_clock(); }
    // Moves device time by `d` and runs one worker pass.
    replay::TickOutcome step(std::chrono::milliseconds d) {
        audio().advance(d);
        return replay::replay_tick(*shared);
    }
    // Runs `f` on another thread while simulated time keeps moving.
    template <class F>
    auto while_time_moves(F&& f) {
        auto done = std::async(std::launch::async, std::forward<F>(f));
        while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            audio().advance(std::chrono::milliseconds(10));
        return done.get();
    }

    TempDir home;
    HomeGuard guard{home.path()};
    std::shared_ptr<platform::sim::SimPlatform> platform = std::make_shared<platform::sim::SimPlatform>(true);
    std::shared_ptr<engine::EngineShared> engine;
    std::shared_ptr<replay::ReplayShared> shared;
};

}  // namespace bnk::test
