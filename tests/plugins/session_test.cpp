// Rack hosts end to end: the real host with its internal test plug-ins behind the rack
// node (processed in time, dry at the same latency when it hangs or dies), and small
// shell scripts standing in for a host that misbehaves on the line protocol.
#include "plugins/mod.hpp"
#include "plugins/rt.hpp"
#include "plugins/session.hpp"
#include "plugins/state.hpp"
#include "engine/status.hpp"
#include "support/idle_wait.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace bnk::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
constexpr std::size_t N = 480;

std::string gain_state(double gain) {
    const auto bits = std::bit_cast<std::uint64_t>(gain);
    std::vector<std::uint8_t> bytes(8);
    for (int i = 0; i < 8; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    return host::base64_encode(bytes);
}

Slot internal(std::uint32_t key, std::string uid, std::optional<std::string> state = std::nullopt) {
    return Slot{.key = key, .kind = "internal", .path = "internal", .uid = std::move(uid), .state = std::move(state)};
}

class Racks : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bnk-racks-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("BNK_PLUGINHOST_INTERNAL", "1", 1);
    }
    void TearDown() override {
        if (m) shutdown_plugin_hosts(*m);
        fs::remove_all(dir);
    }
    void make(const fs::path& host) {
        auto made = init_plugin_racks(dir, host, {});
        ASSERT_TRUE(made) << made.error();
        m = *made;
    }
    // A block that is neither processed nor dry means the plug-in's own delay line lost
    // input: the host skipped a block, or the heartbeat went stale and blocks were not sent.
    bool line_break_explained(std::size_t rack) {
        return m->rack(rack).mapping->u64(host::layout::kDroppedBlocksOff).load() > 0 ||
               m->rack(rack).shared->down.load() > 0;
    }
    // A shell script standing in for the host.
    fs::path script(const std::string& body) {
        const fs::path p = dir / ("host-" + std::to_string(++scripts));
        std::ofstream(p) << "#!/bin/sh\n" << body;
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    std::string status(std::size_t rack) {
        std::lock_guard g(m->rack(rack).state_m);
        return m->rack(rack).status;
    }
    std::optional<std::string> error(std::size_t rack) {
        std::lock_guard g(m->rack(rack).state_m);
        return m->rack(rack).error;
    }
    std::shared_ptr<PluginHostSession> session(std::size_t rack) {
        std::lock_guard g(m->rack(rack).session_m);
        return m->rack(rack).session;
    }
    void set_slots(std::size_t rack, std::vector<Slot> slots, std::string mode = "same", float budget_ms = 20.0f) {
        std::lock_guard g(m->config_m);
        Rack& r = m->config.racks.at(rack);
        r.slots = std::move(slots);
        r.mode = std::move(mode);
        r.budgetMs = budget_ms;
    }

    fs::path dir;
    int scripts = 0;
    std::shared_ptr<PluginManager> m;
};

// What a block is after the rack: the input delayed by `delay`, times 0.5 (processed by
// the gain-0.25 plug-ins) or times 1 (dry).
enum class Kind { Processed, Dry, Neither };

class Signal {
public:
    explicit Signal(std::uint32_t delay) : delay_(delay) {}
    std::vector<float> next() {
        std::vector<float> b(N);
        for (auto& v : b) v = static_cast<float>(++t_ % 1000) + 1.0f;
        return b;
    }
    Kind classify(const std::vector<float>& out) const {
        bool processed = true, dry = true;
        for (std::size_t i = 0; i < N; ++i) {
            const std::int64_t src = static_cast<std::int64_t>(t_ - N + 1 + i) - delay_;
            const float want = src <= 0 ? 0.0f : static_cast<float>(src % 1000) + 1.0f;
            processed = processed && out[i] == want * 0.5f;
            dry = dry && out[i] == want;
        }
        return processed ? Kind::Processed : dry ? Kind::Dry : Kind::Neither;
    }

private:
    std::uint64_t t_ = 0;
    std::uint32_t delay_;
};

// ---- the real host ---------------------------------------------------------------

