// Supervision against the real host and its internal test plug-ins: crashes and hangs
// are seen, booked on the plug-in that ran, restarted after the back-off and, the third
// time within ten minutes, quarantined; states are saved after changes.
#include "plugins/mod.hpp"
#include "plugins/rt.hpp"
#include "plugins/session.hpp"
#include "plugins/state.hpp"
#include "log_capture.hpp"
#include "support/idle_wait.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace bnk::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The state letter of a process as /proc tells it ('T' once stopped).
char process_state(std::uint32_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

Slot internal(std::uint32_t key, std::string uid) {
    return Slot{.key = key, .kind = "internal", .path = "internal", .uid = std::move(uid)};
}

// The manager with its supervision thread, its events collected, and one rack's node
// fed with a block every 10 ms as the audio thread would.
class Supervised : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bnk-superv-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("BNK_PLUGINHOST_INTERNAL", "1", 1);
        make_manager({});
    }
    void make_manager(std::vector<std::uint64_t> backoff_ms) {
        auto made = init_plugin_racks(dir, BNK_PLUGINHOST_PATH, std::move(backoff_ms));
        ASSERT_TRUE(made) << made.error();
        m = *made;
        m->event_hook = [this](std::string_view name, const json& payload) {
            std::lock_guard g(em);
            events.push_back({std::string(name), payload});
            cv.notify_all();
        };
        m->state_emitter = send_plugins_state;
    }
    void TearDown() override {
        feeding = false;
        if (feeder.joinable()) feeder.join();
        if (m) {
            shutdown_plugin_hosts(*m);
            std::lock_guard g(m->event_hook_m);
            m->event_hook = nullptr;
        }
        fs::remove_all(dir);
    }
    void set_slots(std::size_t rack, std::vector<Slot> slots) {
        std::lock_guard g(m->config_m);
        m->config.racks.at(rack).slots = std::move(slots);
        m->config.racks.at(rack).budgetMs = 5.0f;
    }
    void start() {
        m->supervision_started = true;
        std::thread([w = std::weak_ptr<PluginManager>(m)] { PluginManager::supervise(w); }).detach();
        feeder = std::thread([this] {
            PluginRackNode node(m->rack(0).mapping, m->rack(0).shared, 1);
            std::vector<float> block(480, 0.1f);
            while (feeding) {
                std::span<float> s(block);
                node.process(&s, 1);
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    // The n-th event of that name (from 1), waiting up to `limit`.
    std::optional<json> nth(const std::string& name, std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock l(em);
        std::optional<json> found;
        cv.wait_for(l, limit, [&] {
            std::size_t seen = 0;
            for (const auto& [e, p] : events)
                if (e == name && ++seen == n) {
                    found = p;
                    return true;
                }
            return false;
        });
        return found;
    }
    std::string status(std::size_t rack) {
        std::lock_guard g(m->rack(rack).state_m);
        return m->rack(rack).status;
    }
    bool wait_status(std::size_t rack, const std::string& want, std::chrono::milliseconds limit) {
        return test::eventually([&] { return status(rack) == want; }, limit);
    }

    fs::path dir;
    std::shared_ptr<PluginManager> m;
    std::mutex em;
    std::condition_variable cv;
    std::vector<std::pair<std::string, json>> events;
    std::atomic<bool> feeding{true};
    std::thread feeder;
};

TEST_F(Supervised, ThreeCrashesBackOffThenQuarantineAndTheRackRunsOnWithoutThePlugin) {
    set_slots(0, {internal(1, "gain"), internal(2, "abort:1")});
    start();
    struct Want {
        std::uint64_t retry;
        bool quarantined;
    };
    const Want wants[] = {{500, false}, {1000, false}, {2000, true}};
    for (std::size_t i = 0; i < 3; ++i) {
        auto crash = nth("plugins:crash", i + 1, 8s);
        ASSERT_TRUE(crash) << "crash " << i + 1;
        EXPECT_EQ((*crash)["rack"], "micPre");
        EXPECT_EQ((*crash)["key"], 2);
        EXPECT_EQ((*crash)["name"], "Test abort");
        EXPECT_EQ((*crash)["reason"], "crashed (signal 6)");
        EXPECT_EQ((*crash)["retryInMs"], wants[i].retry) << "crash " << i + 1;
        EXPECT_EQ((*crash)["quarantined"], wants[i].quarantined) << "crash " << i + 1;
    }
    {
        std::lock_guard g(m->config_m);
        const auto& slots = m->config.racks.micPre.slots;
        ASSERT_EQ(slots.size(), 2u);
        EXPECT_EQ(slots[1].disabled, "Crashed 3 times in 10 minutes, so it is bypassed. Retry to load it again.");
        EXPECT_FALSE(slots[0].disabled);
    }
    // Stored too, so the quarantine outlives the run.
    std::ifstream file(dir / "plugins.json");
    const json stored = json::parse(file);
    EXPECT_TRUE(stored["racks"]["micPre"]["slots"][1]["disabled"].is_string());
    // The rack comes back 2 s later with the other plug-in only, and stays up.
    ASSERT_TRUE(wait_status(0, "running", 6s));
    std::this_thread::sleep_for(600ms);  // a spell in which no crash may come
    EXPECT_FALSE(nth("plugins:crash", 4, 10ms));
    const auto state = plugins_state_value(m->snapshot());
    EXPECT_EQ(state["racks"][0]["slots"][0]["loaded"], true);
    EXPECT_EQ(state["racks"][0]["slots"][1]["loaded"], false);
    EXPECT_EQ(state["racks"][0]["slots"][1]["crashes"], 3);
}

TEST_F(Supervised, AHungHostIsKilledWithinAboutTwoSecondsAndTheHangIsBookedOnItsPlugin) {
    // The plug-in hangs for far longer than the stall limit: only the kill ends it.
    set_slots(0, {internal(1, "gain"), internal(2, "hang:60000")});
    start();
    ASSERT_TRUE(wait_status(0, "running", 10s));
    const auto loaded_at = std::chrono::steady_clock::now();
    auto crash = nth("plugins:crash", 1, 30s);
    ASSERT_TRUE(crash);
    // About two seconds; a busy machine may add some.
    EXPECT_LT(std::chrono::steady_clock::now() - loaded_at, 10s);
    EXPECT_EQ((*crash)["reason"], "stopped responding");
    EXPECT_EQ((*crash)["key"], 2);
    EXPECT_EQ((*crash)["quarantined"], false);
    std::lock_guard g(m->rack(0).state_m);
    EXPECT_EQ(m->rack(0).error, "Test hang stopped responding");
    EXPECT_FALSE(m->rack(0).shared->loaded.load());
}

// A plug-in thirty times slower than real time still finishes a block now and then;
// the rack stays behind all the same, so it is stopped like a silent one.
TEST_F(Supervised, APlugInFarSlowerThanRealTimeIsStoppedLikeAHungOne) {
    set_slots(0, {internal(2, "hang:300")});
    start();
    ASSERT_TRUE(wait_status(0, "running", 10s));
    auto crash = nth("plugins:crash", 1, 15s);
    ASSERT_TRUE(crash) << "a slow plug-in left the rack running";
    EXPECT_EQ((*crash)["reason"], "stopped responding");
    EXPECT_EQ((*crash)["key"], 2);
    std::lock_guard g(m->rack(0).state_m);
    EXPECT_EQ(m->rack(0).error, "Test hang stopped responding");
}

// A plug-in that never finishes loading: the host is ended once the load limit passes,
// the hang is booked on that plug-in, and neither a states save nor the exit waits for it.
TEST_F(Supervised, APlugInThatHangsWhileLoadingIsEndedAndHoldsUpNothing) {
    m->load_limit = 1500ms;
    set_slots(0, {internal(1, "gain"), internal(2, "hangload")});
    start();
    auto crash = nth("plugins:crash", 1, 15s);
    ASSERT_TRUE(crash) << "the rack stayed starting";
    EXPECT_EQ((*crash)["reason"], "stopped responding while loading");
    EXPECT_EQ((*crash)["key"], 2);
    EXPECT_EQ((*crash)["name"], "internal");  // it never named itself: its file stands in
    {
        std::lock_guard g(m->rack(0).state_m);
        EXPECT_EQ(m->rack(0).error, "internal stopped responding while loading");
        EXPECT_EQ(m->rack(0).status, "restarting");
    }
    // Restarted, it hangs again: while it does, nothing waits on that host.
    m->load_limit = 60s;
    ASSERT_TRUE(test::eventually([&] { return m->rack(0).loading.load(); }, 10s));
    // Time for the host to get inside the hung load; were it not there yet, the exit
    // below would only be easier.
    std::this_thread::sleep_for(200ms);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(m->save_states(0).error(), "the rack's host is loading its plugins");
    shutdown_plugin_hosts(*m);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "the exit waited for the hung load";
}

TEST_F(Supervised, AChangedParameterIsSavedIntoTheSlotAboutTwoSecondsLater) {
    set_slots(0, {internal(1, "gain")});
    start();
    ASSERT_TRUE(wait_status(0, "running", 10s));
    // The first save comes right after the start.
    auto saved_state = [&] {
        std::lock_guard g(m->config_m);
        return m->config.racks.micPre.slots[0].state;
    };
    ASSERT_TRUE(test::eventually([&] { return saved_state().has_value(); }, 10s));
    const std::optional<std::string> before = saved_state();
    const auto changed_at = std::chrono::steady_clock::now();
    auto p = m->set_param(0, 1, 0, 0.8);
    ASSERT_TRUE(p) << p.error();
    EXPECT_DOUBLE_EQ(p->value, 0.8);
    ASSERT_TRUE(test::eventually([&] { return saved_state() != before; }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - changed_at, 2s) << "saved before the 2 s had passed";
}

TEST_F(Supervised, StatesSaveCountsOnlyChangedSlotsAndNeedsAHost) {
    EXPECT_EQ(m->save_states(1).error(), "the rack's host is not running");
    set_slots(1, {internal(5, "gain"), internal(6, "gain")});
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 1));
    auto first = m->save_states(1);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, 2u);
    EXPECT_EQ(*m->save_states(1), 0u);
    ASSERT_TRUE(m->set_param(1, 6, 0, 0.1));
    EXPECT_EQ(*m->save_states(1), 1u);
}

// Five host ends in a row (three on one plug-in, which quarantines it, then two on the
// next): supervision stops restarting the rack and says so, where it used to stay
// "restarting" with its slots unloaded; Retry starts it again with a fresh count.
TEST_F(Supervised, AfterFiveCrashesInARowTheRackStopsRestartingUntilRetried) {
    // Restarts at once, so that the five come quickly.
    m.reset();
    make_manager({10});
    {
        // Catalogued, so that Retry may load them.
        std::lock_guard g(m->cache_m);
        CacheEntry e{.path = "internal"};
        e.classes.push_back(
            ScannedClass{.kind = "internal", .name = "Test abort", .path = "internal", .uid = "abort:1"});
        m->cache.entries.push_back(std::move(e));
    }
    set_slots(0, {internal(1, "abort:1"), internal(2, "abort:1")});
    start();
    for (std::size_t i = 1; i <= kGiveUpAfter; ++i) {
        auto crash = nth("plugins:crash", i, 15s);
        ASSERT_TRUE(crash) << "crash " << i;
        EXPECT_EQ((*crash)["key"], i <= 3 ? 1 : 2) << "crash " << i;
        if (i < kGiveUpAfter) EXPECT_EQ((*crash)["retryInMs"], 10) << "crash " << i;
        else EXPECT_TRUE((*crash)["retryInMs"].is_null()) << *crash;
    }
    // The rack's own error names the Retry beside it, as the notice names the card's.
    const std::string words =
        "The plug-in host crashed 5 times in a row, so Brannock stopped restarting it. Retry to start it again.";
    ASSERT_TRUE(wait_status(0, "failed", 5s));
    // Well past the 10 ms back-off: nothing restarts it.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(nth("plugins:crash", kGiveUpAfter + 1, 10ms));
    json state = plugins_state_value(m->snapshot());
    EXPECT_EQ(state["racks"][0]["status"], "failed");
    EXPECT_EQ(state["racks"][0]["error"], words);
    EXPECT_EQ(state["racks"][0]["gaveUp"], true);
    // A rack edit meanwhile does not start it behind the user's back either.
    ASSERT_TRUE(m->set_bypass(0, 2, BypassRequest::Off));
    EXPECT_EQ(status(0), "failed");

    ASSERT_TRUE(m->retry_slot(0, 2));
    state = plugins_state_value(m->snapshot());
    EXPECT_EQ(state["racks"][0]["gaveUp"], false);
    auto again = nth("plugins:crash", kGiveUpAfter + 1, 15s);
    ASSERT_TRUE(again) << "Retry did not start the rack";
    EXPECT_EQ((*again)["retryInMs"], 10);
}

// A host that crashes between blocks (here: ended from outside) was running no plug-in:
// nothing is booked, and the log names what the rack held rather than "unknown".
TEST_F(Supervised, AHostEndedBetweenBlocksIsLoggedWithThePlugInsItHeld) {
    test::capture_logs();
    feeding = false;
    set_slots(0, {internal(1, "gain")});
    start();
    ASSERT_TRUE(wait_status(0, "running", 10s));
    std::uint32_t pid = 0;
    {
        std::lock_guard g(m->rack(0).session_m);
        ASSERT_TRUE(m->rack(0).session);
        pid = m->rack(0).session->pid();
    }
    // Stopped where it runs no plug-in (no block flows; a states save may be under way).
    const auto& mapping = *m->rack(0).mapping;
    ASSERT_TRUE(test::eventually(
        [&] {
            if (::kill(static_cast<pid_t>(pid), SIGSTOP) != 0) return false;
            // kill() returns before the stop takes hold: read the marks once it has.
            if (!test::eventually([&] { return process_state(pid) == 'T'; }, 5s)) return false;
            if (mapping.i32(host::layout::kSlotControlOff).load() < 0 &&
                mapping.i32(host::layout::kSlotProcessingOff).load() < 0)
                return true;
            ::kill(static_cast<pid_t>(pid), SIGCONT);
            return false;
        },
        10s));
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSEGV), 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGCONT), 0);
    auto crash = nth("plugins:crash", 1, 15s);
    ASSERT_TRUE(crash);
    EXPECT_TRUE((*crash)["key"].is_null()) << *crash;
    const auto said = test::logged_starting("plugins: micPre host crashed");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0],
              "plugins: micPre host crashed (signal 11) (no plugin at work; the rack holds Test gain); restarting in "
              "500 ms");
}

