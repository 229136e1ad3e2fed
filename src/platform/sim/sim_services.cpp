#include "platform/sim/sim_services.hpp"

#include <vector>

namespace bnk::platform::sim {

namespace {
std::optional<std::string> canonical(std::string_view accelerator) {
    auto a = parse_accelerator(accelerator);
    if (!a) return std::nullopt;
    return accelerator_text(*a);
}
}  // namespace

Status SimShortcuts::register_shortcut(std::string_view accelerator, Handler handler) {
    auto a = parse_accelerator(accelerator);
    if (!a) return fail(a.error());
    std::lock_guard g(m_);
    if (!refusal_.empty()) return fail(refusal_);
    handlers_[accelerator_text(*a)] = std::make_shared<Handler>(std::move(handler));
    return {};
}

void SimShortcuts::unregister_shortcut(std::string_view accelerator) {
    auto name = canonical(accelerator);
    if (!name) return;
    std::lock_guard g(m_);
    handlers_.erase(*name);
}

bool SimShortcuts::fire(std::string_view accelerator, bool pressed) {
    auto name = canonical(accelerator);
    if (!name) return false;
    std::shared_ptr<Handler> h;
    {
        std::lock_guard g(m_);
        auto it = handlers_.find(*name);
        if (it == handlers_.end()) return false;
        h = it->second;
    }
    if (*h) (*h)(pressed);
    return true;
}

bool SimShortcuts::press(std::string_view accelerator) { return fire(accelerator, true); }
bool SimShortcuts::release(std::string_view accelerator) { return fire(accelerator, false); }

bool SimShortcuts::registered(std::string_view accelerator) const {
    auto name = canonical(accelerator);
    std::lock_guard g(m_);
    return name && handlers_.contains(*name);
}

void SimShortcuts::refuse(std::string message) {
    std::lock_guard g(m_);
    refusal_ = std::move(message);
}

Result<std::uint64_t> SimPower::subscribe(Handler handler) {
    std::lock_guard g(m_);
    if (!refusal_.empty()) return fail(refusal_);
    const auto id = next_++;
    handlers_[id] = std::make_shared<Handler>(std::move(handler));
    return id;
}

void SimPower::unsubscribe(std::uint64_t handle) {
    std::lock_guard g(m_);
    handlers_.erase(handle);
}

void SimPower::broadcast(std::uint32_t type) {
    std::vector<std::shared_ptr<Handler>> hs;
    {
        std::lock_guard g(m_);
        for (const auto& [id, h] : handlers_) hs.push_back(h);
    }
    for (const auto& h : hs)
        if (*h) (*h)(type);
}

std::size_t SimPower::subscribers() const {
    std::lock_guard g(m_);
    return handlers_.size();
}

void SimPower::refuse(std::string message) {
    std::lock_guard g(m_);
    refusal_ = std::move(message);
}

Result<std::optional<std::uint32_t>> SimForeground::foreground_pid() {
    std::lock_guard g(m_);
    ++queries_;
    if (!unavailable_.empty()) return fail(unavailable_);
    return window_.pid;
}

Result<ForegroundWindow::Window> SimForeground::foreground_window() {
    std::lock_guard g(m_);
    ++queries_;
    if (!unavailable_.empty()) return fail(unavailable_);
    return window_;
}

std::optional<std::uint32_t> SimForeground::notification_state() {
    std::lock_guard g(m_);
    return notification_;
}

void SimForeground::set_foreground(std::optional<std::uint32_t> pid) {
    std::lock_guard g(m_);
    window_ = Window{pid.has_value(), pid, false, false};
}

void SimForeground::set_window(std::optional<std::uint32_t> pid, bool fullscreen, bool shell) {
    std::lock_guard g(m_);
    window_ = Window{true, pid, fullscreen, shell};
}

void SimForeground::set_notification_state(std::optional<std::uint32_t> state) {
    std::lock_guard g(m_);
    notification_ = state;
}

void SimForeground::set_unavailable(std::string reason) {
    std::lock_guard g(m_);
    unavailable_ = std::move(reason);
}

std::uint64_t SimForeground::queries() const {
    std::lock_guard g(m_);
    return queries_;
}

}  // namespace bnk::platform::sim
