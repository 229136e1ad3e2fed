// The Voices page against the running program on the simulated machine: minutes of its
// changes at random while a talker speaks into the microphone (the echo canceller
// running, typed speech heard on a headset), the virtual mic carrying the voice after
// every one of them and the chain's guard never needed; a microphone that once delivers
// a sample that is not a number; and the guard's resets reaching the user.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <random>

#include "engine/dsp/chain_guard.hpp"
#include "engine_core/engine_fixture.hpp"
#include "voice_path/speechlike.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kMic = "Microphone (USB Audio Device)";
constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";
constexpr const char* kSpeakersId = "{0.0.0.00000000}.{sim-speakers}";
constexpr const char* kFeedId = "{0.0.0.00000000}.{sim-brannock-mic-feed}";

std::uint64_t guard_resets() {
    const auto& g = engine::dsp::CHAIN_GUARD_RESETS;
    return g.silent.load() + g.broken.load();
}

class VoicesPageOnSim : public EngineOnSimVoices {
protected:
    // The loudest sample on the virtual mic over `d` of device time, after what was
    // queued before has drained.
    float feed_peak(std::chrono::milliseconds d) {
        run_for(100ms);
        audio->clear_rendered(kFeedId);
        run_for(d);
        float p = 0.0f;
        for (float v : audio->rendered(kFeedId)) p = std::max(p, std::fabs(v));
        return p;
    }
    void start_talking(std::vector<float> talker, bool loop = true) {
        audio->set_source(kMicId, platform::sim::samples_source(std::move(talker), 1, loop));
        ASSERT_TRUE(call("engine_set", {{"path", "inputDevice"}, {"value", kMic}}).ok);
        ASSERT_TRUE(call("engine_start").ok);
    }
};

std::uint32_t app_seed() {
    if (const char* s = std::getenv("BNK_VOICE_STRESS_SEED")) return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 10));
    return 1;
}

TEST_F(VoicesPageOnSim, MinutesOfRandomChangesNeverLeaveTheVirtualMicSilent) {
    const std::uint32_t seed = app_seed();
    std::mt19937 rng(seed);
    // Music on the speakers, so the echo canceller runs against a live reference.
    audio->play(4100, platform::sim::sine_source(440.0, 0.2f), std::string(kSpeakersId), "Spotify");
    ASSERT_TRUE(call("engine_set", {{"path", "monitorDevice"}, {"value", "Headphones (Sim Headset)"}}).ok);
    start_talking(SpeechLike(seed).take(48000 * 16));
    ASSERT_GT(feed_peak(1500ms), 0.05f) << "the talker reaches the virtual mic";
    const std::uint64_t resets_before = guard_resets();
    backend->clear_events();

    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    auto coin = [&] { return pick(2) == 1; };
    auto range = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    std::deque<std::string> story;
    auto did = [&](std::string what, const CallResult& r) {
        story.push_back(what + (r.ok ? "" : " (refused: " + r.error() + ")"));
        if (story.size() > 10) story.pop_front();
    };
    auto set = [&](const std::string& path, nlohmann::json v) {
        did(path + " = " + v.dump(), call("engine_set", {{"path", path}, {"value", v}}));
    };
    static const char* const kModules[] = {"pitch", "robot", "vocoder", "megaphone", "radio", "echo", "reverb"};
    static const char* const kTargets[] = {"voice.reverb.wet", "voice.robot.mix", "voice.pitch.semitones", "tune.mix",
                                           "doubler.mix", "harmony.voices.0.levelDb", "voice.echo.feedback"};
    // 100 changes, each followed by about 3 s of device time: five minutes on the sim clock.
    for (int step = 0; step < 100; ++step) {
        switch (pick(14)) {
            case 0: set("voice.enabled", coin()); break;
            case 1: did("preset step", call("voice_preset_step", {{"delta", coin() ? 1 : -1}})); break;
            case 2: {
                static const char* const kPresets[] = {"Clean", "Deep", "Chipmunk", "Robot", "Radio", "Cave", "Megaphone", "Vocoder"};
                const std::string name = kPresets[pick(8)];
                did("preset " + name, call("voice_preset_load", {{"name", name}}));
                break;
            }
            case 3: set(std::string("voice.") + kModules[pick(7)] + ".enabled", coin()); break;
            case 4: set("voice.pitch.semitones", range(-12, 12)); break;
            case 5: set("tune.enabled", coin()); break;
            case 6: set(coin() ? "tune.hard" : "tune.pattern.enabled", coin()); break;
            case 7: set("music.key", pick(12)); break;
            case 8: set("harmony.enabled", coin()); break;
            case 9: set("doubler.enabled", coin()); break;
            case 10: {
                const bool raw = coin();
                did(std::string("say, raw ") + (raw ? "on" : "off"), call("speak_say", {{"text", "hello there"}, {"raw", raw}}));
                break;
            }
            case 11: {
                const bool mute = coin();
                did(std::string("mute my mic while it speaks ") + (mute ? "on" : "off"),
                    call("speak_set", {{"patch", {{"autoMute", mute}}}}));
                break;
            }
            case 12: {
                const int slot = 1 + pick(8);
                const std::string target = kTargets[pick(7)];
                did("modulator " + std::to_string(slot) + " on " + target,
                    call("modulators_set", {{"slot", slot},
                                            {"patch", {{"enabled", coin()}, {"target", target}, {"depth", range(-1, 1)}}}}));
                break;
            }
            default: set("voice.held", coin()); break;
        }
        run_for(400ms);
        // Typed speech mutes the mic while it plays and for half a second after, as the
        // user asked: the talker is listened to once it has finished and the mic is back.
        ASSERT_TRUE(eventually([&] {
            run_for(50ms);
            return call("speak_state").value["phase"] == "idle";
        }, 30s));
        run_for(800ms);
        // Longer than the talker's pauses, so the window always holds some of the voice.
        const float peak = feed_peak(1500ms);
        if (peak > 0.003f) continue;
        std::string told;
        for (const auto& s : story) told += "\n  " + s;
        FAIL() << "seed " << seed << ", step " << step << ": the virtual mic's peak was " << 20.0f * std::log10(peak)
               << " dBFS over 1.5 s while the talker spoke\nthe last changes:" << told
               << "\n(BNK_VOICE_STRESS_SEED=" << seed << " runs this sequence again)";
    }
    EXPECT_EQ(guard_resets(), resets_before) << "a healthy chain never needs the guard";
    for (const auto& e : backend->events()) {
        if (e.name == "watchdog:repair") {
            EXPECT_NE(e.value()["kind"], "chainReset") << e.payload;
        }
    }
    ASSERT_TRUE(call("engine_stop").ok);
}

