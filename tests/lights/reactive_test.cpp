// The reactive loop pass by pass on chosen module times: idle passes, the beat clock,
// the flash limit, key colours, the feed and the OSC output to a peer on this machine.
#include <gtest/gtest.h>

#include <cstdio>

#include "lights/actions.hpp"
#include "lights/osc.hpp"
#include "lights/reactive.hpp"
#include "peers.hpp"

namespace {

using namespace bnk;
using namespace bnk::lights;
using nlohmann::json;

// No thread runs here: each test calls reactive_pass itself with the module time it wants, so
// timing is exact and the members need no lock. Sample is what the next pass will see, samples
// counts how often it was asked for, and frames keeps what the feed sent.
struct Loop : ::testing::Test {
    std::shared_ptr<LightsModule> m = std::make_shared<LightsModule>(std::nullopt, LightsSettings{}, make_lights_network(), nullptr);
    LightsSample sample;
    int samples = 0;
    std::vector<json> frames;
    std::uint64_t subscribers = 0;
    void SetUp() override {
        m->snapshot_source = [this] {
            ++samples;
            return sample;
        };
        // The first function tells how many listen to the feed, the second receives each frame.
        m->reactive_feed = {[this] { return subscribers; }, [this](const json& f) { frames.push_back(f); }};
    }
    void set(const std::string& path, const json& v) { ASSERT_TRUE(set_lights_setting(*m, path, v)) << path; }
    // Sets a tempo and, if given, a key of tonic and minor flag. A bpm of 0 means no known tempo
    // and keeps the period at 0 instead of dividing by it; 120 gives 500 ms. The key's text fits
    // just the two keys used below, 9 with minor and 0 with major.
    void music(float bpm, std::uint64_t beat_time, std::optional<std::pair<std::uint8_t, bool>> key = std::nullopt) {
        sample.analyser_state = key ? LightsSample::Analyser::Key : LightsSample::Analyser::NoKey;
        sample.tempo_known = bpm > 0;
        sample.bpm = bpm;
        sample.beat_period_ms = bpm > 0 ? 60000.0f / bpm : 0;
        sample.beat_time = beat_time;
        sample.beat_phase = 0;
        if (key) {
            sample.tonic = key->first;
            sample.minor = key->second;
            sample.key = key->second ? "A minor" : "C major";
        }
    }
    std::string colour() {
        // Room for the #, six hex digits and the closing NUL.
        char buf[8];
        std::snprintf(buf, sizeof buf, "#%02x%02x%02x", m->last_light.red, m->last_light.green, m->last_light.blue);
        return buf;
    }
};

TEST_F(Loop, IdleWithoutConsumersTakesNoSample) {
    // The result is how many milliseconds to sleep before the next pass: 200 while nothing
    // consumes the output.
    EXPECT_EQ(reactive_pass(*m, 1000), 200u);
    set("reactive.enabled", true);  // no subscriber yet
    EXPECT_EQ(reactive_pass(*m, 1200), 200u);
    EXPECT_EQ(samples, 0);
    EXPECT_FALSE(m->running.feed);
    EXPECT_FALSE(m->last_frame);
    EXPECT_EQ(m->last_light.state, 2);

    // The first subscriber gets a frame in that pass; the rate decides the sleep.
    subscribers = 1;
    // A frame lasts 33.3 ms at this rate. The sleep is rounded up, since 33 would end just before
    // the frame is due.
    EXPECT_EQ(reactive_pass(*m, 1400), 34u);  // the next frame is due at 1433.3
    EXPECT_TRUE(m->running.feed);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["t"], 1400);
    EXPECT_EQ(frames[0]["looper"], nullptr);
    EXPECT_EQ(frames[0]["music"]["live"], false);
    EXPECT_EQ(m->frames_sent, 1u);
}

TEST_F(Loop, BeatClockCountsOneBeatPer500MsAt120Bpm) {
    set("reactive.enabled", true);
    subscribers = 1;
    // The analyser's beat time stays at 1000 for the whole loop, so the later beats are worked out
    // from the period alone.
    music(120, 1000);
    int beats_flagged = 0;
    // Beats fall at 1500, 2000 and so on to 5000, which makes 8; the one at 1000 is where counting
    // starts. The 50 ms step is longer than a frame, so each pass adds a frame and frames.back()
    // never shows the same beat twice.
    for (std::uint64_t t = 1000; t <= 5000; t += 50) {
        reactive_pass(*m, t);
        if (!frames.empty() && frames.back()["music"]["beat"] == true) ++beats_flagged;
        if (t == 1000) {
            EXPECT_EQ(m->last_frame->music.beats, 0u);
        }
    }
    EXPECT_EQ(m->last_frame->music.beats, 8u);
    EXPECT_EQ(beats_flagged, 8);
    EXPECT_EQ(m->last_frame->music.bpm, 120.0);
    // A phase jump of less than half a beat adds nothing.
    sample.beat_time = 5100;
    reactive_pass(*m, 5150);
    // The beat expected at 5000 now lies at 5100. That is 100 ms off, less than the half period of
    // 250, so it counts as the same beat.
    EXPECT_EQ(m->last_frame->music.beats, 8u);
    // The analyser stops: no tempo, key or level.
    sample.analyser_state = LightsSample::Analyser::Off;
    reactive_pass(*m, 5200);
    const json f = serialize_reactive_frame(*m->last_frame);
    EXPECT_EQ(f["music"]["live"], false);
    EXPECT_EQ(f["music"]["db"], -100.0);
    EXPECT_EQ(f["music"]["bpm"], nullptr);
    EXPECT_EQ(f["music"]["phase"], 0.0);
}

