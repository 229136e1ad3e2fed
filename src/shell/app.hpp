#pragma once
// The application handle: what command handlers and modules reach of the desktop
// shell. It holds the module state objects (one per type), sends events to the
// front-end windows and to back-end listeners, knows the windows by label, runs the
// async runtime and carries exit and restart requests.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "result.hpp"
#include "shell/invoke.hpp"
#include "shell/tray.hpp"

namespace bnk::shell {

class Runtime;

// A front-end host (desktop web view or browser bridge) that delivers events to
// windows and answers window operations. Without one, events reach only back-end
// listeners.
class FrontendHost {
public:
    virtual ~FrontendHost() = default;
    // `window` empty: every window.
    virtual void deliver_event(std::string_view window, std::string_view event, std::string_view payload) = 0;
    virtual void window_changed(std::string_view /*label*/) {}
    // Draws the tray icon `id` from the app's model (App::tray); fails when this host
    // has no tray.
    virtual Status show_tray(std::string_view /*id*/) { return fail("this front-end shows no tray icon"); }
    virtual void tray_changed(std::string_view /*id*/) {}
    // The native handle of a window, asked on the host's own loop; none when the
    // window is not open.
    virtual std::optional<std::uint64_t> native_window_handle(std::string_view /*label*/) { return std::nullopt; }
};

struct WindowState {
    std::string label;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
};

class App;
// Dispatches one call; returns false when the command name is unknown, leaving the
// request (and its reply) with the caller.
using InvokeHandler = bool (*)(App&, InvokeRequest&&);

struct AppConfig {
    unsigned worker_threads = 0;    // 0: one per core, at least 2
    unsigned blocking_threads = 16;
};

class App : public std::enable_shared_from_this<App> {
public:
    explicit App(AppConfig config = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // ---- module state objects ----
    // Registers `state` under its type; a second registration of a type is refused.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
    }
    template <class T>
    std::shared_ptr<T> try_state() const {
        return std::static_pointer_cast<T>(find_erased(std::type_index(typeid(T))));
    }
    // The states' start records: their types' names (as the compiler spells them), in
    // the order the states were registered.
    std::vector<std::string> registered_types() const;

    // ---- events ----
    using ListenerId = std::uint64_t;
    using Listener = std::function<void(std::string_view event, const std::string& payload)>;
    // Back-end listener of one event name (empty name: every event).
    ListenerId listen(std::string event, Listener fn);
    void unlisten(ListenerId id);
    // Sends an event (compact JSON payload) to every front-end window and listener.
    void emit(std::string_view event, std::string payload);
    // Sends an event to one window only (listeners hear it too).
    void emit_to(std::string_view window, std::string_view event, std::string payload);
    void set_frontend(std::shared_ptr<FrontendHost> host);

    // ---- windows ----
    void add_window(WindowState w);
    std::optional<WindowState> window(std::string_view label) const;
    bool show_window(std::string_view label);  // shows, unminimises and focuses
    bool hide_window(std::string_view label);
    std::vector<std::string> window_labels() const;

    // ---- tray ----
    // Keeps the model and asks the front-end host to draw it; the model stays (and its
    // handlers work) when the host cannot draw it, and the error says why.
    Status create_tray(TrayIconSpec spec);
    std::optional<TrayIconState> tray(std::string_view id) const;
    bool set_tray_tooltip(std::string_view id, std::string text);
    // Changes one menu entry; false when the tray or the entry does not exist.
    bool update_tray_entry(std::string_view id, std::string_view entry, const std::function<void(TrayMenuEntry&)>& fn);
    // From the host: a chosen menu entry, a mouse event on the icon.
    void tray_menu_event(std::string_view id, std::string_view entry);
    void tray_icon_event(std::string_view id, const TrayIconEvent& event);
    std::optional<std::uint64_t> native_window_handle(std::string_view label);

    // ---- setup hook ----
    // The hook the host runs once its event loop has started.
    void set_setup_hook(std::function<void(App&)> hook);
    // Runs the hook on the first call; later calls do nothing.
    void run_setup_hook();

    // ---- commands ----
    void set_invoke_handler(InvokeHandler handler);
    // Hands one call to the invoke handler; unknown names are answered
    // "Command <name> not found".
    void invoke(InvokeRequest&& req);

    // ---- async runtime ----
    // A detached task on the worker pool; its only output is what it does itself.
    void spawn(std::function<void()> task);
    // A detached task on the pool for blocking work.
    void spawn_blocking(std::function<void()> task);

    // ---- lifecycle ----
    void request_exit(int code);
    void request_restart();
    bool exit_requested() const { return exit_requested_.load(); }
    bool restart_requested() const { return restart_requested_.load(); }
    // Blocks until an exit or restart is requested; returns the exit code.
    int wait_for_exit();
    // Listeners of the final exit (run once, in registration order, by shutdown()).
    void on_exit(std::function<void()> fn);
    // Runs the exit listeners and stops the runtime (waiting for running tasks).
    void shutdown();

private:
    bool manage_erased(std::type_index type, std::shared_ptr<void> state);
    std::shared_ptr<void> find_erased(std::type_index type) const;
    void deliver(std::string_view window, std::string_view event, const std::string& payload);

    mutable std::mutex states_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
    std::vector<std::type_index> registered_;

    mutable std::mutex listeners_mutex_;
    struct ListenerEntry {
        ListenerId id;
        std::string event;
        std::shared_ptr<Listener> fn;
    };
    // Replaced whole on every change, never changed in place: a delivery holds the list
    // it started with, so an event costs no copy of it.
    std::shared_ptr<const std::vector<ListenerEntry>> listeners_ = std::make_shared<std::vector<ListenerEntry>>();
    ListenerId next_listener_ = 1;
    std::shared_ptr<FrontendHost> frontend_;

    mutable std::mutex windows_mutex_;
    std::vector<WindowState> windows_;

    std::atomic<InvokeHandler> invoke_handler_{nullptr};

    struct TrayEntry {
        TrayIconState state;
        std::shared_ptr<std::function<void(std::string_view)>> on_menu;
        std::shared_ptr<std::function<void(const TrayIconEvent&)>> on_icon;
    };
    mutable std::mutex tray_mutex_;
    std::vector<TrayEntry> trays_;
    std::shared_ptr<FrontendHost> host() const;

    std::mutex setup_mutex_;
    std::function<void(App&)> setup_hook_;
    bool setup_ran_ = false;

    std::unique_ptr<Runtime> runtime_;

    std::mutex exit_mutex_;
    std::condition_variable exit_cv_;
    std::atomic<bool> exit_requested_{false};
    std::atomic<bool> restart_requested_{false};
    int exit_code_ = 0;
    std::vector<std::function<void()>> exit_listeners_;
    bool shut_down_ = false;
};

}  // namespace bnk::shell
