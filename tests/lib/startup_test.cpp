#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "automation/obs/app.hpp"
#include "dmca/guard.hpp"
#include "engine/engine.hpp"
#include "harness.hpp"
#include "device/start.hpp"
#include "remote/dispatch.hpp"
#include "remote/hub.hpp"
#include "remote/mod.hpp"
#include "lib/setup.hpp"
#include "lib/startup.hpp"
#include "mixer/commands.hpp"
#include "mixer/mod.hpp"
#include "log_capture.hpp"
#include "idle_wait.hpp"
#include "platform/services.hpp"
#include "plugins/app.hpp"
#include "platform/sim/sim_platform.hpp"
#include "replay/mod.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"
#include "tray/tray.hpp"

namespace {

using namespace bnk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// ---- the sequence ----

TEST(Startup, CoreServicesComeUpInTheirOrder) {
    test::capture_logs();
    test::Backend be;
    std::vector<std::string> order;
    const char* marks[] = {"settings: loaded", "device manager started", "engine: ready (not running)",
                           "output: ready (not running)", "mute hotkey registered", "history: recording to"};
    for (const auto& l : test::logged())
        for (const char* m : marks)
            if (l.message.starts_with(m)) order.push_back(m);
    EXPECT_EQ(order, std::vector<std::string>(std::begin(marks), std::end(marks)));
    // Without a front-end host there is no icon, but the tray's model and the window are there.
    EXPECT_EQ(test::logged_starting("tray: ").size(), 1u);
    ASSERT_TRUE(be.app().tray("main"));
    EXPECT_TRUE(be.app().window("main")->visible);
    EXPECT_TRUE(be.wait_event("engine:status", 0ms));
    EXPECT_TRUE(fs::exists(be.data_dir() / "session.lock"));
    EXPECT_TRUE(be.call("history_query", {{"from", 0}, {"to", 10}, {"stepS", 1}}).ok);
    // The hook runs once.
    be.app().run_setup_hook();
    EXPECT_EQ(test::logged_starting("history: recording to").size(), 1u);
}

// The module states come into being in their fixed order, as their own registrations
// with the shell record it; karaoke's too, before any worker runs.
TEST(Startup, ModuleStatesAreMadeInTheirFixedOrder) {
    test::capture_logs();
    test::TempDir home;
    test::HomeGuard guard(home.path());
    lib::StartOptions o;
    o.platform = std::make_shared<platform::sim::SimPlatform>(true);
    auto b = lib::start_backend(o);
    const auto records = b.app->registered_types();
    // Each module by its state's type name (as the compiler spells it).
    const char* table[] = {
        "15SoundboardState", "12ReplayShared",  "11SpeakWorker",    "8Producer",        "12RoutingState",
        "11VmicsShared",     "7Journal",        "14WatchdogShared", "15AntiCheatModule", "11DoctorState",
        "9PerfState",        "12StackedState",  "13HeadsetShared",  "11MixerShared",    "8MusicBus",
        "16PendingAssistant", "10MidiModule",   "12LooperShared",   "7Karaoke",         "9DmcaGuard",
        "9TakeTools",        "10SingModule",    "16AudioSetupShared", "12LightsModule", "11RemoteState",
        "13LocalApiState",   "14ObsClientState",
    };
    std::vector<std::string> order;
    for (const auto& r : records)
        for (const char* name : table)
            if (r.find(name) != std::string::npos &&
                std::find(order.begin(), order.end(), name) == order.end())
                order.emplace_back(name);
    EXPECT_EQ(order, std::vector<std::string>(std::begin(table), std::end(table)));
    // The engine and the settings come before all of them.
    EXPECT_LT(std::find_if(records.begin(), records.end(), [](const std::string& r) { return r.find("12EngineShared") != std::string::npos; }),
              std::find_if(records.begin(), records.end(), [](const std::string& r) { return r.find("15SoundboardState") != std::string::npos; }));
    b.app->request_exit(0);
    lib::stop_backend(b);
}

TEST(Startup, ACleanQuitLeavesNoLockAndTheNextStartIsClean) {
    test::TempDir home;
    test::HomeGuard guard(home.path());
    const fs::path lock = home.path() / ".config" / "Brannock" / "session.lock";
    for (int run = 0; run < 2; ++run) {
        test::capture_logs();
        lib::StartOptions o;
        o.platform = std::make_shared<platform::sim::SimPlatform>(true);
        auto b = lib::start_backend(o);
        b.app->run_setup_hook();
        EXPECT_TRUE(fs::exists(lock));
        // The tray's Quit ends the loop with 0; the shutdown follows.
        b.app->tray_menu_event("main", "quit");
        EXPECT_EQ(b.app->wait_for_exit(), 0);
        const auto t0 = std::chrono::steady_clock::now();
        lib::stop_backend(b);
        // Every shutdown step is bounded; a step that hangs would take far longer.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
        EXPECT_FALSE(fs::exists(lock));
        EXPECT_TRUE(test::logged_starting("previous run did not shut down cleanly").empty());
    }
}

TEST(Startup, MainWindowDecision) {
    struct Case {
        bool start_minimized;
        std::vector<std::string> args;
        bool terms, tray, hidden;
    };
    const std::vector<std::string> min = {"/usr/bin/brannock", "--minimized"};
    const Case cases[] = {
        {true, min, true, true, true},
        {false, min, true, true, false},
        {true, {"/usr/bin/brannock"}, true, true, false},
        {true, {"--minimized"}, true, true, false},
        {true, {"/usr/bin/brannock", "--Minimized"}, true, true, false},
        {true, {"/usr/bin/brannock", "--minimized=yes"}, true, true, false},
        {true, min, false, true, false},
        // Without a tray icon nothing could bring the window back.
        {true, min, true, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(lib::start_hidden(c.start_minimized, c.args, c.terms, c.tray), c.hidden) << c.args.back();
}

// The window that shows whatever the tray does is shown before the setup hook starts the
// modules' workers; a start that may go to the tray leaves that to the hook.
TEST(Startup, TheWindowIsShownBeforeTheWorkersUnlessTheStartMayGoToTheTray) {
    struct Case {
        bool start_minimized;
        bool minimized_arg;
        bool shown_before_hook;
        bool shown_after_hook;  // no front-end host: no tray icon, so never hidden
    };
    const Case cases[] = {{false, false, true, true}, {true, false, true, true}, {true, true, false, true}};
    for (const auto& c : cases) {
        test::TempDir home;
        test::HomeGuard guard(home.path());
        const fs::path dir = home.path() / ".config" / "Brannock";
        fs::create_directories(dir);
        std::ofstream(dir / "settings.json")
            << nlohmann::json{{"startMinimized", c.start_minimized},
                              {"termsAcceptedAt", "2026-12-01T10:00:00Z"},
                              {"termsVersion", std::string(settings::CURRENT_TERMS_VERSION)}}
                   .dump();
        lib::StartOptions o;
        o.args = {"/usr/bin/brannock"};
        if (c.minimized_arg) o.args.emplace_back("--minimized");
        o.platform = std::make_shared<platform::sim::SimPlatform>(true);
        auto b = lib::start_backend(o);
        EXPECT_EQ(b.app->window("main")->visible, c.shown_before_hook) << c.start_minimized << c.minimized_arg;
        b.app->run_setup_hook();
        EXPECT_EQ(b.app->window("main")->visible, c.shown_after_hook) << c.start_minimized << c.minimized_arg;
        b.app->request_exit(0);
        lib::stop_backend(b);
    }
}

// ---- session.lock ----

class SessionLockTest : public ::testing::Test {
protected:
    fs::path lock() const { return dir.path() / "session.lock"; }
    void write(std::string_view text) { std::ofstream(lock(), std::ios::binary) << text; }
    Result<device::SessionLock> take(std::optional<std::uint64_t> start = std::nullopt) {
        return device::take_session_lock(dir.path(), own_pid(), start, probe);
    }
    test::TempDir dir;
    // 77 is alive and started at tick 500; every other id is gone.
    device::ProcessProbe probe{[](std::uint32_t p) { return p == 77; },
                            [](std::uint32_t p) { return p == 77 ? std::optional<std::uint64_t>(500) : std::nullopt; }};
};

TEST_F(SessionLockTest, OutcomesByContent) {
    struct Case {
        std::optional<std::string> content;  // none: no file
        device::LockOutcome outcome;
    };
    const Case cases[] = {
        {std::nullopt, device::LockOutcome::Fresh},
        {" 4242\n", device::LockOutcome::Stale},
        {std::to_string(own_pid()), device::LockOutcome::Stale},
        {"+77", device::LockOutcome::Held},
        {"77 500", device::LockOutcome::Held},
        {"77 499", device::LockOutcome::Stale},  // the id was reused by another program
        {"abc", device::LockOutcome::Stale},
        {"-5", device::LockOutcome::Stale},
        {"", device::LockOutcome::Stale},
        {"+", device::LockOutcome::Stale},
        {"4294967296", device::LockOutcome::Stale},
        {"0", device::LockOutcome::Stale},
        {"77 500 9", device::LockOutcome::Stale},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(lock(), ec);
        if (c.content) write(*c.content);
        auto r = take(123);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->outcome, c.outcome) << (c.content ? *c.content : "(none)");
        if (c.outcome == device::LockOutcome::Held) {
            EXPECT_EQ(r->holder, 77u);
            EXPECT_EQ(read_text(lock()), *c.content);
        } else {
            EXPECT_EQ(read_text(lock()), std::to_string(own_pid()) + " 123");
        }
    }
}

TEST_F(SessionLockTest, UnreadableOrUnwritableLocksAreReported) {
    write("12\xff\xfe");
    auto r = take();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("could not read " + lock().string() + ": ")) << r.error();
    EXPECT_EQ(read_text(lock()), "12\xff\xfe");

    // A folder that cannot be made.
    std::ofstream(dir.path() / "file") << "x";
    auto nodir = device::take_session_lock(dir.path() / "file" / "sub", own_pid(), std::nullopt, probe);
    ASSERT_FALSE(nodir);
    EXPECT_TRUE(nodir.error().starts_with("could not create ")) << nodir.error();

    if (::geteuid() != 0) {
        write("4242");
        ::chmod(lock().c_str(), 0444);
        auto ro = take();
        ASSERT_FALSE(ro);
        EXPECT_TRUE(ro.error().starts_with("could not write " + lock().string() + ": ")) << ro.error();
    }
}

TEST_F(SessionLockTest, ReleaseRemovesOnlyOurOwnLock) {
    write("77");
    device::release_session_lock(dir.path(), own_pid());
    EXPECT_TRUE(fs::exists(lock()));
    write(std::to_string(own_pid()) + " 99\n");
    device::release_session_lock(dir.path(), own_pid());
    EXPECT_FALSE(fs::exists(lock()));
}

TEST(SessionLockSystem, ALiveProcessOfThisMachineHoldsIt) {
    // The parent of this test is alive; its recorded start time matches.
    const auto parent = static_cast<std::uint32_t>(::getppid());
    EXPECT_TRUE(platform::process_alive(parent));
    EXPECT_FALSE(platform::process_alive(0));
    auto start = platform::process_start_ticks(parent);
    ASSERT_TRUE(start);
    test::TempDir dir;
    std::ofstream(dir.path() / "session.lock") << parent << " " << *start;
    auto r = device::take_session_lock(dir.path(), own_pid(), std::nullopt, device::ProcessProbe::system());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->outcome, device::LockOutcome::Held);
}

