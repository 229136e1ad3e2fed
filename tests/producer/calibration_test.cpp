// The guided calibration: the analysis of silence, passage and clap frames into
// measurements and a proposal; a whole run on the simulated machine driven by meter
// snapshots and the platform clock; applying the proposal as the base profile.
#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/metering/meters_reader.hpp"
#include "support/env_var.hpp"
#include "harness.hpp"
#include "messages_server.hpp"
#include "platform/sim/sim_clock.hpp"
#include "producer/calibration/base_profile.hpp"
#include "producer/calibration/calibration.hpp"
#include "producer/fast_loop.hpp"
#include "producer/producer.hpp"
#include "remote/dispatch.hpp"
#include "remote/hub.hpp"
#include "shell/app.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using producer::CalibrationFrame;
using producer::CalibrationStep;

CalibrationFrame frame(float rms, bool speech = false, float peak = -100.0f) {
    CalibrationFrame f;
    f.rmsIn = rms;
    f.peakIn = peak;
    f.speechActive = speech;
    return f;
}

std::vector<CalibrationFrame> frames(std::initializer_list<float> rms, bool speech = false) {
    std::vector<CalibrationFrame> out;
    for (float r : rms) out.push_back(frame(r, speech));
    return out;
}

std::vector<float> flat_bands(float level) { return std::vector<float>(producer::kBands, level); }

producer::CalibrationResult analyse(const std::vector<CalibrationFrame>& silence,
                                    const std::vector<CalibrationFrame>& passage,
                                    const std::vector<CalibrationFrame>& clap,
                                    producer::MicFactsForCalibration mic = {},
                                    const engine::EngineParams& params = engine::EngineParams{}) {
    return producer::analyse_calibration(silence, passage, clap, params, mic, producer::ProducerSettings{});
}

std::optional<json> change_to(const producer::CalibrationResult& r, std::string_view param) {
    for (const auto& c : r.changes)
        if (c.param == param) return c.to;
    return std::nullopt;
}

TEST(CalibrationAnalysis, FloorPercentilesAndFallbacks) {
    // An even count takes the upper of the two middle values; non-finite values are left out.
    auto r = analyse(frames({-70, -60, -65, -55, NAN}), {}, {});
    EXPECT_FLOAT_EQ(r.measured.floorDb, -60.0f);
    // Nothing at all: the fallbacks, no eq changes, no mic gain, the two warnings.
    r = analyse({}, {}, {}, {true, 10});
    EXPECT_FLOAT_EQ(r.measured.floorDb, -60.0f);
    EXPECT_FLOAT_EQ(r.measured.speechRmsDb, -100.0f);
    EXPECT_FALSE(r.micGain);
    EXPECT_FALSE(change_to(r, "eq.0.gain"));
    EXPECT_EQ(r.measured.room, "no clap detected");
    EXPECT_EQ(r.warnings, (std::vector<std::string>{
                              "Only 0.0 s of speech was detected in the passage; the voice numbers are rough",
                              "No clap was detected, so the room estimate is missing"}));
    // One speech frame: all three percentiles are its level; quiet speech frames do not count.
    r = analyse(frames({-70}), frames({-30, -65}, true), {});
    EXPECT_FLOAT_EQ(r.measured.speechP10Db, -30.0f);
    EXPECT_FLOAT_EQ(r.measured.speechRmsDb, -30.0f);
    EXPECT_FLOAT_EQ(r.measured.speechP90Db, -30.0f);
    EXPECT_FLOAT_EQ(r.measured.dynamicRangeDb, 0.0f);
    EXPECT_FLOAT_EQ(r.measured.speechSeconds, 0.05f);
}

