// The producer in the running back end on the simulated machine: its commands, the
// change path with undo, the hardware-write gate, the key in the keyring and the meter
// feed reaching the status.
#include <gmock/gmock.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <span>
#include <thread>

#include "engine/metering/meter_events.hpp"
#include "../engine_core/engine_fixture.hpp"
#include "support/env_var.hpp"
#include "harness.hpp"
#include "platform/credentials.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "assistant/mod.hpp"
#include "producer/context.hpp"
#include "producer/fast_loop.hpp"
#include "producer/producer.hpp"
#include "producer/prompt.hpp"
#include "shell/app.hpp"
#include "stacked/mod.hpp"
#include "support/idle_wait.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using producer::Producer;
using producer::ProducerSource;

class ProducerApp : public testing::Test {
protected:
    EnvVar no_env_key_{"ANTHROPIC_API_KEY", nullptr};
    Backend b;
    std::shared_ptr<Producer> p = b.app().try_state<Producer>();
    platform::SimCredentialBackend& keyring() { return *platform::sim_credentials(b.sim_platform()); }
};

TEST_F(ProducerApp, RunsWithItsFastThreadAndMeterFeed) {
    ASSERT_TRUE(p);
    {
        std::lock_guard g(p->threads_lock);
        EXPECT_EQ(p->threads.size(), 2u);
    }
    engine::Meters m;
    m.noiseFloorDb = -61.5f;
    m.sibilance = 0.25f;
    b.app().emit("engine:meters", engine::meters_to_json(m));
    nlohmann::json live;
    EXPECT_TRUE(eventually([&] {
        live = p->build_status()["live"];
        return live["noiseFloorDb"] == -61.5;
    }, 20s));
    EXPECT_EQ(live["noiseFloorDb"], -61.5);
    EXPECT_EQ(live["sibilance"], 0.25);
}

// The de-esser and high-pass rules judge the voice after the chain: the status gives
// those figures (and the de-esser's target) beside the captured ones.
TEST_F(ProducerApp, LiveValuesGiveWhatTheRulesJudgeAfterTheChain) {
    engine::Meters m;
    m.noiseFloorDb = -60.0f;
    m.sibilance = 0.41f;
    m.sibilanceOut = 0.125f;
    m.plosivesPerS = 3.0f;
    m.plosivesOutPerS = 0.5f;
    producer::handle_meter_frame(*p, m);
    const auto live = p->build_status()["live"];
    EXPECT_FLOAT_EQ(live["sibilance"].get<float>(), 0.41f);
    EXPECT_FLOAT_EQ(live["sibilanceOut"].get<float>(), 0.125f);
    EXPECT_FLOAT_EQ(live["plosivesPerS"].get<float>(), 3.0f);
    EXPECT_FLOAT_EQ(live["plosivesOutPerS"].get<float>(), 0.5f);
    EXPECT_FLOAT_EQ(live["sibilanceTarget"].get<float>(), producer::kSibilanceGoal);
}

// While meters flow the fast loop takes them at its 100 ms pass on the platform's clock:
// a record waits in the channel for the next pass, and a burst is taken without waiting.
TEST_F(ProducerApp, FlowingMetersAreTakenAtEachPassAndABurstAtOnce) {
    auto send = [&](float floor) {
        engine::Meters m;
        m.noiseFloorDb = floor;
        b.app().emit("engine:meters", engine::meters_to_json(m));
    };
    auto shown = [&](double floor) {
        return eventually([&] { return p->build_status()["live"]["noiseFloorDb"] == floor; }, 20s);
    };
    send(-61.0f);
    ASSERT_TRUE(shown(-61.0));  // the first record of a flow at once
    send(-62.0f);
    b.clock().advance(100ms);
    EXPECT_TRUE(shown(-62.0));
    for (float floor : {-63.0f, -64.0f, -65.0f, -66.0f}) send(floor);
    EXPECT_TRUE(shown(-66.0));  // the clock stands still
}

