// Per-app routing on a real sound server: a private PulseAudio daemon, parecord clients
// moved to the product's microphone, and a later client of the same program that the
// watcher routes on its own. Where the daemon cannot start the case is skipped.
#include <gtest/gtest.h>

#include <sstream>

#include "harness.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform_pulse/daemon.hpp"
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
        if (skip.empty() && find_program("parecord").empty()) skip = "parecord is not installed (pulseaudio-utils)";
    }
    void SetUp() override {
        if (!skip.empty()) GTEST_SKIP() << skip;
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
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return source_of(second) == own; }, 6s)) << source_of(second);
    // One pass every 2 s: the new client follows within about that.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4500ms);
    routing::stop_routing_watcher(*state);
    app->shutdown();
}

}  // namespace
}  // namespace bnk::test
