#pragma once
// The simulated desktop services: shortcuts and power notices that tests script.
#include <map>
#include <mutex>
#include <string>

#include "platform/services.hpp"

namespace bnk::platform::sim {

class SimShortcuts final : public GlobalShortcuts {
public:
    Status register_shortcut(std::string_view accelerator, Handler handler) override;
    void unregister_shortcut(std::string_view accelerator) override;

    // Presses or releases a combination; false when nothing holds it.
    bool press(std::string_view accelerator);
    bool release(std::string_view accelerator);
    bool registered(std::string_view accelerator) const;
    // Registrations fail with this message from now on (empty: they succeed again).
    void refuse(std::string message);

private:
    bool fire(std::string_view accelerator, bool pressed);
    mutable std::mutex m_;
    std::map<std::string, std::shared_ptr<Handler>> handlers_;
    std::string refusal_;
};

class SimPower final : public PowerEvents {
public:
    Result<std::uint64_t> subscribe(Handler handler) override;
    void unsubscribe(std::uint64_t handle) override;

    // Sends one broadcast (kPowerSuspend, kPowerResumeSuspend, ...) to every subscriber.
    void broadcast(std::uint32_t type);
    std::size_t subscribers() const;
    // Subscriptions fail with this message from now on (empty: they succeed again).
    void refuse(std::string message);

private:
    mutable std::mutex m_;
    std::map<std::uint64_t, std::shared_ptr<Handler>> handlers_;
    std::uint64_t next_ = 0x5000;
    std::string refusal_;
};

// The window in front, as a test scripts it: a process id, none, or a desktop that
// cannot tell.
class SimForeground final : public ForegroundWindow {
public:
    Result<std::optional<std::uint32_t>> foreground_pid() override;
    Result<Window> foreground_window() override;
    std::optional<std::uint32_t> notification_state() override;
    // A plain window of that process in front (none: no window in front).
    void set_foreground(std::optional<std::uint32_t> pid);
    // The whole window: a process (none: a window whose process cannot be told), full
    // screen, part of the shell. The process's name is the simulated machine's
    // (SimAudio::add_process).
    void set_window(std::optional<std::uint32_t> pid, bool fullscreen, bool shell = false);
    // The notification state the shell reports (none: the query fails).
    void set_notification_state(std::optional<std::uint32_t> state);
    // Queries fail with this reason from now on (empty: they answer again).
    void set_unavailable(std::string reason);
    std::uint64_t queries() const;

private:
    mutable std::mutex m_;
    Window window_;
    std::optional<std::uint32_t> notification_;
    std::string unavailable_;
    std::uint64_t queries_ = 0;
};

}  // namespace bnk::platform::sim
