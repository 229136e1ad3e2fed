#pragma once
// Small helpers the control API tests share.
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/clock.hpp"

namespace bnk::test {

// Steady time that a test moves by hand.
class StepClock final : public platform::Clock {
public:
    platform::SteadyTime steady_now() const override { return now; }
    platform::SystemTime system_now() const override { return {}; }
    void sleep_for(platform::Nanos) override {}
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, platform::SteadyTime,
                    const std::function<bool()>& pred) override {
        return pred();
    }
    platform::SteadyTime now{std::chrono::hours(1)};
};

}  // namespace bnk::test