// ---- the device manager's start ----

class DeviceStart : public ::testing::Test {
protected:
    DeviceStart() { test::capture_logs(); }
    fs::path data() const { return home.path() / ".config" / "Brannock"; }
    void start() { device::device_manager_start(dm, *app, *plat); }
    test::TempDir home;
    test::HomeGuard guard{home.path()};
    std::shared_ptr<platform::sim::SimPlatform> plat = std::make_shared<platform::sim::SimPlatform>(true);
    std::shared_ptr<shell::App> app = std::make_shared<shell::App>();
    device::DeviceManager dm;
};

TEST_F(DeviceStart, StaleLockIsReportedAndWakeChecksReachTheThread) {
    fs::create_directories(data());
    // Past the largest process id Linux hands out, so no live process holds it (a low one
    // like 4242 belongs to some process now and then on a busy machine).
    std::ofstream(data() / "session.lock") << (1u << 22) + 1;
    struct Seen {
        std::mutex m;
        std::vector<std::size_t> requests;  // the requests' kinds, in order
    };
    auto seen = std::make_shared<Seen>();
    dm.body = [seen](device::DeviceThreadArgs a) {
        for (;;) {
            auto r = a.receiver.channel().receive();
            std::lock_guard g(seen->m);
            seen->requests.push_back(r.index());
            if (std::holds_alternative<device::req::Stop>(r)) return;
        }
    };
    start();
    EXPECT_EQ(test::logged_starting("previous run did not shut down cleanly"),
              std::vector<std::string>{
                  "previous run did not shut down cleanly (stale session.lock); will compare the mic to last-known-good"});
    {
        std::lock_guard g(dm.restore->mutex);
        EXPECT_TRUE(dm.restore->unclean_shutdown);
        EXPECT_EQ(dm.restore->folder, data());
    }
    EXPECT_TRUE(read_text(data() / "session.lock").starts_with(std::to_string(own_pid()) + " "));

    plat->sim_power().broadcast(platform::kPowerSuspend);
    plat->sim_power().broadcast(platform::kPowerResumeAutomatic);
    plat->sim_power().broadcast(5);
    EXPECT_EQ(test::logged_starting("system "),
              (std::vector<std::string>{"system suspending", "system resumed (PBT 18); checking the mic"}));

    // A second start only warns.
    start();
    EXPECT_EQ(test::logged_starting("device manager already started").size(), 1u);

    device::device_manager_stop(dm, 2000ms);
    {
        std::lock_guard g(seen->m);
        const std::vector<std::size_t> want{device::DeviceRequest(device::req::Resume{}).index(),
                                            device::DeviceRequest(device::req::Stop{}).index()};
        EXPECT_EQ(seen->requests, want);
    }
    EXPECT_FALSE(fs::exists(data() / "session.lock"));
}

