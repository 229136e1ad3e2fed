// The routing watcher: remembered microphones for new processes, "routing:sessions".
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "fixture.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "shell/app.hpp"
#include "support/idle_wait.hpp"

namespace bnk::test {
namespace {

namespace sim = platform::sim;

class Watcher : public RoutingFixture {
protected:
    Watcher() : app(std::make_shared<shell::App>()) {
        app->listen("routing:sessions", [this](std::string_view, const std::string& payload) {
            std::lock_guard g(m);
            payloads.push_back(payload);
        });
        std::lock_guard g(state->app_m);
        state->app = app;
    }
    ~Watcher() override { app->shutdown(); }
    std::size_t emitted() {
        std::lock_guard g(m);
        return payloads.size();
    }
    std::vector<std::string> remembered_lines() { return logged_starting("routing: pid "); }

    std::shared_ptr<shell::App> app;
    std::mutex m;
    std::vector<std::string> payloads;
};

TEST_F(Watcher, RoutesNewProcessesOfARememberedAppOnce) {
    routing::remember_routing_rule(*state, "discord.exe", "brannock");
    routing::remember_routing_rule(*state, "obs.exe", "default");  // not a remembered target
    play(50, "C:\\Discord\\Discord.exe", kSimSpeakers);  // render only: left alone
    record(51, "C:\\OBS\\obs.exe", kUsbMic);
    routing::routing_watch_pass(*state);
    EXPECT_EQ(persisted(50), std::nullopt);
    EXPECT_EQ(persisted(51), std::nullopt);
    EXPECT_TRUE(remembered_lines().empty());

    record(50, "C:\\Discord\\Discord.exe", kUsbMic);
    routing::routing_watch_pass(*state);
    EXPECT_EQ(persisted(50), std::optional<std::string>(kOwnMic));
    routing::routing_watch_pass(*state);
    EXPECT_EQ(remembered_lines(),
              std::vector<std::string>{"routing: pid 50 -> Brannock Microphone (Brannock Virtual Audio) (remembered)"});

    // A process already on the remembered mic is marked without a change or a line.
    auto policy = routing::open_audio_policy_config(sim());
    record(52, "C:\\Discord\\Discord.exe", kUsbMic);
    ASSERT_TRUE(routing::apply_policy_route(*policy->iface,
                                            *routing::policy_endpoint_path(52, platform::Flow::Capture, std::string(kOwnMic))));
    routing::routing_watch_pass(*state);
    EXPECT_EQ(remembered_lines().size(), 1u);
    std::lock_guard g(state->pids_m);
    EXPECT_TRUE(state->routed_pids.contains(52));
    EXPECT_FALSE(state->routed_pids.contains(51));
}

// A rule stored under the ".exe" name (as earlier runs stored them) takes the Linux
// process of the same program, and one name of an app never makes a second rule.
TEST_F(Watcher, ARuleUnderEitherNameTakesTheLinuxProcess) {
    routing::remember_routing_rule(*state, "discord.exe", "brannock");
    record(70, "/opt/discord/Discord", kUsbMic);
    routing::routing_watch_pass(*state);
    EXPECT_EQ(persisted(70), std::optional<std::string>(kOwnMic));

    routing::remember_routing_rule(*state, "discord", "vmic:stream");
    const auto rules = routing::routing_rules_copy(*state);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].target, "vmic:stream");
    routing::forget_routing_rule(*state, "discord");
    EXPECT_TRUE(routing::routing_rules_copy(*state).empty());
}

// Apps under one runtime's executable are told apart by what their streams call them:
// a row and a route each, and a route kept for one comes back at its next launch. A rule
// stored under the bare executable (as files from before hold them) still covers its
// apps that have no rule of their own; an app whose stream has no name is the executable.
TEST_F(Watcher, AppsOfOneRuntimeAreRoutedEachUnderItsOwnName) {
    const std::string py = "/usr/bin/python3.11";
    record(80, py, kUsbMic, "Calibre");
    record(81, py, kUsbMic, "Quod Libet");
    record(82, py, kUsbMic);
    std::map<std::uint32_t, std::string> rows;
    for (const auto& s : sessions()) rows[s.pid] = s.exe;
    EXPECT_EQ(rows, (std::map<std::uint32_t, std::string>{
                        {80, "python3.11 (calibre)"}, {81, "python3.11 (quod libet)"}, {82, "python3.11"}}));

    ASSERT_EQ(routing::set_app_default_endpoint(*state, "python3.11 (calibre)", "brannock"), 1u);
    // The routing page routes one process: its rule is the app's, not the executable's.
    ASSERT_TRUE(routing::set_app_route(*state, 81, platform::Flow::Capture, "vmic:stream"));
    EXPECT_EQ(persisted(80), std::optional<std::string>(kOwnMic));
    EXPECT_EQ(persisted(81), std::optional<std::string>(kCableAOut));
    EXPECT_EQ(persisted(82), std::nullopt);
    std::vector<std::pair<std::string, std::string>> rules;
    for (const auto& r : routing::routing_rules_copy(*state)) rules.emplace_back(r.exe, r.target);
    EXPECT_EQ(rules, (std::vector<std::pair<std::string, std::string>>{{"python3.11 (calibre)", "brannock"},
                                                                       {"python3.11 (quod libet)", "vmic:stream"}}));

    // The next launch: a new process, the same name.
    sim().exit_process(80);
    record(90, py, kUsbMic, "Calibre");
    record(91, py, kUsbMic, "Picard");
    routing::routing_watch_pass(*state);
    EXPECT_EQ(persisted(90), std::optional<std::string>(kOwnMic));
    EXPECT_EQ(persisted(91), std::nullopt);

    {
        std::lock_guard g(state->rules_m);
        state->rules.insert(state->rules.begin(), routing::AppRule{"python3.11", "vmic:stream", "2026-01-01T00:00:00Z"});
    }
    record(92, py, kUsbMic, "Calibre");
    routing::routing_watch_pass(*state);
    EXPECT_EQ(persisted(82), std::optional<std::string>(kCableAOut)) << "the app with no name";
    EXPECT_EQ(persisted(91), std::optional<std::string>(kCableAOut)) << "an app with no rule of its own";
    EXPECT_EQ(persisted(92), std::optional<std::string>(kOwnMic)) << "an app with its own rule";
}

