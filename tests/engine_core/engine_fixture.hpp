#pragma once
// A back-end on the simulated machine with its standard endpoints, for tests that run
// the mic engine. Commands are called while device time keeps moving, because the
// engine's threads need device periods to start and stop.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "engine/engine.hpp"
#include "harness.hpp"
#include "platform/sim/sim_audio.hpp"
#include "shell/app.hpp"

namespace bnk::test {

// Runs `f` on another thread while device time keeps moving, and returns its result.
template <class F>
auto while_time_moves(platform::sim::SimAudio& audio, F&& f) {
    auto done = std::async(std::launch::async, std::forward<F>(f));
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        audio.advance(std::chrono::milliseconds(10));
    return done.get();
}

class EngineOnSim : public ::testing::Test {
protected:
    void SetUp() override {
        backend = std::make_unique<Backend>();
        engine = backend->app().try_state<engine::EngineShared>();
        ASSERT_TRUE(engine);
        audio = &backend->sim_audio();
        platform::sim::add_standard_endpoints(*audio);
    }
    void TearDown() override { end_backend(); }
    // Ends the back end while device time moves, so every thread sees its stop; the
    // simulated machine outlives it. Nothing may keep the engine (and its threads) alive
    // past its run.
    void end_backend() {
        if (!backend) return;
        const auto machine = backend->sim_platform_ptr();
        std::weak_ptr<engine::EngineShared> ended = engine;
        engine.reset();
        while_time_moves(*audio, [&] { backend.reset(); });
        EXPECT_TRUE(ended.expired()) << "the mic engine outlived the back end";
    }
    CallResult call(const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
        return while_time_moves(*audio, [&] { return backend->call(cmd, args, std::chrono::seconds(20)); });
    }
    void run_for(std::chrono::milliseconds d) {
        for (auto t = std::chrono::milliseconds(0); t < d; t += std::chrono::milliseconds(10))
            audio->advance(std::chrono::milliseconds(10));
    }
    nlohmann::json status() { return backend->call("engine_status").value; }

    std::unique_ptr<Backend> backend;
    std::shared_ptr<engine::EngineShared> engine;
    platform::sim::SimAudio* audio = nullptr;
};

}  // namespace bnk::test
