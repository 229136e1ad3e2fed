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

#include "result.hpp"

namespace bnk::shell {
class App;
}
namespace bnk::platform {
class Platform;
}

namespace bnk::lib {

inline constexpr std::string_view kDeviceTarget = "brannock_lib::device";

enum class DeviceRequest { WakeCheck, Stop };

// Any thread sends; the device thread receives. Sending fails once the receiving side
// is gone.
class DeviceChannel {
public:
    bool send(DeviceRequest r);
    // Waits up to `limit` for a request; none on timeout or when closed and empty.
    std::optional<DeviceRequest> receive(std::chrono::milliseconds limit);
    void close_receiver();

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<DeviceRequest> queue_;
    bool receiver_gone_ = false;
};

// The receiving side; dropping it closes the channel for senders.
class DeviceReceiver {
public:
    explicit DeviceReceiver(std::shared_ptr<DeviceChannel> c) : channel_(std::move(c)) {}
    DeviceReceiver(DeviceReceiver&&) = default;
    DeviceReceiver& operator=(DeviceReceiver&&) = default;
    ~DeviceReceiver();
    std::optional<DeviceRequest> receive(std::chrono::milliseconds limit) { return channel_->receive(limit); }

private:
    std::shared_ptr<DeviceChannel> channel_;
};

struct RestoreStatus {
    std::mutex mutex;
    std::string status = "not attempted";
    std::optional<std::filesystem::path> folder;  // where session.lock and last-known-good live
    bool unclean_shutdown = false;
};

// What the device thread's body is given.
struct DeviceThreadArgs {
    DeviceReceiver receiver;
    std::shared_ptr<DeviceChannel> sender;
    std::shared_ptr<std::atomic<bool>> persist;
    std::shared_ptr<RestoreStatus> restore;
    std::weak_ptr<shell::App> events;
};

struct DeviceManager {
    DeviceManager();
    std::shared_ptr<DeviceChannel> sender;
    std::shared_ptr<std::atomic<bool>> persist;
    std::shared_ptr<RestoreStatus> restore;
    // The hardware microphone module's thread body; without it no device thread runs.
    std::function<void(DeviceThreadArgs)> body;

    std::mutex pending_mutex;
    std::optional<DeviceReceiver> pending;

    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex join_mutex;
    std::optional<Running> join;
};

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

// Answers a power broadcast: a resume puts a wake check into the channel.
void on_power_event(DeviceChannel& sender, std::uint32_t type);

// The first step of the setup hook.
void device_manager_start(DeviceManager& dm, shell::App& app, platform::Platform& platform);
// The shutdown's step: asks the thread to stop and waits at most `limit`; on a clean
// end (or with no thread) the session lock is released.
void device_manager_stop(DeviceManager& dm, std::chrono::milliseconds limit);

}  // namespace bnk::lib