TEST(CalibrationAnalysis, RoomFromTheClapDecay) {
    struct Case {
        const char* name;
        std::vector<CalibrationFrame> clap;
        float floor;
        std::optional<float> rt60;
        std::string room;
    };
    const std::vector<Case> cases{
        {"5th frame", frames({-20, -25, -30, -33, -36, -40}), -70, 0.75f,
         "live / echoey: consider soft furnishings or a closer mic"},
        {"3rd frame", frames({-20, -25, -30, -40}), -70, 0.45f, "average room"},
        {"1st frame", frames({-20, -40}), -70, 0.15f, "dry (treated or small room)"},
        {"no decay", frames({-20, -25, -30}), -70, std::nullopt, "clap did not decay inside the window"},
        {"too quiet", frames({-50, -60}), -70, std::nullopt, "no clap detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = analyse(frames({c.floor}), {}, c.clap);
        EXPECT_EQ(r.measured.room, c.room);
        ASSERT_EQ(r.measured.rt60S.has_value(), c.rt60.has_value());
        if (c.rt60) {
            EXPECT_NEAR(*r.measured.rt60S, *c.rt60, 1e-5);
        }
        const bool warned = std::find(r.warnings.begin(), r.warnings.end(),
                                      "No clap was detected, so the room estimate is missing") != r.warnings.end();
        EXPECT_EQ(warned, !c.rt60);
    }
}

TEST(CalibrationAnalysis, HumRaisesTheHighPassAndBandBalanceShapesTheEq) {
    struct Case {
        std::size_t band;
        double hpf;
    };
    for (const auto& c : {Case{0, 100.0}, Case{4, 120.0}}) {
        auto silence = frames({-70, -70});
        for (auto& f : silence) {
            f.bandLevels.bands = flat_bands(-80.0f);
            f.bandLevels.bands[c.band] = -60.0f;
        }
        auto passage = frames({-25}, true);
        passage[0].plosivesPerS = 0.5f;
        auto r = analyse(silence, passage, {});
        ASSERT_TRUE(r.measured.humHz);
        EXPECT_NEAR(*r.measured.humHz, producer::calibration_band_centre(c.band), 0.01);
        EXPECT_EQ(change_to(r, "hpf.frequency"), json(c.hpf));
        EXPECT_THAT(r.warnings.back(), testing::StartsWith("Mains hum around "));
    }
    // Speech 6 dB hot in the 5.6-11 kHz range: the high shelf comes down 3 dB less than
    // the reference asks for (half-strength); a chain with two bands gets only those two.
    auto passage = frames({-25}, true);
    passage[0].bandLevels.bands = flat_bands(-40.0f);
    for (std::size_t k = 0; k < producer::kBands; ++k)
        if (producer::calibration_band_centre(k) >= 5600.0f && producer::calibration_band_centre(k) < 11000.0f)
            passage[0].bandLevels.bands[k] = -34.0f;
    auto r = analyse({}, passage, {});
    EXPECT_FLOAT_EQ(r.measured.bandLevelsDb[3], 6.0f);
    EXPECT_EQ(change_to(r, "eq.3.gain"), json(-6.0));
    engine::EngineParams two;
    two.eq.resize(2);
    r = analyse({}, passage, {}, {}, two);
    EXPECT_TRUE(change_to(r, "eq.1.kind") || change_to(r, "eq.1.gain"));
    EXPECT_FALSE(change_to(r, "eq.2.gain"));
    EXPECT_FALSE(change_to(r, "eq.3.kind"));
}

TEST(CalibrationAnalysis, MicGainProposals) {
    struct Case {
        float speech, peak;
        std::uint32_t current;
        std::int32_t proposed;
    };
    for (const auto& c : {Case{-30, -12, 10, 12}, Case{-15, -3, 10, 7}, Case{-40, -20, 19, 20}, Case{-24, -12, 8, 8}}) {
        SCOPED_TRACE(c.speech);
        std::vector<CalibrationFrame> passage{frame(c.speech, true, c.peak)};
        auto r = analyse({}, passage, {}, {true, c.current});
        ASSERT_TRUE(r.micGain);
        EXPECT_EQ(r.micGain->current, static_cast<std::int32_t>(c.current));
        EXPECT_EQ(r.micGain->proposed, c.proposed);
        if (c.proposed == static_cast<std::int32_t>(c.current)) {
            EXPECT_EQ(r.micGain->note, "speech -24 dBFS at the capture is fine; keep micGain 8");
        } else {
            EXPECT_THAT(r.micGain->note, testing::EndsWith("want ~-24 dBFS, assuming ~3 dB per step"));
        }
    }
    std::vector<CalibrationFrame> passage{frame(-30, true, -12)};
    EXPECT_FALSE(analyse({}, passage, {}, {false, 10}).micGain);
}

TEST(CalibrationAnalysis, AChainThatAlreadyMatchesGetsNoChanges) {
    auto passage = frames({-25, -28, -22}, true);
    for (auto& f : passage) f.bandLevels.bands = flat_bands(-40.0f);
    auto r = analyse(frames({-70}), passage, {});
    ASSERT_FALSE(r.changes.empty());
    EXPECT_EQ(r.changes.front().param, "gate.threshold");
    engine::EngineParams params;
    for (const auto& c : r.changes) ASSERT_TRUE(params.set_path(c.param, c.to)) << c.param;
    // Four decimals decide sameness.
    params.gate.threshold = r.changes.front().to.get<float>() - 0.00004f;
    EXPECT_TRUE(analyse(frames({-70}), passage, {}, {}, params).changes.empty());
}

TEST(CalibrationStatusJson, KeysInOrderAndNonFiniteAsNull) {
    producer::CalibrationStatus s;
    s.message = "m";
    s.live.floorDb = -INFINITY;
    s.result = producer::CalibrationResult{};
    const std::string text = s.write_json();
    EXPECT_THAT(text, testing::StartsWith(R"({"step":"silence","progress":0.0,"secondsLeft":0.0,"message":"m","live":{"floorDb":null,"rmsDb":-100.0,)"));
    EXPECT_THAT(text, testing::HasSubstr(R"("result":{"measured":{"floorDb":-60.0,"humHz":null,)"));
    EXPECT_THAT(text, testing::EndsWith(R"("warnings":[],"summary":null,"applied":false,"savedAt":null}})"));
    EXPECT_EQ(s.to_value(), json::parse(text));
}

TEST(BaseProfileFile, ReadsOnlyTheThreeMembers) {
    const std::string params = engine::EngineParams{}.to_json_pretty();
    const std::string ok = producer::base_profile_text("2026-03-01T18:04:05+01:00", engine::EngineParams{}, json{{"floorDb", -60}});
    auto back = producer::read_base_profile_text(ok);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->savedAt, "2026-03-01T18:04:05+01:00");
    EXPECT_EQ(back->calibration, (json{{"floorDb", -60}}));
    EXPECT_EQ(json::parse(ok)["params"], json::parse(params));
    struct Case {
        const char* name;
        std::string text;
        bool reads;
    };
    const std::vector<Case> cases{
        {"no calibration", R"({"savedAt":"x","params":{}})", false},
        {"savedAt twice", R"({"savedAt":"x","savedAt":"y","params":{},"calibration":null})", false},
        {"extra member", R"({"savedAt":"x","params":{},"calibration":null,"other":1})", true},
        {"params partial", R"({"savedAt":"x","params":{"muted":true},"calibration":null})", true},
        {"array form", R"(["x",{},null])", true},
        {"trailing text", R"({"savedAt":"x","params":{},"calibration":null} x)", false},
        {"savedAt not text", R"({"savedAt":1,"params":{},"calibration":null})", false},
        {"params not an object", R"({"savedAt":"x","params":[],"calibration":null})", false},
        {"repeat inside params", R"({"savedAt":"x","params":{"muted":true,"muted":false},"calibration":null})", false},
        {"array of two", R"(["x",{}])", false},
        {"array of four", R"(["x",{},null,1])", false},
        {"not a record", R"("x")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(producer::read_base_profile_text(c.text).has_value(), c.reads);
    }
}

// The file's text: the engine's parameters nested as engine.json writes them (the 32-bit
// number text), the measurement as its tree; the parameters read back as the engine's.
TEST(BaseProfileFile, WritesTheEngineTextNestedAndReadsItBack) {
    engine::EngineParams params;
    params.muted = true;
    params.hpf.frequency = 0.3f;
    const json measured{{"floorDb", -60.5}, {"humHz", nullptr}};
    std::string nested_params;
    for (char c : params.to_json_pretty()) nested_params += c == '\n' ? std::string("\n  ") : std::string(1, c);
    const std::string text = producer::base_profile_text("2026-03-01T18:04:05Z", params, measured);
    EXPECT_EQ(text, "{\n  \"savedAt\": \"2026-03-01T18:04:05Z\",\n  \"params\": " + nested_params +
                        ",\n  \"calibration\": {\n    \"floorDb\": -60.5,\n    \"humHz\": null\n  }\n}");
    EXPECT_NE(text.find("\"frequency\": 0.3\n"), std::string::npos);
    auto back = producer::read_base_profile_text(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->savedAt, "2026-03-01T18:04:05Z");
    EXPECT_TRUE(back->params.muted);
    EXPECT_EQ(back->params.hpf.frequency, 0.3f);
    EXPECT_EQ(back->calibration, measured);
    const auto partial = producer::read_base_profile_text(R"({"savedAt":"x","params":{"muted":"yes"},"calibration":null})");
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->params.muted);  // a member that does not read takes its default
}

