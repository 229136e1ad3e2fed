#pragma once
// A simulated machine on a simulated clock that is also the process clock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/clock.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"

namespace bnk::test {

class SimAudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::set_clock(clock);
        audio = std::make_shared<platform::sim::SimAudio>(clock);
    }
    void TearDown() override { platform::set_clock(std::make_shared<platform::SystemClock>()); }

    // Waits in real time (up to 5 s) for a condition that another thread brings about.
    static bool eventually(const std::function<bool()>& pred) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!pred()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    // Moves device time in 10 ms steps until `done` holds (at most `limit`).
    // Device time moves until `done` or `limit`. What a thread does after its last
    // wait (setting a flag, leaving) takes real time the machine cannot wait for, so
    // past the limit time keeps moving slowly for up to 5 s of real time.
    void advance_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        for (auto t = std::chrono::milliseconds(0); t < limit && !done(); t += std::chrono::milliseconds(10))
            audio->advance(std::chrono::milliseconds(10));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            audio->advance(std::chrono::milliseconds(10));
        }
    }

    std::shared_ptr<platform::sim::SimClock> clock = std::make_shared<platform::sim::SimClock>();
    std::shared_ptr<platform::sim::SimAudio> audio;
};

}  // namespace bnk::test