TEST_F(ProducerApp, SetAnswersTheStatusAndSavesOrRefusesWithTheTexts) {
    struct Case {
        const char* path;
        nlohmann::json value;
        const char* key;
        nlohmann::json stored;  // null: refused with `error`
        const char* error;
    };
    const Case cases[] = {
        {"slowIntervalS", 12.9, "slowIntervalS", 12, nullptr},
        {"slowIntervalS", -3, "slowIntervalS", 10, nullptr},
        {"callsPerHourCap", -3, "callsPerHourCap", 1, nullptr},
        {"maxTokensPerCall", 1e12, "maxTokensPerCall", 4096, nullptr},
        {"targetLufs", 1e300, "targetLufs", -16.0, nullptr},
        {"targetLufs", -100, "targetLufs", -24.0, nullptr},
        {"auto.noise", false, "auto", nlohmann::json{{"noise", false}, {"sibilance", true}, {"plosives", true},
                                                    {"proximity", true}, {"headroom", true}}, nullptr},
        {"slowEnabled", "yes", nullptr, nullptr, "slowEnabled needs true or false"},
        {"targetLufs", "loud", nullptr, nullptr, "targetLufs needs a number"},
        {"SlowEnabled", true, nullptr, nullptr, "Unknown producer setting SlowEnabled"},
        {"auto.gain", 1, nullptr, nullptr, "auto.gain needs true or false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const nlohmann::json before = p->build_status()["settings"];
        auto r = b.call("producer_set", {{"path", c.path}, {"value", c.value}});
        if (c.error) {
            ASSERT_FALSE(r.ok);
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(p->build_status()["settings"], before);
            continue;
        }
        ASSERT_TRUE(r.ok) << r.error();
        EXPECT_EQ(r.value["settings"][c.key], c.stored);
        std::ifstream f(b.data_dir() / "producer.json");
        const auto file = nlohmann::json::parse(f);
        EXPECT_EQ(file[c.key], c.stored);
    }
}

TEST_F(ProducerApp, SpeechTargetAndAutoGainReachTheEngine) {
    auto r = b.call("producer_set", {{"path", "targetSpeechRmsDb"}, {"value", -30}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value["settings"]["targetSpeechRmsDb"], -24.0);
    EXPECT_EQ(b.call("engine_params").value["gain"]["targetDb"], -24.0);

    b.clear_events();
    r = b.call("producer_set", {{"path", "auto.gain"}, {"value", false}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(b.call("engine_params").value["gain"]["mode"], "manual");
    EXPECT_FALSE(r.value["autoGain"]);
    EXPECT_TRUE(b.wait_event("producer:state", 2s).has_value());
}

// The status's live values come from the chain's own record, rounded as the producer
// reads any parameter.
TEST_F(ProducerApp, LiveValuesFollowTheChainsRecord) {
    for (const auto& [path, value] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"gate.threshold", -41.25}, {"deesser.amount", 0.3125}, {"hpf.frequency", 95.5},
             {"eq.0.gain", 2.5}, {"eq.0.enabled", true}})
        ASSERT_TRUE(producer::apply_producer_change(*p, ProducerSource::Fast, path, value, "test")) << path;
    const auto live = p->build_status()["live"];
    const auto record = b.call("engine_params").value;
    EXPECT_EQ(live["gateThreshold"], record["gate"]["threshold"]);
    EXPECT_EQ(live["deesserAmount"], record["deesser"]["amount"]);
    EXPECT_EQ(live["hpfFrequency"], record["hpf"]["frequency"]);
    EXPECT_EQ(live["lowShelfGain"], record["eq"][0]["gain"]);
    EXPECT_EQ(live["lowShelfEnabled"], true);
    EXPECT_EQ(live["gateThreshold"], -41.25);
    EXPECT_EQ(p->build_status()["autoGain"], record["gain"]["mode"] == "auto");
}

TEST_F(ProducerApp, ChangesAreRoutedLoggedAndUndone) {
    const double before = b.call("engine_params").value["gate"]["threshold"].get<double>();
    auto a = producer::apply_producer_change(*p, ProducerSource::Fast, "gate.threshold", -44.123456, "noise rose");
    ASSERT_TRUE(a.has_value()) << a.error();
    EXPECT_TRUE(a->applied);
    EXPECT_EQ(a->to, -44.1235);
    EXPECT_EQ(a->from, producer::round4(before));
    EXPECT_NEAR(b.call("engine_params").value["gate"]["threshold"].get<double>(), -44.1235, 1e-3);

    // A refused engine change is recorded with the failure form and answered with the engine's text.
    auto bad = producer::apply_producer_change(*p, ProducerSource::Slow, "no.such.path", 1, "try");
    ASSERT_FALSE(bad.has_value());
    auto last = p->tail(1).front();
    EXPECT_FALSE(last.applied);
    EXPECT_TRUE(last.from.is_null());
    EXPECT_EQ(last.reason, "failed: " + bad.error() + "; wanted no.such.path \u2192 1: try");

    // The assistant's and the racks' paths reach the running modules through their checks.
    const struct {
        const char* path;
        nlohmann::json value;
        const char* error;
    } refused[] = {
        {"macro.", 0.5, "No macro \"\" (shape, intensity, presence or warmth)"},
        {"reference.enabled", 0.5, "reference.enabled needs true or false"},
        {"reference.profile", true, "reference.profile needs a name"},
        {"reference.amount", "half", "reference.amount needs a number"},
        {"plugin.voice.0.gain", 0.5, "plugin.voice.0.gain: not a plugin parameter"},
        {"plugin.micPre.7.bypass", 1, "bypass needs true or false"},
        {"plugin.micPre.7.3", "x", "a plugin parameter needs a number 0..1"},
    };
    for (const auto& c : refused) {
        auto r = producer::apply_producer_change(*p, ProducerSource::User, c.path, c.value, "x");
        ASSERT_FALSE(r.has_value()) << c.path;
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(p->tail(1).front().reason,
                  std::string("failed: ") + c.error + "; wanted " + c.path + " \u2192 " + c.value.dump() + ": x");
    }

    // Undo restores the old value and marks the action; the texts for every refusal.
    auto undo = b.call("producer_undo", {{"actionId", a->id}});
    ASSERT_TRUE(undo.ok) << undo.error();
    EXPECT_EQ(undo.value["undoOf"], a->id);
    EXPECT_EQ(undo.value["reason"], "undo #" + std::to_string(a->id) + " (noise rose)");
    EXPECT_NEAR(b.call("engine_params").value["gate"]["threshold"].get<double>(), before, 1e-3);
    const std::uint64_t failed_id = a->id + 1;
    const std::pair<std::uint64_t, std::string> refusals[] = {
        {a->id, "Action #" + std::to_string(a->id) + " is already undone"},
        {failed_id, "Action #" + std::to_string(failed_id) + " was never applied, nothing to undo"},
        {9999, "No producer action #9999 in the log"},
    };
    for (const auto& [id, text] : refusals) {
        auto r = b.call("producer_undo", {{"actionId", id}});
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error(), text);
    }
    // The undo of the undo wraps its reason once more.
    auto again = b.call("producer_undo", {{"actionId", undo.value["id"]}});
    ASSERT_TRUE(again.ok) << again.error();
    EXPECT_EQ(again.value["reason"], "undo #" + std::to_string(undo.value["id"].get<std::uint64_t>()) + " (" +
                                         undo.value["reason"].get<std::string>() + ")");

    // The log answers newest first; limit 0 gives one; the file holds every line.
    auto log = b.call("producer_log", {{"limit", 0}});
    ASSERT_TRUE(log.ok);
    ASSERT_EQ(log.value.size(), 1u);
    EXPECT_EQ(log.value[0]["id"], again.value["id"]);
    EXPECT_EQ(b.call("producer_log").value.size(), p->tail(500).size());
    std::ifstream f(b.data_dir() / "producer-log.jsonl");
    int lines = 0;
    for (std::string l; std::getline(f, l);) ++lines;
    EXPECT_EQ(lines, static_cast<int>(p->tail(500).size()));
}

TEST_F(ProducerApp, HardwareChangesPassTheGate) {
    struct Case {
        const char* env;
        const char* reason_start;
    };
    const Case cases[] = {
        {"0", "skipped: hardware writes disabled (BRANNOCK_ALLOW_HW_WRITES=1 not set); wanted micGain "},
        {"1x", "skipped: hardware writes disabled (BRANNOCK_ALLOW_HW_WRITES=1 not set); wanted micGain "},
        // Gate open, but the simulated machine has no microphone attached.
        {" 1 ", "skipped: mic not connected; wanted micGain "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        EnvVar gate("BRANNOCK_ALLOW_HW_WRITES", c.env);
        auto a = producer::apply_producer_change(*p, ProducerSource::Fast, "mic.micGain", 30, "too quiet");
        ASSERT_TRUE(a.has_value());
        EXPECT_FALSE(a->applied);
        EXPECT_TRUE(a->hardware);
        EXPECT_THAT(a->reason, testing::StartsWith(c.reason_start));
        EXPECT_THAT(a->reason, testing::EndsWith("\u2192 30: too quiet"));
    }
    auto r = b.call("producer_undo", {{"actionId", p->tail(1).front().id}});
    ASSERT_FALSE(r.ok);
    EXPECT_THAT(r.error(), testing::EndsWith("was never applied, nothing to undo"));
}

TEST_F(ProducerApp, KeyLivesInTheKeyringAndTheEnvironmentComesFirst) {
    auto present = [&] { return b.call("producer_api_key_present").value; };
    EXPECT_EQ(present(), (nlohmann::json{{"present", false}, {"source", "none"}}));

    auto bad = b.call("producer_set_api_key", {{"key", "sk-an"}});
    ASSERT_FALSE(bad.ok);
    EXPECT_EQ(bad.error(), "That does not look like an Anthropic API key (they start with sk-ant-)");
    EXPECT_FALSE(keyring().stored("anthropic").has_value());

    auto ok = b.call("producer_set_api_key", {{"key", "  sk-ant-test-123\n"}});
    ASSERT_TRUE(ok.ok) << ok.error();
    EXPECT_EQ(ok.value["apiKeySource"], "credential-manager");
    EXPECT_EQ(keyring().stored("anthropic"), "sk-ant-test-123");
    EXPECT_EQ(producer::producer_api_key(p->deps.credentials.get()), "sk-ant-test-123");
    {
        EnvVar blank("ANTHROPIC_API_KEY", "   ");
        EXPECT_EQ(present()["source"], "credential-manager");
    }
    {
        EnvVar env("ANTHROPIC_API_KEY", " sk-ant-env ");
        EXPECT_EQ(present()["source"], "env");
        EXPECT_EQ(producer::producer_api_key(p->deps.credentials.get()), "sk-ant-env");
    }
    // The key appears in no answer, event or file of the run.
    for (const auto& e : b.events()) EXPECT_EQ(e.payload.find("sk-ant-test"), std::string::npos) << e.name;
    for (const auto& f : std::filesystem::recursive_directory_iterator(b.data_dir())) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text.find("sk-ant-test"), std::string::npos) << f.path();
    }

    keyring().set_remove_error("locked");
    auto clear_fails = b.call("producer_set_api_key", {{"key", ""}});
    ASSERT_FALSE(clear_fails.ok);
    EXPECT_EQ(clear_fails.error(), "Could not remove the key: locked");
    keyring().set_remove_error(std::nullopt);
    ASSERT_TRUE(b.call("producer_set_api_key", {{"key", " "}}).ok);
    EXPECT_EQ(present()["source"], "none");

    keyring().set_unavailable("no session bus");
    auto unavailable = b.call("producer_set_api_key", {{"key", "sk-ant-x"}});
    ASSERT_FALSE(unavailable.ok);
    EXPECT_THAT(unavailable.error(), testing::StartsWith("System keyring unavailable: "));
}