// ---- a run on the simulated machine ----

class Calibration : public testing::Test {
protected:
    EnvVar no_key_{"ANTHROPIC_API_KEY", nullptr};
    std::unique_ptr<Backend> backend = std::make_unique<Backend>();
    Backend& b = *backend;
    std::shared_ptr<producer::Producer> p = b.app().try_state<producer::Producer>();
    std::mutex events_m;
    std::vector<json> events;

    void SetUp() override {
        ASSERT_TRUE(p);
        b.app().listen("producer:calibration", [this](std::string_view, const std::string& payload) {
            std::lock_guard g(events_m);
            events.push_back(json::parse(payload));
        });
    }
    void TearDown() override {
        p.reset();
        backend.reset();
    }
    std::vector<json> take_events() {
        std::lock_guard g(events_m);
        return std::exchange(events, {});
    }
    // One snapshot 50 ms after the last, straight into the fast loop's frame handler.
    void feed(float rms, bool speech = false, float peak = -100.0f, float floor = -70.0f) {
        b.clock().advance(50ms);
        engine::Meters m;
        m.rmsIn = rms;
        m.peakIn = peak;
        m.speechActive = speech;
        m.noiseFloorDb = floor;
        m.lufsShort = speech ? -20.0f : -100.0f;
        m.spectrum = flat_bands(-60.0f);
        producer::handle_meter_frame(*p, m);
    }
    void feed_for(std::chrono::milliseconds d, float rms, bool speech = false) {
        for (auto t = 0ms; t < d; t += 50ms) feed(rms, speech, rms + 10.0f);
    }
    std::optional<producer::CalibrationStatus> latest() { return p->calibration(); }
};