TEST_F(DeviceStart, HeldLockNoPersistenceAndNoSleepNotices) {
    plat->sim_power().refuse("the system bus is not reachable");
    dm.persist->store(false);
    start();
    EXPECT_FALSE(fs::exists(data() / "session.lock"));
    EXPECT_EQ(test::logged_starting("sleep/wake"),
              std::vector<std::string>{"sleep/wake notifications unavailable: the system bus is not reachable"});
    EXPECT_EQ(test::logged_starting("device manager started (hardware writes ").size(), 1u);
    // Without a device thread the stop asks nothing of anyone and waits for nothing.
    device::device_manager_stop(dm, 2000ms);

    device::DeviceManager other;
    fs::create_directories(data());
    const auto parent = static_cast<std::uint32_t>(::getppid());
    std::ofstream(data() / "session.lock") << parent;
    device::device_manager_start(other, *app, *plat);
    EXPECT_EQ(test::logged_starting("another Brannock"),
              std::vector<std::string>{"another Brannock (pid " + std::to_string(parent) +
                                       ") holds session.lock; not taking it over"});
    std::lock_guard g(other.restore->mutex);
    EXPECT_FALSE(other.restore->unclean_shutdown);
    EXPECT_EQ(other.restore->folder, data());
}

TEST_F(DeviceStart, AHungDeviceThreadDoesNotHoldUpTheExit) {
    auto release = std::make_shared<std::atomic<bool>>(false);
    dm.body = [release](device::DeviceThreadArgs) {
        while (!release->load()) std::this_thread::sleep_for(5ms);
    };
    start();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(device::device_manager_stop(dm, 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // the body never ends by itself
    EXPECT_EQ(test::logged_starting("shutdown: the device thread did not end").size(), 1u);
    // An exit without the thread's clean end keeps the lock for the next start to see.
    EXPECT_TRUE(fs::exists(data() / "session.lock"));
    release->store(true);
}

// ---- the shutdown ----

// Waits up to 20 s for `flag`; a step waiting for its wave-mate shows they run side by side.
bool wait_flag(const std::atomic<bool>& flag) {
    return test::eventually([&] { return flag.load(); }, 20s);
}

TEST(Shutdown, StepsOfAWaveRunSideBySideAndHungStepsCannotHoldTheExitPastItsBudget) {
    test::capture_logs();
    struct Seen {
        std::atomic<bool> release{false}, a_started{false}, b_saw_a{false}, a_saw_b{false}, b_started{false};
        std::atomic<int> later_ran{0};
    };
    auto seen = std::make_shared<Seen>();
    auto hang = [seen] {
        while (!seen->release.load()) std::this_thread::sleep_for(5ms);
    };
    const std::vector<lib::ExitWave> waves = {
        {{{"step a", 30000ms, [seen] {
              seen->a_started = true;
              seen->a_saw_b = wait_flag(seen->b_started);
          }},
          {"step b", 30000ms, [seen] {
              seen->b_started = true;
              seen->b_saw_a = wait_flag(seen->a_started);
          }},
          {"a hung module", 60000ms, hang}}},
        {{{"another hung module", 60000ms, hang}, {"a third", 60000ms, hang}}},
        {{{"the last step", 60000ms, [seen] { ++seen->later_ran; }}}},
    };
    const auto t0 = std::chrono::steady_clock::now();
    lib::run_exit_waves(waves, 1000ms);
    const auto took = std::chrono::steady_clock::now() - t0;
    seen->release = true;
    EXPECT_TRUE(seen->a_saw_b && seen->b_saw_a);
    EXPECT_EQ(seen->later_ran.load(), 1);
    // Three hung modules with a minute each: the exit still ends close to its budget.
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(lib::shutdown_step_abandoned());
    EXPECT_EQ(test::logged_starting("shutdown: a hung module did not finish within").size(), 1u);
    EXPECT_EQ(test::logged_starting("shutdown: another hung module did not finish").size(), 1u);
    EXPECT_TRUE(test::logged_starting("shutdown: the last step").empty());
}

TEST(Shutdown, AHungDeviceThreadIsLeftAndCountsAsAbandoned) {
    test::capture_logs();
    test::TempDir home;
    test::HomeGuard guard(home.path());
    lib::StartOptions o;
    o.platform = std::make_shared<platform::sim::SimPlatform>(true);
    auto b = lib::start_backend(o);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto dm = b.app->try_state<device::DeviceManager>();
    ASSERT_TRUE(dm);
    dm->body = [release](device::DeviceThreadArgs) {
        while (!release->load()) std::this_thread::sleep_for(5ms);
    };
    b.app->run_setup_hook();
    b.app->request_exit(0);
    lib::stop_backend(b);
    EXPECT_EQ(test::logged_starting("shutdown: the device thread did not end within").size(), 1u);
    EXPECT_TRUE(lib::shutdown_step_abandoned());
    // The lock stays for the next start to see the unclean end.
    EXPECT_TRUE(fs::exists(home.path() / ".config" / "Brannock" / "session.lock"));
    release->store(true);
}

// ---- callbacks handed to modules ----

TEST(Callbacks, ProbesAndForwarders) {
    test::Backend be;
    auto app = be.app().shared_from_this();
    auto engine = be.app().try_state<engine::EngineShared>();
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine::set_engine_param(*engine, "muted", true, false));
    EXPECT_TRUE(engine::mic_muted_probe(engine)());
    EXPECT_EQ(engine::meter_settings_source(engine)().readout, "micOut");

    auto flags = automation::obs::status_flags_probe(app);
    auto mixer = be.app().try_state<mixer::MixerShared>();
    ASSERT_TRUE(mixer);
    ASSERT_TRUE(mixer::ducking_set_enabled(*mixer, false));
    EXPECT_EQ(flags(), (std::array<std::uint8_t, 3>{0, 0, 0}));
    // The mixer's ducking flag and game mode, switched on by hand: the flags follow.
    ASSERT_TRUE(mixer::ducking_set_enabled(*mixer, true));
    ASSERT_TRUE(be.call("game_mode_set", {{"on", true}}).ok);
    EXPECT_EQ(flags(), (std::array<std::uint8_t, 3>{0, 1, 1}));

    // No desktop window in this process: no handle.
    EXPECT_FALSE(plugins::main_window_handle_provider(app)());

    auto forward = remote::action_forwarder([](const std::string& name, const nlohmann::json&) -> Result<nlohmann::json> {
        if (name == "mic.mute") return nlohmann::json{{"ok", true}};
        return fail("unknown action `" + name + "`");
    });
    EXPECT_EQ(*forward("mic.mute", nullptr), (nlohmann::json{{"ok", true}}));
    EXPECT_EQ(forward("nope", nullptr).error(), "unknown action `nope`");
}

}  // namespace