// The keyring is asked once for the key (a secret service session on a desktop, where
// the slow loop and every status ask): again after the key is set here, at once after a
// failed read, and after a while when none was found.
TEST_F(ProducerApp, TheKeyringIsReadAgainOnlyAfterAChangeAFailureOrAWhileWithoutKey) {
    auto source = [&] { return b.call("producer_api_key_present").value["source"]; };
    EXPECT_EQ(source(), "none");
    // Stored from outside: seen after the recheck, not before.
    ASSERT_TRUE(keyring().write("anthropic", "sk-ant-outside"));
    EXPECT_EQ(source(), "none");
    b.clock().advance(Producer::kKeyRecheck);
    EXPECT_EQ(source(), "credential-manager");
    EXPECT_EQ(p->api_key(), "sk-ant-outside");
    // A found key is kept: a store that now fails is not asked.
    keyring().set_read_error("locked");
    EXPECT_EQ(p->api_key(), "sk-ant-outside");
    // Set here: read again, and a failed read is tried again at the next ask.
    ASSERT_TRUE(b.call("producer_set_api_key", {{"key", "sk-ant-new"}}).ok);
    EXPECT_EQ(source(), "none");
    keyring().set_read_error(std::nullopt);
    EXPECT_EQ(p->api_key(), "sk-ant-new");
    ASSERT_TRUE(b.call("producer_set_api_key", {{"key", ""}}).ok);
    EXPECT_EQ(p->api_key(), std::nullopt);
    EXPECT_EQ(source(), "none");
}

