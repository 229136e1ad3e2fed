// Per-app routing on a real sound server: a private PulseAudio daemon, parecord clients
// moved to the product's microphone, a later client of the same program that the watcher
// routes on its own, and the moves the server cannot make. Without the daemon's package
// the case is skipped.
#include <gmock/gmock.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "harness.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform_pulse/daemon.hpp"
#include "platform/audio.hpp"
#include "routing/mod.hpp"
#include "shell/app.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;

// The source index a recording process's stream is on ("" when it has none).
std::string source_of(pid_t pid) {
    const std::string all = run_output("LC_ALL=C pactl list source-outputs");
    std::size_t at = 0;
    while ((at = all.find("Source Output #", at)) != std::string::npos) {
        const std::size_t next = all.find("Source Output #", at + 1);
        const std::string block = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next == std::string::npos ? all.size() : next;
        if (block.find("application.process.id = \"" + std::to_string(pid) + "\"") == std::string::npos) continue;
        const auto s = block.find("Source: ");
        if (s == std::string::npos) continue;
        return block.substr(s + 8, block.find('\n', s) - s - 8);
    }
    return {};
}

std::string source_index(const std::string& name) {
    std::istringstream in(run_output("LC_ALL=C pactl list short sources"));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string idx, n;
        f >> idx >> n;
        if (n == name) return idx;
    }
    return {};
}

class RoutingPulse : public DaemonSuite {
protected:
    static void SetUpTestSuite() {
        DaemonSuite::SetUpTestSuite();
        if (daemon->failure.why.empty() && find_program("parecord").empty())
            daemon->failure = {"parecord is not installed (Debian package pulseaudio-utils)", true};
    }
    void SetUp() override {
        BNK_REQUIRE_SERVER(daemon->failure);
        auto audio = client();
        ASSERT_TRUE(audio->connected());
        plat = std::make_shared<PulsePlatform>(audio);
        state = std::make_shared<routing::RoutingState>(plat, dir.path() / "routing.json", std::vector<routing::AppRule>{});
    }
    void TearDown() override {
        for (pid_t& p : clients) stop(p);
        if (state) routing::stop_routing_watcher(*state);
        state.reset();
        plat.reset();
    }
    pid_t record() {
        clients.push_back(spawn({find_program("parecord"), "--device=bnk_test_mic", "--raw", "--client-name=Rec",
                                 "--latency-msec=20", "/dev/null"}));
        return clients.back();
    }
    // The executable name the session list gives a process, once it records.
    std::string exe_of(pid_t pid) {
        std::string exe;
        eventually([&] {
            auto list = routing::enumerate_audio_sessions(plat->audio(), {});
            if (!list) return false;
            for (const auto& s : *list)
                if (s.pid == static_cast<std::uint32_t>(pid) && s.flow == "capture") exe = s.exe;
            return !exe.empty();
        });
        return exe;
    }

    TempDir dir;
    std::shared_ptr<PulsePlatform> plat;
    std::shared_ptr<routing::RoutingState> state;
    std::vector<pid_t> clients;
};

TEST_F(RoutingPulse, ARoutedAppsLaterClientsFollowThroughTheWatcher) {
    const std::string own = source_index(std::string(platform::pulse::kMicSource));
    ASSERT_FALSE(own.empty()) << run_output("pactl list short sources");
    const pid_t first = record();
    const std::string exe = exe_of(first);
    ASSERT_FALSE(exe.empty()) << "the session list never showed the recorder";
    ASSERT_NE(source_of(first), own);

    auto n = routing::set_app_default_endpoint(*state, exe, "brannock");
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, 1u);
    EXPECT_TRUE(eventually([&] { return source_of(first) == own; })) << source_of(first);
    ASSERT_EQ(routing::routing_rules_copy(*state).size(), 1u);

    auto app = std::make_shared<shell::App>();
    routing::start_routing_watcher(state, app);
    const pid_t second = record();
    ASSERT_FALSE(exe_of(second).empty());
    // One pass every 2 s: the new client follows on one of the next passes.
    EXPECT_TRUE(eventually([&] { return source_of(second) == own; }, 30s)) << source_of(second);
    routing::stop_routing_watcher(*state);
    app->shutdown();
}

