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

TEST(X11Foreground, TheActiveWindowsProcessIsRead) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!display || !*display || (wayland && *wayland)) GTEST_SKIP() << "no X11 display";
    Display* d = XOpenDisplay(nullptr);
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

}  // namespace
