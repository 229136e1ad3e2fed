// System-wide shortcuts on X11: a key grab on the root window through a connection of
// our own (xcb reports each request's error to the caller, so no process-wide X error
// handler is touched). One thread, "bnk-shortcuts", owns the connection: it carries out
// every grab and ungrab (other threads post the request and wait for its answer) and
// hands key presses and releases to the handlers. XKB's detectable auto-repeat, and a
// per-grab key-down flag, make a held key one press and one release.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// The XKB header names a field "explicit", a C++ keyword.
#define explicit xkb_explicit
#include <xcb/xkb.h>
#undef explicit

#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "log/threads.hpp"
#include "platform/services.hpp"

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

Status session_check() {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    const char* session = std::getenv("XDG_SESSION_TYPE");
    if ((wayland && *wayland) || (session && std::string_view(session) == "wayland"))
        return fail("global shortcuts cannot be registered in a Wayland session");
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return fail("no X display to register global shortcuts on");
    return {};
}

class X11Shortcuts final : public GlobalShortcuts {
public:
    ~X11Shortcuts() override {
        std::unique_lock lk(m_);
        if (!conn_) return;
        stopping_ = true;
        wake_locked();
        lk.unlock();
        if (thread_.joinable()) thread_.join();
        // Requests that never ran count as failed.
        for (auto& r : queue_) r.reply.set_value(fail("the shortcut thread has stopped"));
        xcb_disconnect(conn_);
        ::close(wake_);
    }

    Status register_shortcut(std::string_view accelerator, Handler handler) override {
        auto acc = parse_accelerator(accelerator);
        if (!acc) return fail(acc.error());
        if (auto s = session_check(); !s) return s;
        auto h = std::make_shared<Handler>(std::move(handler));
        return on_thread([this, a = *acc, h]() mutable { return grab(a, std::move(h)); });
    }

    void unregister_shortcut(std::string_view accelerator) override {
        auto acc = parse_accelerator(accelerator);
        if (!acc) return;
        {
            std::lock_guard g(m_);
            if (!conn_) return;  // nothing was ever grabbed
        }
        // Once the thread has stopped its grabs are gone with the connection.
        (void)on_thread([this, name = accelerator_text(*acc)] {
            ungrab(name);
            return Status{};
        });
    }

private:
    struct Grab {
        xcb_keycode_t code;
        std::uint16_t mods;
        std::shared_ptr<Handler> handler;
        bool down = false;
    };
    struct Request {
        std::function<Status()> work;
        std::promise<Status> reply;
    };

    // Runs `work` on the connection's thread and waits for its answer; at once when
    // called there (a handler that registers).
    Status on_thread(std::function<Status()> work) {
        std::future<Status> answer;
        {
            std::lock_guard g(m_);
            if (auto s = connect_locked(); !s) return s;
            const bool here = std::this_thread::get_id() == thread_.get_id();
            if (!here) {
                if (stopping_ || stopped_) return fail("the shortcut thread has stopped");
                Request r{std::move(work), {}};
                answer = r.reply.get_future();
                queue_.push_back(std::move(r));
                wake_locked();
            }
        }
        if (!answer.valid()) return work();
        return answer.get();
    }

    void wake_locked() {
        const std::uint64_t one = 1;
        (void)::write(wake_, &one, sizeof one);
    }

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
        detectable_repeat_ = ask_detectable_repeat(c);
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

    // Asks the server to report a held key as presses without releases in between.
    static bool ask_detectable_repeat(xcb_connection_t* c) {
        auto* use = xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr);
        const bool have = use && use->supported;
        std::free(use);
        if (!have) return false;
        constexpr std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
        auto* r = xcb_xkb_per_client_flags_reply(
            c, xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr);
        const bool on = r && (r->supported & flag) && (r->value & flag);
        std::free(r);
        return on;
    }

    std::optional<xcb_keycode_t> keycode(std::uint32_t sym) {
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

    // On the connection's thread.
    Status grab(const Accelerator& acc, std::shared_ptr<Handler> handler) {
        auto sym = keysym_of(acc.key);
        auto code = sym ? keycode(*sym) : std::nullopt;
        if (!code) return fail("the key " + acc.key + " is not on this keyboard");
        std::uint16_t mods = 0;
        if (acc.ctrl) mods |= XCB_MOD_MASK_CONTROL;
        if (acc.shift) mods |= XCB_MOD_MASK_SHIFT;
        if (acc.alt) mods |= XCB_MOD_MASK_1;
        if (acc.super) mods |= XCB_MOD_MASK_4;

        const std::string name = accelerator_text(acc);
        ungrab(name);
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
        grabs_[name] = Grab{*code, mods, std::move(handler)};
        return {};
    }

    void ungrab(const std::string& name) {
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
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents) {
                std::uint64_t n = 0;
                (void)::read(wake_, &n, sizeof n);
            }
            std::deque<Request> work;
            {
                std::lock_guard g(m_);
                if (stopping_) break;
                work.swap(queue_);
            }
            for (auto& r : work) r.reply.set_value(r.work());
            if (xcb_connection_has_error(conn_)) break;
            std::vector<xcb_generic_event_t*> events;
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) events.push_back(ev);
            for (std::size_t i = 0; i < events.size(); ++i) {
                const auto type = events[i]->response_type & 0x7f;
                if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) continue;
                auto* k = reinterpret_cast<xcb_key_press_event_t*>(events[i]);
                // Without detectable auto-repeat a held key sends release and press at one
                // time stamp: neither is a real key-up nor a key-down.
                if (!detectable_repeat_ && type == XCB_KEY_RELEASE && i + 1 < events.size() &&
                    (events[i + 1]->response_type & 0x7f) == XCB_KEY_PRESS) {
                    auto* next = reinterpret_cast<xcb_key_press_event_t*>(events[i + 1]);
                    if (next->detail == k->detail && next->time == k->time) {
                        ++i;
                        continue;
                    }
                }
                deliver(k->detail, static_cast<std::uint16_t>(k->state & kMeaningful), type == XCB_KEY_PRESS);
            }
            for (auto* ev : events) std::free(ev);
        }
        std::lock_guard g(m_);
        stopped_ = true;
        for (auto& r : queue_) r.reply.set_value(fail("the shortcut thread has stopped"));
        queue_.clear();
    }

    void deliver(xcb_keycode_t code, std::uint16_t mods, bool pressed) {
        std::shared_ptr<Handler> h;
        for (auto& [name, grab] : grabs_) {
            if (grab.code != code) continue;
            if (pressed) {
                // A repeat of a key that is already down is no new press.
                if (grab.mods != mods || grab.down) continue;
                grab.down = true;
            } else {
                // The release counts whatever modifiers were let go first.
                if (!grab.down) continue;
                grab.down = false;
            }
            h = grab.handler;
            break;
        }
        if (h && *h) (*h)(pressed);
    }

    std::mutex m_;  // the connection's set-up and the request queue
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    int wake_ = -1;
    bool detectable_repeat_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
    std::deque<Request> queue_;
    std::thread thread_;
    // Only the connection's thread touches the grabs.
    std::map<std::string, Grab> grabs_;
};

}  // namespace

std::unique_ptr<GlobalShortcuts> make_x11_shortcuts() { return std::make_unique<X11Shortcuts>(); }

}  // namespace bnk::platform
