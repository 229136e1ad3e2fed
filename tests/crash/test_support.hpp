#pragma once
// Shared helpers of the crash tests: temporary folders, fixed clocks, forked children.
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.hpp"

namespace bnk::crash::test {

// A fresh folder under the test run's temporary root.
std::filesystem::path fresh_dir(const std::string& name);

std::string read_text(const std::filesystem::path& p);
std::vector<std::string> read_lines(const std::filesystem::path& p);

// Wall-clock time from a UTC civil time.
platform::SystemTime utc(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s, long ns = 0);

// Hands out queued wall-clock readings in order; with none queued, repeats the last.
class ScriptedClock final : public platform::Clock {
public:
    explicit ScriptedClock(std::deque<platform::SystemTime> readings) : readings_(std::move(readings)) {}
    void push(platform::SystemTime t) { readings_.push_back(t); }
    platform::SteadyTime steady_now() const override { return {}; }
    platform::SystemTime system_now() const override;
    void sleep_for(platform::Nanos) override {}
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, platform::SteadyTime,
                    const std::function<bool()>& pred) override {
        return pred();
    }

private:
    mutable std::deque<platform::SystemTime> readings_;
    mutable platform::SystemTime last_{};
};

struct ChildResult {
    int status = 0;       // as waitpid reports it
    std::string err;      // what the child wrote on standard error
};

// Runs `body` in a forked child whose HOME and XDG_CONFIG_HOME are `home`, with
// standard error captured and core dumps off. The child exits with body's result.
ChildResult run_child(const std::filesystem::path& home, const std::function<int()>& body);

// Sets TZ and re-reads it.
void set_time_zone(const char* tz);

}  // namespace bnk::crash::test
