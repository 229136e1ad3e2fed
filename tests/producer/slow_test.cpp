// The slow loop and typed requests in the running back end on the simulated machine,
// against a scripted Messages API on 127.0.0.1: the reply scan, the gates and their
// states, one call end to end with its checks, the revert after 30 s, the shared hourly
// cap, the preview without a key, and the producer.* control actions.
#include <gmock/gmock.h>

#include <cstdlib>
#include <thread>

#include "../engine_core/engine_fixture.hpp"
#include "support/env_var.hpp"
#include "harness.hpp"
#include "compare/mod.hpp"
#include "messages_server.hpp"
#include "platform/sim/sim_clock.hpp"
#include "producer/commands.hpp"
#include "producer/fast_loop.hpp"
#include "producer/producer.hpp"
#include "producer/slow_loop.hpp"
#include "remote/dispatch.hpp"
#include "remote/hub.hpp"
#include "shell/app.hpp"
#include "support/idle_wait.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using producer::Producer;

TEST(ReplyScan, FindsTheFirstObjectThatReads) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<float> confidence;  // none: the error
    };
    const std::vector<Case> cases{
        {"whole", R"(  {"changes":[],"confidence":0.5}  )", 0.5f},
        {"prose around", "Here you go:\n{\"changes\":[],\"confidence\":0.25}\nThanks.", 0.25f},
        {"brace in a string", R"(x {"changes":[],"confidence":0.75,"summary":"a } b"} y)", 0.75f},
        {"bad first, good later", R"({"changes":5} then {"changes":[],"confidence":0.125})", 0.125f},
        {"stray closing brace first", R"(} {"changes":[],"confidence":1})", 1.0f},
        {"no object", "I cannot help with that.", std::nullopt},
        {"unbalanced", R"({"changes":[)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = producer::extract_reply_json(c.text);
        if (c.confidence) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_FLOAT_EQ(r->confidence, *c.confidence);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "Claude's reply contained no usable JSON object");
        }
    }
}

class SlowLoop : public testing::Test {
protected:
    MessagesServer server;
    std::string base = server.base();
    EnvVar key_{"ANTHROPIC_API_KEY", "sk-ant-test-key"};
    EnvVar base_{"BRANNOCK_LLM_BASE", base.c_str()};
    std::unique_ptr<Backend> backend = std::make_unique<Backend>();
    Backend& b = *backend;
    std::shared_ptr<Producer> p = b.app().try_state<Producer>();
    producer::SlowLoopMemory mem;

    void SetUp() override { platform::sim::add_standard_endpoints(b.sim_audio()); }
    void TearDown() override {
        // A running chain is stopped while time moves, so every thread sees its stop.
        p.reset();
        const auto machine = backend->sim_platform_ptr();  // time moves until the back end is gone
        while_time_moves(b.sim_audio(), [&] { backend.reset(); });
    }

    std::pair<std::string, std::string> state() {
        std::lock_guard g(p->lock);
        return {p->slow_state, p->slow_detail};
    }
    // Every gate open: engine running, speech just now, no next call time. The test is
    // then the producer's only driver: its loops are stopped (and joined) the way the
    // shutdown stops them, while time moves so a wait on device time ends. Left running,
    // the fast loop would lay a record the engine still had in flight over the meters and
    // telemetry a test sets, and the slow thread would tick beside the test's own ticks.
    void open_gates() {
        auto started = while_time_moves(b.sim_audio(), [&] { return b.call("engine_start", {}, 20s); });
        ASSERT_TRUE(started.ok) << started.error();
        while_time_moves(b.sim_audio(), [&] { producer::stop_module(b.app()); });
        std::lock_guard g(p->lock);
        p->settings.autoFlags = {false, false, false, false, false};
        p->last_speech_at = p->clock().steady_now().time_since_epoch();
        p->next_call_at.reset();
    }
    void set_telemetry(std::uint64_t from, std::uint64_t to, float floor) {
        std::lock_guard g(p->lock);
        for (auto t = from; t <= to; ++t) {
            producer::TelemetrySample s;
            s.t = t;
            s.noiseFloorDb = floor;
            p->telemetry.push_back(s);
        }
        while (p->telemetry.size() > 180) p->telemetry.pop_front();
    }
    double gate_threshold() { return producer::read_producer_param(*p, "gate.threshold")->get<double>(); }
    std::vector<producer::ProducerAction> slow_actions() {
        std::vector<producer::ProducerAction> out;
        for (auto& a : p->tail(500))
            if (a.source == producer::ProducerSource::Slow) out.push_back(a);
        return out;
    }
};

