#include "shell/app.hpp"

#include <algorithm>

#include "crash/log.hpp"
#include "shell/runtime.hpp"

namespace bnk::shell {

App::App(AppConfig config)
    : runtime_(std::make_unique<Runtime>(config.worker_threads, config.blocking_threads)) {}

App::~App() { shutdown(); }

bool App::manage_erased(std::type_index type, std::shared_ptr<void> state) {
    std::lock_guard g(states_mutex_);
    return states_.emplace(type, std::move(state)).second;
}

std::shared_ptr<void> App::find_erased(std::type_index type) const {
    std::lock_guard g(states_mutex_);
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
}

App::ListenerId App::listen(std::string event, Listener fn) {
    std::lock_guard g(listeners_mutex_);
    const ListenerId id = next_listener_++;
    listeners_.push_back({id, std::move(event), std::make_shared<Listener>(std::move(fn))});
    return id;
}

void App::unlisten(ListenerId id) {
    std::lock_guard g(listeners_mutex_);
    std::erase_if(listeners_, [id](const ListenerEntry& e) { return e.id == id; });
}

void App::set_frontend(std::shared_ptr<FrontendHost> host) {
    std::lock_guard g(listeners_mutex_);
    frontend_ = std::move(host);
}

void App::deliver(std::string_view window, std::string_view event, const std::string& payload) {
    // Listeners run outside the lock so that they may emit or (un)listen themselves.
    std::vector<std::shared_ptr<Listener>> targets;
    std::shared_ptr<FrontendHost> host;
    {
        std::lock_guard g(listeners_mutex_);
        host = frontend_;
        for (const auto& e : listeners_)
            if (e.event.empty() || e.event == event) targets.push_back(e.fn);
    }
    if (host) host->deliver_event(window, event, payload);
    for (const auto& fn : targets) {
        try {
            (*fn)(event, payload);
        } catch (const std::exception& ex) {
            log::error("brannock_lib::shell", "shell: a listener of {} failed: {}", event, ex.what());
        }
    }
}

void App::emit(std::string_view event, std::string payload) { deliver({}, event, payload); }

void App::emit_to(std::string_view window, std::string_view event, std::string payload) {
    deliver(window, event, payload);
}

void App::add_window(WindowState w) {
    {
        std::lock_guard g(windows_mutex_);
        auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowState& x) { return x.label == w.label; });
        if (it != windows_.end()) *it = std::move(w);
        else windows_.push_back(std::move(w));
    }
}

std::optional<WindowState> App::window(std::string_view label) const {
    std::lock_guard g(windows_mutex_);
    for (const auto& w : windows_)
        if (w.label == label) return w;
    return std::nullopt;
}

bool App::show_window(std::string_view label) {
    std::shared_ptr<FrontendHost> host;
    {
        std::lock_guard g(windows_mutex_);
        auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowState& x) { return x.label == label; });
        if (it == windows_.end()) return false;
        it->visible = true;
        it->minimized = false;
        it->focused = true;
    }
    {
        std::lock_guard g(listeners_mutex_);
        host = frontend_;
    }
    if (host) host->window_changed(label);
    return true;
}

bool App::hide_window(std::string_view label) {
    std::shared_ptr<FrontendHost> host;
    {
        std::lock_guard g(windows_mutex_);
        auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowState& x) { return x.label == label; });
        if (it == windows_.end()) return false;
        it->visible = false;
        it->focused = false;
    }
    {
        std::lock_guard g(listeners_mutex_);
        host = frontend_;
    }
    if (host) host->window_changed(label);
    return true;
}

std::vector<std::string> App::window_labels() const {
    std::lock_guard g(windows_mutex_);
    std::vector<std::string> out;
    for (const auto& w : windows_) out.push_back(w.label);
    return out;
}

void App::set_invoke_handler(InvokeHandler handler) { invoke_handler_.store(handler); }

void App::invoke(InvokeRequest&& req) {
    InvokeHandler handler = invoke_handler_.load();
    if (handler && handler(*this, std::move(req))) return;
    // Not handled: the request is still ours.
    req.reply.reject("Command " + req.command + " not found");
}

void App::spawn(std::function<void()> task) { runtime_->spawn(std::move(task)); }

void App::spawn_blocking(std::function<void()> task) { runtime_->spawn_blocking(std::move(task)); }

void App::request_exit(int code) {
    {
        std::lock_guard g(exit_mutex_);
        if (!exit_requested_.load()) exit_code_ = code;
        exit_requested_.store(true);
    }
    exit_cv_.notify_all();
}

void App::request_restart() {
    restart_requested_.store(true);
    request_exit(0);
}

int App::wait_for_exit() {
    std::unique_lock lk(exit_mutex_);
    exit_cv_.wait(lk, [this] { return exit_requested_.load(); });
    return exit_code_;
}

void App::on_exit(std::function<void()> fn) {
    std::lock_guard g(exit_mutex_);
    exit_listeners_.push_back(std::move(fn));
}

void App::shutdown() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard g(exit_mutex_);
        if (shut_down_) return;
        shut_down_ = true;
        listeners = std::move(exit_listeners_);
    }
    for (auto& fn : listeners) fn();
    runtime_->stop();
}

}  // namespace bnk::shell