TEST_F(Calibration, StartNeedsTheEngineOrRecentMeters) {
    auto r = b.call("producer_calibrate_start");
    EXPECT_EQ(r.error(), "Start the engine (Chain page) before calibrating");
    feed(-70);
    b.clock().advance(1s);
    r = b.call("producer_calibrate_start");
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value["step"], "silence");
    EXPECT_EQ(r.value["message"], "Stay quiet: measuring the room's noise floor");
    EXPECT_EQ(b.call("producer_calibrate_start").error(), "A calibration is already running");
    EXPECT_EQ(b.call("producer_calibrate_apply").error(), "The calibration has not finished");
    ASSERT_TRUE(b.call("producer_calibrate_cancel").ok);
    EXPECT_EQ(latest()->step, CalibrationStep::Cancelled);
    EXPECT_EQ(b.call("producer_calibrate_apply").error(), "The calibration has not finished");
    // Three seconds after the last snapshot the engine counts as stopped.
    b.clock().advance(3s);
    EXPECT_EQ(b.call("producer_calibrate_start").error(), "Start the engine (Chain page) before calibrating");
}

TEST_F(Calibration, CancelWithNothingStartedAndApplyWithNothingToApply) {
    EXPECT_EQ(b.call("producer_calibrate_apply").error(), "No calibration result to apply");
    auto r = b.call("producer_calibrate_cancel");
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_TRUE(r.value.is_null());
    auto ev = take_events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["step"], "cancelled");
    EXPECT_EQ(ev[0]["message"], "Calibration cancelled");
    EXPECT_EQ(ev[0]["live"]["rmsDb"], -100.0);
    EXPECT_EQ(p->build_status()["calibration"]["step"], "cancelled");
}

