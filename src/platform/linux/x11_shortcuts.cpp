// System-wide shortcuts on X11: a key grab on the root window through a connection of
// our own (xcb reports each request's error to the caller, so no process-wide X error
// handler is touched), and a thread that hands key presses and releases to handlers.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/services.hpp"
#include "crash/threads.hpp"

namespace bnk::platform {

namespace {

// Lock and NumLock (Mod2) must not stop a shortcut, so each grab is made four times.
constexpr std::uint16_t kIgnored[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr std::uint16_t kMeaningful =
    XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;

std::optional<std::uint32_t> keysym_of(const std::string& key) {
    if (key.size() == 1) {
        const char c = key[0];
        if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A' + 'a');
        if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c);
        return std::nullopt;
    }
    static const std::map<std::string, std::uint32_t> named = {
        {"Space", 0x20},      {"Enter", 0xff0d},   {"Tab", 0xff09},     {"Escape", 0xff1b},
        {"Backspace", 0xff08}, {"Delete", 0xffff}, {"Insert", 0xff63},  {"Home", 0xff50},
        {"End", 0xff57},      {"PageUp", 0xff55},  {"PageDown", 0xff56}, {"Left", 0xff51},
        {"Up", 0xff52},       {"Right", 0xff53},   {"Down", 0xff54}};
    if (auto it = named.find(key); it != named.end()) return it->second;
    if (key[0] == 'F') return 0xffbe + static_cast<std::uint32_t>(std::atoi(key.c_str() + 1) - 1);
    return std::nullopt;
}

class X11Shortcuts final : public GlobalShortcuts {
public:
    ~X11Shortcuts() override {
        std::unique_lock lk(m_);
        if (!conn_) return;
        const std::uint64_t one = 1;
        (void)::write(wake_, &one, sizeof one);
        lk.unlock();
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(conn_);
        ::close(wake_);
    }

    Status register_shortcut(std::string_view accelerator, Handler handler) override {
        auto acc = parse_accelerator(accelerator);
        if (!acc) return fail(acc.error());
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const char* session = std::getenv("XDG_SESSION_TYPE");
        if ((wayland && *wayland) || (session && std::string_view(session) == "wayland"))
            return fail("global shortcuts cannot be registered in a Wayland session");
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) return fail("no X display to register global shortcuts on");

        std::lock_guard g(m_);
        if (auto s = connect_locked(); !s) return s;
        auto sym = keysym_of(acc->key);
        auto code = sym ? keycode_locked(*sym) : std::nullopt;
        if (!code) return fail("the key " + acc->key + " is not on this keyboard");
        std::uint16_t mods = 0;
        if (acc->ctrl) mods |= XCB_MOD_MASK_CONTROL;
        if (acc->shift) mods |= XCB_MOD_MASK_SHIFT;
        if (acc->alt) mods |= XCB_MOD_MASK_1;
        if (acc->super) mods |= XCB_MOD_MASK_4;

        const std::string name = accelerator_text(*acc);
        ungrab_locked(name);
        std::vector<xcb_void_cookie_t> cookies;
        for (auto extra : kIgnored)
            cookies.push_back(xcb_grab_key_checked(conn_, 1, root_, static_cast<std::uint16_t>(mods | extra), *code,
                                                   XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        bool taken = false;
        for (auto c : cookies) {
            if (xcb_generic_error_t* e = xcb_request_check(conn_, c)) {
                taken = true;
                std::free(e);
            }
        }
        if (taken) {
            for (auto extra : kIgnored)
                xcb_ungrab_key(conn_, *code, root_, static_cast<std::uint16_t>(mods | extra));
            xcb_flush(conn_);
            return fail("another program already uses " + name);
        }
        grabs_[name] = Grab{*code, mods, std::make_shared<Handler>(std::move(handler))};
        return {};
    }

    void unregister_shortcut(std::string_view accelerator) override {
        auto acc = parse_accelerator(accelerator);
        if (!acc) return;
        std::lock_guard g(m_);
        ungrab_locked(accelerator_text(*acc));
    }

private:
    struct Grab {
        xcb_keycode_t code;
        std::uint16_t mods;
        std::shared_ptr<Handler> handler;
    };

    Status connect_locked() {
        if (conn_) return {};
        int screen = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &screen);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return fail("could not open the X display for global shortcuts");
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(c);
            return fail("the X display has no screen");
        }
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_ < 0) {
            xcb_disconnect(c);
            return fail("could not create the shortcut thread's wake-up");
        }
        conn_ = c;
        root_ = it.data->root;
        try {
            thread_ = crash::start_thread("bnk-shortcuts", [this] { run(); });
        } catch (const std::system_error& e) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
            ::close(wake_);
            return fail(std::string("could not start the shortcut thread: ") + e.what());
        }
        return {};
    }

    std::optional<xcb_keycode_t> keycode_locked(std::uint32_t sym) {
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        const auto first = setup->min_keycode;
        const auto count = static_cast<std::uint8_t>(setup->max_keycode - first + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, first, count), nullptr);
        if (!reply) return std::nullopt;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int per = reply->keysyms_per_keycode;
        std::optional<xcb_keycode_t> found;
        for (int k = 0; k < count && !found; ++k)
            for (int j = 0; j < per; ++j)
                if (syms[k * per + j] == sym) {
                    found = static_cast<xcb_keycode_t>(first + k);
                    break;
                }
        std::free(reply);
        return found;
    }

    void ungrab_locked(const std::string& name) {
        auto it = grabs_.find(name);
        if (it == grabs_.end()) return;
        for (auto extra : kIgnored)
            xcb_ungrab_key(conn_, it->second.code, root_, static_cast<std::uint16_t>(it->second.mods | extra));
        xcb_flush(conn_);
        grabs_.erase(it);
    }

    void run() {
        const int xfd = xcb_get_file_descriptor(conn_);
        for (;;) {
            pollfd fds[2] = {{xfd, POLLIN, 0}, {wake_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
            if (fds[1].revents) return;
            if (xcb_connection_has_error(conn_)) return;
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
                const auto type = ev->response_type & 0x7f;
                if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
                    auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
                    deliver(k->detail, static_cast<std::uint16_t>(k->state & kMeaningful), type == XCB_KEY_PRESS);
                }
                std::free(ev);
            }
        }
    }

    void deliver(xcb_keycode_t code, std::uint16_t mods, bool pressed) {
        std::shared_ptr<Handler> h;
        {
            std::lock_guard g(m_);
            for (const auto& [name, grab] : grabs_)
                if (grab.code == code && grab.mods == mods) h = grab.handler;
        }
        if (h && *h) (*h)(pressed);
    }

    std::mutex m_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    int wake_ = -1;
    std::thread thread_;
    std::map<std::string, Grab> grabs_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_x11_shortcuts() { return std::make_unique<X11Shortcuts>(); }

}  // namespace bnk::platform