TEST_F(Racks, SameModeProcessesTheBlockInTimeAtThePluginsLatency) {
    make(BNK_PLUGINHOST_PATH);
    set_slots(0, {internal(1, "delay:256", gain_state(0.25))});
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 0));
    EXPECT_EQ(status(0), "running");
    EXPECT_TRUE(m->rack(0).shared->loaded.load());
    EXPECT_EQ(m->rack(0).mapping->u32(host::layout::kRackInUseOff).load(), 1u);
    EXPECT_EQ(engine::RACK_LATENCY_SAMPLES[0].load(), 256u);
    {
        std::lock_guard g(m->config_m);
        EXPECT_EQ(m->config.racks.micPre.slots[0].name, "Test delay");  // filled from the report
    }
    PluginRackNode node(m->rack(0).mapping, m->rack(0).shared, 1);
    Signal sig(256);
    int processed = 0;
    for (int k = 0; k < 60; ++k) {
        auto b = sig.next();
        std::span<float> s(b);
        node.process(&s, 1);
        const Kind kind = sig.classify(b);
        processed += kind == Kind::Processed;
        if (kind == Kind::Neither) {
            EXPECT_TRUE(line_break_explained(0)) << "block " << k;
        }
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_GE(processed, 30);
    // A block goes to the host, or plays dry while the host's heartbeat is late (a busy
    // machine may not run the host for a quarter of a second).
    EXPECT_EQ(m->rack(0).shared->blocks.load() + m->rack(0).shared->down.load(), 60u);
}

TEST_F(Racks, NextModeIsOneBlockLateAndNeverWaits) {
    make(BNK_PLUGINHOST_PATH);
    set_slots(1, {internal(1, "gain", gain_state(0.25))}, "next");
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 1));
    EXPECT_EQ(engine::RACK_LATENCY_SAMPLES[1].load(), 480u);
    PluginRackNode node(m->rack(1).mapping, m->rack(1).shared, 1);
    Signal sig(480);
    int processed = 0;
    for (int k = 0; k < 40; ++k) {
        auto b = sig.next();
        std::span<float> s(b);
        node.process(&s, 1);
        const Kind kind = sig.classify(b);
        ASSERT_NE(kind, Kind::Neither) << "block " << k;
        // The first block has no block before it: a miss, whose dry output is silence.
        processed += k > 0 && kind == Kind::Processed;
        std::this_thread::sleep_for(10ms);  // the chain's pace
    }
    // A block the host has not finished by the next one plays dry and is counted as a miss
    // (a loaded machine makes a few); every block is either processed or counted.
    const auto& shared = *m->rack(1).shared;
    EXPECT_GE(processed, 10);
    EXPECT_EQ(processed + shared.misses.load() + shared.down.load(), 40u);
    EXPECT_EQ(shared.maxWaitUs.load(), 0u);
}

TEST_F(Racks, AHangingPluginLeavesTheBlocksDryAtTheSameLatency) {
    make(BNK_PLUGINHOST_PATH);
    set_slots(0, {internal(1, "delay:256", gain_state(0.25)), internal(2, "hang:2000")}, "same", 2.0f);
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 0));
    PluginRackNode node(m->rack(0).mapping, m->rack(0).shared, 1);
    Signal sig(256);
    for (int k = 0; k < 20; ++k) {
        auto b = sig.next();
        std::span<float> s(b);
        node.process(&s, 1);
        ASSERT_EQ(sig.classify(b), Kind::Dry) << "block " << k;
    }
    // Each block is a miss until the hung host's heartbeat grows stale, then the host counts
    // as down; on a loaded machine that can come within the 20 blocks.
    const auto& shared = *m->rack(0).shared;
    EXPECT_GE(shared.misses.load(), 1u);
    EXPECT_EQ(shared.misses.load() + shared.down.load(), 20u);
}

TEST_F(Racks, ADyingHostLeavesTheBlocksDryAtTheSameLatency) {
    make(BNK_PLUGINHOST_PATH);
    set_slots(0, {internal(1, "delay:256", gain_state(0.25)), internal(2, "abort:15")});
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 0));
    PluginRackNode node(m->rack(0).mapping, m->rack(0).shared, 1);
    Signal sig(256);
    int processed = 0;
    for (int k = 0; k < 60; ++k) {
        auto b = sig.next();
        std::span<float> s(b);
        node.process(&s, 1);
        const Kind kind = sig.classify(b);
        if (kind == Kind::Neither) {
            EXPECT_TRUE(line_break_explained(0)) << "block " << k;
        }
        // The host dies on its 15th block: the last half second is all dry.
        if (k >= 30) {
            EXPECT_NE(kind, Kind::Processed) << "block " << k;
        }
        processed += kind == Kind::Processed;
        std::this_thread::sleep_for(10ms);  // the chain's pace: the heartbeat ages in real time
    }
    EXPECT_GE(processed, 5);
    // Once the heartbeat is 250 ms old the host counts as down.
    EXPECT_GT(m->rack(0).shared->down.load(), 0u);
    auto s = session(0);
    ASSERT_TRUE(s);
    EXPECT_TRUE(test::eventually([&] { return s->has_exited(); }, 20s));
    auto r = s->request(json{{"cmd", "params"}, {"key", 1}}, 1s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("the plugin host is not listening (")) << r.error();
}

