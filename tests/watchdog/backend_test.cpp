// The watchdog in the full back end on the simulated machine: running, its first pass on
// the clock, the commands and their argument errors.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "harness.hpp"
#include "support/idle_wait.hpp"
#include "plugins/app.hpp"
#include "platform/audio.hpp"
#include "platform/elevation.hpp"
#include "platform/services.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_desktop.hpp"

using namespace std::chrono_literals;

TEST(WatchdogBackend, RunsChecksAndAnswers) {
    bnk::test::Backend b;
    auto s = b.call("watchdog_status");
    ASSERT_TRUE(s.ok) << s.text;
    EXPECT_TRUE(s.value["running"].get<bool>());
    EXPECT_TRUE(s.value["lastCheckAt"].is_null());

    // The first pass comes 5 s after start.
    b.clear_events();
    std::optional<bnk::test::Event> ev;
    // The thread may start its wait after a first step of the clock; keep stepping.
    for (int i = 0; i < 20 && !ev; ++i) {
        b.clock().advance(1s);
        ev = b.wait_event("watchdog:status", 200ms);
    }
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->value()["lastTrigger"], "startup");

    auto c = b.call("watchdog_check", {{"fix", false}});
    ASSERT_TRUE(c.ok) << c.text;
    EXPECT_EQ(c.value["lastTrigger"], "manual");
    EXPECT_GE(c.value["checks"].get<std::uint64_t>(), 2u);

    struct Bad {
        const char* command;
        nlohmann::json args;
        const char* error_part;
    };
    const std::vector<Bad> bad = {
        {"watchdog_check", nlohmann::json::object(), "missing required key fix"},
        {"watchdog_check", {{"fix", "yes"}}, "fix"},
        {"doctor_open_sound_settings", nlohmann::json::object(), "flow"},
        {"doctor_open_power_options", {{"advanced", true}}, "no Power Options"},
        {"watchdog_install_driver", nlohmann::json::object(), "VB-CABLE"},
    };
    for (const auto& c2 : bad) {
        auto r = b.call(c2.command, c2.args);
        EXPECT_FALSE(r.ok) << c2.command;
        EXPECT_NE(r.error().find(c2.error_part), std::string::npos) << c2.command << ": " << r.error();
    }
    EXPECT_TRUE(b.call("doctor_open_sound_settings", {{"flow", "capture"}}).ok);

    auto cleared = b.call("watchdog_clear_history");
    ASSERT_TRUE(cleared.ok);
    EXPECT_TRUE(cleared.value["history"].empty());
}

// The words a plug-in host's crash leaves in the repair history.
TEST(WatchdogBackend, PluginCrashNotices) {
    struct Case {
        nlohmann::json payload;
        const char* text;
    };
    const std::vector<Case> cases = {
        {nlohmann::json::object(),
         "A plugin host crashed. Its rack plays without plugins for a moment and restarts with your settings."},
        {{{"name", "Verb"}, {"reason", "stopped answering"}},
         "The plugin \"Verb\" stopped answering. Its rack plays without plugins for a moment and restarts with your "
         "settings."},
        {{{"name", "Verb"}, {"quarantined", true}, {"reason", "crashed (signal 11)"}},
         "The plugin \"Verb\" crashed again and is now bypassed (its rack runs without it). Retry it from the Plugins "
         "card."},
        // Only the boolean counts.
        {{{"quarantined", "true"}},
         "A plugin host crashed. Its rack plays without plugins for a moment and restarts with your settings."},
        {{{"name", 7}, {"reason", false}},
         "A plugin host crashed. Its rack plays without plugins for a moment and restarts with your settings."},
        {nlohmann::json::array({1, 2}),
         "A plugin host crashed. Its rack plays without plugins for a moment and restarts with your settings."},
    };
    for (const auto& c : cases) EXPECT_EQ(bnk::plugins::crash_notice_text(c.payload), c.text) << c.payload.dump();
}

