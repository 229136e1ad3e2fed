// Game mode on the simulated clock and desktop: what counts as a game, the 5 s
// confirmation and 15 s hold, the user's override, the effects it applies and the
// texts it shows.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/metering/analysis.hpp"
#include "perf/gamemode.hpp"
#include "platform/sim/sim_platform.hpp"

namespace bnk::perf {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t kGamePid = 4242;
constexpr std::uint32_t kBrowserPid = 4343;

struct GameMode : ::testing::Test {
    std::shared_ptr<platform::sim::SimPlatform> platform = std::make_shared<platform::sim::SimPlatform>(true);
    std::vector<bool> pauses;
    std::shared_ptr<PerfState> state;

    void SetUp() override {
        platform->sim_audio().add_process(kGamePid, "/games/Quake.exe");
        platform->sim_audio().add_process(kBrowserPid, "/opt/chrome/chrome.exe");
        PerfLinks links;
        links.pause_producer = [this](bool p) { pauses.push_back(p); };
        state = std::make_shared<PerfState>(platform, std::nullopt, PerfSettings{}, links);
        perf_apply_game_mode(*state);
    }
    void TearDown() override { engine::SLOW_METERS.store(false); }

    void game_in_front() { platform->sim_foreground().set_window(kGamePid, true); }
    void desktop_in_front() { platform->sim_foreground().set_window(std::nullopt, false); }
    // One pass a second for `seconds` seconds.
    void run(int seconds) {
        for (int i = 0; i < seconds; ++i) {
            platform->sim_clock()->advance(1s);
            perf_detect(*state);
        }
    }
    json view() { return json::parse(perf_state_snapshot(*state)); }
    bool active() { return perf_game_mode_active(*state); }
};

TEST(GameCandidate, WhatCountsAsAGame) {
    struct Case {
        DesktopLook look;
        bool game;
    };
    auto full = [](std::optional<std::string> name, std::uint32_t st = 0, bool shell = false) {
        return DesktopLook{st, true, true, shell, std::move(name)};
    };
    const Case cases[] = {
        {full("quake.exe"), true},
        {full(std::nullopt), true},                         // nameless: not excluded
        {full("chrome.exe", 2), false},                     // a full-screen browser
        {full("chrome.exe", 3), true},                      // Direct3D full screen wins
        {DesktopLook{3, false, false, false, {}}, true},    // whatever the window
        {full("obs.exe"), false},                           // the Linux name of OBS
        {full("chromium.exe"), false},
        {full("quake.exe", 0, true), false},                // the desktop or a panel
        {full("quake.exe", 1), false},                      // not present
        {full("quake.exe", 4), false},                      // presentation mode
        {full("quake.exe", 8), false},
        {DesktopLook{0, true, false, false, "quake.exe"}, false},  // windowed
    };
    for (const auto& c : cases) {
        const std::uint32_t st = c.look.notification_state;
        EXPECT_EQ(game_candidate(c.look), c.game) << c.look.name.value_or("-") << " state " << st;
    }
}

TEST_F(GameMode, FiveSecondsOnFifteenSecondsHold) {
    // Four seconds of a game and it is gone again: never detected.
    game_in_front();
    run(4);
    EXPECT_FALSE(state->fields().detected);
    desktop_in_front();
    run(1);
    game_in_front();
    run(5);  // the first of these passes starts the count again
    EXPECT_FALSE(state->fields().detected);
    run(1);
    EXPECT_TRUE(state->fields().detected);
    EXPECT_TRUE(active());
    EXPECT_EQ(view()["gameMode"]["game"], "quake.exe");
    EXPECT_EQ(view()["gameMode"]["reason"], "game");
    EXPECT_TRUE(engine::SLOW_METERS.load());
    ASSERT_FALSE(pauses.empty());
    EXPECT_TRUE(pauses.back());

    // Ten seconds on the desktop keep it; fifteen end it.
    desktop_in_front();
    run(10);
    EXPECT_TRUE(active());
    run(5);
    EXPECT_FALSE(active());
    EXPECT_FALSE(engine::SLOW_METERS.load());
    EXPECT_FALSE(pauses.back());
    EXPECT_TRUE(view()["gameMode"]["changes"].empty());
    // The last switch-on time stays.
    EXPECT_TRUE(view()["gameMode"]["sinceMs"].is_number());
}

TEST_F(GameMode, ManualOverride) {
    EXPECT_TRUE(view()["gameMode"]["sinceMs"].is_null());
    // Nothing detected: a toggle is a manual on, a second one back to automatic.
    auto v = json::parse(perf_toggle_game_mode(*state));
    EXPECT_EQ(v["gameMode"]["manual"], true);
    EXPECT_EQ(v["gameMode"]["reason"], "manual");
    v = json::parse(perf_toggle_game_mode(*state));
    EXPECT_TRUE(v["gameMode"]["manual"].is_null());
    EXPECT_FALSE(v["gameMode"]["active"]);

    game_in_front();
    run(6);
    ASSERT_TRUE(active());
    // On while detection says on: stays automatic.
    v = json::parse(perf_game_mode_set(*state, true));
    EXPECT_TRUE(v["gameMode"]["manual"].is_null());
    EXPECT_EQ(v["gameMode"]["reason"], "game");
    // Off for this game, until the game ends.
    v = json::parse(perf_game_mode_set(*state, false));
    EXPECT_EQ(v["gameMode"]["manual"], false);
    EXPECT_FALSE(v["gameMode"]["active"]);
    EXPECT_TRUE(v["gameMode"]["detected"]);
    desktop_in_front();
    run(15);
    EXPECT_TRUE(view()["gameMode"]["manual"].is_null());
    // With a game on, a toggle is a switch-off by hand.
    game_in_front();
    run(6);
    ASSERT_TRUE(active());
    (void)perf_toggle_game_mode(*state);
    EXPECT_EQ(view()["gameMode"]["manual"], false);
    desktop_in_front();
    run(15);
    // A manual on outlives a game that comes and goes.
    (void)perf_game_mode_set(*state, true);
    EXPECT_EQ(view()["gameMode"]["manual"], true);
    game_in_front();
    run(6);
    desktop_in_front();
    run(15);
    EXPECT_TRUE(active());
    EXPECT_EQ(view()["gameMode"]["manual"], true);
}

TEST_F(GameMode, AutoOffNeverSwitchesOnAndDetectionDecays) {
    ASSERT_TRUE(perf_set(*state, "gameModeAuto", false));
    game_in_front();
    run(6);
    EXPECT_FALSE(active());
    EXPECT_FALSE(state->fields().detected);
    // Detected with the setting on, then switched off: it decays within 15 s.
    ASSERT_TRUE(perf_set(*state, "gameModeAuto", true));
    run(6);
    ASSERT_TRUE(state->fields().detected);
    ASSERT_TRUE(perf_set(*state, "gameModeAuto", false));
    EXPECT_FALSE(active());
    EXPECT_TRUE(state->fields().detected);
    run(15);
    EXPECT_FALSE(state->fields().detected);
}

TEST_F(GameMode, ChangesSayWhatApplies) {
    ASSERT_TRUE(perf_set(*state, "gameUnloadMinutes", 30));
    (void)perf_game_mode_set(*state, true);
    // The shorter idle unload time is the one in force.
    EXPECT_EQ(view()["gameMode"]["changes"],
              (json{"Neural voice unloads after 10 min unused", "Meters, spectrum and app updates at a fifth of the rate",
                    "AI producer: slow loop paused (no Claude calls)", "Your mic keeps flowing; nothing is muted"}));
    ASSERT_TRUE(perf_set(*state, "idleUnload", false));
    ASSERT_TRUE(perf_set(*state, "gameSlowMeters", false));
    ASSERT_TRUE(perf_set(*state, "gamePauseProducer", false));
    EXPECT_FALSE(engine::SLOW_METERS.load());
    EXPECT_FALSE(pauses.back());
    EXPECT_EQ(view()["gameMode"]["changes"],
              (json{"Neural voice unloads after 30 min unused", "Your mic keeps flowing; nothing is muted"}));
    ASSERT_TRUE(perf_set(*state, "gameUnloadMinutes", 0));
    EXPECT_EQ(view()["gameMode"]["changes"][0], "Neural voice unloads as soon as it is unused");
}

TEST_F(GameMode, ADesktopThatCannotTellIsManualOnly) {
    platform->sim_foreground().set_unavailable("the window in front cannot be read in a Wayland session");
    run(6);
    EXPECT_FALSE(active());
    EXPECT_EQ(view()["gameMode"]["detectionUnavailable"],
              "Game mode cannot switch on by itself here (the window in front cannot be read in a Wayland "
              "session); switch it on by hand.");
    (void)perf_game_mode_set(*state, true);
    EXPECT_TRUE(active());
    // The shell's Direct3D state still counts.
    (void)perf_game_mode_set(*state, std::nullopt);
    platform->sim_foreground().set_notification_state(3);
    run(6);
    EXPECT_TRUE(active());
    platform->sim_foreground().set_unavailable("");
    platform->sim_foreground().set_notification_state(std::nullopt);
    platform->sim_foreground().set_window(kBrowserPid, true);
    run(1);
    EXPECT_TRUE(view()["gameMode"]["detectionUnavailable"].is_null());
}

}  // namespace
}  // namespace bnk::perf