TEST_F(ProducerApp, FastLoopMovesTheGateOnTheSimulatedClockUnlessBypassed) {
    auto feed = [&](int passes) {
        engine::Meters m;
        m.noiseFloorDb = -60.0f;
        m.speechRmsDb = -100.0f;
        m.peakIn = -20.0f;
        for (int i = 0; i < passes; ++i) {
            b.clock().advance(100ms);
            b.app().emit("engine:meters", engine::meters_to_json(m));
            std::this_thread::sleep_for(15ms);  // the frames' pace
        }
    };
    auto fast_gate_actions = [&] {
        std::size_t n = 0;
        for (const auto& a : p->tail(500)) n += a.source == ProducerSource::Fast && a.param == "gate.threshold";
        return n;
    };
    ASSERT_TRUE(b.call("engine_set", {{"path", "gate.threshold"}, {"value", -60}}).ok);
    ASSERT_TRUE(b.call("engine_set", {{"path", "bypass"}, {"value", true}}).ok);
    feed(25);
    EXPECT_EQ(fast_gate_actions(), 0u);

    ASSERT_TRUE(b.call("engine_set", {{"path", "bypass"}, {"value", false}}).ok);
    feed(25);
    // A loaded machine may take the frames late: more of them until the rule has acted.
    ASSERT_TRUE(eventually([&] {
        feed(1);
        return fast_gate_actions() >= 1;
    }, 60s));
    const auto first = [&] {
        for (const auto& a : p->tail(500))
            if (a.source == ProducerSource::Fast && a.param == "gate.threshold") return a;
        return producer::ProducerAction{};
    }();
    EXPECT_TRUE(first.applied);
    EXPECT_EQ(first.reason, "noise floor -60 dBFS: gate 12 dB above it");
    EXPECT_GT(b.call("engine_params").value["gate"]["threshold"].get<double>(), -60.0);
}