// Two recorders under one runtime's executable (python here: a recorder under that name,
// as a python program records) are two rows named from their streams, and routing one
// moves only its own stream.
TEST_F(RoutingPulse, AppsOfOneRuntimeAreRowsOfTheirOwnAndRoutedApart) {
    const std::string own = source_index(std::string(platform::pulse::kMicSource));
    ASSERT_FALSE(own.empty()) << run_output("pactl list short sources");
    const std::filesystem::path runtime = dir.path() / "python3";
    std::filesystem::copy_file(find_program("pacat"), runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    auto record_as = [&](const char* name) {
        clients.push_back(spawn({runtime.string(), "--record", "--raw", "--device=bnk_test_mic",
                                 std::string("--client-name=") + name, "--latency-msec=20", "/dev/null"}));
        return clients.back();
    };
    const pid_t calibre = record_as("Calibre"), anki = record_as("Anki");
    EXPECT_EQ(exe_of(calibre), "python3 (calibre)");
    EXPECT_EQ(exe_of(anki), "python3 (anki)");
    const std::string before = source_of(anki);
    ASSERT_NE(before, own);

    auto n = routing::set_app_default_endpoint(*state, "python3 (calibre)", "brannock");
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, 1u);
    EXPECT_TRUE(eventually([&] { return source_of(calibre) == own; })) << source_of(calibre);
    EXPECT_EQ(source_of(anki), before);
}

TEST_F(RoutingPulse, AMoveToAnAbsentDeviceFailsAndNothingIsReportedRouted) {
    const pid_t rec = record();
    ASSERT_FALSE(exe_of(rec).empty());
    const std::string before = source_of(rec);
    auto policy = plat->audio().app_endpoint_policy();
    ASSERT_TRUE(policy) << policy.error().describe();
    const std::string gone = cat({platform::kDeviceInterfacePrefix,
                                  platform::pulse::pulse_endpoint_id(platform::Flow::Capture, "bnk_not_here"),
                                  platform::kCaptureInterfaceSuffix});
    auto moved = (*policy)->set_persisted_default_endpoint(static_cast<std::uint32_t>(rec), platform::Flow::Capture,
                                                           platform::Role::Console, gone);
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error().code, platform::audio_code::NotFound);
    EXPECT_EQ(moved.error().message, "the sound server has no input \"bnk_not_here\"");
    auto route = routing::read_app_route(*state, static_cast<std::uint32_t>(rec), platform::Flow::Capture);
    ASSERT_TRUE(route.has_value()) << route.error();
    EXPECT_EQ(route->target, "default");
    EXPECT_EQ(route->endpointId, std::nullopt);
    EXPECT_EQ(source_of(rec), before);
}

TEST_F(RoutingPulse, TheRouteReadBackIsWhereTheStreamsAre) {
    const std::string own = source_index(std::string(platform::pulse::kMicSource));
    // A source that is neither the product's nor the server's default.
    const std::string elsewhere = "bnk_test_out.monitor";
    const std::string other = source_index(elsewhere);
    ASSERT_FALSE(own.empty());
    ASSERT_FALSE(other.empty());
    ASSERT_EQ(run_output("LC_ALL=C pactl info").find("Default Source: " + elsewhere + "\n"), std::string::npos);
    const pid_t rec = record();
    ASSERT_FALSE(exe_of(rec).empty());
    const auto pid = static_cast<std::uint32_t>(rec);
    auto set = routing::set_app_route(*state, pid, platform::Flow::Capture, "brannock");
    ASSERT_TRUE(set.has_value()) << set.error();
    EXPECT_EQ(set->target, "brannock");
    ASSERT_TRUE(eventually([&] { return source_of(rec) == own; })) << source_of(rec);

    // Someone else moves the stream away: the route shows where it went, not the choice.
    ASSERT_EQ(std::system(fmt::format("pactl move-source-output $(LC_ALL=C pactl list short source-outputs | "
                                      "awk '$2 == {}' | head -n1 | cut -f1) {}",
                                      own, elsewhere)
                              .c_str()),
              0);
    ASSERT_TRUE(eventually([&] { return source_of(rec) == other; })) << source_of(rec);
    // The program's view of the streams follows the server's events, a moment after pactl
    // sees the move.
    Result<routing::AppRoute> route = fail(std::string("not read"));
    EXPECT_TRUE(eventually([&] {
        route = routing::read_app_route(*state, pid, platform::Flow::Capture);
        return route && route->target != "brannock";
    }));
    ASSERT_TRUE(route.has_value()) << route.error();
    EXPECT_NE(route->target, "brannock");
    ASSERT_TRUE(route->endpointId.has_value());
    EXPECT_EQ(*route->endpointId, platform::pulse::pulse_endpoint_id(platform::Flow::Capture, elsewhere));
}