TEST_F(Calibration, AWholeRunProposesAndApplyWritesTheBaseProfile) {
    feed(-70);
    ASSERT_TRUE(producer::start_calibration(*p));
    take_events();
    feed_for(5100ms, -70);
    EXPECT_EQ(latest()->step, CalibrationStep::Passage);
    EXPECT_FLOAT_EQ(latest()->live.floorDb, -70.0f);
    feed_for(20100ms, -25, true);
    ASSERT_EQ(latest()->step, CalibrationStep::Clap);
    // A steady talker in the first second of the clap step is not a clap.
    feed(-30, true, -10);
    EXPECT_FALSE(latest()->live.clapDetected);
    feed(-20, false, -5);  // the clap
    for (float level : {-26.0f, -32.0f, -38.0f, -44.0f}) feed(level);
    feed_for(1500ms, -60);
    auto done = latest();
    ASSERT_EQ(done->step, CalibrationStep::Done);
    EXPECT_FALSE(p->calibration_run);
    EXPECT_EQ(done->message, "Done: review the numbers and apply");
    EXPECT_FLOAT_EQ(done->progress, 1.0f);
    ASSERT_TRUE(done->result);
    EXPECT_TRUE(done->result->measured.rt60S);
    EXPECT_NEAR(done->result->measured.speechSeconds, 20.0f, 0.2f);

    // Status events: at most one per 250 ms plus the step changes; never "analysing".
    auto ev = take_events();
    EXPECT_LE(ev.size(), 27u * 4u + 4u);
    EXPECT_GE(ev.size(), 100u);
    for (const auto& e : ev) EXPECT_NE(e["step"], "analysing");
    EXPECT_EQ(ev.back()["step"], "done");

    auto applied = b.call("producer_calibrate_apply", {}, 20s);
    ASSERT_TRUE(applied.ok) << applied.error();
    EXPECT_EQ(applied.value["message"], "Applied and saved as the Base profile");
    EXPECT_EQ(applied.value["result"]["applied"], true);
    const auto saved_at = applied.value["result"]["savedAt"];
    ASSERT_TRUE(saved_at.is_string());
    EXPECT_EQ(p->build_status()["baseProfileSavedAt"], saved_at);
    const auto profile = producer::read_base_profile();
    ASSERT_TRUE(profile);
    EXPECT_EQ(profile->savedAt, saved_at);
    EXPECT_EQ(profile->calibration["floorDb"], -70.0);
    // The profile holds the chain after the changes, and the log holds them as the user's.
    const auto params = engine::engine_params_snapshot(*b.app().try_state<engine::EngineShared>());
    EXPECT_EQ(profile->params.gate.threshold, params.gate.threshold);
    EXPECT_TRUE(params.limiter.enabled);
    const auto log = p->tail(500);
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log.front().reason, testing::StartsWith("calibration: "));
    EXPECT_FALSE(std::filesystem::exists(producer::base_profile_path()->replace_extension("tmp")));
}

TEST_F(Calibration, ARefusedChangeFailsTheApplyButKeepsTheFile) {
    producer::CalibrationStatus s;
    s.step = CalibrationStep::Done;
    s.result = producer::CalibrationResult{};
    s.result->changes.push_back({"gate.threshold", -50.0, -44.0, "ok"});
    s.result->changes.push_back({"compressor.ratio", 3.0, 1e9, "too much"});
    p->publish_calibration(s);
    auto r = producer::apply_calibration(*p);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), testing::StartsWith("Some settings could not be applied: compressor.ratio: "));
    EXPECT_TRUE(producer::read_base_profile());
    EXPECT_FALSE(p->calibration()->result->applied);
    EXPECT_EQ(producer::read_producer_param(*p, "gate.threshold"), json(-44.0));
    // An empty proposal still saves the chain.
    s.result->changes.clear();
    p->publish_calibration(s);
    r = producer::apply_calibration(*p);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->result->applied);
}