// The Chain page's mark and the producer's log undo through the same command: the rule
// that made the change leaves the control where the undo put it, pass after pass, until
// the user moves it again.
TEST_F(ProducerApp, AnUndoHoldsAgainstTheFastRulesUntilTheUserMovesTheControl) {
    {
        std::lock_guard g(p->lock);
        p->settings.autoFlags = {true, false, false, false, false};
        engine::Meters m;
        m.noiseFloorDb = -90.0f;  // the gate's target is 12 dB above it
        m.speechRmsDb = -100.0f;
        p->last_meters = m;
    }
    ASSERT_TRUE(b.call("engine_set", {{"path", "gate.threshold"}, {"value", -90}}).ok);
    producer::FastRules rules;
    auto gate = [&] { return b.call("engine_params").value["gate"]["threshold"].get<double>(); };
    auto fast_moves = [&] {
        std::vector<producer::ProducerAction> out;
        for (const auto& a : p->tail(500))
            if (a.source == ProducerSource::Fast && a.param == "gate.threshold" && a.applied) out.push_back(a);
        return out;
    };
    // A rules pass a second and a half after the last.
    auto passes = [&](int n) {
        for (int i = 0; i < n; ++i) {
            b.clock().advance(1500ms);
            producer::fast_rules_pass(*p, rules);
        }
    };
    passes(2);
    auto moved = fast_moves();
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].reason, "noise floor -90 dBFS: gate 12 dB above it");
    ASSERT_GT(gate(), -90.0);

    auto undo = b.call("producer_undo", {{"actionId", moved[0].id}});
    ASSERT_TRUE(undo.ok) << undo.error();
    EXPECT_NEAR(gate(), -90.0, 1e-3);
    passes(10);
    EXPECT_EQ(fast_moves().size(), 1u);
    EXPECT_NEAR(gate(), -90.0, 1e-3);

    // The user sets it again: the hold ends and the rule works on it as before.
    ASSERT_TRUE(b.call("engine_set", {{"path", "gate.threshold"}, {"value", -89}}).ok);
    passes(1);
    EXPECT_EQ(fast_moves().size(), 2u);
    EXPECT_GT(gate(), -89.0);
}

