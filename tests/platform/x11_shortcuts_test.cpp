// The X11 shortcut grab against a real X server (run under a virtual display; skipped
// without one). Key presses are injected with the XTest extension.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/services.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;

bool wait_until(const std::function<bool()>& ok) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!ok() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return ok();
}

void key(Display* d, KeySym sym, bool down) {
    XTestFakeKeyEvent(d, XKeysymToKeycode(d, sym), down ? True : False, 0);
    XFlush(d);
}

TEST(X11Shortcuts, TheGrabbedCombinationReachesItsHandler) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (!display || !*display || (wayland && *wayland)) GTEST_SKIP() << "no X11 display";
    Display* d = XOpenDisplay(nullptr);
    if (!d) GTEST_SKIP() << "the X display does not open";
    int ev = 0, err = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d, &ev, &err, &major, &minor)) GTEST_SKIP() << "no XTest";

    std::atomic<int> presses{0}, releases{0};
    auto keys = bnk::platform::make_x11_shortcuts();
    ASSERT_TRUE(keys->register_shortcut("Ctrl+Shift+M", [&](bool p) { ++(p ? presses : releases); }));
    // Another client cannot take the same combination.
    auto other = bnk::platform::make_x11_shortcuts();
    auto taken = other->register_shortcut("ctrl+shift+m", [](bool) {});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "another program already uses Ctrl+Shift+M");

    key(d, XK_Control_L, true);
    key(d, XK_Shift_L, true);
    key(d, XK_m, true);
    key(d, XK_m, false);
    key(d, XK_Shift_L, false);
    key(d, XK_Control_L, false);
    EXPECT_TRUE(wait_until([&] { return presses.load() == 1 && releases.load() == 1; }));
    // M alone, or with Ctrl only, is not the shortcut.
    key(d, XK_m, true);
    key(d, XK_m, false);
    key(d, XK_Control_L, true);
    key(d, XK_m, true);
    key(d, XK_m, false);
    key(d, XK_Control_L, false);
    XSync(d, False);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(presses.load(), 1);

    // A key held down (the server repeats it) is still one press and one release.
    key(d, XK_Control_L, true);
    key(d, XK_Shift_L, true);
    key(d, XK_m, true);
    key(d, XK_m, true);
    key(d, XK_m, true);
    // The modifiers let go first: the release still belongs to the shortcut.
    key(d, XK_Shift_L, false);
    key(d, XK_Control_L, false);
    key(d, XK_m, false);
    EXPECT_TRUE(wait_until([&] { return releases.load() == 2; }));
    XSync(d, False);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(presses.load(), 2);
    EXPECT_EQ(releases.load(), 2);

    keys->unregister_shortcut("Ctrl+Shift+M");
    // Free again once let go.
    EXPECT_TRUE(other->register_shortcut("Ctrl+Shift+M", [](bool) {}));
    XCloseDisplay(d);
}

}  // namespace