namespace {

// Steps the simulated clock by `step` seconds until a pass runs; the seconds stepped,
// with the pass's trigger, or nothing within `limit` seconds. A pass counts in "checks"
// as it starts. A pass gets a short spell to start after each step, a generous one after
// the `expected` step and the last: a busy machine can make a pass late, never early.
std::optional<std::pair<double, std::string>> step_until_pass(bnk::test::Backend& b, double expected, double limit,
                                                              double step = 0.5) {
    auto checks = [&] { return b.call("watchdog_status").value["checks"].get<std::uint64_t>(); };
    const auto before = checks();
    for (double t = step; t <= limit; t += step) {
        b.clock().advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(step)));
        const bool generous = t == expected || t + step > limit;
        if (!bnk::test::eventually([&] { return checks() != before; }, generous ? 10000ms : 300ms)) continue;
        auto ev = b.wait_event("watchdog:status", 10s);
        if (!ev) return std::nullopt;
        b.clear_events();
        return std::pair{t, ev->value()["lastTrigger"].get<std::string>()};
    }
    return std::nullopt;
}

}  // namespace

// Endpoint changes come in bursts: one pass 2 s after the last, never later than 8 s after
// the first; waking from sleep runs one 4 s later; else one every 30 s.
TEST(WatchdogBackend, PassTimingFollowsChangesAndWaking) {
    bnk::test::Backend b;
    bnk::platform::sim::add_standard_endpoints(b.sim_audio());
    b.clear_events();
    ASSERT_TRUE(step_until_pass(b, 5.0, 10.0));  // the start-up pass
    constexpr const char* kMic = "{0.0.1.00000000}.{sim-usb-mic}";

    // One change: a pass 2 s later.
    b.sim_audio().rename(kMic, "Microphone (2- USB Audio Device)");
    auto one = step_until_pass(b, 2.0, 5.0);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->first, 2.0);
    EXPECT_EQ(one->second, "deviceChange");

    // Ten changes half a second apart: one pass 2 s after the last.
    double stepped = 0;
    for (int i = 0; i < 10; ++i) {
        b.sim_audio().rename(kMic, "Microphone (" + std::to_string(i) + ")");
        if (i == 9) break;
        b.clock().advance(500ms);
        stepped += 0.5;
        EXPECT_FALSE(b.wait_event("watchdog:status", 50ms)) << "a pass in the middle of the burst at " << stepped;
    }
    auto burst = step_until_pass(b, 2.0, 5.0);
    ASSERT_TRUE(burst);
    EXPECT_EQ(stepped + burst->first, 6.5);
    EXPECT_EQ(burst->second, "deviceChange");

    // Twenty: the pass comes 8 s after the first.
    stepped = 0;
    std::optional<double> ran;
    const auto checks = b.call("watchdog_status").value["checks"].get<std::uint64_t>();
    for (int i = 0; i < 20 && !ran; ++i) {
        b.sim_audio().rename(kMic, "Microphone (x" + std::to_string(i) + ")");
        b.clock().advance(500ms);
        stepped += 0.5;
        // Only the step that is due waits long: a pass can look late, never early.
        if (bnk::test::eventually(
                [&] { return b.call("watchdog_status").value["checks"].get<std::uint64_t>() != checks; },
                stepped == 8.0 ? 10000ms : 300ms))
            ran = stepped;
    }
    ASSERT_TRUE(ran);
    EXPECT_EQ(*ran, 8.0);
    ASSERT_TRUE(b.wait_event("watchdog:status", 10s));
    b.clear_events();
    // A change after it starts a new burst.
    b.sim_audio().rename(kMic, "Microphone (after)");
    auto next = step_until_pass(b, 2.0, 5.0);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->first, 2.0);

    // Waking: a pass 4 s later, a change in between keeps the trigger "resume".
    b.sim_platform().sim_power().broadcast(bnk::platform::kPowerResumeAutomatic);
    b.clock().advance(1s);
    EXPECT_FALSE(b.wait_event("watchdog:status", 100ms));
    b.sim_audio().rename(kMic, "Microphone (USB Audio Device)");
    auto woke = step_until_pass(b, 2.0, 5.0);
    ASSERT_TRUE(woke);
    EXPECT_EQ(1.0 + woke->first, 3.0);
    EXPECT_EQ(woke->second, "resume");

    // Nothing happens: the next pass 30 s after the last one ended.
    auto periodic = step_until_pass(b, 30.0, 40.0, 5.0);
    ASSERT_TRUE(periodic);
    EXPECT_EQ(periodic->first, 30.0);
    EXPECT_EQ(periodic->second, "periodic");
}