TEST_F(SlowLoop, RunsOnItsThreadAndPublishesItsState) {
    {
        std::lock_guard g(p->threads_lock);
        EXPECT_EQ(p->threads.size(), 2u);
    }
    // The thread ticks once a second of the platform clock; the engine is stopped.
    EXPECT_TRUE(eventually([&] {
        if (!state().first.empty()) return true;
        b.clock().advance(1s);
        return false;
    }, 30s));
    EXPECT_EQ(state(), std::make_pair(std::string("engine-stopped"), std::string("waiting for the engine to start")));
    auto st = b.call("producer_state");
    ASSERT_TRUE(st.ok) << st.error();
    EXPECT_EQ(st.value["slow"]["state"], "engine-stopped");
    EXPECT_EQ(st.value["apiKeySource"], "env");
    EXPECT_TRUE(st.value["slow"]["nextCallInS"].is_number());
    EXPECT_EQ(st.value["suppression"]["note"], "At 80 %; the producer may adjust it.");
}

TEST_F(SlowLoop, GatesGiveTheirStatesInOrder) {
    open_gates();
    struct Case {
        const char* name;
        std::function<void()> set;
        std::string state, detail;
    };
    const std::vector<Case> cases{
        {"off", [&] { p->settings.slowEnabled = false; }, "off", "Slow loop is off"},
        // Shown after "Slow loop: ", so said once.
        {"no key", [&] { ::unsetenv("ANTHROPIC_API_KEY"); }, "no-key", "disabled: no API key"},
        {"paused", [&] { p->game_paused = true; }, "paused", "paused: game mode"},
        {"capped",
         [&] {
             p->settings.callsPerHourCap = 2;
             const auto now = p->clock().steady_now().time_since_epoch();
             p->call_times = {now - 3600s, now - 10s};  // one exactly an hour old still counts
         },
         "capped", "paused: 2 calls this hour (cap 2)"},
        {"idle", [&] { p->last_speech_at = p->clock().steady_now().time_since_epoch() - 61s; }, "idle",
         "idle: waiting for speech"},
        {"waiting", [&] { p->next_call_at = p->clock().steady_now().time_since_epoch() + 12500ms; }, "waiting",
         "next call in 12 s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard g(p->lock);
            p->settings.slowEnabled = true;
            p->settings.callsPerHourCap = 240;
            p->call_times.clear();
            p->last_speech_at = p->clock().steady_now().time_since_epoch();
            p->next_call_at = p->clock().steady_now().time_since_epoch() + 1h;
            p->game_paused = false;
            c.set();
        }
        producer::slow_tick(*p, mem);
        EXPECT_EQ(state(), std::make_pair(c.state, c.detail));
        ::setenv("ANTHROPIC_API_KEY", "sk-ant-test-key", 1);
    }
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(SlowLoop, ACallAppliesCheckedChangesAndRevertsOneThatMadeThingsWorse) {
    open_gates();
    set_telemetry(1, 30, -70.0f);
    const double cur = gate_threshold();
    const json proposals{
        {"changes",
         {{{"param", "gate.threshold"}, {"from", cur}, {"to", cur - 2.0}, {"reason", "hiss"}},
          {{"param", "no.such"}, {"from", 0}, {"to", 1}, {"reason", "x"}},
          {{"param", "gate.threshold"}, {"from", cur}, {"to", cur}, {"reason", "same"}},
          {{"param", "gate.range"}, {"from", 0}, {"to", 1}, {"reason", "extra"}},
          {{"param", "gate.range"}, {"from", 0}, {"to", 1}, {"reason", "extra"}}}},
        {"confidence", 0.8},
        {"summary", "Gate lowered."}};
    server.answer({200, messages_reply("Sure.\n" + proposals.dump() + "\nDone.")});
    producer::slow_tick(*p, mem);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_EQ(state(), std::make_pair(std::string("waiting"), std::string("Gate lowered.")));
    auto acts = slow_actions();
    ASSERT_EQ(acts.size(), 1u);
    EXPECT_EQ(acts[0].param, "gate.threshold");
    EXPECT_EQ(acts[0].reason, "hiss (confidence 0.80)");
    EXPECT_NEAR(gate_threshold(), cur - 2.0, 1e-4);
    auto st = p->build_status()["slow"];
    EXPECT_EQ(st["pendingReverts"], 1);
    EXPECT_EQ(st["callsThisHour"], 1);
    EXPECT_EQ(st["tokensIn"], 10);
    EXPECT_EQ(st["tokensCacheWrite"], 2);
    EXPECT_TRUE(st["lastError"].is_null());
    EXPECT_TRUE(st["lastSummary"].get<std::string>().size() > 0);

    // 29 s later nothing is decided; at 30 s the floor rose by 10 dB: the change goes back.
    {
        std::lock_guard g(p->lock);
        p->settings.slowEnabled = false;
    }
    set_telemetry(31, 59, -60.0f);
    producer::slow_tick(*p, mem);
    EXPECT_EQ(slow_actions().size(), 1u);
    set_telemetry(60, 60, -60.0f);
    producer::slow_tick(*p, mem);
    acts = slow_actions();
    ASSERT_EQ(acts.size(), 2u);
    EXPECT_EQ(acts[0].undoOf, acts[1].id);
    EXPECT_THAT(acts[0].reason, testing::StartsWith("reverted #" + std::to_string(acts[1].id) + ": Noise got worse"));
    EXPECT_NEAR(gate_threshold(), cur, 1e-4);
    EXPECT_EQ(p->build_status()["slow"]["pendingReverts"], 0);
}

// The model may not raise the gate into the voice the meters have measured.
TEST_F(SlowLoop, AProposalNeverRaisesTheGatePastTheMeasuredVoice) {
    open_gates();
    set_telemetry(1, 30, -70.0f);
    const double cur = gate_threshold();
    {
        std::lock_guard g(p->lock);
        engine::Meters m;
        m.noiseFloorDb = -70.0f;
        m.speechRmsDb = static_cast<float>(cur) + 10.0f;  // the gate may go 8 dB below it
        p->last_meters = m;
    }
    server.answer({200, messages_reply(json{{"changes", {{{"param", "gate.threshold"}, {"from", cur},
                                                          {"to", cur + 4.0}, {"reason", "hum"}}}},
                                            {"confidence", 0.9}}
                                           .dump())});
    producer::slow_tick(*p, mem);
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(slow_actions().empty());
    EXPECT_NEAR(gate_threshold(), cur, 1e-4);
}

TEST_F(SlowLoop, AnUndoneChangeIsNeverReverted) {
    open_gates();
    set_telemetry(1, 30, -70.0f);
    const double cur = gate_threshold();
    server.answer({200, messages_reply(json{{"changes", {{{"param", "gate.threshold"}, {"from", cur},
                                                          {"to", cur - 2.0}, {"reason", "hiss"}}}},
                                            {"confidence", 0.5}}
                                           .dump())});
    producer::slow_tick(*p, mem);
    EXPECT_EQ(state().second, "No change needed.");
    auto acts = slow_actions();
    ASSERT_EQ(acts.size(), 1u);
    ASSERT_TRUE(producer::producer_undo_action(*p, acts[0].id));
    set_telemetry(31, 60, -50.0f);
    producer::slow_tick(*p, mem);
    EXPECT_EQ(slow_actions().size(), 1u);
}

// The model proposes the change the user undid once more: it is dropped with the reason,
// while a typed request (the user asking) still moves the control.
TEST_F(SlowLoop, AnUndoneChangeIsNotProposedBackOnTheUser) {
    open_gates();
    set_telemetry(1, 30, -70.0f);
    const double cur = gate_threshold();
    const std::string lower = json{{"changes", {{{"param", "gate.threshold"}, {"from", cur}, {"to", cur - 2.0},
                                                 {"reason", "hiss"}}}},
                                   {"confidence", 0.7}}
                                  .dump();
    server.answer({200, messages_reply(lower)});
    producer::slow_tick(*p, mem);
    auto acts = slow_actions();
    ASSERT_EQ(acts.size(), 1u);
    ASSERT_TRUE(producer::producer_undo_action(*p, acts[0].id));
    EXPECT_NEAR(gate_threshold(), cur, 1e-4);

    for (int call = 0; call < 2; ++call) {
        {
            std::lock_guard g(p->lock);
            p->next_call_at.reset();
            p->last_speech_at = p->clock().steady_now().time_since_epoch();
        }
        server.answer({200, messages_reply(lower)});
        producer::slow_tick(*p, mem);
    }
    EXPECT_EQ(server.requests(), 3);
    EXPECT_EQ(slow_actions().size(), 1u);
    EXPECT_NEAR(gate_threshold(), cur, 1e-4);
    const auto dropped = producer::check_proposals(
        *p, {{"gate.threshold", cur, cur - 2.0, "hiss"}}, producer::GuardInputs{});
    ASSERT_EQ(dropped.notes.size(), 1u);
    EXPECT_EQ(dropped.notes[0], "gate.threshold: you undid the producer's change, so it stays where you put it");

    producer::GuardInputs asked;
    asked.user_asked = true;
    EXPECT_EQ(producer::check_proposals(*p, {{"gate.threshold", cur, cur - 2.0, "hiss"}}, asked).accepted.size(), 1u);
}

TEST_F(SlowLoop, FailedCallsAreStatesAndCountTowardsTheCap) {
    open_gates();
    struct Case {
        const char* name;
        MessagesServer::Answer answer;
        std::string error;
    };
    const std::vector<Case> cases{
        {"refused key", {401, R"({"type":"error","error":{"type":"authentication_error","message":"bad"}})"}, ""},
        {"no json", {200, messages_reply("I'd rather not.")}, "Claude's reply contained no usable JSON object"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.answer(c.answer);
        {
            std::lock_guard g(p->lock);
            p->next_call_at.reset();
        }
        producer::slow_tick(*p, mem);
        ++n;
        auto st = p->build_status()["slow"];
        EXPECT_EQ(st["state"], "error");
        EXPECT_EQ(st["callsThisHour"], n);
        ASSERT_TRUE(st["lastError"].is_string());
        if (!c.error.empty()) {
            EXPECT_EQ(st["lastError"], c.error);
        }
        EXPECT_EQ(st["detail"], st["lastError"]);
        EXPECT_TRUE(st["lastCallAt"].is_string());
        EXPECT_EQ(st["nextCallInS"], 20);
    }
    EXPECT_TRUE(slow_actions().empty());
}

TEST_F(SlowLoop, TypedRequestsApplyAtOnceAndShareTheCap) {
    const double cur = gate_threshold();
    server.answer({200, messages_reply(json{{"changes",
                                             {{{"param", "denoise.strength"}, {"from", 0.8}, {"to", 0.5}, {"reason", "less"}},
                                              {{"param", "gate.threshold"}, {"from", cur}, {"to", cur}, {"reason", "same"}}}},
                                            {"confidence", 0.9},
                                            {"summary", "  "}}
                                           .dump())});
    auto empty = b.call("producer_ask", {{"text", "   "}});
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.error(), "Type what you want changed first");

    auto r = b.call("producer_ask", {{"text", "less \"hiss\" please"}}, 20s);
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value["reply"], "Applied 1 change(s).");
    ASSERT_EQ(r.value["applied"].size(), 1u);
    EXPECT_EQ(r.value["applied"][0]["param"], "denoise.userStrength");
    EXPECT_EQ(r.value["applied"][0]["source"], "user-nl");
    EXPECT_EQ(r.value["applied"][0]["reason"], "\"less \"hiss\" please\": less");
    EXPECT_EQ(r.value["dropped"], json::array({"gate.threshold: already " + json(cur).dump()}));
    EXPECT_TRUE(r.value["requestPreview"].is_null());
    EXPECT_THAT(server.last_request(), testing::HasSubstr("less 'hiss' please"));
    EXPECT_EQ(p->build_status()["slow"]["callsThisHour"], 1);

    ASSERT_TRUE(b.call("producer_set", {{"path", "callsPerHourCap"}, {"value", 1}}).ok);
    auto capped = b.call("producer_ask", {{"text", "warmer"}});
    EXPECT_EQ(capped.error(), "Call cap reached (1 this hour); raise it in the settings or wait");
    EXPECT_EQ(server.requests(), 1);

    // Without a key the request is only previewed; nothing is counted.
    EnvVar no_key{"ANTHROPIC_API_KEY", nullptr};
    auto preview = b.call("producer_ask", {{"text", "warmer"}});
    ASSERT_TRUE(preview.ok) << preview.error();
    EXPECT_EQ(preview.value["reply"], "No API key: add one on this page (or set ANTHROPIC_API_KEY) and try again.");
    EXPECT_EQ(preview.value["requestPreview"]["model"], "claude-fable-5-1");
    EXPECT_EQ(preview.value["requestPreview"]["fallbacks"], "default");
    EXPECT_EQ(p->build_status()["slow"]["callsThisHour"], 1);
}

