/*
 * Implements the application handle as several small stores, each with its own mutex: states,
 * listeners with the front-end host, windows, trays, the setup hook and exit. Window and tray
 * calls change the model under its lock, let go, and only then tell the host, which can therefore
 * read the model back. Events go to the host first and then to the listeners, on the sender's
 * thread. Exit runs in two steps: request_exit() wakes wait_for_exit(), and shutdown() then runs
 * the exit listeners and stops the runtime.
 */
#include "shell/app.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "json/excerpt.hpp"
#include "log/log.hpp"
#include "shell/runtime.hpp"

namespace bnk::shell {

App::App(AppConfig config)
    : runtime_(std::make_unique<Runtime>(config.worker_threads, config.blocking_threads)) {}

// Does nothing more if shutdown() was called before. Otherwise the exit listeners run here, where
// an exception let out of one would end the process.
App::~App() { shutdown(); }

bool App::manage_erased(std::type_index type, std::shared_ptr<void> state) {
    std::lock_guard g(states_mutex_);
    // emplace leaves an existing entry alone, so the first state of a type stays. The separate
    // list is needed because the map is sorted by type, not by registration.
    if (!states_.emplace(type, std::move(state)).second) return false;
    registered_.push_back(type);
    return true;
}

std::vector<std::string> App::registered_types() const {
    std::lock_guard g(states_mutex_);
    std::vector<std::string> out;
    out.reserve(registered_.size());
    for (const auto& t : registered_) out.emplace_back(t.name());
    return out;
}

// The key is the exact type given to manage(), which is what makes the cast back in try_state()
// valid; a state registered as a derived type is not found under its base. The returned pointer
// keeps the state alive after the lock is gone.
std::shared_ptr<void> App::find_erased(std::type_index type) const {
    std::lock_guard g(states_mutex_);
    auto it = states_.find(type);
    return it == states_.end() ? nullptr : it->second;
}

// Copies the list, adds the entry and swaps the new list in. Ids count up from 1 and are not
// reused, so an old id cannot remove a newer listener.
App::ListenerId App::listen(std::string event, Listener fn) {
    auto shared_fn = std::make_shared<Listener>(std::move(fn));
    std::lock_guard g(listeners_mutex_);
    const ListenerId id = next_listener_++;
    auto next = std::make_shared<std::vector<ListenerEntry>>();
    next->reserve(listeners_->size() + 1);
    next->insert(next->end(), listeners_->begin(), listeners_->end());
    next->push_back({id, std::move(event), std::move(shared_fn)});
    listeners_ = std::move(next);
    return id;
}

void App::unlisten(ListenerId id) {
    // Let go of after the lock: it may hold the last reference to the listener.
    std::shared_ptr<const std::vector<ListenerEntry>> old;
    std::lock_guard g(listeners_mutex_);
    const auto it = std::find_if(listeners_->begin(), listeners_->end(), [id](const ListenerEntry& e) { return e.id == id; });
    if (it == listeners_->end()) return;
    auto next = std::make_shared<std::vector<ListenerEntry>>();
    next->reserve(listeners_->size() - 1);
    next->insert(next->end(), listeners_->begin(), it);
    next->insert(next->end(), std::next(it), listeners_->end());
    // `old` is declared before the guard and so destroyed after it: a listener's destructor may
    // call back into the app without blocking on this mutex. An unknown id has already returned
    // above.
    old = std::exchange(listeners_, std::move(next));
}

void App::set_frontend(std::shared_ptr<FrontendHost> host) {
    std::lock_guard g(listeners_mutex_);
    frontend_ = std::move(host);
}

void App::deliver(std::string_view window, std::string_view event, const std::string& payload) {
    // Listeners run outside the lock so that they may emit or (un)listen themselves; they
    // are the ones listening when the event was sent.
    std::shared_ptr<const std::vector<ListenerEntry>> targets;
    std::shared_ptr<FrontendHost> host;
    {
        std::lock_guard g(listeners_mutex_);
        host = frontend_;
        targets = listeners_;
    }
    // The host is called outside the try block below, so an exception from it reaches the sender
    // and the listeners do not hear the event.
    if (host) host->deliver_event(window, event, payload);
    // The list is the one taken above: a listener removed by an earlier one during this event is
    // still called, and one added meanwhile waits for the next event. A standard exception from
    // one is logged and the rest still run.
    for (const auto& e : *targets) {
        if (!e.event.empty() && e.event != event) continue;
        try {
            (*e.fn)(event, payload);
        } catch (const std::exception& ex) {
            log::error("brannock_lib::shell", "shell: a listener of {} failed: {}", event, ex.what());
        }
    }
}

void App::emit(std::string_view event, std::string payload) { deliver({}, event, payload); }

void App::emit_to(std::string_view window, std::string_view event, std::string payload) {
    deliver(window, event, payload);
}

// A window with a known label is replaced whole and keeps its place in the order. The host is not
// told.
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

// The two locks are taken one after the other, never nested, and both are free when the host is
// called. True means that the label is known, even with no host to show it.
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
        // The minimized flag is left as it was; show_window() clears it.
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

std::shared_ptr<FrontendHost> App::host() const {
    std::lock_guard g(listeners_mutex_);
    return frontend_;
}

// A tray with the same id is replaced, handlers included.
Status App::create_tray(TrayIconSpec spec) {
    // Copied first, because parts of spec are moved away below and the id is needed until the end.
    const std::string id = spec.id;
    {
        std::lock_guard g(tray_mutex_);
        TrayEntry e;
        // `shown` starts false and turns true only after the host has drawn the icon.
        e.state = {spec.id, std::move(spec.tooltip), std::move(spec.menu), spec.menu_on_left_click, false};
        // Held by shared pointer so that an event can take the handler out of the lock, and a
        // handler that is running survives the replacement of its tray.
        e.on_menu = std::make_shared<std::function<void(std::string_view)>>(std::move(spec.on_menu));
        e.on_icon = std::make_shared<std::function<void(const TrayIconEvent&)>>(std::move(spec.on_icon));
        std::erase_if(trays_, [&](const TrayEntry& t) { return t.state.id == id; });
        trays_.push_back(std::move(e));
    }
    auto h = host();
    // Called with tray_mutex_ free, since the host reads the model through tray(), which locks it.
    Status shown = h ? h->show_tray(id) : Status(fail("this front-end shows no tray icon"));
    if (shown) {
        std::lock_guard g(tray_mutex_);
        // Looked up again by id: the list may have changed while the lock was free.
        for (auto& t : trays_)
            if (t.state.id == id) t.state.shown = true;
    }
    return shown;
}

std::optional<TrayIconState> App::tray(std::string_view id) const {
    std::lock_guard g(tray_mutex_);
    for (const auto& t : trays_)
        if (t.state.id == id) return t.state;
    return std::nullopt;
}

bool App::set_tray_tooltip(std::string_view id, std::string text) {
    {
        std::lock_guard g(tray_mutex_);
        auto it = std::find_if(trays_.begin(), trays_.end(), [&](const TrayEntry& t) { return t.state.id == id; });
        if (it == trays_.end()) return false;
        it->state.tooltip = std::move(text);
    }
    if (auto h = host()) h->tray_changed(id);
    return true;
}

// `fn` runs with tray_mutex_ held, so it must only edit the entry it is given; calling a tray
// method of the app from it would deadlock.
bool App::update_tray_entry(std::string_view id, std::string_view entry,
                            const std::function<void(TrayMenuEntry&)>& fn) {
    {
        std::lock_guard g(tray_mutex_);
        auto it = std::find_if(trays_.begin(), trays_.end(), [&](const TrayEntry& t) { return t.state.id == id; });
        if (it == trays_.end()) return false;
        // Entries without an id never match, not even when `entry` is empty.
        auto e = std::find_if(it->state.menu.begin(), it->state.menu.end(),
                              [&](const TrayMenuEntry& m) { return !m.id.empty() && m.id == entry; });
        if (e == it->state.menu.end()) return false;
        fn(*e);
    }
    if (auto h = host()) h->tray_changed(id);
    return true;
}

void App::tray_menu_event(std::string_view id, std::string_view entry) {
    std::shared_ptr<std::function<void(std::string_view)>> fn;
    {
        std::lock_guard g(tray_mutex_);
        for (const auto& t : trays_)
            if (t.state.id == id) fn = t.on_menu;
    }
    // Runs unlocked, so the handler may call update_tray_entry() or create_tray(). An unknown tray
    // or an empty handler is ignored.
    if (fn && *fn) (*fn)(entry);
}

void App::tray_icon_event(std::string_view id, const TrayIconEvent& event) {
    std::shared_ptr<std::function<void(const TrayIconEvent&)>> fn;
    {
        std::lock_guard g(tray_mutex_);
        for (const auto& t : trays_)
            if (t.state.id == id) fn = t.on_icon;
    }
    if (fn && *fn) (*fn)(event);
}

// A label the app does not know gives none without asking the host.
std::optional<std::uint64_t> App::native_window_handle(std::string_view label) {
    if (!window(label)) return std::nullopt;
    auto h = host();
    return h ? h->native_window_handle(label) : std::nullopt;
}

void App::set_setup_hook(std::function<void(App&)> hook) {
    std::lock_guard g(setup_mutex_);
    setup_hook_ = std::move(hook);
}

void App::run_setup_hook() {
    std::function<void(App&)> hook;
    {
        std::lock_guard g(setup_mutex_);
        if (setup_ran_) return;
        // Set before the hook runs and even when there is none: a hook that calls back in here
        // returns at once, and one installed after the first run is never called.
        setup_ran_ = true;
        hook = std::move(setup_hook_);
    }
    if (hook) hook(*this);
}

void App::set_invoke_handler(InvokeHandler handler) { invoke_handler_.store(handler); }

void App::invoke(InvokeRequest&& req) {
    InvokeHandler handler = invoke_handler_.load();
    // A handler that throws answers its call with the reason (a reply it already
    // moved away answers for itself when dropped).
    try {
        // std::move only casts here, so a handler that returns false without taking anything
        // leaves the request whole for the reply at the end. With no handler installed, every
        // command is answered as not found.
        if (handler && handler(*this, std::move(req))) return;
    } catch (const std::exception& e) {
        req.reply.reject("Command " + bnk::json::excerpt(req.command) + " failed: " + e.what());
        return;
    } catch (...) {
        req.reply.reject("Command " + bnk::json::excerpt(req.command) + " failed");
        return;
    }
    // Not handled: the request is still ours.
    req.reply.reject("Command " + bnk::json::excerpt(req.command) + " not found");
}

void App::spawn(std::function<void()> task) { runtime_->spawn(std::move(task)); }

void App::spawn_blocking(std::function<void()> task) { runtime_->spawn_blocking(std::move(task)); }

void App::request_exit(int code) {
    {
        std::lock_guard g(exit_mutex_);
        // The first request decides the code: request_exit(3) followed by request_exit(0) still
        // ends with 3.
        if (!exit_requested_.load()) exit_code_ = code;
        // Set under the mutex so that a waiter cannot miss the wake-up between testing the flag
        // and going to sleep.
        exit_requested_.store(true);
    }
    exit_cv_.notify_all();
}

void App::request_restart() {
    // Set before the exit flag, so that whoever wakes from wait_for_exit() already sees the
    // restart. If an exit was requested earlier, its code stays.
    restart_requested_.store(true);
    request_exit(0);
}

// Returns at once when the exit was requested before the call. It does not shut anything down;
// that is left to shutdown().
int App::wait_for_exit() {
    std::unique_lock lk(exit_mutex_);
    exit_cv_.wait(lk, [this] { return exit_requested_.load(); });
    return exit_code_;
}

// Register before shutdown() takes the list; a function added later is not run.
void App::on_exit(std::function<void()> fn) {
    std::lock_guard g(exit_mutex_);
    exit_listeners_.push_back(std::move(fn));
}

void App::shutdown() {
    std::vector<std::function<void()>> listeners;
    {
        std::lock_guard g(exit_mutex_);
        // Only the first caller goes on. A second one returns at once, perhaps while the first is
        // still running listeners.
        if (shut_down_) return;
        shut_down_ = true;
        listeners = std::move(exit_listeners_);
    }
    // Run without the lock, so a listener may call request_exit() or on_exit(). The runtime stops
    // last and is still there for them.
    for (auto& fn : listeners) fn();
    runtime_->stop();
}

}  // namespace bnk::shell
