/*
 * Runs the hardware microphone thread from start to stop and keeps a lock file that tells the next
 * start whether the last run ended cleanly. Starting takes the command receiver out of the
 * manager, examines and writes the lock if persistence is on, subscribes to power events and then
 * launches the thread. Commands, including Resume after a wake and Stop at shutdown, travel
 * through the one channel to that thread. The restore state is shared with the thread and guarded
 * by its own mutex. A clean end removes the lock; a thread that outlasts the stop limit leaves it
 * behind.
 */
#include "device/start.hpp"
#include "log/threads.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "log/log.hpp"
#include "platform/platform.hpp"
#include "platform/services.hpp"
#include "settings_files/files.hpp"
#include "settings/mod.hpp"
#include "settings_files/paths.hpp"
#include "shell/app.hpp"

namespace bnk::device {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLockName = "session.lock";

std::string errno_text(int err) { return std::generic_category().message(err); }

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Accepts digits alone, after one optional plus that from_chars itself would refuse. Empty text
// and overflow give nullopt: "4294967296" does not fit the 32-bit process id.
template <class T>
std::optional<T> parse_unsigned(std::string_view s, bool allow_plus) {
    if (allow_plus && s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Missing is kept apart from Failed because take_session_lock treats the first as a fresh start
// and gives up on the second.
enum class ReadOutcome { Missing, Text, Failed };
ReadOutcome read_lock(const fs::path& path, std::string& text, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ReadOutcome::Missing;
        error = errno_text(errno);
        return ReadOutcome::Failed;
    }
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved before close, which may change errno.
            error = errno_text(errno);
            ::close(fd);
            return ReadOutcome::Failed;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        // A lock is a few digits; anything this long is not one (and need not be read whole).
        if (text.size() > 4096) break;
    }
    ::close(fd);
    if (!settings::is_valid_utf8(text)) {
        error = "the file is not valid UTF-8 text";
        return ReadOutcome::Failed;
    }
    return ReadOutcome::Text;
}

}  // namespace

// ---- session.lock ----

ProcessProbe ProcessProbe::system() { return {platform::process_alive, platform::process_start_ticks}; }

// Reads "pid" or "pid start": "1234 567890" gives pid 1234 and start 567890, and "1234" leaves
// start unset. Anything further, as in "12 34 56", fails, because the rest after the first gap
// must be one number.
std::optional<LockContent> parse_lock_text(std::string_view text) {
    const std::string_view t = trim(text);
    const auto gap = t.find_first_of(" \t\r\n\f\v");
    LockContent c;
    auto pid = parse_unsigned<std::uint32_t>(t.substr(0, gap), true);
    if (!pid) return std::nullopt;
    c.pid = *pid;
    if (gap != std::string_view::npos) {
        auto start = parse_unsigned<std::uint64_t>(trim(t.substr(gap)), false);
        if (!start) return std::nullopt;
        c.start = *start;
    }
    return c;
}

// Decides between Fresh, Stale and Held, then writes our own id and start time unless another live
// process holds the lock. An error means the file could not be read or written, or the folder not
// created; it is not an outcome of its own.
Result<SessionLock> take_session_lock(const fs::path& folder, std::uint32_t own, std::optional<std::uint64_t> own_start,
                                      const ProcessProbe& probe) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("could not create " + folder.string() + ": " + ec.message());
    const fs::path path = folder / kLockName;

    SessionLock lock;
    std::string text, error;
    switch (read_lock(path, text, error)) {
        case ReadOutcome::Missing: lock.outcome = LockOutcome::Fresh; break;
        case ReadOutcome::Failed: return fail("could not read " + path.string() + ": " + error);
        case ReadOutcome::Text: {
            lock.outcome = LockOutcome::Stale;
            auto c = parse_lock_text(text);
            // Text that does not parse, our own id and a dead process all stay Stale. Our own id
            // can appear when the system hands a crashed run's number to this process.
            if (c && c->pid != own && probe.alive(c->pid)) {
                // A recorded start time that differs means the id was reused by another program.
                std::optional<std::uint64_t> now_start = c->start ? probe.start_ticks(c->pid) : std::nullopt;
                // Without two start times to compare, a live process counts as the holder. With a
                // recorded 500 and a current 900 the id belongs to a later process, so the lock
                // stays Stale.
                if (!c->start || !now_start || *now_start == *c->start) {
                    lock.outcome = LockOutcome::Held;
                    lock.holder = c->pid;
                }
            }
            break;
        }
    }
    // Returns before the open below, whose O_TRUNC would wipe the other process's entry.
    if (lock.outcome == LockOutcome::Held) return lock;

    std::string content = std::to_string(own);
    if (own_start) content += " " + std::to_string(*own_start);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    int err = ok ? 0 : errno;
    if (ok) {
        std::string_view rest(content);
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ok = false;
                err = errno;
                break;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    if (!ok) return fail("could not write " + path.string() + ": " + errno_text(err));
    return lock;
}

// Removes the lock if it names our id, so a lock held by another instance stays. A second call
// finds no file and returns, which lets both the device thread and device_manager_stop call this.
void release_session_lock(const fs::path& folder, std::uint32_t own) {
    const fs::path path = folder / kLockName;
    std::string text, error;
    if (read_lock(path, text, error) != ReadOutcome::Text) return;
    auto c = parse_lock_text(text);
    if (!c || c->pid != own) return;
    if (::unlink(path.c_str()) != 0)
        log::warn("brannock_lib::device::restore", "could not remove {}: {}", path.string(), errno_text(errno));
}

// ---- start and stop ----