TEST_F(Watcher, AMissingMicIsWarnedAboutOnceAndTriedAgain) {
    routing::remember_routing_rule(*state, "discord.exe", "vmic:chat");
    record(60, "C:\\Discord\\Discord.exe", kUsbMic);
    for (int i = 0; i < 3; ++i) routing::routing_watch_pass(*state);
    EXPECT_EQ(logged_starting("routing: a remembered app wants"),
              std::vector<std::string>{"routing: a remembered app wants \"vmic:chat\" but that mic is not present"});
    EXPECT_EQ(persisted(60), std::nullopt);

    // Cable B arrives: the next pass routes the process it left unmarked.
    sim().add_endpoint(sim::SimEndpointSetup::speakers("{0.0.0.00000000}.{b-in}", "CABLE-B Input (VB-Audio Cable B)"));
    sim().add_endpoint(sim::SimEndpointSetup::microphone("{0.0.1.00000000}.{b-out}", "CABLE-B Output (VB-Audio Cable B)"));
    routing::routing_watch_pass(*state);
    EXPECT_EQ(persisted(60), std::optional<std::string>("{0.0.1.00000000}.{b-out}"));
}

TEST_F(Watcher, ABlankRuleFromTheFileRoutesNothing) {
    {
        std::lock_guard g(state->rules_m);
        state->rules = {{"", "brannock", "2026-01-01T00:00:00Z"}, {" ", "brannock", "2026-01-01T00:00:00Z"}};
    }
    // A process whose image cannot be read has an empty exe.
    sim().play(65, sim::sine_source(440.0, 0.3), std::string(kUsbMic), {}, platform::Flow::Capture);
    routing::routing_watch_pass(*state);
    EXPECT_EQ(persisted(65), std::nullopt);
    EXPECT_TRUE(remembered_lines().empty());
}

TEST_F(Watcher, AnnouncesSessionChangesOnly) {
    const std::string id = play(70, "C:\\Spotify\\Spotify.exe", kSimSpeakers);
    routing::routing_watch_pass(*state);
    EXPECT_EQ(emitted(), 1u);  // the first pass always announces
    routing::routing_watch_pass(*state);
    EXPECT_EQ(emitted(), 1u);
    sim().stop_playing(id);  // active to inactive
    routing::routing_watch_pass(*state);
    EXPECT_EQ(emitted(), 2u);
    auto list = routing::read_audio_sessions(payloads.back());
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].state, "inactive");
}

TEST_F(Watcher, ThreadRunsEveryTwoSecondsAndStops) {
    auto* clock = plat->sim->sim_clock();
    routing::remember_routing_rule(*state, "discord.exe", "brannock");
    routing::start_routing_watcher(state, app);
    routing::start_routing_watcher(state, app);  // once only
    record(80, "C:\\Discord\\Discord.exe", kUsbMic);
    auto wait_until = [&](const std::function<bool()>& pred) {
        return test::eventually(
            [&] {
                if (pred()) return true;
                clock->advance(std::chrono::milliseconds(100));
                return false;
            },
            std::chrono::seconds(20));
    };
    EXPECT_TRUE(wait_until([&] { return persisted(80).has_value(); }));
    EXPECT_GE(emitted(), 1u);
    const auto start = std::chrono::steady_clock::now();
    routing::stop_routing_watcher(*state);
    // Its sleep is on the simulated clock, which no longer moves: only the stop's wake ends it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(state->watcher.joinable());
}

// After its first pass the watcher sleeps until the audio state changes: with the clock
// held still (no backstop can come), a new recorder of a remembered app is still routed
// and announced at once.
TEST_F(Watcher, SleepsUntilASessionAppearsAndThenRoutesItAtOnce) {
    auto* clock = plat->sim->sim_clock();
    routing::remember_routing_rule(*state, "discord.exe", "brannock");
    play(90, "C:\\Spotify\\Spotify.exe", kSimSpeakers);
    routing::start_routing_watcher(state, app);
    auto eventually = [](const std::function<bool()>& pred) { return bnk::test::eventually(pred, std::chrono::seconds(20)); };
    // The first pass comes 2 s after the start.
    std::thread::id watcher;
    {
        std::lock_guard g(state->thread_m);
        watcher = state->watcher.get_id();
    }
    ASSERT_TRUE(eventually([&] { return clock->is_sleeping(watcher); }));
    clock->advance(std::chrono::seconds(2));
    ASSERT_TRUE(eventually([&] { return emitted() == 1; }));

    record(91, "C:\\Discord\\Discord.exe", kUsbMic);
    EXPECT_TRUE(eventually([&] { return persisted(91).has_value(); }));
    EXPECT_TRUE(eventually([&] { return emitted() == 2; }));
    EXPECT_EQ(persisted(91), std::optional<std::string>(kOwnMic));
    routing::stop_routing_watcher(*state);
}

}  // namespace
}  // namespace bnk::test
