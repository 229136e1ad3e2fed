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
    void set_foreground(std::optional<std::uint32_t> pid);
    // Queries fail with this reason from now on (empty: they answer again).
    void set_unavailable(std::string reason);
    std::uint64_t queries() const;

private:
    mutable std::mutex m_;
    std::optional<std::uint32_t> pid_;
    std::string unavailable_;
    std::uint64_t queries_ = 0;
};

}  // namespace bnk::platform::sim
