// The watchdog on a real sound server: a null sink that another program loads is an
// endpoint change, and the thread "watchdog" answers it with one pass two seconds later,
// in the sound system's words; recording apps routed to Brannock's microphones need no
// repair, on PulseAudio and on PipeWire alike.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "doctor/journal.hpp"
#include "doctor/pass.hpp"
#include "doctor/pass_links.hpp"
#include "routing/mod.hpp"
#include "platform_pulse/daemon.hpp"
#include "shell/app.hpp"
#include "watchdog/mod.hpp"

namespace bnk::watchdog {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WatchdogOnPulse : public test::DaemonSuite {
protected:
    void SetUp() override {
        BNK_REQUIRE_SERVER(daemon->failure);
        ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
        audio = client(false);  // none of the program's own null sinks
        ASSERT_TRUE(audio->connected());
    }
    void TearDown() override { std::filesystem::remove_all(home); }

    struct Pass {
        Clock::time_point at;
        std::string trigger;
        nlohmann::json issues;
    };

    std::filesystem::path home = std::filesystem::temp_directory_path() / ("bnk-watchdog-pulse-" + std::to_string(::getpid()));
    std::shared_ptr<platform::pulse::PulseAudioSystem> audio;
};

TEST_F(WatchdogOnPulse, ANewNullSinkGivesOnePass) {
    auto app = std::make_shared<shell::App>();
    auto platform = std::make_shared<test::PulsePlatform>(audio);
    auto journal = std::make_shared<doctor::Journal>(std::nullopt, std::vector<doctor::RepairRecord>{});
    app->manage(journal);
    doctor::PassLinks links;
    links.scan = [a = audio] { return doctor::scan_endpoints(*a); };
    // The chosen microphone is not there: the plan's text names this system, not Windows.
    links.configured = [] {
        return std::map<std::string, std::optional<std::string>>{{"input", std::string("Gone Mic")}};
    };
    app->manage(std::make_shared<doctor::CheckPass>(journal, links, platform->clock()));
    start_module(*app, platform);

    std::mutex m;
    std::vector<Pass> passes;
    app->listen(std::string(kStatusEvent), [&](std::string_view, const std::string& payload) {
        const auto v = nlohmann::json::parse(payload);
        std::lock_guard g(m);
        passes.push_back({Clock::now(), v["lastTrigger"].get<std::string>(), v["issues"]});
    });
    auto count = [&] {
        std::lock_guard g(m);
        return passes.size();
    };
    const auto started = Clock::now();
    start_thread(*app);
    ASSERT_TRUE(test::eventually([&] { return count() == 1; }, 8s));
    {
        std::lock_guard g(m);
        EXPECT_EQ(passes[0].trigger, "startup");
        EXPECT_GE(passes[0].at - started, 4500ms);
    }

    const auto loaded = Clock::now();
    const std::string module = test::run_output("pactl --server=" + daemon->server +
                                                " load-module module-null-sink sink_name=bnk_test_new "
                                                "sink_properties=device.description=New");
    ASSERT_FALSE(module.empty());
    ASSERT_TRUE(test::eventually([&] { return count() == 2; }, 6s));
    std::this_thread::sleep_for(3s);  // and no second pass for the same change
    {
        std::lock_guard g(m);
        ASSERT_EQ(passes.size(), 2u);
        EXPECT_EQ(passes[1].trigger, "deviceChange");
        EXPECT_GE(passes[1].at - loaded, 1500ms);
        ASSERT_EQ(passes[1].issues.size(), 2u) << passes[1].issues.dump();
        EXPECT_EQ(passes[1].issues[0]["key"], "missing:input:Gone Mic");
        EXPECT_EQ(passes[1].issues[1]["key"], "virtualMicMissing");
        EXPECT_EQ(passes[1].issues[1]["message"],
                  "Brannock's virtual microphone is missing (the sound server has no Brannock null sink; starting "
                  "Brannock again creates it), so other apps cannot hear your processed mic.");
    }
    test::run_output("pactl --server=" + daemon->server + " unload-module " + module);
    stop_module(*app);
}

// The source a process records from, by name ("" when none).
std::string source_of(pid_t pid) { return test::stream_device_of(pid, "source"); }

// Moves every recording stream on the source `from` to `to`, as another program can.
void move_recordings(const test::Daemon& d, const std::string& from, const std::string& to) {
    std::string index;
    std::istringstream sources(test::run_argv({test::find_program("pactl"), "--server=" + d.server, "list", "short", "sources"}));
    for (std::string line; std::getline(sources, line);) {
        std::istringstream f(line);
        std::string i, name;
        f >> i >> name;
        if (name == from) index = i;
    }
    std::istringstream outputs(
        test::run_argv({test::find_program("pactl"), "--server=" + d.server, "list", "short", "source-outputs"}));
    for (std::string line; std::getline(outputs, line);) {
        std::istringstream f(line);
        std::string stream, source;
        f >> stream >> source;
        if (!index.empty() && source == index)
            (void)test::run_argv({test::find_program("pactl"), "--server=" + d.server, "move-source-output", stream, to});
    }
}

class RoutedOnServers : public ::testing::TestWithParam<test::ServerKind> {
protected:
    void TearDown() override {
        for (pid_t& p : recorders) test::stop(p);
        std::filesystem::remove_all(home);
    }
    std::filesystem::path home = std::filesystem::temp_directory_path() /
                                 ("bnk-watchdog-routes-" + std::to_string(::getpid()) + "-" +
                                  std::to_string(static_cast<int>(GetParam())));
    std::vector<pid_t> recorders;
};

// Two recorders routed to the Brannock mic and the Stream Mic as the Routing page routes
// them: pass after pass finds nothing to repair. A stream someone else moves away is put
// back once, so the passes do read the routes.
TEST_P(RoutedOnServers, ARoutedRecordingAppNeedsNoRepair) {
    test::Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    std::filesystem::create_directories(home);
    ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    platform::pulse::PulseOptions o;
    o.server = daemon.server;
    o.virtual_endpoints = true;
    auto audio = std::make_shared<platform::pulse::PulseAudioSystem>(o);
    audio->wait_connected(std::chrono::seconds(5));
    ASSERT_TRUE(audio->connected());
    auto platform = std::make_shared<test::PulsePlatform>(audio);

    auto app = std::make_shared<shell::App>();
    auto routes = std::make_shared<routing::RoutingState>(platform, home / "routing.json", std::vector<routing::AppRule>{});
    app->manage(routes);
    auto journal = std::make_shared<doctor::Journal>(std::nullopt, std::vector<doctor::RepairRecord>{});
    app->manage(journal);
    doctor::PassLinks links = doctor::make_pass_links(*app, platform);
    links.configured = [] {
        return std::map<std::string, std::optional<std::string>>{
            {"output", std::string(platform::pulse::kMicFeedName)}};
    };
    auto pass = std::make_shared<doctor::CheckPass>(journal, links, platform->clock());
    app->manage(pass);
    start_module(*app, platform);

    // Two programs of their own (the rules are per program), each recording the test mic.
    const std::filesystem::path zoom = home / "zoom", discord = home / "discord";
    for (const auto& p : {zoom, discord}) {
        std::filesystem::copy_file(test::find_program("pacat"), p);
        std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
    auto spawn_as = [&](const std::filesystem::path& exe, const char* name) {
        recorders.push_back(test::spawn({exe.string(), "--record", "--server=" + daemon.server, "--device=bnk_test_mic", "--raw",
                                         std::string("--client-name=") + name, "--latency-msec=20", "/dev/null"}));
        return recorders.back();
    };
    const pid_t z = spawn_as(zoom, "Zoom"), d = spawn_as(discord, "Discord");
    ASSERT_TRUE(test::eventually([&] { return !source_of(z).empty() && !source_of(d).empty(); }))
        << "the server never listed the recorders";
    auto to_brannock = routing::set_app_default_endpoint(*routes, "zoom", "brannock");
    ASSERT_TRUE(to_brannock) << to_brannock.error();
    auto to_stream = routing::set_app_default_endpoint(*routes, "discord", "vmic:stream");
    ASSERT_TRUE(to_stream) << to_stream.error();
    // The server may tell of a move a moment after it answered it: the passes start once
    // the program reads both routes.
    auto target_of = [&](pid_t pid) {
        auto r = routing::read_app_route(*routes, static_cast<std::uint32_t>(pid), platform::Flow::Capture);
        return r ? r->target : r.error();
    };
    ASSERT_TRUE(test::eventually([&] { return target_of(z) == "brannock" && target_of(d) == "vmic:stream"; }))
        << target_of(z) << " " << target_of(d);
    const std::string mic(platform::pulse::kMicSource), stream(platform::pulse::kStreamSource);

    auto route_notices = [&] {
        std::vector<std::string> out;
        for (const auto& r : journal->history())
            if (r.kind == "route") out.push_back(r.message);
        return out;
    };
    for (int i = 0; i < 4; ++i) {
        const auto st = pass->run(doctor::Trigger::Periodic, false);
        EXPECT_FALSE(st.lastError) << *st.lastError;
        std::vector<std::string> issues;
        for (const auto& issue : st.issues) issues.push_back(issue.message);
        EXPECT_EQ(issues, std::vector<std::string>{}) << "pass " << i;
    }
    EXPECT_EQ(route_notices(), std::vector<std::string>{});
    EXPECT_EQ(source_of(z), mic);
    EXPECT_EQ(source_of(d), stream);

    // Moved away behind Brannock's back: put back, and told once.
    // (On PipeWire, now and then, the recording is still where it was seconds after the
    // server answered the move: the move is asked again while it is.)
    auto moved_at = Clock::now() - 1s;
    ASSERT_TRUE(test::eventually([&] {
        if (Clock::now() - moved_at >= 500ms && source_of(d) == stream) {
            move_recordings(daemon, stream, "bnk_test_mic");
            moved_at = Clock::now();
        }
        return target_of(d) != "vmic:stream";
    })) << target_of(d) << ", recording from " << source_of(d);
    // A pass puts it back once the program has heard of the move, which a busy machine
    // tells a moment after the server answers: the periodic passes go on until then.
    ASSERT_TRUE(test::eventually([&] {
        (void)pass->run(doctor::Trigger::Periodic, false);
        if (target_of(d) == "vmic:stream") return true;
        std::this_thread::sleep_for(100ms);
        return false;
    })) << target_of(d);
    for (int i = 0; i < 3; ++i) (void)pass->run(doctor::Trigger::Periodic, false);
    EXPECT_EQ(source_of(d), stream);
    const auto notices = route_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "Discord had lost its microphone setting; it records from \"" +
                              std::string(platform::pulse::kStreamName) + "\" again.");
    stop_module(*app);
    for (pid_t& p : recorders) test::stop(p);  // before their server goes
}

INSTANTIATE_TEST_SUITE_P(Servers, RoutedOnServers,
                         ::testing::Values(test::ServerKind::PulseAudio, test::ServerKind::PipeWire),
                         [](const auto& info) { return std::string(test::server_name(info.param)); });

}  // namespace
}  // namespace bnk::watchdog
