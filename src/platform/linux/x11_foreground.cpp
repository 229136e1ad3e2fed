// The foreground window on an X display: the root window's `_NET_ACTIVE_WINDOW` and
// that window's `_NET_WM_PID`, as every EWMH window manager publishes them. One
// connection, opened on first use and again after it broke.
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/services.hpp"

namespace bnk::platform {

namespace {

class X11Foreground final : public ForegroundWindow {
public:
    ~X11Foreground() override { disconnect(); }

    Result<std::optional<std::uint32_t>> foreground_pid() override {
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        const char* session = std::getenv("XDG_SESSION_TYPE");
        if ((wayland && *wayland) || (session && std::string_view(session) == "wayland"))
            return fail("the window in front cannot be read in a Wayland session");
        std::lock_guard g(m_);
        if (!conn_) {
            const char* display = std::getenv("DISPLAY");
            if (!display || !*display) return fail("there is no X display to read the window in front from");
            if (auto s = connect(); !s) return fail(s.error());
        }
        auto window = cardinal(root_, active_, XCB_ATOM_WINDOW);
        if (xcb_connection_has_error(conn_)) {
            disconnect();
            return std::optional<std::uint32_t>{};
        }
        if (!window || *window == 0) return std::optional<std::uint32_t>{};
        auto pid = cardinal(*window, wm_pid_, XCB_ATOM_CARDINAL);
        if (!pid || *pid == 0) return std::optional<std::uint32_t>{};
        return std::optional<std::uint32_t>{*pid};
    }

private:
    Status connect() {
        int screen = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &screen);
        if (xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            return fail("could not open the X display to read the window in front");
        }
        const xcb_setup_t* setup = xcb_get_setup(c);
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
        for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(c);
            return fail("the X display has no screen");
        }
        conn_ = c;
        root_ = it.data->root;
        active_ = atom("_NET_ACTIVE_WINDOW");
        wm_pid_ = atom("_NET_WM_PID");
        return {};
    }

    void disconnect() {
        if (conn_) xcb_disconnect(conn_);
        conn_ = nullptr;
    }

    xcb_atom_t atom(std::string_view name) {
        auto cookie = xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(name.size()), name.data());
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(conn_, cookie, nullptr),
                                                                             &std::free);
        return reply ? reply->atom : XCB_ATOM_NONE;
    }

    // The first 32-bit item of a window property, or none.
    std::optional<std::uint32_t> cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
        if (property == XCB_ATOM_NONE) return std::nullopt;
        auto cookie = xcb_get_property(conn_, 0, window, property, type, 0, 1);
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(conn_, cookie, nullptr), &std::free);
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
        std::uint32_t v = 0;
        std::memcpy(&v, xcb_get_property_value(reply.get()), sizeof v);
        return v;
    }

    std::mutex m_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t active_ = XCB_ATOM_NONE;
    xcb_atom_t wm_pid_ = XCB_ATOM_NONE;
};

}  // namespace

std::unique_ptr<ForegroundWindow> make_x11_foreground() { return std::make_unique<X11Foreground>(); }

}  // namespace bnk::platform
