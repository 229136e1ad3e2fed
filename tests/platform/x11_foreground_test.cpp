// The foreground window read from a real X server (run under a virtual display; skipped
// without one). With no window manager there, the test publishes the EWMH properties a
// window manager would.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/services.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// The virtual display resets when its last client leaves (the test before this one);
// connections are refused for a moment meanwhile.
Display* open_display() {
    for (int i = 0; i < 40; ++i) {
        if (Display* d = XOpenDisplay(nullptr)) return d;
        usleep(50'000);
    }
    return nullptr;
}

TEST(X11Foreground, TheActiveWindowsProcessIsRead) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!display || !*display || (wayland && *wayland)) GTEST_SKIP() << "no X11 display";
    Display* d = open_display();
    if (!d) GTEST_SKIP() << "the X display does not open";
    const Window root = DefaultRootWindow(d);
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    const Atom wm_pid = XInternAtom(d, "_NET_WM_PID", False);
    XDeleteProperty(d, root, active);
    XSync(d, False);

    auto fg = bnk::platform::make_x11_foreground();
    auto none = fg->foreground_pid();
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << "no active window published";

    const Window w = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(d, w, wm_pid, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
    XSync(d, False);
    auto got = fg->foreground_pid();
    ASSERT_TRUE(got) << got.error();
    ASSERT_TRUE(*got);
    EXPECT_EQ(**got, static_cast<std::uint32_t>(::getpid()));

    // A window without a process id names none.
    const Window bare = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
    XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&bare), 1);
    XSync(d, False);
    EXPECT_FALSE(*fg->foreground_pid());

    XDeleteProperty(d, root, active);
    XDestroyWindow(d, w);
    XDestroyWindow(d, bare);
    XCloseDisplay(d);
}

// Game detection's view of the window in front: full screen by its state or by covering
// the screen, and the desktop's own windows (desktop, dock) as the shell.
TEST(X11Foreground, FullScreenAndShellWindowsAreTold) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!display || !*display || (wayland && *wayland)) GTEST_SKIP() << "no X11 display";
    Display* d = open_display();
    if (!d) GTEST_SKIP() << "the X display does not open";
    const Window root = DefaultRootWindow(d);
    const Atom active = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
    const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    const Atom fullscreen = XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
    const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
    const Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
    const int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
    auto fg = bnk::platform::make_x11_foreground();
    auto front = [&](Window w) {
        XChangeProperty(d, root, active, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&w), 1);
        XSync(d, False);
        auto got = fg->foreground_window();
        EXPECT_TRUE(got) << got.error();
        return got.value_or(bnk::platform::ForegroundWindow::Window{});
    };
    const Window small = XCreateSimpleWindow(d, root, 5, 5, 10, 10, 0, 0, 0);
    auto w = front(small);
    EXPECT_TRUE(w.present);
    EXPECT_FALSE(w.fullscreen);
    EXPECT_FALSE(w.shell);
    XChangeProperty(d, small, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&fullscreen), 1);
    EXPECT_TRUE(front(small).fullscreen);

    const Window cover = XCreateSimpleWindow(d, root, 0, 0, sw, sh, 0, 0, 0);
    EXPECT_TRUE(front(cover).fullscreen);
    XChangeProperty(d, cover, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
    EXPECT_TRUE(front(cover).shell);
    // Focus on the bare desktop: the root window, full screen and the shell.
    const auto desktop = front(root);
    EXPECT_TRUE(desktop.fullscreen);
    EXPECT_TRUE(desktop.shell);

    XDeleteProperty(d, root, active);
    XSync(d, False);
    EXPECT_FALSE(fg->foreground_window()->present);
    XDestroyWindow(d, small);
    XDestroyWindow(d, cover);
    XCloseDisplay(d);
}

}  // namespace
