/*
 * Drives the tray against a simulated platform, a shell app and a front end that draws nothing.
 * Menu events, icon clicks, the mute shortcut and emitted state events go in; the tests then read
 * back the tray's model, the engine's parameters, the window's visibility and the captured log.
 * The fixture's start() builds engine and tray, and whatever the tray should find at that moment,
 * such as a refused shortcut or another module's access object, has to be set up before it. The
 * model is a snapshot, so it is fetched again after an event.
 */
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/engine.hpp"
#include "engine/params/params_file.hpp"
#include "harness.hpp"
#include "log_capture.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/app.hpp"
#include "support/idle_wait.hpp"

namespace {

using namespace bnk;
using namespace std::chrono_literals;
using shell::TrayEntryKind;

// A front-end host that draws trays (it only counts the redraw requests).
class TrayHost final : public shell::FrontendHost {
public:
    void deliver_event(std::string_view, std::string_view, std::string_view) override {}
    // Success here lets build_tray succeed; with no host set it returns an error.
    Status show_tray(std::string_view) override { return {}; }
    void tray_changed(std::string_view) override { ++changes; }
    int changes = 0;
};

// Tests call start() themselves, because the mute state and the host vary and some set-up has to
// come first. The destructor uses engine_, so a test that never calls start() would dereference a
// null pointer.
class TrayTest : public ::testing::Test {
protected:
    // The order matters: logs are captured before the tray registers its shortcut, and the engine,
    // the host and the "main" window are in place before build_tray runs.
    void start(bool muted, bool with_host = true) {
        test::capture_logs();
        engine::EngineParams p;
        p.muted = muted;
        engine_ = engine::EngineShared::create(plat_, p);
        engine::set_engine_app(*engine_, app_);
        if (with_host) app_->set_frontend(host_);
        app_->add_window({.label = "main", .title = "Brannock"});
        // Kept for the tests to judge, since one of them expects the error.
        shown_ = tray::build_tray(*app_, engine_);
    }
    // The saver stops first, before the app shuts down and while the temporary home still exists.
    ~TrayTest() override {
        engine_->saver.stop();
        app_->shutdown();
    }
    shell::TrayIconState model() const { return *app_->tray("main"); }
    // The result is a reference into m. With a temporary, as in entry(model(), "mute").checked,
    // the field must be read within the same expression, or the reference dangles. An unknown id
    // throws, which fails the test.
    const shell::TrayMenuEntry& entry(const shell::TrayIconState& m, std::string_view id) const {
        for (const auto& e : m.menu)
            if (e.id == id) return e;
        throw std::runtime_error("no entry");
    }
    bool muted() { return engine::engine_params_snapshot(*engine_).muted; }