TEST_F(Calibration, ARunWithoutSnapshotsForTenSecondsEndsCancelled) {
    feed(-70);
    ASSERT_TRUE(producer::start_calibration(*p));
    b.clock().advance(9s);
    producer::check_calibration_stall(*p);
    EXPECT_TRUE(p->calibration_run);
    b.clock().advance(2s);
    producer::check_calibration_stall(*p);
    EXPECT_FALSE(p->calibration_run);
    EXPECT_EQ(latest()->step, CalibrationStep::Cancelled);
    EXPECT_EQ(latest()->message, producer::kCalibrationEngineStopped);
}

TEST_F(Calibration, TheFastRulesRestWhileARunMeasures) {
    // A floor of -40 dBFS asks the gate to move up from -55 once the rule's first second has passed.
    {
        std::lock_guard g(p->lock);
        p->settings.autoFlags = {true, false, false, false, false};
    }
    producer::FastRules rules;
    auto pass = [&] {
        engine::Meters m;
        m.noiseFloorDb = -40.0f;
        m.speechRmsDb = -100.0f;
        {
            std::lock_guard g(p->lock);
            p->last_meters = m;
        }
        const std::size_t before = p->tail(500).size();
        producer::fast_rules_pass(*p, rules);
        return p->tail(500).size() - before;
    };
    feed(-70);
    EXPECT_EQ(pass(), 0u);
    ASSERT_TRUE(producer::start_calibration(*p));
    b.clock().advance(1500ms);
    EXPECT_EQ(pass(), 0u);
    producer::cancel_calibration(*p);
    EXPECT_EQ(pass(), 1u);
    EXPECT_EQ(p->tail(1).front().param, "gate.threshold");
}

TEST_F(Calibration, ControlActionsAnswerWithTheirTexts) {
    auto hub = remote::ApiHub::create(std::make_shared<remote::ApiContext>(), "t", "api");
    auto start = remote::dispatch_command(hub, "producer.calibrate.start", json::object());
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().status, 400);
    EXPECT_EQ(start.error().message, "Start the engine (Chain page) before calibrating");
    EXPECT_EQ(remote::dispatch_command(hub, "producer.calibrate.apply", json::object()).error().message,
              "No calibration result to apply");
    auto cancel = remote::dispatch_command(hub, "producer.calibrate.cancel", json::object());
    ASSERT_TRUE(cancel) << cancel.error().message;
    EXPECT_TRUE(cancel->is_null());
    feed(-70);
    start = remote::dispatch_command(hub, "producer.calibrate.start", json::object());
    ASSERT_TRUE(start) << start.error().message;
    EXPECT_EQ((*start)["step"], "silence");
    auto state = remote::dispatch_command(hub, "state", json::object());
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["calibration"]["step"], "silence");
}

TEST(CalibrationSummary, AsksForThreeSentencesAndDropsALateAnswer) {
    MessagesServer server;
    const std::string base = server.base();
    EnvVar base_env{"BRANNOCK_LLM_BASE", base.c_str()};
    auto backend = std::make_unique<Backend>();
    auto p = backend->app().try_state<producer::Producer>();
    ASSERT_TRUE(p);
    server.answer({200, messages_reply("  The room is quiet.\n")});
    producer::CalibrationStatus done;
    done.step = CalibrationStep::Done;
    done.result = producer::CalibrationResult{};
    done.result->changes.push_back({"gate.threshold", -50.0, -60.0, "noise floor -70 dBFS"});
    p->publish_calibration(done);
    producer::summarise_calibration(*done.result, "sk-ant-test", p);
    EXPECT_EQ(p->calibration()->result->summary, "The room is quiet.");
    const json request = json::parse(server.last_request().substr(server.last_request().find("\r\n\r\n") + 4));
    EXPECT_EQ(request["max_tokens"], 400);
    EXPECT_THAT(request.dump(), testing::HasSubstr("Settings applied:\\ngate.threshold -50.0 \u2192 -60.0 (noise floor -70 dBFS)"));
    EXPECT_THAT(request.dump(), testing::HasSubstr("Hardware gain: n/a"));
    // A new run has begun: the answer has no result to join.
    producer::CalibrationStatus running;
    p->publish_calibration(running);
    producer::summarise_calibration(*done.result, "sk-ant-test", p);
    EXPECT_FALSE(p->calibration()->result);
    p.reset();
    backend.reset();
}

}  // namespace
}  // namespace bnk::test
