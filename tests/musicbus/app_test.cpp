// The music bus and the chop pad in the whole back end on the simulated machine.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "engine_core/engine_fixture.hpp"
#include "harness/harness.hpp"
#include "platform/sim/sim_audio.hpp"
#include "signals.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(MusicBusApp, RunsListensAndAnswers) {
    Backend b;
    auto fresh = b.call("music_state");
    ASSERT_TRUE(fresh.ok) << fresh.text;
    EXPECT_EQ(fresh.value["status"], "off");
    EXPECT_EQ(fresh.value["sources"], json::array());
    EXPECT_TRUE(fresh.value["key"].is_null());
    EXPECT_EQ(fresh.value["needsS"], 6);
    EXPECT_EQ(fresh.value["levelDb"], -100);

    auto& audio = b.sim_audio();
    audio.add_process(4242, "C:\\Apps\\Spotify.exe");
    audio.play(4242, platform::sim::samples_source(chord({60, 64, 67}, 2.0), 2, true), "{0.0.0.00000000}.{sim-speakers}");
    ASSERT_TRUE(b.call("engine_set", {{"path", "music.analyser.enabled"}, {"value", true}}).ok);
    // The lock of the key shows at once, before the worker publishes again.
    ASSERT_TRUE(b.call("engine_set", {{"path", "music.analyser.lockKey"}, {"value", true}}).ok);
    EXPECT_EQ(b.call("music_state").value["lockKey"], true);

    json seen;
    for (int i = 0; i < 4000; ++i) {
        audio.advance(20ms);
        std::this_thread::sleep_for(3ms);
        seen = b.call("music_state").value;
        if (seen["status"] == "listening" || seen["status"] == "hearing") break;
    }
    EXPECT_TRUE(seen["status"] == "listening" || seen["status"] == "hearing") << seen.dump();
    EXPECT_EQ(seen["capturing"], "Everything playing");
    EXPECT_TRUE(b.wait_event("music:state", 2s));
    EXPECT_EQ(seen["sources"][0]["listen"], "playing");

    // The chop pad's commands answer through the looper (the replay worker needs device time).
    EXPECT_EQ(b.call("chop_play", {{"id", 1}, {"degree", 22}}).error(), "degree must be between -14 and 21");
    EXPECT_EQ(b.call("chop_set", {{"id", 77}, {"patch", json::object()}}).error(), "No sound with id 77");
    auto grab = while_time_moves(audio, [&] { return b.call("chop_grab"); });
    EXPECT_FALSE(grab.ok);
    // Nothing was sung: the replay buffer's own text (empty, or silent so far).
    EXPECT_NE(grab.error().find("replay buffer"), std::string::npos) << grab.error();
}

}  // namespace
}  // namespace bnk::test
