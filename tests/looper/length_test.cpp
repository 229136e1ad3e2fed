// Loop lengths in the running program on the simulated machine, set up as the Looper and
// Voices pages do: the session tempo typed in, "First loop" on Bars with a count-in, then
// on Free.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <functional>

#include "../engine_core/engine_fixture.hpp"
#include "platform/sim/sim_audio.hpp"

namespace bnk::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class LoopLength : public EngineOnSim {
protected:
    void SetUp() override {
        EngineOnSim::SetUp();
        audio->set_source("{0.0.1.00000000}.{sim-usb-mic}", platform::sim::sine_source(220.0, 0.3f));
        ASSERT_TRUE(call("engine_start").ok);
        set("enabled", true);
    }
    void set(const char* path, const json& value) {
        auto r = call("looper_set", {{"path", path}, {"value", value}});
        ASSERT_TRUE(r.ok) << path << ": " << r.text;
    }
    // Device time moves while a command runs (as much as a busy machine makes it), so the
    // press lands somewhere in the call: the seconds of device time at its start and end.
    struct Window {
        double from = 0, to = 0;
    };
    double now() {
        return std::chrono::duration<double>(backend->sim_platform_ptr()->clock().steady_now().time_since_epoch()).count();
    }
    Window cycle(int track) {
        Window w{now(), 0};
        auto r = call("looper_op", {{"op", "cycle"}, {"track", track}});
        w.to = now();
        EXPECT_TRUE(r.ok) << r.text;
        return w;
    }
    // A take's length: what was recorded between the two presses (less a count-in of
    // `before`), to a block and `slack`.
    static void expect_between(double seconds, const Window& start, const Window& end, double before = 0.0,
                               double slack = 0.0) {
        EXPECT_GE(seconds, end.from - start.to - before - slack - 0.01);
        EXPECT_LE(seconds, end.to - start.from - before + slack + 0.01);
    }
    // Moves device time until the looper's state shows `done` (the looper thread answers
    // in its own time); the state then.
    json wait_looper(const std::function<bool(const json&)>& done) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        json s = call("looper_state").value;
        while (!done(s) && std::chrono::steady_clock::now() < end) {
            run_for(50ms);
            s = call("looper_state").value;
        }
        return s;
    }
    static bool playing(const json& s, int track) { return s["tracks"][track - 1]["state"] == "playing"; }
};

// At 100 BPM a 4/4 bar is 2.4 s, where the looper's own tempo before any is set (120) makes
// it 2 s: a first loop closed 4.1 s in is two bars of the tempo the user typed, the count-in
// left out; a later one is a whole multiple of it. In free mode the loop is as played.
TEST_F(LoopLength, FirstLoopIsWholeBarsOfTheSessionTempoOnlyInBarsMode) {
    ASSERT_TRUE(call("engine_set", {{"path", "music.tempo"}, {"value", 100}}).ok);
    set("quantize", "bars");
    set("countInBars", 1);
    const Window pressed = cycle(1);
    run_for(2400ms + 4100ms);
    const Window closed = cycle(1);
    json s = wait_looper([](const json& st) { return playing(st, 1); });
    ASSERT_TRUE(playing(s, 1)) << s["tracks"][0].dump();
    EXPECT_EQ(s["tempo"], 100.0);
    const double bars = s["bars"].get<double>();
    EXPECT_EQ(bars, std::round(bars));
    EXPECT_GE(bars, 2.0);
    EXPECT_NEAR(s["masterS"].get<double>(), 2.4 * bars, 1e-4);
    EXPECT_EQ(s["tracks"][0]["lengthS"], s["masterS"]);
    // The whole bars nearest to what was recorded after the count-in.
    expect_between(s["masterS"].get<double>(), pressed, closed, 2.4, 1.2);

    const double master = s["masterS"].get<double>();
    cycle(2);
    run_for(std::chrono::milliseconds(static_cast<int>(2000.0 * master)));
    cycle(2);
    s = wait_looper([](const json& st) { return playing(st, 2); });
    ASSERT_TRUE(playing(s, 2)) << s["tracks"][1].dump();
    const double multiple = s["tracks"][1]["multiple"].get<double>();
    EXPECT_EQ(multiple, std::round(multiple));
    EXPECT_GE(multiple, 2.0);
    EXPECT_NEAR(s["tracks"][1]["lengthS"].get<double>(), master * multiple, 0.011);

    ASSERT_TRUE(call("looper_all", {{"what", "clearAll"}}).ok);
    set("quantize", "free");
    const Window started = cycle(1);
    run_for(4100ms);
    const Window ended = cycle(1);
    s = wait_looper([](const json& st) { return playing(st, 1); });
    ASSERT_TRUE(playing(s, 1)) << s["tracks"][0].dump();
    EXPECT_TRUE(s["bars"].is_null());
    expect_between(s["masterS"].get<double>(), started, ended);
}

}  // namespace
}  // namespace bnk::test