TEST_F(SlowLoop, ATypedRequestAskingToCompareOpensTheChainBeforeAndAfter) {
    auto ab = b.app().try_state<compare::CompareShared>();
    ASSERT_TRUE(ab);
    const double cur = gate_threshold();
    auto answer = [&](json changes) {
        server.answer({200, messages_reply(json{{"changes", std::move(changes)}, {"confidence", 0.9}, {"compare", true}}
                                               .dump())});
    };
    // Nothing applied: no comparison.
    answer(json::array({{{"param", "gate.threshold"}, {"from", cur}, {"to", cur}, {"reason", "same"}}}));
    ASSERT_TRUE(b.call("producer_ask", {{"text", "compare"}}, 20s).ok);
    EXPECT_TRUE(compare::read_compare_view(*ab).blocks.empty());

    answer(json::array({{{"param", "gate.threshold"}, {"from", cur}, {"to", cur - 4}, {"reason", "lower"}}}));
    auto r = b.call("producer_ask", {{"text", "lower the gate and let me compare"}}, 20s);
    ASSERT_TRUE(r.ok) << r.error();
    ASSERT_EQ(r.value["applied"].size(), 1u);
    const auto view = compare::read_compare_view(*ab);
    ASSERT_EQ(view.blocks.size(), 1u);
    EXPECT_EQ(view.blocks[0].id, "chain");
    EXPECT_EQ(view.blocks[0].active, compare::AbSlot::B);
    EXPECT_TRUE(view.blocks[0].differs);
    EXPECT_EQ(gate_threshold(), cur - 4);
    // Side A holds the chain as it was.
    ASSERT_TRUE(compare::compare_set_slot(*ab, std::string("chain"), compare::SlotRequest::A));
    EXPECT_EQ(gate_threshold(), cur);
}