TEST_F(Loop, FlashLimitHoldsFastBeatsBack) {
    set("lights.preset", "beatFlash");
    set("lights.safe", false);
    set("lights.maxFlashHz", 8);
    // A running preview counts as a consumer, so the passes work without a subscriber or an
    // enabled output. The time lies beyond those used in this test.
    m->preview_until = 100000;
    music(600, 1000);  // a beat every 100 ms
    int flashes = 0;
    std::optional<std::uint64_t> last;
    // Eight flashes a second means at least 125 ms between two. Beats come every 100 ms, so every
    // second one is held back and the flashes are 200 ms apart.
    for (std::uint64_t t = 1000; t < 3000; t += 10) {
        reactive_pass(*m, t);
        if (m->work.last_flash != last) {
            // The first flash has no earlier one to measure from.
            if (last) {
                EXPECT_GE(*m->work.last_flash - *last, 124u);
            }
            last = m->work.last_flash;
            ++flashes;
        }
    }
    EXPECT_EQ(flashes, 10);  // every other beat over 2 s
    // Safe mode: at most 3 a second.
    set("lights.safe", true);
    // Only the count starts again. The last flash is kept, so the first one in safe mode is also
    // measured against the fast ones before it.
    flashes = 0;
    for (std::uint64_t t = 3000; t < 5000; t += 10) {
        reactive_pass(*m, t);
        if (m->work.last_flash != last) {
            EXPECT_GE(*m->work.last_flash - *last, 333u);
            last = m->work.last_flash;
            ++flashes;
        }
    }
    // Three a second over 2 s. With a beat every 100 ms and at least 333 ms between flashes, the
    // nearest fit is every fourth beat, which stays below this bound.
    EXPECT_LE(flashes, 6);
}

TEST_F(Loop, PresetsGiveTheirColours) {
    m->preview_until = 100000;
    reactive_pass(*m, 1000);
    EXPECT_EQ(colour(), "#ffb347");
    // Without a voice the default preset glows faintly in its set colour: 0.064 is 0.08 of the
    // default brightness 0.8.
    EXPECT_NEAR(m->last_light.brightness, 0.064f, 1e-6);
    set("lights.preset", "keyColours");
    reactive_pass(*m, 1100);
    EXPECT_NEAR(m->last_light.brightness, 0.2f, 1e-6);  // no key: a quarter
    // No tempo is given, so the colour can come only from the key.
    music(0, 0, std::pair<std::uint8_t, bool>{9, true});
    reactive_pass(*m, 1200);
    EXPECT_EQ(colour(), "#60bf00");
    music(0, 0, std::pair<std::uint8_t, bool>{0, false});
    reactive_pass(*m, 1300);
    EXPECT_EQ(colour(), "#ff3333");
    set("lights.muteRed", true);
    sample.muted = true;
    reactive_pass(*m, 1400);
    EXPECT_EQ(colour(), "#ff0000");
    // Mute wins over the key that is still set, and at the full brightness setting, not a fraction
    // of it.
    EXPECT_NEAR(m->last_light.brightness, 0.8f, 1e-6);
    auto preview = preview_lights(*m);
    EXPECT_EQ(preview["out"]["colour"], "#ff0000");
    EXPECT_EQ(preview["out"]["on"], true);
}

TEST_F(Loop, OscOutputSendsChangesAndRefreshesOnceASecond) {
    test::UdpPeer peer;
    set("osc.targets", json::array({"localhost:" + std::to_string(peer.port())}));
    set("osc.enabled", true);
    EXPECT_EQ(reactive_pass(*m, 1000), 34u);
    auto first = peer.drain();
    // Each value travels as a datagram of its own. Decoding appends to msgs, so msgs[3] is the
    // message of first[3].
    ASSERT_EQ(first.size(), 7u);
    std::vector<OscMessage> msgs;
    for (const auto& d : first) ASSERT_TRUE(decode_osc_packet(d, 0, msgs));
    EXPECT_EQ(msgs[3].address, "/brannock/mute");
    EXPECT_EQ(first[3].size(), 24u);
    EXPECT_EQ(m->osc_sent, 7u);

    // Steady values stay quiet until the forced pass one second on.
    for (std::uint64_t t = 1034; t < 2000; t += 34) reactive_pass(*m, t);
    // The loop's last pass is at 1986, still within a second of the first send at 1000.
    EXPECT_TRUE(peer.drain(std::chrono::milliseconds(50)).empty());
    sample.muted = true;
    // 2002 is more than a second after 1000, so this pass sends everything, although only the mute
    // state has changed.
    reactive_pass(*m, 2002);
    EXPECT_EQ(peer.drain().size(), 7u);  // forced: everything again
    sample.voice_db = -30;
    reactive_pass(*m, 2036);
    auto changed = peer.drain();
    // Without this the seven messages of the first pass would still stand in front.
    msgs.clear();
    for (const auto& d : changed) ASSERT_TRUE(decode_osc_packet(d, 0, msgs));
    // The jump from silence is also a voice onset, sent as an impulse.
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].address, "/brannock/voice/level");
    EXPECT_EQ(msgs[1].address, "/brannock/voice/db");
    EXPECT_EQ(msgs[2].address, "/brannock/voice/onset");
}

}  // namespace