TEST_F(Racks, EmptyingARackStopsItsHost) {
    make(BNK_PLUGINHOST_PATH);
    set_slots(2, {internal(7, "stereo")});
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 2));
    auto s = session(2);
    ASSERT_TRUE(s);
    // A second load keeps the running host.
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 2));
    EXPECT_EQ(session(2), s);
    // A disabled slot counts as none.
    {
        std::lock_guard g(m->config_m);
        m->config.racks.speakers.slots[0].disabled = "crashed twice";
    }
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 2));
    EXPECT_EQ(status(2), "off");
    EXPECT_FALSE(session(2));
    EXPECT_EQ(m->rack(2).mapping->u32(host::layout::kRackInUseOff).load(), 0u);
    EXPECT_EQ(engine::RACK_LATENCY_SAMPLES[2].load(), 0u);
    EXPECT_TRUE(s->has_exited());
}

TEST_F(Racks, ABypassedRackLoadsButStaysOutOfThePath) {
    make(BNK_PLUGINHOST_PATH);
    set_slots(1, {internal(3, "delay:100")});
    {
        std::lock_guard g(m->config_m);
        m->config.racks.micPost.bypass = true;
    }
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 1));
    EXPECT_EQ(status(1), "running");
    EXPECT_EQ(m->rack(1).mapping->u32(host::layout::kRackInUseOff).load(), 0u);
    EXPECT_EQ(engine::RACK_LATENCY_SAMPLES[1].load(), 0u);
}

// ---- start failures and the back-off -------------------------------------------------

TEST_F(Racks, AMissingHostFailsWithTheBuildCommandAndBacksOff) {
    make(dir / "nowhere" / "bnk-pluginhost");
    set_slots(0, {internal(1, "gain")});
    auto r = PluginHostSession::start_and_load(*m, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "bnk-pluginhost is missing next to Brannock (reinstall, or build it with `cmake --build build --target "
              "bnk-pluginhost`)");
    EXPECT_EQ(status(0), "failed");
    EXPECT_EQ(error(0), r.error());
    // Before the restart time a load does nothing and succeeds.
    EXPECT_TRUE(PluginHostSession::start_and_load(*m, 0));
    // Each failure waits longer: 0.5, 1, 2, 5, 10 and then 30 s.
    const std::uint64_t want[] = {500, 1000, 2000, 5000, 10000, 30000, 30000};
    RackRuntime& rack = m->rack(0);
    {
        std::lock_guard g(rack.state_m);
        rack.restart_attempts = 0;
    }
    for (std::uint64_t ms : want) {
        {
            std::lock_guard g(rack.state_m);
            rack.restart_at.reset();
        }
        // Counted from the failure, which comes between these two readings.
        const auto from = platform::clock().steady_now();
        ASSERT_FALSE(PluginHostSession::start_and_load(*m, 0));
        const auto to = platform::clock().steady_now();
        std::lock_guard g(rack.state_m);
        EXPECT_GE(*rack.restart_at - from, std::chrono::milliseconds(ms));
        EXPECT_LE(*rack.restart_at - to, std::chrono::milliseconds(ms));
    }
}

TEST_F(Racks, StartFailuresFromTheHost) {
    struct Case {
        std::string body;
        std::string want;
    };
    const Case cases[] = {
        {"echo 'BNP {\"event\":\"fatal\",\"message\":\"no mapping\"}'\nsleep 5\n", "no mapping"},
        {"echo 'BNP {\"event\":\"fatal\"}'\nsleep 5\n", "the plugin host failed to start"},
        {"echo hello\nexit 0\n", "the plugin host did not start (no answer in 10 s)"},
    };
    make(BNK_PLUGINHOST_PATH);
    set_slots(0, {internal(1, "gain")});
    for (const auto& k : cases) {
        m->host_exe = script(k.body);
        {
            std::lock_guard g(m->rack(0).state_m);
            m->rack(0).restart_at.reset();
        }
        const auto t0 = std::chrono::steady_clock::now();
        auto r = PluginHostSession::start_and_load(*m, 0);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), k.want);
        EXPECT_EQ(status(0), "failed");
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << "a host that ends or says fatal is not waited for";
    }
}