TEST_F(SlowLoop, ControlActionsServeTheProducer) {
    auto hub = remote::ApiHub::create(std::make_shared<remote::ApiContext>(), "t", "api");
    struct Case {
        const char* name;
        json args;
        std::optional<std::string> error;  // none: success
        std::function<void(const json&)> check;
    };
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(producer::apply_producer_change(*p, producer::ProducerSource::User, "gate.threshold", -50.0 - i, "t"));
    const std::vector<Case> cases{
        {"producer.state", json::object(), std::nullopt, [](const json& v) { EXPECT_TRUE(v.contains("slow")); }},
        {"producer.log", {{"limit", 0}}, std::nullopt, [](const json& v) { EXPECT_EQ(v.size(), 1u); }},
        {"producer.log", {{"limit", 9999}}, std::nullopt, [](const json& v) { EXPECT_EQ(v.size(), 3u); }},
        {"producer.log", {{"limit", "5"}}, std::nullopt, [](const json& v) { EXPECT_EQ(v.size(), 3u); }},
        {"producer.log", {{"limit", -1}}, std::nullopt, [](const json& v) { EXPECT_EQ(v.size(), 3u); }},
        {"producer.undo", {{"actionId", 3.0}}, "\"actionId\" must be a whole number", nullptr},
        {"producer.undo", json::object(), "missing \"actionId\"", nullptr},
        {"producer.undo", {{"actionId", 99999}}, "No producer action #99999 in the log", nullptr},
        {"producer.set", {{"path", "slowEnabled"}}, "slowEnabled needs true or false", nullptr},
        {"producer.ask", {{"text", ""}}, "Type what you want changed first", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto r = remote::dispatch_command(hub, c.name, c.args);
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, *c.error);
            EXPECT_EQ(r.error().status, 400);
        } else {
            ASSERT_TRUE(r) << r.error().message;
            c.check(*r);
        }
    }
}

}  // namespace
}  // namespace bnk::test