TEST_F(RoutingPulse, AMoveTheServerRefusesFailsAndIsNotReportedAsARoute) {
    // This program's own capture streams are pinned to their device, so the server
    // refuses to move them.
    auto enumerator = plat->audio().create_enumerator();
    ASSERT_TRUE(enumerator);
    auto mic = (*enumerator)->default_endpoint(platform::Flow::Capture, platform::Role::Console);
    ASSERT_TRUE(mic) << mic.error().describe();
    auto client = (*mic)->activate_client(false);
    ASSERT_TRUE(client) << client.error().describe();
    const auto mono = platform::WaveFormat::extensible(1, 48000, 32, 32, 0x4, true);
    auto init = (*client)->initialize(platform::ShareMode::Shared, platform::stream_flags::AutoConvertPcm, 1000000, 0,
                                      mono);
    ASSERT_TRUE(init) << init.error().describe();
    ASSERT_TRUE((*client)->start());
    const auto self = static_cast<std::uint32_t>(::getpid());
    ASSERT_TRUE(eventually([&] { return !source_of(static_cast<pid_t>(self)).empty(); }))
        << "the server never listed this program's stream";
    const std::string before = source_of(static_cast<pid_t>(self));

    auto set = routing::set_app_route(*state, self, platform::Flow::Capture, "brannock");
    ASSERT_FALSE(set.has_value());
    EXPECT_THAT(set.error(), ::testing::StartsWith(fmt::format(
                                 "The sound system would not move process {} to that device (", self)));
    auto route = routing::read_app_route(*state, self, platform::Flow::Capture);
    ASSERT_TRUE(route.has_value()) << route.error();
    EXPECT_EQ(route->target, "default");
    EXPECT_EQ(source_of(static_cast<pid_t>(self)), before);
    (void)(*client)->stop();
}

// The route answered is the one the server made: a recorder sent to the Brannock mic and
// back is where it was sent when each call answers, not a moment later, on each server.
// (A move a server answers before making it, or never makes, is held on the simulated
// machine: neither server here could be made to do it.)
class RoutingOnServers : public ::testing::TestWithParam<ServerKind> {};

TEST_P(RoutingOnServers, ARouteIsAnsweredOnceTheServerHasMadeIt) {
    Daemon server(GetParam());
    server.start();
    if (server.failure.why.empty() && find_program("parecord").empty())
        server.failure = {"parecord is not installed (Debian package pulseaudio-utils)", true};
    BNK_REQUIRE_SERVER(server.failure);
    platform::pulse::PulseOptions o;
    o.server = server.server;
    auto audio = std::make_shared<platform::pulse::PulseAudioSystem>(o);
    ASSERT_TRUE(audio->wait_connected(5s));
    auto plat = std::make_shared<PulsePlatform>(audio);
    TempDir dir;
    routing::RoutingState state(plat, dir.path() / "routing.json", {});
    ASSERT_TRUE(eventually([&] { return !source_index(std::string(platform::pulse::kMicSource)).empty(); }));
    const std::string own = source_index(std::string(platform::pulse::kMicSource)), mic = source_index("bnk_test_mic");
    pid_t rec = spawn({find_program("parecord"), "--device=bnk_test_mic", "--raw", "--client-name=Rec",
                       "--latency-msec=20", "/dev/null"});
    ASSERT_TRUE(eventually([&] { return source_of(rec) == mic; })) << source_of(rec);
    const auto pid = static_cast<std::uint32_t>(rec);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto there = routing::set_app_route(state, pid, platform::Flow::Capture, "brannock");
        ASSERT_TRUE(there.has_value()) << there.error();
        EXPECT_EQ(there->target, "brannock");
        EXPECT_EQ(source_of(rec), own);
        auto back = routing::set_app_route(state, pid, platform::Flow::Capture, "default");
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(back->target, "default");
        EXPECT_EQ(source_of(rec), mic);
    }
    stop(rec);
}

INSTANTIATE_TEST_SUITE_P(Servers, RoutingOnServers, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(server_name(info.param)); });

}  // namespace
}  // namespace bnk::test