TEST_F(Racks, AHostThatStaysSilentIsGivenTenSeconds) {
    make(BNK_PLUGINHOST_PATH);
    m->host_exe = script("sleep 30\n");
    set_slots(0, {internal(1, "gain")});
    const auto t0 = std::chrono::steady_clock::now();
    auto r = PluginHostSession::start_and_load(*m, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the plugin host did not start (no answer in 10 s)");
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 9900ms);
}

TEST_F(Racks, AFirstSetRackWithoutAnAnswerFailsTheStart) {
    make(BNK_PLUGINHOST_PATH);
    m->host_exe = script("echo 'BNP {\"event\":\"ready\",\"pid\":1}'\nsleep 30\n");
    m->set_rack_timeout_ms = 1000;
    set_slots(0, {internal(1, "gain")});
    auto r = PluginHostSession::start_and_load(*m, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "the plugin host did not answer in 1 s (a plugin window may have a dialog open)");
    EXPECT_EQ(status(0), "failed");
    auto s = session(0);
    ASSERT_TRUE(s);
    EXPECT_TRUE(test::eventually([&] { return s->has_exited(); }, 20s)) << "the host that did not answer is terminated";
}

// ---- the line protocol ---------------------------------------------------------------

TEST_F(Racks, RepliesFindTheirRequestsWhateverTheOrder) {
    make(BNK_PLUGINHOST_PATH);
    m->host_exe = script(R"(echo "not a protocol line"
echo "BNP "
echo "BNP {nope"
printf 'BNP {"event":"ready","pid":1}\r\r\n'
IFS= read -r line
echo 'BNP {"event":"log","message":"hi"}'
echo 'BNP {"event":"ready"}'
echo 'BNP {"id":1,"ok":true,"result":[{"key":1,"ok":true,"error":null,"name":"Fake","vendor":"Acme","latency":64,"inputs":1,"outputs":1,"adapt":"direct","hasEditor":false,"params":0}]}'
IFS= read -r a
IFS= read -r b
case "$a" in *'"cmd":"b"'*) t=$a; a=$b; b=$t ;; esac
a=${a##*'"id":'}; a=${a%%[!0-9]*}
b=${b##*'"id":'}; b=${b%%[!0-9]*}
echo "BNP {\"id\":$b,\"ok\":true,\"result\":\"three\"}"
echo "BNP {\"id\":$a,\"ok\":false,\"error\":\"two\"}"
IFS= read -r c
sleep 2
echo 'BNP {"id":4,"ok":true,"result":"late"}'
IFS= read -r d
echo 'BNP {"id":5,"ok":true}'
IFS= read -r e
echo 'BNP {"event":"latency","id":6,"total":5}'
echo 'BNP {"id":6,"ok":false}'
IFS= read -r f
IFS= read -r g
IFS= read -r h
exit 0
)");
    set_slots(0, {internal(1, "gain")});
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 0));
    {
        std::lock_guard g(m->rack(0).state_m);
        ASSERT_EQ(m->rack(0).load_reports.size(), 1u);
        EXPECT_EQ(m->rack(0).load_reports[1].vendor, "Acme");
    }
    auto s = session(0);
    ASSERT_TRUE(s);
    Result<json> two, three;
    // Either may be sent first: the host answers each by its id, the later one first.
    std::thread t2([&] { two = s->request(json{{"cmd", "a"}}, 5s); });
    std::thread t3([&] { three = s->request(json{{"cmd", "b"}}, 5s); });
    t2.join();
    t3.join();
    ASSERT_FALSE(two);
    EXPECT_EQ(two.error(), "two");
    ASSERT_TRUE(three);
    EXPECT_EQ(*three, "three");
    // 4 times out; its late reply is dropped and 5 still gets its own.
    auto four = s->request(json{{"cmd", "c"}}, 1s);
    ASSERT_FALSE(four);
    EXPECT_EQ(four.error(), "the plugin host did not answer in 1 s (a plugin window may have a dialog open)");
    auto five = s->request(json{{"cmd", "d"}}, 5s);
    ASSERT_TRUE(five) << five.error();
    EXPECT_TRUE(five->is_null());
    auto six = s->request(json{{"cmd", "e"}}, 5s);
    ASSERT_FALSE(six);
    EXPECT_EQ(six.error(), "the plugin host failed");
    // Events other than ready and fatal reach the queue, in order (an event with an id too).
    json ev;
    ASSERT_TRUE(s->poll_event(ev));
    EXPECT_EQ(ev["event"], "log");
    ASSERT_TRUE(s->poll_event(ev));
    EXPECT_EQ(ev["event"], "latency");
    EXPECT_FALSE(s->poll_event(ev));
    // The host ends while three requests wait: all three hear it at once.
    Result<json> waiting[3];
    std::vector<std::thread> ts;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& w : waiting) ts.emplace_back([&w, s] { w = s->request(json{{"cmd", "f"}}, 10s); });
    for (auto& t : ts) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 9s);  // not their own 10 s
    for (auto& w : waiting) {
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), "the plugin host stopped");
    }
    EXPECT_TRUE(s->events_closed());
    // After quit the session refuses requests.
    PluginHostSession::quit(s, 800ms);
    auto closed = s->request(json{{"cmd", "x"}}, 1s);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "the plugin host is closed");
}

