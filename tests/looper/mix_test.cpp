// The looper's sources in the running program on the simulated machine: the instrument
// captured from its own device, the loops and the count-in click, each reaching the
// stream (the main virtual microphone), the headphones at its monitor level and a
// virtual microphone's mix by that output's switches.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cmath>
#include <string>
#include <vector>

#include "../engine_core/engine_fixture.hpp"
#include "platform/sim/sim_audio.hpp"

namespace bnk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";
constexpr const char* kInstId = "{0.0.1.00000000}.{sim-instrument}";
constexpr const char* kInst = "Instrument (Sim Interface)";
constexpr const char* kFeedId = "{0.0.0.00000000}.{sim-brannock-mic-feed}";
constexpr const char* kPhones = "Headphones (Sim Headset)";
constexpr const char* kPhonesId = "{0.0.0.00000000}.{sim-headset}";
constexpr const char* kCableAId = "{0.0.0.00000000}.{sim-cable-a-input}";

class LooperMix : public EngineOnSim {
protected:
    void SetUp() override {
        EngineOnSim::SetUp();
        audio->add_endpoint(platform::sim::SimEndpointSetup::microphone(kInstId, kInst));
        audio->set_source(kInstId, platform::sim::sine_source(220.0, 0.3f));
        audio->set_source(kMicId, platform::sim::silence_source());
        for (const auto& [path, value] : {std::pair<const char*, json>{"denoise.enabled", false},
                                          {"gate.enabled", false}, {"limiter.enabled", false},
                                          {"compressor.enabled", false}, {"gain.mode", "manual"},
                                          {"aec.mode", "off"}, {"monitorDevice", kPhones}})
            ASSERT_TRUE(call("engine_set", {{"path", path}, {"value", value}}).ok) << path;
        ASSERT_TRUE(call("vmics_set", {{"id", "stream"}, {"path", "enabled"}, {"value", true}}).ok);
    }
    void looper(const char* path, const json& value) {
        auto r = call("looper_set", {{"path", path}, {"value", value}});
        ASSERT_TRUE(r.ok) << path << ": " << r.text;
    }
    void instrument_on() {
        for (const auto& [path, value] : {std::pair<const char*, json>{"enabled", true}, {"instrument.device", kInst},
                                          {"instrument.amp", false}, {"instrument.cabOn", false},
                                          {"instrument.gate", false}, {"instrument.enabled", true}})
            looper(path, value);
    }
    // Moves device time until the looper's state shows `done`, within generous wall-clock
    // time (the looper thread answers in its own time).
    bool wait_looper(const std::function<bool(const json&)>& done) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!done(call("looper_state").value)) {
            if (std::chrono::steady_clock::now() > end) return false;
            run_for(50ms);
        }
        return true;
    }
    // The loudest sample each output played over the next stretch of device time.
    struct Levels {
        float stream = 0, phones = 0, vmic = 0;
    };
    Levels listen(std::chrono::milliseconds settle = 300ms, std::chrono::milliseconds span = 800ms) {
        run_for(settle);
        for (const char* id : {kFeedId, kPhonesId, kCableAId}) audio->clear_rendered(id);
        run_for(span);
        auto peak = [&](const char* id) {
            float p = 0.0f;
            for (float v : audio->rendered(id)) p = std::max(p, std::fabs(v));
            return p;
        };
        return {peak(kFeedId), peak(kPhonesId), peak(kCableAId)};
    }
};

TEST_F(LooperMix, TheInstrumentReachesEachOutputAtItsLevel) {
    instrument_on();
    ASSERT_TRUE(call("engine_start").ok);
    ASSERT_TRUE(wait_looper([](const json& s) { return s["instrument"]["running"] == true; }))
        << call("looper_state").text;
    // The capture feeds the engine: the instrument's own input meter moves.
    EXPECT_TRUE(wait_looper([](const json& s) { return s["instrument"]["inPeakDb"].get<float>() > -20.0f; }))
        << call("looper_state").value["instrument"].dump();

    const Levels full = listen();
    EXPECT_GT(full.stream, 0.1f);
    EXPECT_NEAR(full.phones, full.stream, 0.2f * full.stream);
    EXPECT_NEAR(full.vmic, full.stream, 0.2f * full.stream);

    // Its monitor level moves the headphones only.
    looper("instrument.monitorDb", -20);
    const Levels quiet = listen();
    EXPECT_NEAR(quiet.stream, full.stream, 0.2f * full.stream);
    EXPECT_NEAR(quiet.phones, full.stream / 10.0f, 0.3f * full.stream / 10.0f);
    looper("instrument.monitor", false);
    EXPECT_LT(listen().phones, 0.005f);

    // The virtual microphone's own switch.
    ASSERT_TRUE(call("vmics_set", {{"id", "stream"}, {"path", "instrument"}, {"value", false}}).ok);
    const Levels off = listen();
    EXPECT_LT(off.vmic, 0.005f);
    EXPECT_GT(off.stream, 0.1f);
}

TEST_F(LooperMix, ALoopPlaysIntoEachOutputAndTheCountInClickOnlyIntoTheHeadphones) {
    instrument_on();
    looper("input", "instrument");
    ASSERT_TRUE(call("engine_start").ok);
    ASSERT_TRUE(wait_looper([](const json& s) { return s["instrument"]["running"] == true; }));

    // A loop of the instrument, then the instrument off: what sounds is the loop.
    ASSERT_TRUE(call("looper_op", {{"op", "record"}, {"track", 1}}).ok);
    run_for(2000ms);
    ASSERT_TRUE(call("looper_op", {{"op", "play"}, {"track", 1}}).ok);
    ASSERT_TRUE(wait_looper([](const json& s) { return s["tracks"][0]["state"] == "playing"; }))
        << call("looper_state").value["tracks"][0].dump();
    looper("instrument.enabled", false);
    ASSERT_TRUE(wait_looper([](const json& s) { return s["instrument"]["running"] == false; }));
    const Levels loop = listen(300ms, 1500ms);
    EXPECT_GT(loop.stream, 0.1f);
    EXPECT_NEAR(loop.phones, loop.stream, 0.2f * loop.stream);
    EXPECT_NEAR(loop.vmic, loop.stream, 0.2f * loop.stream);
    looper("monitorDb", -20);
    const Levels loop_quiet = listen(300ms, 1500ms);
    EXPECT_NEAR(loop_quiet.phones, loop.stream / 10.0f, 0.3f * loop.stream / 10.0f);
    EXPECT_NEAR(loop_quiet.stream, loop.stream, 0.2f * loop.stream);
    ASSERT_TRUE(call("vmics_set", {{"id", "stream"}, {"path", "looper"}, {"value", false}}).ok);
    EXPECT_LT(listen(300ms, 1500ms).vmic, 0.005f);

    // The loop gone, a count-in: the click is for the headphones alone.
    ASSERT_TRUE(call("looper_op", {{"op", "clear"}, {"track", 1}}).ok);
    looper("quantize", "bars");
    looper("countInBars", 1);
    looper("monitorDb", 0);
    ASSERT_TRUE(call("looper_op", {{"op", "record"}, {"track", 2}}).ok);
    const Levels count_in = listen(100ms, 1000ms);
    EXPECT_GT(count_in.phones, 0.05f);
    EXPECT_LT(count_in.stream, 0.005f);
    EXPECT_LT(count_in.vmic, 0.005f);
}

}  // namespace
}  // namespace bnk::test
