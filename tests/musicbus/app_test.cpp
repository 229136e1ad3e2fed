// The music bus and the chop pad in the whole back end on the simulated machine.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <numbers>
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

// The share of a block's power at `hz` (Goertzel over the whole block).
double power_share(const std::vector<float>& mono, double hz) {
    const double w = 2.0 * std::numbers::pi * hz / 48000.0, c = 2.0 * std::cos(w);
    double s1 = 0.0, s2 = 0.0, total = 0.0;
    for (float x : mono) {
        const double s0 = x + c * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += static_cast<double>(x) * x;
    }
    const double tone = s1 * s1 + s2 * s2 - c * s1 * s2;  // |X|^2
    return total > 0.0 ? 2.0 * tone / (static_cast<double>(mono.size()) * total) : 0.0;
}

class VocoderCarrier : public EngineOnSim {};

// With the engine running, music the bus captures reaches the vocoder through the
// carrier ring: the vocoded voice is silent until music plays, then sounds at its pitch.
TEST_F(VocoderCarrier, CapturedMusicDrivesTheRunningVocoder) {
    constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";
    constexpr const char* kFeedId = "{0.0.0.00000000}.{sim-brannock-mic-feed}";
    // A steady hiss for a voice, so every band of the vocoder is open.
    std::vector<float> hiss(48000);
    unsigned state = 0x1234567u;
    for (float& x : hiss) {
        state = state * 1664525u + 1013904223u;
        x = (static_cast<float>(state >> 8) / 8388608.0f - 1.0f) * 0.3f;
    }
    audio->set_source(kMicId, platform::sim::samples_source(std::move(hiss), 1, true));
    for (auto [path, value] : {std::pair{"denoise.enabled", json(false)}, std::pair{"gate.enabled", json(false)},
                               std::pair{"limiter.enabled", json(false)}, std::pair{"compressor.enabled", json(false)},
                               std::pair{"deesser.enabled", json(false)}, std::pair{"gain.mode", json("manual")},
                               std::pair{"aec.mode", json("off")}, std::pair{"voice.enabled", json(true)},
                               std::pair{"voice.vocoder.enabled", json(true)},
                               std::pair{"voice.vocoder.carrier", json("app")},
                               std::pair{"voice.vocoder.noise", json(0.0)}, std::pair{"voice.vocoder.mix", json(1.0)}})
        ASSERT_TRUE(call("engine_set", {{"path", path}, {"value", value}}).ok) << path;
    ASSERT_TRUE(call("engine_start").ok);
    const auto ch = audio->channels(kFeedId);
    // Device time with real pauses, so the bus worker keeps up with what it captures.
    const auto play_for = [&](int ms) {
        for (int t = 0; t < ms; t += 10) {
            audio->advance(10ms);
            std::this_thread::sleep_for(1ms);
        }
    };
    const auto left_of = [&](const std::vector<float>& out) {
        std::vector<float> mono;
        for (std::size_t i = 0; i < out.size(); i += ch) mono.push_back(out[i]);
        return mono;
    };
    play_for(1000);
    audio->clear_rendered(kFeedId);
    play_for(500);
    float quiet = 0.0f;
    for (float x : left_of(audio->rendered(kFeedId))) quiet = std::max(quiet, std::fabs(x));
    EXPECT_LT(quiet, 1e-3f) << "the vocoder sounded without a carrier";

    std::vector<float> tone(2 * 48000);
    for (std::size_t f = 0; f < 48000; ++f)
        tone[2 * f] = tone[2 * f + 1] = 0.3f * static_cast<float>(std::sin(2.0 * std::numbers::pi * 660.0 * static_cast<double>(f) / 48000.0));
    audio->add_process(4343, "C:\\Apps\\player.exe");
    audio->play(4343, platform::sim::samples_source(std::move(tone), 2, true), "{0.0.0.00000000}.{sim-speakers}");
    std::vector<float> heard;
    const bool sounded = eventually([&] {
        audio->clear_rendered(kFeedId);
        play_for(200);
        heard = left_of(audio->rendered(kFeedId));
        double sum = 0.0;
        for (float x : heard) sum += static_cast<double>(x) * x;
        return !heard.empty() && std::sqrt(sum / static_cast<double>(heard.size())) > 0.01;
    }, 30s);
    ASSERT_TRUE(sounded) << "no vocoded voice once the music played";
    // Once the feed runs steadily, the vocoded voice sits at the music's pitch.
    play_for(1000);
    audio->clear_rendered(kFeedId);
    play_for(200);
    heard = left_of(audio->rendered(kFeedId));
    // (The voice is hiss: without the carrier's pitch no frequency would stand out.)
    const double at_pitch = power_share(heard, 660.0);
    for (double other : {220.0, 440.0, 1000.0, 1500.0, 3000.0})
        EXPECT_GT(at_pitch, 10.0 * power_share(heard, other)) << "the vocoder's output is not at the music's pitch: " << other;
    ASSERT_TRUE(call("engine_stop").ok);
}

}  // namespace
}  // namespace bnk::test
