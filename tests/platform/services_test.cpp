#include "platform/services.hpp"

#include <gtest/gtest.h>

#include "platform/sim/sim_services.hpp"

using namespace bnk::platform;

TEST(Accelerators, ReadAndWrittenInOneForm) {
    struct Case {
        const char* text;
        const char* canonical;  // null: refused
    };
    const Case cases[] = {
        {"Ctrl+Shift+M", "Ctrl+Shift+M"},
        {"shift+control+m", "Ctrl+Shift+M"},
        {"Alt+F5", "Alt+F5"},
        {"Super+pagedown", "Super+PageDown"},
        {"Cmd+Option+1", "Alt+Super+1"},
        {"Ctrl+Return", "Ctrl+Enter"},
        {"Space", "Space"},
        {"Ctrl+", nullptr},
        {"Hyper+M", nullptr},
        {"Ctrl+F25", nullptr},
        {"Ctrl+MM", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto a = parse_accelerator(c.text);
        if (!c.canonical) {
            EXPECT_FALSE(a) << c.text;
            continue;
        }
        ASSERT_TRUE(a) << c.text << ": " << a.error();
        EXPECT_EQ(accelerator_text(*a), c.canonical);
    }
}

TEST(SimServices, ShortcutsAndPowerAreScripted) {
    sim::SimShortcuts keys;
    std::vector<bool> seen;
    ASSERT_TRUE(keys.register_shortcut("Ctrl+Shift+M", [&](bool p) { seen.push_back(p); }));
    EXPECT_TRUE(keys.registered("shift+ctrl+m"));
    EXPECT_TRUE(keys.press("Ctrl+Shift+M"));
    EXPECT_TRUE(keys.release("Ctrl+Shift+M"));
    EXPECT_FALSE(keys.press("Ctrl+M"));
    EXPECT_EQ(seen, (std::vector<bool>{true, false}));
    keys.unregister_shortcut("Ctrl+Shift+M");
    EXPECT_FALSE(keys.press("Ctrl+Shift+M"));
    keys.refuse("taken");
    auto r = keys.register_shortcut("Ctrl+Shift+M", [](bool) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "taken");

    sim::SimPower power;
    std::vector<std::uint32_t> types;
    auto id = power.subscribe([&](std::uint32_t t) { types.push_back(t); });
    ASSERT_TRUE(id);
    power.broadcast(kPowerSuspend);
    power.broadcast(kPowerResumeSuspend);
    power.unsubscribe(*id);
    power.broadcast(kPowerResumeAutomatic);
    EXPECT_EQ(types, (std::vector<std::uint32_t>{4, 7}));
}

TEST(LinuxServices, ShortcutsRefuseWithoutAnX11Session) {
    // No X display (or a Wayland session): a clear refusal, never a hang.
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    ::unsetenv("XDG_SESSION_TYPE");
    ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
    auto keys = make_x11_shortcuts();
    auto r = keys->register_shortcut("Ctrl+Shift+M", [](bool) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "global shortcuts cannot be registered in a Wayland session");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DISPLAY");
    r = keys->register_shortcut("Ctrl+Shift+M", [](bool) {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no X display to register global shortcuts on");
    if (display) ::setenv("DISPLAY", saved.c_str(), 1);
}

TEST(LinuxServices, TheWindowInFrontIsUnknownWithoutAnX11Session) {
    const char* display = std::getenv("DISPLAY");
    const std::string saved = display ? display : "";
    auto fg = make_x11_foreground();
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    auto r = fg->foreground_pid();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the window in front cannot be read in a Wayland session");
    ::unsetenv("XDG_SESSION_TYPE");
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("DISPLAY");
    r = fg->foreground_pid();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "there is no X display to read the window in front from");
    if (display) ::setenv("DISPLAY", saved.c_str(), 1);

    // The simulated desktop answers what the test scripts.
    sim::SimForeground sim;
    EXPECT_FALSE(*sim.foreground_pid());
    sim.set_foreground(42);
    EXPECT_EQ(**sim.foreground_pid(), 42u);
    sim.set_unavailable("no display");
    EXPECT_EQ(sim.foreground_pid().error(), "no display");
}

TEST(LinuxServices, SleepNoticesWithoutASystemBusAreRefusedAtOnce) {
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string saved = old ? old : "";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bnk-test-bus", 1);
    auto power = make_logind_power();
    auto r = power->subscribe([](std::uint32_t) {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("logind's sleep signal: the system bus is not reachable: ")) << r.error();
    // The answer is kept: a second try does not knock again.
    auto again = power->subscribe([](std::uint32_t) {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), r.error());
    if (old) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}