TEST(HostLines, ParseRules) {
    EXPECT_EQ(*parse_host_line("BNP {\"a\":1}\r\r\n"), json({{"a", 1}}));
    EXPECT_EQ(*parse_host_line("BNP  [1, 2] "), json({1, 2}));
    for (std::string_view bad : {"BNP ", "BNP", "BN", "hello", "BNP {", "BNP 1 2", "bnp {}"})
        EXPECT_FALSE(parse_host_line(bad)) << bad;
}

TEST_F(Racks, QuitEndsAStubbornHostAfterItsGrace) {
    make(BNK_PLUGINHOST_PATH);
    m->host_exe = script(R"(trap '' TERM
echo 'BNP {"event":"ready","pid":1}'
IFS= read -r line
echo 'BNP {"id":1,"ok":true,"result":[]}'
while true; do sleep 1; done
)");
    set_slots(0, {internal(1, "gain")});
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 0));
    EXPECT_EQ(m->rack(0).mapping->u32(host::layout::kRackInUseOff).load(), 0u) << "no plug-in loaded";
    auto s = session(0);
    const auto t0 = std::chrono::steady_clock::now();
    set_slots(0, {});
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 0));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 750ms);
    EXPECT_LT(took, 10s);  // the host never ends by itself
    EXPECT_TRUE(s->has_exited());
}

}  // namespace
}  // namespace bnk::plugins

namespace bnk::plugins {
namespace {

// A plug-in that changes its latency after the load: the host's event carries each
// slot's figure, and the slot's latencyMs follows it (the rack's total too).
TEST_F(Racks, ASlotsLatencyFollowsItsPlugIn) {
    make(BNK_PLUGINHOST_PATH);
    m->host_exe = script(R"(echo 'BNP {"event":"ready","pid":1}'
IFS= read -r line
echo 'BNP {"id":1,"ok":true,"result":[{"key":1,"ok":true,"error":null,"name":"Grows","vendor":"Acme","latency":48,"inputs":1,"outputs":1,"adapt":"direct","hasEditor":false,"params":0}]}'
IFS= read -r again
echo 'BNP {"event":"latency","total":96,"slots":[{"key":1,"latency":96},{"key":"x"},{"latency":5}]}'
sleep 30
)");
    set_slots(0, {internal(1, "gain")});
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 0));
    EXPECT_EQ(plugins_state_value(m->snapshot())["racks"][0]["slots"][0]["latencyMs"], 1.0);
    // The host answers the next request line with the event, as after a plug-in's change.
    (void)session(0)->request(json{{"cmd", "params"}, {"key", 1}}, 200ms);
    m->rack(0).mapping->u32(host::layout::kTotalLatencyOff).store(96);
    (void)test::eventually(
        [&] {
            PluginManager::supervise_tick(m);
            return plugins_state_value(m->snapshot())["racks"][0]["slots"][0]["latencyMs"] == 2.0;
        },
        10s);
    const json rack = plugins_state_value(m->snapshot())["racks"][0];
    EXPECT_EQ(rack["slots"][0]["latencyMs"], 2.0);
    EXPECT_EQ(rack["pluginLatencyMs"], 2.0);
}

}  // namespace
}  // namespace bnk::plugins