    // Members are built in this order and destroyed in reverse, so the temporary home is in force
    // before the app and the engine exist and lasts until they are gone.
    test::TempDir home_;
    test::HomeGuard guard_{home_.path()};
    std::shared_ptr<platform::sim::SimPlatform> plat_ = std::make_shared<platform::sim::SimPlatform>(true);
    std::shared_ptr<shell::App> app_ = std::make_shared<shell::App>();
    std::shared_ptr<TrayHost> host_ = std::make_shared<TrayHost>();
    std::shared_ptr<engine::EngineShared> engine_;
    Status shown_;
};

TEST_F(TrayTest, MenuAndTooltipAsBuilt) {
    start(true);
    ASSERT_TRUE(shown_);
    auto m = model();
    EXPECT_TRUE(m.shown);
    EXPECT_FALSE(m.menu_on_left_click);
    EXPECT_EQ(m.tooltip, "Brannock \u2014 microphone muted");
    struct Want {
        const char* id;
        TrayEntryKind kind;
        const char* label;
    };
    const Want want[] = {
        {"show", TrayEntryKind::Item, "Show Brannock"},  {"mute", TrayEntryKind::Check, "Mute microphone"},
        {"game", TrayEntryKind::Check, "Game mode"},     {"", TrayEntryKind::Separator, ""},
        {"replay", TrayEntryKind::Item, "Save replay"},  {"record", TrayEntryKind::Item, "Start recording"},
        {"speak", TrayEntryKind::Item, "Type to speak\u2026"}, {"", TrayEntryKind::Separator, ""},
        {"quit", TrayEntryKind::Item, "Quit Brannock"},
    };
    // Ends the test when the sizes differ, because the loop below indexes both lists with one
    // counter.
    ASSERT_EQ(m.menu.size(), std::size(want));
    for (std::size_t i = 0; i < m.menu.size(); ++i) {
        EXPECT_EQ(m.menu[i].id, want[i].id);
        EXPECT_EQ(m.menu[i].kind, want[i].kind);
        EXPECT_EQ(m.menu[i].label, want[i].label);
        EXPECT_TRUE(m.menu[i].enabled);
    }
    EXPECT_TRUE(entry(m, "mute").checked);
    EXPECT_FALSE(entry(m, "game").checked);
    EXPECT_EQ(entry(m, "mute").accelerator, "Ctrl+Shift+M");
    EXPECT_EQ(test::logged_starting("mute hotkey registered"),
              std::vector<std::string>{"mute hotkey registered (Ctrl+Shift+M)"});
}

TEST_F(TrayTest, WithoutATrayHostTheModelAndShortcutStillWork) {
    start(false, false);
    // build_tray returns the error but has done the rest by then: the model exists with shown
    // false, and the shortcut is registered.
    ASSERT_FALSE(shown_);
    EXPECT_EQ(shown_.error(), "this front-end shows no tray icon");
    EXPECT_FALSE(model().shown);
    EXPECT_TRUE(plat_->sim_shortcuts().press("Ctrl+Shift+M"));
    EXPECT_TRUE(muted());
}

TEST_F(TrayTest, MuteFromTheMenuAndTheShortcutFollowsTheEngine) {
    start(false);
    app_->tray_menu_event("main", "mute");
    EXPECT_TRUE(muted());
    EXPECT_TRUE(entry(model(), "mute").checked);
    EXPECT_EQ(model().tooltip, "Brannock \u2014 microphone muted");
    app_->tray_menu_event("main", "mute");
    EXPECT_FALSE(muted());
    EXPECT_EQ(model().tooltip, "Brannock \u2014 live");
    EXPECT_EQ(test::logged_starting("mute toggled"),
              (std::vector<std::string>{"mute toggled -> true", "mute toggled -> false"}));
    // Parameters reach the file through the saver, so it is flushed before the file is read back.
    engine_->saver.flush();
    EXPECT_NE(engine::load_engine_params()->muted, true);

    // The shortcut acts on the press only.
    EXPECT_TRUE(plat_->sim_shortcuts().press("ctrl+shift+m"));
    EXPECT_TRUE(muted());
    // Were the release to toggle as well, it would undo the press and leave the microphone live.
    EXPECT_TRUE(plat_->sim_shortcuts().release("Ctrl+Shift+M"));
    EXPECT_TRUE(muted());
    engine_->saver.flush();
    EXPECT_TRUE(engine::load_engine_params()->muted);
    EXPECT_TRUE(entry(model(), "mute").checked);
}

TEST_F(TrayTest, AShortcutThatCannotBeTakenIsNotClaimed) {
    // Set before start(), because the shortcut is registered while the tray is built.
    plat_->sim_shortcuts().refuse("global shortcuts cannot be registered in a Wayland session");
    start(false);
    // The entry stays in the menu but shows no key, and the log gives the platform's reason.
    EXPECT_EQ(entry(model(), "mute").accelerator, "");
    EXPECT_EQ(test::logged_starting("could not register mute hotkey"),
              std::vector<std::string>{
                  "could not register mute hotkey Ctrl+Shift+M: global shortcuts cannot be registered in a Wayland "
                  "session"});
}

TEST_F(TrayTest, ListenersReadTheirPayloads) {
    start(false);
    struct Case {
        const char* event;
        const char* payload;
        const char* record;  // label of "record" after it
        bool game;           // "game" check mark after it
        const char* tooltip;
    };
    const char* live = "Brannock \u2014 live";
    const char* live_rec = "Brannock \u2014 live \u2014 \u25CF RECORDING";
    const char* muted_rec = "Brannock \u2014 microphone muted \u2014 \u25CF RECORDING";
    // The rows run in order on one tray, so each expectation includes what earlier rows left
    // behind. A "muted" or "active" that is not a bool changes nothing: "yes" leaves the
    // microphone muted and 1 leaves game mode on. For "recording" a value other than null counts
    // as running, even {}, while valid JSON without the key, such as [1,2], means stopped. Text
    // that is not JSON leaves the state alone.
    const Case cases[] = {
        {"replay:state", R"({"recording":{"startedAt":"x"}})", "Stop recording", false, live_rec},
        {"replay:state", R"({"recording":{"startedAt":"x"}})", "Stop recording", false, live_rec},
        {"engine:params", R"({"muted":true})", "Stop recording", false, muted_rec},
        {"engine:params", R"({"muted":"yes"})", "Stop recording", false, muted_rec},
        {"engine:params", R"({"muted":false})", "Stop recording", false, live_rec},
        {"replay:state", "{not json", "Stop recording", false, live_rec},
        {"replay:state", R"({"recording":null})", "Start recording", false, live},
        {"replay:state", R"({"recording":{}})", "Stop recording", false, live_rec},
        {"replay:state", R"([1,2])", "Start recording", false, live},
        {"perf:state", R"({"gameMode":{"active":true}})", "Start recording", true, live},
        {"perf:state", R"({"gameMode":{"active":1}})", "Start recording", true, live},
        {"perf:state", R"({"gameMode":{}})", "Start recording", true, live},
        {"perf:state", R"([true])", "Start recording", true, live},
        {"perf:state", R"({"gameMode":{"active":false}})", "Start recording", false, live},
    };
    for (const auto& c : cases) {
        app_->emit(c.event, c.payload);
        auto m = model();
        EXPECT_EQ(entry(m, "record").label, c.record) << c.event << " " << c.payload;
        EXPECT_EQ(entry(m, "game").checked, c.game) << c.event << " " << c.payload;
        EXPECT_EQ(m.tooltip, c.tooltip) << c.event << " " << c.payload;
    }
}

TEST_F(TrayTest, ActionsOfModulesNotThereOnlyWarn) {
    start(false);
    app_->tray_menu_event("main", "replay");
    app_->tray_menu_event("main", "record");
    app_->tray_menu_event("main", "speak");
    app_->tray_menu_event("main", "game");
    // An id that no entry has is passed over; above all it must not end the app, as the last check
    // shows.
    app_->tray_menu_event("main", "no-such-entry");
    // The lines come back in the order they were logged: first the saved replay, then the
    // recording.
    EXPECT_EQ(test::logged_starting("replay: "),
              (std::vector<std::string>{"replay: save replay: not ready yet", "replay: record: not ready yet"}));
    EXPECT_EQ(test::logged_starting("tray: type to speak"),
              std::vector<std::string>{"tray: type to speak: not ready"});
    EXPECT_FALSE(app_->exit_requested());
}

TEST_F(TrayTest, ActionsReachModulesThatPublishedThemselves) {
    // Shared pointers, because the lambdas below are stored in the app and the test still reads
    // the same values.
    auto recording = std::make_shared<std::atomic<bool>>(true);
    auto calls = std::make_shared<std::atomic<int>>(0);
    // The four functions tell whether a recording runs, save the replay, start a recording and
    // stop it. Each action adds its own power of ten to calls, so the sum tells which ones ran and
    // how often.
    app_->manage(std::make_shared<tray::ReplayAccess>(tray::ReplayAccess{
        [recording] { return recording->load(); },
        [calls] { ++*calls; return Status(fail("Turn the replay buffer on first")); },
        [calls] { *calls += 10; return Status{}; },
        [calls, recording] { *calls += 100; recording->store(false); return Status{}; }}));
    auto game = std::make_shared<std::atomic<bool>>(true);
    app_->manage(std::make_shared<tray::GameModeAccess>(
        tray::GameModeAccess{[game] { return game->load(); }, [game] { game->store(!game->load()); }}));
    app_->manage(std::make_shared<tray::SpeakAccess>(tray::SpeakAccess{[] { return Status(fail("no window")); }}));
    // The modules are published by now, so the first model already shows a running recording and
    // active game mode.
    start(false);
    auto m = model();
    EXPECT_EQ(entry(m, "record").label, "Stop recording");
    EXPECT_TRUE(entry(m, "game").checked);
    EXPECT_EQ(m.tooltip, "Brannock \u2014 live \u2014 \u25CF RECORDING");

    app_->tray_menu_event("main", "game");
    // Read without waiting: the toggle has happened by the time the menu event returns. The replay
    // actions below are waited for.
    EXPECT_FALSE(game->load());
    app_->tray_menu_event("main", "record");
    app_->tray_menu_event("main", "replay");
    (void)test::eventually([&] { return calls->load() == 101; }, 20s);
    // 101 is one stop (100) and one save (1). Choosing "record" while a recording runs must stop
    // it; a start would have added 10.
    EXPECT_EQ(calls->load(), 101);
    (void)test::eventually([&] { return !test::logged_starting("replay: save replay").empty(); }, 20s);
    // The error is logged after the save returns, so the count above does not prove that the line
    // is there yet; hence the second wait.
    EXPECT_EQ(test::logged_starting("replay: save replay"),
              std::vector<std::string>{"replay: save replay: Turn the replay buffer on first"});
    app_->tray_menu_event("main", "speak");
    EXPECT_EQ(test::logged_starting("tray: type to speak"), std::vector<std::string>{"tray: type to speak: no window"});
}

TEST_F(TrayTest, WindowComesForwardOnLeftClickShowAndSecondStarts) {
    start(false);
    using shell::MouseButton;
    using shell::TrayIconEventKind;
    struct Click {
        TrayIconEventKind kind;
        MouseButton button;
        bool released;
        bool shows;
    };
    // Only the release of a single left click shows the window. The other rows each miss in one
    // respect: a press, the right button, a double click, a pointer that just enters.
    const Click clicks[] = {
        {TrayIconEventKind::Click, MouseButton::Left, false, false},
        {TrayIconEventKind::Click, MouseButton::Right, true, false},
        {TrayIconEventKind::DoubleClick, MouseButton::Left, true, false},
        {TrayIconEventKind::Enter, MouseButton::Left, true, false},
        {TrayIconEventKind::Click, MouseButton::Left, true, true},
    };
    for (const auto& c : clicks) {
        // Hidden anew before each row, so a window shown by an earlier row cannot pass for this
        // one's result.
        app_->hide_window("main");
        app_->tray_icon_event("main", {c.kind, c.button, c.released});
        EXPECT_EQ(app_->window("main")->visible, c.shows);
    }
    app_->hide_window("main");
    app_->tray_menu_event("main", "show");
    EXPECT_TRUE(app_->window("main")->visible);

    struct Second {
        std::vector<std::string> args;
        bool shows;
    };
    // The first argument is the program's name and is not searched, so "--minimized" there still
    // shows the window. From the second on, the flag counts at any position but must match
    // exactly: other capitals or an added "=1" do not keep the window hidden.
    const Second seconds[] = {
        {{"/usr/bin/brannock"}, true},
        {{"/usr/bin/brannock", "--minimized"}, false},
        {{"/usr/bin/brannock", "x", "--minimized"}, false},
        {{"--minimized"}, true},
        {{"/usr/bin/brannock", "--Minimized"}, true},
        {{"/usr/bin/brannock", "--minimized=1"}, true},
    };
    for (const auto& s : seconds) {
        app_->hide_window("main");
        tray::on_second_instance(*app_, s.args);
        EXPECT_EQ(app_->window("main")->visible, s.shows) << s.args.back();
    }
}

TEST_F(TrayTest, QuitEndsTheLoopWithCodeZero) {
    start(false);
    // Quit only records the request; the exit code is then read from wait_for_exit.
    app_->tray_menu_event("main", "quit");
    EXPECT_TRUE(app_->exit_requested());
    EXPECT_EQ(app_->wait_for_exit(), 0);
}

}  // namespace