// The driver package beside the program: the installer runs elevated, its exit code
// becomes the answer and one "virtualMic" record; a declined prompt records nothing.
TEST(WatchdogBackend, DriverInstallAnswersEachExitCode) {
    bnk::test::Backend b;
    const auto exe = b.home() / "program" / "brannock";
    std::filesystem::create_directories(exe.parent_path() / "driver");
    std::ofstream(exe.parent_path() / "driver" / "install.ps1") << "exit 0\n";
    b.sim_desktop().set_exe_path(exe);
    auto platform = std::shared_ptr<bnk::platform::Platform>(std::shared_ptr<void>{}, &b.sim_platform());
    auto* elevation = bnk::platform::sim_elevation(platform);
    ASSERT_NE(elevation, nullptr);
    EXPECT_TRUE(b.call("watchdog_status").value["driverPackage"].get<bool>());

    auto records = [&] {
        std::vector<nlohmann::json> out;
        const auto status = b.call("watchdog_status");
        for (const auto& h : status.value["history"])
            if (h["kind"] == "virtualMic") out.push_back(h);
        return out;
    };
    struct Case {
        std::uint32_t code;
        bool ok;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0, true, "The Brannock driver is installed."},
        {2, false,
         "The driver needs Windows test signing (bcdedit /set testsigning on, then reboot) until it is attestation-signed; "
         "see docs/DRIVER.md."},
        {3, false, "The driver installer was not elevated; nothing was changed."},
        {256, false, "The driver installer failed (exit code 256); see the window it opened."},
    };
    std::size_t runs = 0;
    for (const auto& c : cases) {
        elevation->set_result(bnk::platform::ElevatedResult{c.code, "", false});
        auto r = b.call("watchdog_install_driver");
        EXPECT_EQ(r.ok, c.ok) << c.code;
        EXPECT_EQ(c.ok ? r.value.get<std::string>() : r.error(), c.text);
        auto recs = records();
        ASSERT_EQ(recs.size(), ++runs) << c.code;
        EXPECT_EQ(recs[0]["message"], c.text);  // newest first
        EXPECT_EQ(recs[0]["fixed"], c.ok);
        EXPECT_EQ(recs[0]["ok"], c.ok);
        EXPECT_EQ(recs[0]["trigger"], "manual");
    }
    const auto run = elevation->runs().back();
    EXPECT_TRUE(run.show_window);
    EXPECT_EQ(run.args, (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                                  (exe.parent_path() / "driver" / "install.ps1").string(), "-Pause"}));

    // Declined: the prompt's text, and nothing journalled.
    elevation->set_answer(bnk::platform::SimElevation::Answer::Cancel);
    auto declined = b.call("watchdog_install_driver");
    ASSERT_FALSE(declined.ok);
    EXPECT_EQ(declined.error(), "The administrator prompt was cancelled; nothing was changed.");
    EXPECT_EQ(records().size(), runs);
}

namespace {

// Two call apps recording, routed on the Routing page with the Streamer preset on: Zoom to
// the Brannock mic, Discord to the Stream Mic.
class WatchdogRoutes : public ::testing::Test {
protected:
    static constexpr std::uint32_t kDiscord = 4100, kZoom = 4200;
    static constexpr const char* kUsbMic = "{0.0.1.00000000}.{sim-usb-mic}";

    void SetUp() override {
        namespace sim = bnk::platform::sim;
        sim::add_standard_endpoints(b.sim_audio());
        ASSERT_TRUE(b.call("engine_set", {{"path", "outputDevice"},
                                          {"value", "Brannock Microphone (Input) (Brannock Virtual Audio)"}})
                        .ok);
        ASSERT_TRUE(b.call("vmics_apply_preset", {{"preset", "streamer"}}).ok);
        b.sim_audio().add_process(kDiscord, "C:\\Discord\\Discord.exe");
        b.sim_audio().add_process(kZoom, "C:\\Zoom\\Zoom.exe");
        b.sim_audio().record(kDiscord, std::nullopt, "Discord");
        b.sim_audio().record(kZoom, std::nullopt, "Zoom");
        auto zoom = b.call("routing_set", {{"pid", kZoom}, {"flow", "capture"}, {"target", "brannock"}});
        ASSERT_TRUE(zoom.ok) << zoom.text;
        auto discord = b.call("routing_set", {{"pid", kDiscord}, {"flow", "capture"}, {"target", "vmic:stream"}});
        ASSERT_TRUE(discord.ok) << discord.text;
        ASSERT_EQ(discord.value["endpointName"], "CABLE-A Output (VB-Audio Cable A)");
    }