// No meter frame made by the test: the running engine measures a steady hiss on the mic,
// its meters reach the fast loop, and the rule's change lands in the engine's parameters.
TEST_F(ProducerApp, TheEnginesOwnMetersDriveAChangeIntoTheRunningChain) {
    auto& audio = b.sim_audio();
    platform::sim::add_standard_endpoints(audio);
    std::vector<float> hiss(48000);
    unsigned state = 0x2468ace1u;
    for (float& x : hiss) {
        state = state * 1664525u + 1013904223u;
        x = (static_cast<float>(state >> 8) / 8388608.0f - 1.0f) * 0.002f;  // about -57 dBFS
    }
    audio.set_source("{0.0.1.00000000}.{sim-usb-mic}", platform::sim::samples_source(std::move(hiss), 1, true));
    ASSERT_TRUE(b.call("engine_set", {{"path", "gate.threshold"}, {"value", -70}}).ok);
    auto started = while_time_moves(audio, [&] { return b.call("engine_start", {}, 20s); });
    ASSERT_TRUE(started.ok) << started.error();
    const auto fast_gate = [&]() -> std::optional<producer::ProducerAction> {
        for (const auto& a : p->tail(500))
            if (a.source == ProducerSource::Fast && a.param == "gate.threshold") return a;
        return std::nullopt;
    };
    EXPECT_TRUE(eventually([&] {
        audio.advance(20ms);
        std::this_thread::sleep_for(2ms);
        return fast_gate().has_value();
    }, 60s)) << p->build_status()["live"].dump();
    const auto a = fast_gate();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->applied);
    EXPECT_GT(b.call("engine_params").value["gate"]["threshold"].get<double>(), -70.0);
    EXPECT_TRUE(b.call("engine_status").value["running"].get<bool>());
    ASSERT_TRUE(while_time_moves(audio, [&] { return b.call("engine_stop", {}, 20s); }).ok);
}

// Samples looped from their own beginning at the first frame asked for, wherever the
// microphone's clock then stands (a samples source follows the clock: how much device time
// the start took, more on a loaded machine, would decide where in the loop it begins).
class FromFirstFrame final : public platform::sim::SignalSource {
public:
    explicit FromFirstFrame(std::vector<float> mono) : s_(std::move(mono)) {}
    void fill(std::span<float> out, std::uint32_t channels, std::uint32_t rate, std::uint64_t pos) override {
        if (!first_) first_ = pos;
        for (std::size_t i = 0; i < out.size() / channels; ++i) {
            const std::uint64_t f = (pos - *first_ + i) * 48000 / rate;
            for (std::uint32_t c = 0; c < channels; ++c) out[i * channels + c] = s_[f % s_.size()];
        }
    }

private:
    std::vector<float> s_;
    std::optional<std::uint64_t> first_;
};

