#pragma once
// Auto-switch: the thread `bnk-out-front` looks at the foreground window twice a second
// and, once a rule has matched for the debounce time, applies the rule's output mode as
// a mode load would, without pausing itself. Every fourth look it also refreshes the
// voices status. With no rule to follow and the chain stopped it sleeps until the audio
// state or the parameters change, then refreshes the voices status.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "result.hpp"

namespace bnk::platform {
class Platform;
class Clock;
}  // namespace bnk::platform

namespace bnk::engine::output {

class OutputEngine;

// The lower-cased executable file name of the foreground window's process; none when
// no window is in front or its process cannot be read; an error where the desktop
// cannot tell at all.
Result<std::optional<std::string>> foreground_exe_name(platform::Platform& platform);

// One look (tick counts from 1).
void follower_tick(OutputEngine& engine, std::uint64_t tick);

// The thread, holding only a weak reference to the engine between looks; it ends when
// the engine is gone or when stopped.
class ForegroundFollower {
public:
    ForegroundFollower() = default;
    ~ForegroundFollower();
    ForegroundFollower(const ForegroundFollower&) = delete;
    ForegroundFollower& operator=(const ForegroundFollower&) = delete;

    void start(std::weak_ptr<OutputEngine> engine, platform::Clock& clock);
    // New parameters: the next look comes at once.
    void wake();
    void stop();

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool stopping_ = false;
    bool woken_ = false;
    std::thread thread_;
};

}  // namespace bnk::engine::output