namespace {

// Steady time that a test sets.
class StepClock final : public bnk::platform::Clock {
public:
    bnk::platform::SteadyTime steady_now() const override { return now; }
    bnk::platform::SystemTime system_now() const override { return {}; }
    void sleep_for(bnk::platform::Nanos) override {}
    bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, bnk::platform::SteadyTime,
                    const std::function<bool()>& pred) override {
        return pred();
    }
    bnk::platform::SteadyTime now{};
};

TEST(HubFeed, MetersThinnedOtherEventsForwardedAsOneText) {
    StepClock clock;
    bnk::remote::ApiChannels channels;
    channels.meters.clock = &clock;
    auto rx = channels.events.subscribe();
    std::vector<std::string> sent;
    auto drain = [&] {
        for (auto item = rx->try_recv(); item.message; item = rx->try_recv()) sent.push_back(*item.message);
    };
    for (int i = 0; i < 6; ++i) {
        bnk::remote::forward_event_text(channels, "engine:meters", "{\"i\":" + std::to_string(i) + "}");
        bnk::remote::forward_event_text(channels, "engine:params", "{}");
        drain();
        clock.now += std::chrono::milliseconds(50);
    }
    std::vector<std::string> meters;
    std::size_t params = 0;
    for (const auto& s : sent) {
        if (s.find("engine:meters") != std::string::npos) meters.push_back(s);
        else ++params;
    }
    EXPECT_EQ(params, 6u);
    EXPECT_EQ(meters, (std::vector<std::string>{R"({"type":"event","name":"engine:meters","payload":{"i":0}})",
                                                R"({"type":"event","name":"engine:meters","payload":{"i":2}})",
                                                R"({"type":"event","name":"engine:meters","payload":{"i":4}})"}));
    EXPECT_EQ(bnk::remote::event_message_text("a\"b", "[1]"), R"({"type":"event","name":"a\"b","payload":[1]})");
    EXPECT_EQ(bnk::remote::event_message_text("\xff", "null"), R"({"type":"event","name":"?","payload":null})");
    EXPECT_EQ(bnk::remote::REMOTE_TAP_EVENTS.front(), "engine:meters");
    EXPECT_EQ(bnk::remote::REMOTE_TAP_EVENTS.back(), "sing:state");
}