// A microphone that delivers only digital silence for half a minute has no noise floor
// to measure: the producer leaves the gate where it is. When the voice comes (syllables
// over the mic's own faint hiss) the gate lets it through.
TEST_F(ProducerApp, ASilentMicThenSpeechLeavesTheGateOpenForTheVoice) {
    constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";
    constexpr const char* kFeedId = "{0.0.0.00000000}.{sim-brannock-mic-feed}";
    auto& audio = b.sim_audio();
    platform::sim::add_standard_endpoints(audio);
    audio.set_source(kMicId, platform::sim::silence_source());
    // The gate alone decides what passes: no suppressor or echo canceller in the path.
    for (const auto& [path, value] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"denoise.enabled", false}, {"aec.mode", "off"}, {"gate.enabled", true}})
        ASSERT_TRUE(b.call("engine_set", {{"path", path}, {"value", value}}).ok) << path;
    const double start = b.call("engine_params").value["gate"]["threshold"].get<double>();
    auto started = while_time_moves(audio, [&] { return b.call("engine_start", {}, 20s); });
    ASSERT_TRUE(started.ok) << started.error();

    // Device time in steps of one rules pass, each waiting a little for the producer to
    // take meters within it, so a busy machine does not leave the rules behind. (A change
    // the rules apply waits for device time itself: that wait runs out.)
    auto run_for = [&](std::chrono::milliseconds d) {
        for (auto t = 0ms; t < d; t += 100ms) {
            audio.advance(100ms);
            const auto now = b.clock().steady_now().time_since_epoch();
            (void)eventually([&] {
                std::lock_guard g(p->lock);
                return p->last_frame_at && now - *p->last_frame_at <= 100ms;
            }, 1s);
        }
    };
    auto threshold = [&] { return b.call("engine_params").value["gate"]["threshold"].get<double>(); };
    double highest = start;
    for (int s = 0; s < 30; ++s) {
        run_for(1000ms);
        highest = std::max(highest, threshold());
    }
    EXPECT_LE(highest, start) << "the gate rose while nothing was measured";
    EXPECT_EQ(p->build_status()["live"]["noiseFloorDb"], -100.0) << "a floor nothing measured reads as none";

    // One second of voice: the hiss alone first, then two syllables of a 160 Hz voice.
    std::vector<float> voice(48000);
    unsigned state = 0x1234567u;
    for (std::size_t i = 0; i < voice.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float hiss = (static_cast<float>(state >> 8) / 8388608.0f - 1.0f) * 3e-4f;  // about -75 dBFS
        const double t = static_cast<double>(i) / 48000.0;
        const bool syllable = (t >= 0.25 && t < 0.55) || (t >= 0.65 && t < 0.9);
        double v = 0.0;
        for (int h = 1; h <= 4; ++h) v += std::sin(2.0 * M_PI * 160.0 * h * t) / h;
        voice[i] = hiss + (syllable ? static_cast<float>(0.06 * v) : 0.0f);
    }
    // The hiss comes first, so the chain's first measured floor is the hiss: a syllable
    // first would seed the producer's smoothed floor at the voice.
    audio.set_source(kMicId, std::make_shared<FromFirstFrame>(std::move(voice)));
    run_for(10000ms);
    audio.clear_rendered(kFeedId);
    run_for(2000ms);
    EXPECT_LE(threshold(), start);
    for (const auto& a : p->tail(500))
        if (a.param == "gate.threshold") {
            EXPECT_LE(a.to.get<double>(), start) << a.reason;
        }
    const auto out = audio.rendered(kFeedId);
    float peak = 0.0f;
    for (float v : out) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.05f) << "the voice did not pass the gate";
    ASSERT_TRUE(while_time_moves(audio, [&] { return b.call("engine_stop", {}, 20s); }).ok);
}

