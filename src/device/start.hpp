#pragma once
// The hardware microphone's device manager as start-up and shutdown see it: its
// request channel, restore status and thread slot, the session lock that tells a clean
// shutdown from an unclean one, and sleep and wake notices turned into wake checks.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "device/manager.hpp"
#include "result.hpp"

namespace bnk::shell {
class App;
}
namespace bnk::platform {
class Platform;
}

namespace bnk::device {

// ---- session.lock ----
enum class LockOutcome { Fresh, Stale, Held };
struct SessionLock {
    LockOutcome outcome = LockOutcome::Fresh;
    std::uint32_t holder = 0;  // for Held
};
// How a lock's process is judged; the defaults ask the system.
struct ProcessProbe {
    std::function<bool(std::uint32_t)> alive;
    std::function<std::optional<std::uint64_t>(std::uint32_t)> start_ticks;
    static ProcessProbe system();
};
// The content read back: the id, and the start time when the lock carries one.
struct LockContent {
    std::uint32_t pid = 0;
    std::optional<std::uint64_t> start;
};
std::optional<LockContent> parse_lock_text(std::string_view text);
// Takes the lock in `folder` for `own` (written "pid start" when the start is known);
// the error text when the folder cannot be made or the lock cannot be read or written.
Result<SessionLock> take_session_lock(const std::filesystem::path& folder, std::uint32_t own,
                                      std::optional<std::uint64_t> own_start, const ProcessProbe& probe);
// Removes the lock when it still names `own`.
void release_session_lock(const std::filesystem::path& folder, std::uint32_t own);

// Answers a power broadcast: a resume asks the device thread to check the mic.
void on_power_event(DeviceChannel& sender, std::uint32_t type);

// The first step of the setup hook.
void device_manager_start(DeviceManager& dm, shell::App& app, platform::Platform& platform);
// The shutdown's step: asks the thread to stop and waits at most `limit`; on a clean
// end (or with no thread) the session lock is released. False when the thread was left
// running.
bool device_manager_stop(DeviceManager& dm, std::chrono::milliseconds limit);

}  // namespace bnk::device