// The control APIs' "status" and "state" show what the built modules publish; what no
// module of this process publishes stays in its absent form.
TEST(ApiParts, StatusAndStateShowTheBuiltModules) {
    test::Backend be;
    auto remote = be.app().try_state<bnk::remote::RemoteState>();
    ASSERT_TRUE(remote);
    auto run = [&](std::string_view name) {
        auto r = bnk::remote::dispatch_command(remote->hub, name, nullptr);
        EXPECT_TRUE(r.has_value()) << name;
        return r.value_or(nlohmann::json());
    };

    const auto status = run("status");
    EXPECT_EQ(status["outputMode"], "Flat");
    EXPECT_EQ(status["unmask"]["enabled"], false);
    // Before the mixer's first publication "enabled" is the snapshot's default, after it the
    // saved setting: either way a flag, with no rules and nothing ducked.
    ASSERT_TRUE(status["ducking"].is_object());
    EXPECT_TRUE(status["ducking"]["enabled"].is_boolean());
    EXPECT_EQ(status["ducking"]["rules"], 0);
    EXPECT_EQ(status["ducking"]["duckingNow"], 0);
    EXPECT_TRUE(status["profile"].is_null());
    EXPECT_TRUE(status["recording"].is_null());
    // The OBS client runs in every process, switched off until the user turns it on.
    ASSERT_TRUE(status["obs"].is_object());
    EXPECT_EQ(status["obs"]["enabled"], false);
    EXPECT_EQ(status["obs"]["connected"], false);
    // The take tools run in every process: no jobs yet.
    EXPECT_EQ(status["takes"], (nlohmann::json{{"running", false}, {"jobs", nlohmann::json::array()}}));
    // Karaoke runs from start-up, off.
    ASSERT_TRUE(status["karaoke"].is_object());
    EXPECT_EQ(status["karaoke"]["on"], false);
    // MIDI runs in every process: on, no ports on the simulated machine, nothing mapped.
    EXPECT_EQ(status["midi"], (nlohmann::json{{"enabled", true}, {"devices", nlohmann::json::array()}, {"mappings", 0},
                                              {"learning", false}, {"notes", false}, {"clockBpm", nullptr}}));
    // The A/B runs from the setup hook: nothing open yet.
    ASSERT_TRUE(status["compare"].is_object());
    EXPECT_EQ(status["compare"]["open"], nlohmann::json::array());
    EXPECT_TRUE(status["compare"]["focus"].is_null());
    ASSERT_TRUE(status["replay"].is_object());
    EXPECT_TRUE(status["replay"]["lastSaved"].is_null());
    EXPECT_EQ(status["replay"]["seconds"], 60);
    ASSERT_TRUE(status["dmca"].is_object());
    EXPECT_EQ(status["dmca"]["enabled"], false);

    const auto state = run("state");
    ASSERT_TRUE(state["device"].is_object());
    EXPECT_TRUE(state["device"].contains("hwWritesEnabled"));
    EXPECT_EQ(state["profiles"], nlohmann::json::array());
    ASSERT_TRUE(state["soundboard"].is_object());
    for (const char* key : {"playing", "cacheBytes", "cacheCapBytes", "recording", "maxSecs", "engineHosting"})
        EXPECT_TRUE(state["soundboard"].contains(key)) << key;
    EXPECT_FALSE(state["soundboard"].contains("sounds"));
    ASSERT_TRUE(state["presets"].is_array());
    ASSERT_FALSE(state["presets"].empty());
    EXPECT_EQ(state["presets"][0].size(), 3u);
    ASSERT_TRUE(state["plugins"].is_object());
    EXPECT_EQ(state["plugins"]["racks"].size(), 3u);
    ASSERT_TRUE(state["replay"].is_object());
    EXPECT_TRUE(state["replay"].contains("buffer"));

    // A profile load announced by its module shows in "status" from then on.
    be.app().emit("automation:current", R"({"profile":"Podcast","scene":null})");
    EXPECT_EQ(run("status")["profile"], "Podcast");
    EXPECT_TRUE(run("status")["scene"].is_null());
}

// The music guard and the replay buffer read each other: the guard's list keeps music
// out of replays, and the replay's own music list joins the guard's.
TEST(ApiParts, TheMusicGuardAndTheReplayBufferReadEachOther) {
    test::Backend be;
    auto guard = be.app().try_state<bnk::dmca::DmcaGuard>();
    auto replay = be.app().try_state<bnk::replay::ReplayShared>();
    ASSERT_TRUE(guard && replay);
    const auto facts = guard->sources().replay ? guard->sources().replay() : std::nullopt;
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->musicApps, replay->settings_snapshot().musicApps);
    EXPECT_FALSE(facts->recording);

    const auto n = replay->neighbours_snapshot();
    ASSERT_TRUE(n.music_guard);
    ASSERT_TRUE(bnk::dmca::dmca_toggle_enabled(*guard, true));
    const auto list = n.music_guard();
    EXPECT_EQ(list.replay, bnk::dmca::dmca_music_apps_snapshot().replay);
    EXPECT_TRUE(list.replay);
    EXPECT_FALSE(list.apps.empty());
}

}  // namespace