TEST_F(ProducerApp, WhatTheDoubleProcessingCheckFindsReachesTheStatusAndTheContext) {
    ASSERT_TRUE(p);
    ASSERT_TRUE(stacked::tell_producer(*p, {"Krisp"}, {"Krisp (suppression, likely)"}));
    const auto s = p->build_status()["suppression"];
    EXPECT_EQ(s["stacked"], nlohmann::json::array({"Krisp"}));
    EXPECT_THAT(s["note"].get<std::string>(), testing::HasSubstr("Krisp"));
    EXPECT_EQ(producer::producer_context_inputs(*p).stacked, std::vector<std::string>{"Krisp (suppression, likely)"});
}

TEST_F(ProducerApp, IsLinkedToTheAssistantAndTheRacksBothWays) {
    ASSERT_TRUE(p->assistant());
    ASSERT_TRUE(p->plugins());
    auto assistant = b.app().try_state<assistant::AssistantShared>();
    ASSERT_TRUE(assistant);

    // The producer's assistant paths move the running assistant and read it back.
    auto macro = producer::apply_producer_change(*p, ProducerSource::UserNl, "macro.warmth", 0.5, "warmer, please");
    ASSERT_TRUE(macro.has_value()) << macro.error();
    EXPECT_TRUE(macro->applied);
    EXPECT_EQ(macro->from, 0);
    EXPECT_EQ(producer::read_producer_param(*p, "macro.warmth"), nlohmann::json(0.5));
    auto state = b.call("assistant_state").value;
    for (const auto& m : state["macros"])
        if (m["id"] == "warmth") {
            EXPECT_EQ(m["value"], 0.5);
        }
    auto pick = producer::apply_producer_change(*p, ProducerSource::User, "reference.profile", "Warm broadcast", "x");
    ASSERT_TRUE(pick.has_value()) << pick.error();
    EXPECT_EQ(b.call("assistant_state").value["selected"], "Warm broadcast");
    EXPECT_EQ(producer::read_producer_param(*p, "reference.profile"), nlohmann::json("Warm broadcast"));
    auto bad = producer::apply_producer_change(*p, ProducerSource::User, "reference.profile", "Nobody", "x");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(b.call("assistant_state").value["selected"], "Warm broadcast");

    // The assistant's own changes for the user go through the producer's change path.
    auto trim = assistant->host->producer_change("gain.trimDb", 1.5, "gain calibration");
    ASSERT_TRUE(trim.has_value()) << trim.error();
    EXPECT_TRUE(trim->applied);
    const auto last = p->tail(1).front();
    EXPECT_EQ(last.param, "gain.trimDb");
    EXPECT_EQ(last.source, ProducerSource::User);
    EXPECT_EQ(last.reason, "gain calibration");
    EXPECT_EQ(b.call("engine_params").value["gain"]["trimDb"], 1.5);
    // A hardware change the gate refuses comes back as not applied, with the producer's reason.
    {
        EnvVar off("BRANNOCK_ALLOW_HW_WRITES", "0");
        auto hw = assistant->host->producer_change("mic.micGain", 12, "gain calibration");
        ASSERT_TRUE(hw.has_value()) << hw.error();
        EXPECT_FALSE(hw->applied);
        EXPECT_THAT(hw->reason, testing::StartsWith("skipped: hardware writes disabled (BRANNOCK_ALLOW_HW_WRITES=1 not set)"));
    }

    // The racks run without slots: a slot's value reads as nothing.
    EXPECT_FALSE(producer::read_producer_param(*p, "plugin.micPre.1.bypass"));

    // The context names the assistant's macros and references and the target curves
    // the reply check accepts.
    const std::string text = producer::build_slow_context(*p, producer::producer_context_inputs(*p));
    EXPECT_THAT(text, testing::HasSubstr("assistant: macros shape +0.00, intensity +0.00, presence +0.00, warmth +0.50;"));
    EXPECT_THAT(text, testing::HasSubstr("match off (none at 70 %)"));
    EXPECT_THAT(text, testing::HasSubstr("references: Warm broadcast | Bright YouTube | Neutral podcast"));
    EXPECT_TRUE(producer::validate_producer_change("reference.profile", nullptr, "neutral PODCAST", p->assistant().get()));
}

}  // namespace
}  // namespace bnk::test
