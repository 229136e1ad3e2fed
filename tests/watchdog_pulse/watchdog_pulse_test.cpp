// The watchdog on a real sound server: a null sink that another program loads is an
// endpoint change, and the thread "watchdog" answers it with one pass two seconds later,
// in the sound system's words.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "doctor/journal.hpp"
#include "doctor/pass.hpp"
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

}  // namespace
}  // namespace bnk::watchdog