void on_power_event(DeviceChannel& sender, std::uint32_t type) {
    // Suspend is merely logged; either kind of resume queues a Resume for the device thread, so a
    // wake reported both ways queues two.
    if (type == platform::kPowerSuspend) {
        log::info(kDeviceTarget, "system suspending");
    } else if (type == platform::kPowerResumeSuspend || type == platform::kPowerResumeAutomatic) {
        log::info(kDeviceTarget, "system resumed (PBT {}); checking the mic", type);
        (void)sender.send(req::Resume{});
    }
}

void device_manager_start(DeviceManager& dm, shell::App& app, platform::Platform& platform) {
    std::weak_ptr<shell::App> events = app.weak_from_this();
    std::optional<DeviceReceiver> receiver;
    {
        std::lock_guard g(dm.pending_mutex);
        receiver.swap(dm.pending);
    }
    // The receiver can be taken out once, so a repeated start ends here before it touches the lock
    // or subscribes again.
    if (!receiver) {
        log::warn(kDeviceTarget, "device manager already started");
        return;
    }

    if (dm.persist->load()) {
        auto dir = settings::app_data_dir();
        if (!dir) {
            log::warn(kDeviceTarget, "no app data dir, restore persistence off: {}", dir.error());
        } else {
            const auto own = static_cast<std::uint32_t>(::getpid());
            auto lock = take_session_lock(*dir, own, platform::process_start_ticks(own), ProcessProbe::system());
            if (!lock) {
                log::warn(kDeviceTarget, "session lock: {}", lock.error());
            } else if (lock->outcome == LockOutcome::Held) {
                log::warn(kDeviceTarget, "another Brannock (pid {}) holds {}; not taking it over", lock->holder,
                          kLockName);
            } else if (lock->outcome == LockOutcome::Stale) {
                log::warn(kDeviceTarget,
                          "previous run did not shut down cleanly (stale {}); will compare the mic to last-known-good",
                          kLockName);
                // This guard ends with the branch, before the next one locks the same mutex.
                std::lock_guard g(dm.restore->mutex);
                dm.restore->unclean_shutdown = true;
            }
            std::lock_guard g(dm.restore->mutex);
            // Set whatever the lock outcome was, even Held or an error; release_session_lock
            // checks the id before it removes anything.
            dm.restore->folder = *dir;
        }
    }

    // The callback owns a copy of the sender pointer, so it does not depend on `dm` staying alive.
    auto sender = dm.sender;
    auto sub = platform.power().subscribe([sender](std::uint32_t type) { on_power_event(*sender, type); });
    if (!sub) log::warn(kDeviceTarget, "sleep/wake notifications unavailable: {}", sub.error());
    else log::debug("brannock_lib::device::wake", "suspend/resume notifications registered (handle {:#x})", *sub);

    if (dm.body) {
        // Shared with the thread, so a detached one can still set it after the manager has let go.
        // It is set once the body has returned, which keeps the later join short.
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto restore = dm.restore;
        auto release = [restore] {
            std::optional<fs::path> folder;
            {
                std::lock_guard g(restore->mutex);
                folder = restore->folder;
            }
            if (folder) release_session_lock(*folder, static_cast<std::uint32_t>(::getpid()));
        };
        auto args = std::make_shared<DeviceThreadArgs>(
            DeviceThreadArgs{std::move(*receiver), dm.sender, dm.persist, dm.restore, dm.published, events, release});
        receiver.reset();
        std::thread t;
        try {
            t = crash::start_thread("beacn-device", [body = dm.body, args, done]() mutable {
                body(std::move(*args));
                done->store(true);
            });
        } catch (const std::system_error& e) {
            // Hardware control is off for this run: requests answer "device thread is not
            // running" (the receiver goes with the failed start); the program goes on.
            log::error(kDeviceTarget, "spawn device thread: {}; hardware microphone control is off", e.what());
            args.reset();
            return;
        }
        std::lock_guard g(dm.join_mutex);
        // Assigning over a joinable std::thread would terminate the program, so a thread left from
        // before is detached first.
        if (dm.join && dm.join->thread.joinable()) dm.join->thread.detach();
        dm.join = DeviceManager::Running{std::move(t), done};
    }

    if (log::enabled(log::Level::Info, kDeviceTarget))
        log::info(kDeviceTarget, "device manager started (hardware writes {})",
                  settings::hw_writes_effective() ? "ENABLED" : "disabled");
}

// Sends Stop, then polls every 5 ms until the thread reports done or `limit` has passed, since
// std::thread has no timed join. Returns false if the thread had to be detached; with no thread to
// wait for it returns true.
bool device_manager_stop(DeviceManager& dm, std::chrono::milliseconds limit) {
    (void)dm.sender->send(req::Stop{});
    std::optional<DeviceManager::Running> running;
    {
        std::lock_guard g(dm.join_mutex);
        // Taken out under the mutex so that the wait below runs without holding it.
        running.swap(dm.join);
    }
    bool clean = true;
    if (running && running->thread.joinable()) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!running->done->load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (running->done->load()) {
            running->thread.join();
        } else {
            clean = false;
            log::warn(kDeviceTarget, "shutdown: the device thread did not end within {} ms; leaving it",
                      limit.count());
            running->thread.detach();
        }
    }
    // The thread releases the lock on its way out; without one (or after it) this is
    // the same check, so the next start sees a clean end. A hung thread leaves it.
    std::optional<fs::path> folder;
    {
        std::lock_guard g(dm.restore->mutex);
        folder = dm.restore->folder;
    }
    if (clean && folder) release_session_lock(*folder, static_cast<std::uint32_t>(::getpid()));
    return clean;
}

}  // namespace bnk::device