    // One pass as the 30 s timer runs it (automatic fixing on); the route notices of the
    // history, oldest first.
    std::vector<nlohmann::json> pass() {
        auto c = b.call("watchdog_check", {{"fix", false}});
        EXPECT_TRUE(c.ok) << c.text;
        status = c.value;
        std::vector<nlohmann::json> out;
        for (const auto& h : c.value["history"])
            if (h["kind"] == "route") out.insert(out.begin(), h);
        return out;
    }
    // Discord picks its own microphone again, as the app's settings can.
    void discord_moves_to_the_usb_mic() {
        auto policy = b.sim_audio().app_endpoint_policy();
        ASSERT_TRUE(policy);
        const std::string path = std::string(bnk::platform::kDeviceInterfacePrefix) + kUsbMic +
                                 std::string(bnk::platform::kCaptureInterfaceSuffix);
        for (auto role : {bnk::platform::Role::Console, bnk::platform::Role::Multimedia,
                          bnk::platform::Role::Communications})
            ASSERT_TRUE((*policy)->set_persisted_default_endpoint(kDiscord, bnk::platform::Flow::Capture, role, path));
    }
    std::string route_of(std::uint32_t pid) {
        return b.call("routing_get", {{"pid", pid}, {"flow", "capture"}}).value["target"].get<std::string>();
    }

    bnk::test::Backend b;
    nlohmann::json status;
};

}  // namespace

TEST_F(WatchdogRoutes, ARoutedAppNeedsNoRepair) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(pass(), std::vector<nlohmann::json>{}) << "pass " << i;
    EXPECT_EQ(status["issues"], nlohmann::json::array());
    EXPECT_EQ(route_of(kZoom), "brannock");
    EXPECT_EQ(route_of(kDiscord), "vmic:stream");
}

TEST_F(WatchdogRoutes, ALostRouteIsRepairedOnceAndNamesTheApp) {
    (void)pass();
    discord_moves_to_the_usb_mic();
    std::vector<nlohmann::json> notices;
    for (int i = 0; i < 4; ++i) notices = pass();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0]["message"],
              "Discord had lost its microphone setting; it records from \"CABLE-A Output (VB-Audio Cable A)\" again.");
    EXPECT_TRUE(notices[0]["fixed"].get<bool>());
    EXPECT_EQ(route_of(kDiscord), "vmic:stream");
    EXPECT_EQ(route_of(kZoom), "brannock");
}

// The app takes its own microphone back after every repair: told once as not holding, with
// what the pass saw, and left alone; a fix the user asks for is tried again.
TEST_F(WatchdogRoutes, ARepairThatDoesNotHoldIsToldOnce) {
    std::vector<nlohmann::json> notices;
    for (int i = 0; i < 5; ++i) {
        discord_moves_to_the_usb_mic();
        notices = pass();
    }
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_TRUE(notices[0]["fixed"].get<bool>());
    const std::string unheld =
        "Discord does not keep its microphone setting: Brannock set it to \"CABLE-A Output (VB-Audio Cable A)\", and "
        "it records from \"Microphone (USB Audio Device)\" instead. Brannock leaves it there; choose its microphone "
        "again on the Routing page.";
    EXPECT_EQ(notices[1]["message"], unheld);
    EXPECT_FALSE(notices[1]["fixed"].get<bool>());
    EXPECT_FALSE(notices[1]["ok"].get<bool>());
    ASSERT_EQ(status["issues"].size(), 1u);
    EXPECT_EQ(status["issues"][0]["key"], "route:discord.exe:4100");
    EXPECT_EQ(status["issues"][0]["message"], unheld);
    EXPECT_EQ(status["issues"][0]["fix"], "fixNow");
    EXPECT_EQ(route_of(kDiscord), "other");

    auto fixed = b.call("watchdog_check", {{"fix", true}});
    ASSERT_TRUE(fixed.ok) << fixed.text;
    EXPECT_EQ(route_of(kDiscord), "vmic:stream");
    EXPECT_EQ(fixed.value["issues"], nlohmann::json::array());
}