// A host stopped (SIGSTOP) while no audio flows, idle or in the middle of loading a
// plug-in: its heartbeat stops, and supervision ends and restarts it as it does while the
// engine runs. A host stopped in a load used to count as running until the load's own
// minute ran out.
TEST_F(Supervised, AHostThatStopsAnsweringIsReportedWithNoAudioFlowing) {
    feeding = false;
    m->load_limit = 60s;
    set_slots(0, {internal(1, "gain")});
    start();
    std::size_t crashes = 0;
    for (const bool loading : {false, true}) {
        SCOPED_TRACE(loading ? "loading" : "idle");
        ASSERT_TRUE(wait_status(0, "running", 10s));
        std::uint32_t pid = 0;
        {
            std::lock_guard g(m->rack(0).session_m);
            ASSERT_TRUE(m->rack(0).session);
            pid = m->rack(0).session->pid();
        }
        std::thread load;
        if (loading) {
            // A plug-in whose load never ends: the host's command thread stays in it.
            set_slots(0, {internal(1, "gain"), internal(2, "hangload")});
            load = std::thread([this] { (void)PluginHostSession::start_and_load(*m, 0); });
            ASSERT_TRUE(test::eventually([&] { return m->rack(0).loading.load(); }, 10s));
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
        auto crash = nth("plugins:crash", ++crashes, 15s);
        if (!crash) ::kill(static_cast<pid_t>(pid), SIGKILL);
        if (load.joinable()) load.join();
        ASSERT_TRUE(crash) << "a stopped host stayed running";
        EXPECT_EQ((*crash)["reason"], "stopped responding");
        {
            // Booked on the plug-in being loaded, if any.
            std::lock_guard g(m->rack(0).state_m);
            EXPECT_EQ(m->rack(0).error, loading ? "internal stopped responding" : "The plugin host stopped responding");
        }
        // Ended, not left stopped.
        EXPECT_TRUE(test::eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 5s));
    }
}

TEST_F(Supervised, NoMetersWithoutAHostAndTimingsFollowTheEnabledSlots) {
    for (int i = 0; i < 5; ++i) PluginManager::supervise_tick(m);
    EXPECT_FALSE(nth("plugins:meters", 1, 10ms));
    set_slots(2, {internal(3, "stereo"), Slot{.key = 4, .kind = "internal", .path = "internal", .uid = "gain",
                                              .disabled = std::string("out")},
                  internal(7, "stereo")});
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 2));
    for (int i = 0; i < 5; ++i) PluginManager::supervise_tick(m);
    auto meters = nth("plugins:meters", 1, 10ms);
    ASSERT_TRUE(meters);
    ASSERT_EQ(meters->size(), 3u);
    EXPECT_EQ((*meters)[2]["id"], "speakers");
    EXPECT_EQ((*meters)[2]["slotUs"].size(), 2u);
    EXPECT_EQ((*meters)[2]["slotUs"][1][0], 7);
}

}  // namespace
}  // namespace bnk::plugins
