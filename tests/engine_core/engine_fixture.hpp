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
#include "platform/sim/sim_voices.hpp"
#include "shell/app.hpp"
#include "support/idle_wait.hpp"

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
    void TearDown() override {
        if (backend) end_backend();
    }
    // Ends the back end while device time moves, so every thread sees its stop; the
    // simulated machine outlives it. The test's handle is then the engine's last: nothing
    // may keep the engine (and its threads) alive past its run, though a shutdown step
    // that ran past its limit on a busy machine lets go only when it finishes. Such a step
    // (the mic engine's stop joining its device threads) needs device time as a real
    // machine's would have it, so time keeps moving while the test waits.
    void end_backend() {
        const auto machine = backend->sim_platform_ptr();
        while_time_moves(*audio, [&] { backend.reset(); });
        if (engine) {
            EXPECT_TRUE(eventually(
                [&] {
                    audio->advance(std::chrono::milliseconds(10));
                    return engine.use_count() == 1;
                },
                std::chrono::seconds(30)))
                << "the mic engine outlived the back end";
        }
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

// The engine on `sim` with the simulated machine's speech voices as they first are, before
// and after: a test that installs or removes one leaves none behind for the next.
class EngineOnSimVoices : public EngineOnSim {
protected:
    void SetUp() override {
        platform::sim::sim_voices()->reset();
        EngineOnSim::SetUp();
    }
    void TearDown() override {
        EngineOnSim::TearDown();
        platform::sim::sim_voices()->reset();
    }
};

}  // namespace bnk::test
