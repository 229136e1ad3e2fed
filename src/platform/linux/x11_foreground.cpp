// The foreground window on an X display: the root window's `_NET_ACTIVE_WINDOW` and
// that window's `_NET_WM_PID`, as every EWMH window manager publishes them; for game
// detection also its `_NET_WM_STATE` (full screen), its `_NET_WM_WINDOW_TYPE` (the
// desktop and docks are the shell) and whether it covers the screen. One connection,
// opened on first use and again after it broke.
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/services.hpp"

namespace bnk::platform {

namespace {

class X11Foreground final : public ForegroundWindow {
public:
    ~X11Foreground() override { disconnect(); }

    Result<std::optional<std::uint32_t>> foreground_pid() override {
        auto w = foreground_window();
        if (!w) return fail(std::move(w.error()));
        return w->pid;
    }

    Result<Window> foreground_window() override {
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
        Window out;
        auto window = cardinal(root_, active_, XCB_ATOM_WINDOW);
        if (xcb_connection_has_error(conn_)) {
            disconnect();
            return out;
        }
        if (!window || *window == 0) return out;
        out.present = true;
        // The root window in front is the desktop itself, which covers the screen.
        if (*window == root_) out.shell = true;
        if (auto pid = cardinal(*window, wm_pid_, XCB_ATOM_CARDINAL); pid && *pid != 0) out.pid = *pid;
        for (xcb_atom_t type : atoms(*window, wm_type_))
            if (type == type_desktop_ || type == type_dock_) out.shell = true;
        for (xcb_atom_t state : atoms(*window, wm_state_))
            if (state == state_fullscreen_) out.fullscreen = true;
        if (!out.fullscreen) out.fullscreen = covers_screen(*window);
        if (xcb_connection_has_error(conn_)) {
            disconnect();
            return Window{};
        }
        return out;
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
        wm_type_ = atom("_NET_WM_WINDOW_TYPE");
        type_desktop_ = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
        type_dock_ = atom("_NET_WM_WINDOW_TYPE_DOCK");
        wm_state_ = atom("_NET_WM_STATE");
        state_fullscreen_ = atom("_NET_WM_STATE_FULLSCREEN");
        screen_w_ = it.data->width_in_pixels;
        screen_h_ = it.data->height_in_pixels;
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
        return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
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

    // The atoms of a window's atom-list property (at most 32).
    std::vector<xcb_atom_t> atoms(xcb_window_t window, xcb_atom_t property) {
        std::vector<xcb_atom_t> out;
        if (property == XCB_ATOM_NONE) return out;
        auto cookie = xcb_get_property(conn_, 0, window, property, XCB_ATOM_ATOM, 0, 32);
        std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
            xcb_get_property_reply(conn_, cookie, nullptr), &std::free);
        if (!reply || reply->format != 32) return out;
        const int n = xcb_get_property_value_length(reply.get()) / 4;
        const auto* v = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        out.assign(v, v + std::max(n, 0));
        return out;
    }

    // The window's rectangle, in root coordinates, covers the whole screen. Without
    // RandR the screen stands for the monitor; a full-screen window on one of several
    // monitors is still found through its _NET_WM_STATE.
    bool covers_screen(xcb_window_t window) {
        std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geo(
            xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, window), nullptr), &std::free);
        if (!geo) return false;
        std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> at(
            xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, window, root_, 0, 0), nullptr),
            &std::free);
        if (!at) return false;
        const long left = at->dst_x, top = at->dst_y;
        const long right = left + geo->width, bottom = top + geo->height;
        return left <= 0 && top <= 0 && right >= screen_w_ && bottom >= screen_h_;
    }

    std::mutex m_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_atom_t active_ = XCB_ATOM_NONE;
    xcb_atom_t wm_pid_ = XCB_ATOM_NONE;
    xcb_atom_t wm_type_ = XCB_ATOM_NONE, type_desktop_ = XCB_ATOM_NONE, type_dock_ = XCB_ATOM_NONE;
    xcb_atom_t wm_state_ = XCB_ATOM_NONE, state_fullscreen_ = XCB_ATOM_NONE;
    long screen_w_ = 0, screen_h_ = 0;
};

}  // namespace

std::unique_ptr<ForegroundWindow> make_x11_foreground() { return std::make_unique<X11Foreground>(); }

}  // namespace bnk::platform