// One bad sample from the microphone used to stick in the high-pass for good. Without
// echo cancelling the chain then put out samples that are not numbers, which the virtual
// mic, the recorder and the replay all write as silence; with it, the canceller took the
// bad blocks for silence and the chain went silent behind a closed gate: a live input, a
// silent output and recordings until a restart. Now the sample comes in as silence and
// the voice goes on, with nothing for the guard to do; the Health page counts the sample.
class BadMicSample : public VoicesPageOnSim, public ::testing::WithParamInterface<bool> {};

TEST_P(BadMicSample, CostsTheVoiceNothing) {
    const bool echo = GetParam();
    if (echo) audio->play(4100, platform::sim::sine_source(440.0, 0.2f), std::string(kSpeakersId), "Spotify");
    ASSERT_TRUE(call("engine_set", {{"path", "aec.mode"}, {"value", echo ? "on" : "off"}}).ok);
    // The bad sample three seconds in (the canceller runs by then); a minute of talk.
    auto talker = SpeechLike(5).take(48000 * 60);
    talker[3 * 48000 + 1234] = std::nanf("");
    const std::uint64_t resets_before = guard_resets();
    backend->clear_events();
    start_talking(std::move(talker), false);
    run_for(3000ms);
    for (int k = 0; k < 4; ++k) EXPECT_GT(feed_peak(1500ms), 0.05f) << "after " << 3 + 1.6 * k << " s";
    EXPECT_EQ(guard_resets(), resets_before);
    // The replaced sample is on the Health page, until its counters are reset.
    const auto replaced = [&] { return call("doctor_status").value["live"]["replacedSamples"]; };
    EXPECT_TRUE(eventually([&] {
        run_for(100ms);
        return replaced()["count"] == 1;
    })) << replaced().dump();
    EXPECT_TRUE(replaced()["lastAtMs"].is_number());
    EXPECT_EQ(call("doctor_reset").value["replacedSamples"], nlohmann::json::parse(R"({"count":0,"lastAtMs":null})"));
    ASSERT_TRUE(call("engine_stop").ok);
}
INSTANTIATE_TEST_SUITE_P(EchoCancelling, BadMicSample, ::testing::Bool());

// What the audio thread's guard counts reaches the user: a notice (the watchdog's
// journal) and the Health page's count, read by the doctor once a second.
TEST_F(VoicesPageOnSim, TheGuardsResetsReachTheNoticesAndTheHealthPage) {
    start_talking(SpeechLike(6).take(48000 * 8));
    backend->clear_events();
    const auto count = [&] { return call("doctor_status").value["live"]["chainResets"]; };
    EXPECT_EQ(count()["count"], 0);
    for (const bool broken : {false, true}) {
        auto& counter = broken ? engine::dsp::CHAIN_GUARD_RESETS.broken : engine::dsp::CHAIN_GUARD_RESETS.silent;
        counter.fetch_add(1);
        const std::string message =
            broken ? "Your mic's processing produced broken sound, so Brannock reset the chain's filters and effects. "
                     "Your voice is back with your settings unchanged."
                   : "Your voice went silent in the mic chain while your mic was hearing you, so Brannock reset the "
                     "chain's filters and effects. Your voice is back with your settings unchanged.";
        const auto noticed = [&] {
            for (const auto& e : backend->events())
                if (e.name == "watchdog:repair" && e.value()["kind"] == "chainReset" && e.value()["message"] == message)
                    return e.value();
            return nlohmann::json();
        };
        ASSERT_TRUE(eventually([&] {
            run_for(100ms);
            return !noticed().is_null();
        })) << message;
        EXPECT_EQ(noticed()["action"], "openHealth");
        EXPECT_EQ(noticed()["fixed"], true);
        EXPECT_EQ(count()["count"], broken ? 2 : 1);
        EXPECT_TRUE(count()["lastAtMs"].is_number());
    }
    // Reset counters on the Health page: the count starts again.
    EXPECT_EQ(call("doctor_reset").value["chainResets"]["count"], 0);
    ASSERT_TRUE(call("engine_stop").ok);
}

}  // namespace
}  // namespace bnk::test
