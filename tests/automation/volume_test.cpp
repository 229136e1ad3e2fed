/*
 * Checks volume control from the text of a target to the report that comes back. Names are parsed
 * and an output device is picked on plain data first; the Volume fixture then starts a test
 * backend and drives the mic through the engine and speakers and apps through the mixer, both by
 * direct calls and by dispatched commands. In the mixer tests, endpoints and processes must be
 * added to the simulated machine and a Refresh requested before a volume is read. The last test
 * covers pure timing functions without a backend.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "automation/localapi.hpp"
#include "automation/queries.hpp"
#include "automation/volume.hpp"
#include "engine/engine.hpp"
#include "engine/params/params.hpp"
#include "harness.hpp"
#include "mixer/mod.hpp"
#include "platform/sim/sim_audio.hpp"
#include "remote/dispatch.hpp"
#include "shell/app.hpp"

namespace {

using namespace bnk;
using namespace bnk::automation;
using nlohmann::json;

TEST(VolumeTargets, ParseTheirNames) {
    using K = VolumeTarget::Kind;
    struct Case {
        std::string_view text;
        std::optional<VolumeTarget> expected;
    };
    // Surrounding spaces and the case of keywords do not matter, but an app name keeps its case.
    // An empty expectation means the text must be refused.
    const Case cases[] = {
        {" Speakers ", VolumeTarget{K::Speakers, {}}},
        {"MASTER", VolumeTarget{K::Speakers, {}}},
        {"output", VolumeTarget{K::Speakers, {}}},
        {"Mic", VolumeTarget{K::Mic, {}}},
        {"microphone", VolumeTarget{K::Mic, {}}},
        {"App: Discord.exe ", VolumeTarget{K::App, "Discord.exe"}},
        {"app:", std::nullopt},
        {"app:   ", std::nullopt},
        {"", std::nullopt},
        {"mics", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_volume_target(c.text);
        if (c.expected) EXPECT_EQ(r.value(), *c.expected) << c.text;
        else EXPECT_FALSE(r) << c.text;
    }
    // The message quotes the trimmed text, so " app: " appears as "app:".
    EXPECT_EQ(parse_volume_target("  ").error(),
              "Unknown volume target \"\" (use mic, speakers or app:<name>, e.g. app:spotify)");
    EXPECT_EQ(parse_volume_target(" app: ").error(),
              "Unknown volume target \"app:\" (use mic, speakers or app:<name>, e.g. app:spotify)");
}

TEST(VolumeTargets, PickTheOutputDevice) {
    mixer::MixerSnapshot s;
    s.endpoints = {{.id = "a", .name = "A"}, {.id = "b", .name = "B", .isDefault = true}};
    EXPECT_EQ(pick_output_device(s)->id, "b");
    // An id in defaultRender beats the isDefault flag, which only decided above because no id was
    // set.
    s.defaultRender = "a";
    EXPECT_EQ(pick_output_device(s)->id, "a");
    // The chosen output takes the place of defaultRender. When it matches no endpoint the search
    // goes on to the flagged device, so the answer is b even though defaultRender still says a.
    s.output = "gone";
    EXPECT_EQ(pick_output_device(s)->id, "b");
    // With the flag gone too the pick fails; defaultRender is not tried as a last resort while an
    // output is set.
    s.endpoints[1].isDefault = false;
    EXPECT_EQ(pick_output_device(s).error(), "No output device found");
}

// The framework builds a new fixture for each test, so gains, mutes and endpoints do not carry
// over from one to the next.
struct Volume : ::testing::Test {
    test::Backend backend;
    VolumeHandles h;
    void SetUp() override {
        h.engine = backend.app().try_state<engine::EngineShared>();
        h.mixer = backend.app().try_state<mixer::MixerShared>();
        // A fatal failure in SetUp makes the framework skip the test body, so the tests may use
        // the handles without checking them again.
        ASSERT_TRUE(h.engine && h.mixer && h.mixer->running());
    }
    VolumeTarget target(std::string_view t) { return parse_volume_target(t).value(); }
};

TEST_F(Volume, MicGainInDecibels) {
    const auto mic = target("mic");
    // Both ends of the range are allowed.
    EXPECT_TRUE(volume_set(h, mic, 24.0f));
    EXPECT_TRUE(volume_set(h, mic, -24.0f));
    EXPECT_EQ(volume_set(h, mic, 24.5f).error(), "Mic gain must be between -24 and 24 dB");
    // NaN needs its own case: it compares false with both limits, so a check for "below or above"
    // alone would let it in.
    EXPECT_EQ(volume_set(h, mic, NAN).error(), "Mic gain must be between -24 and 24 dB");
    EXPECT_EQ(volume_get(h, mic)->value, -24.0f);  // the refusals changed nothing
    ASSERT_TRUE(volume_set(h, mic, 0.0f));
    // A step lands on one decimal: 0 + 0.25 is 2.5 tenths, rounded up to 0.3.
    EXPECT_NEAR(volume_step(h, mic, 0.25f)->value, 0.3f, 1e-6);
    // A step past the end is clamped where a set would be refused: one below -23.95 is about
    // -24.95, which becomes -24.
    ASSERT_TRUE(volume_set(h, mic, -23.95f));
    EXPECT_EQ(volume_step(h, mic, -1.0f)->value, -24.0f);
    // Without a wanted state the mute flips, and the mic starts unmuted.
    auto muted = volume_mute(h, mic, std::nullopt);
    ASSERT_TRUE(muted);
    EXPECT_TRUE(muted->muted);
    EXPECT_TRUE(engine::engine_params_snapshot(*h.engine).muted);
    // Muting leaves the gain alone: the report still shows the -24 reached by the step.
    EXPECT_EQ(muted->to_value(), (json{{"target", "mic"}, {"label", "Mic gain"}, {"value", -24.0}, {"unit", "dB"},
                                       {"min", -24.0}, {"max", 24.0}, {"muted", true}}));
}

TEST_F(Volume, SpeakersThroughTheMixer) {
    const auto speakers = target("speakers");
    // Speakers on the simulated machine, listed by the mixer's next pass.
    backend.sim_audio().add_endpoint(platform::sim::SimEndpointSetup::speakers("spk", "Speakers"));
    backend.sim_audio().set_default(platform::Flow::Render, "spk");
    // The next line reads the volume without waiting, so the test relies on the mixer having
    // listed the new endpoint by the time this request returns.
    ASSERT_TRUE(mixer::mixer_request(*h.mixer, mixer::req::Refresh{}));
    auto got = volume_get(h, speakers);
    ASSERT_TRUE(got) << got.error() << " " << h.mixer->published().endpoints.size();
    EXPECT_EQ(got->unit, "%");
    EXPECT_EQ(volume_set(h, speakers, -0.5f).error(), "Volume must be between 0 and 100 %");
    // Negative zero is inside the range, since it compares equal to 0, unlike the -0.5 just
    // refused.
    auto zero = volume_set(h, speakers, -0.0f);
    ASSERT_TRUE(zero) << zero.error();
    EXPECT_EQ(zero->value, 0.0f);
    ASSERT_TRUE(volume_set(h, speakers, 98.0f));
    // 98 + 5 = 103 is held at 100.
    EXPECT_EQ(volume_step(h, speakers, 5.0f)->value, 100.0f);
    // The starting state is read, not assumed; two flips must lead back to it.
    const bool was = volume_get(h, speakers)->muted;
    EXPECT_EQ(volume_mute(h, speakers, std::nullopt)->muted, !was);
    EXPECT_EQ(volume_mute(h, speakers, std::nullopt)->muted, was);

    EXPECT_EQ(volume_get(h, target("app:Nothing.EXE")).error(), "Nothing.EXE is not playing sound right now");
    // From here speaker and app targets fail alike. The app gets the mixer's message and not "is
    // not playing", so the running check comes before the lookup. The mic does not depend on the
    // mixer and still answers.
    h.mixer->stop();
    EXPECT_EQ(volume_get(h, speakers).error(), "The Speakers mixer is not running");
    EXPECT_EQ(volume_set(h, target("app:x.exe"), 10.0f).error(), "The Speakers mixer is not running");
    EXPECT_TRUE(volume_get(h, target("mic")));
}

// A Linux app is found by its file name and by the ".exe" form a stored mapping may
// hold, and the report names it as the mixer does.
TEST_F(Volume, AnAppAnswersToEitherFormOfItsName) {
    backend.sim_audio().add_endpoint(platform::sim::SimEndpointSetup::speakers("spk", "Speakers"));
    backend.sim_audio().set_default(platform::Flow::Render, "spk");
    backend.sim_audio().add_process(4100, "/usr/bin/spotify");
    // The app must be playing, because one without sound is reported as not found.
    backend.sim_audio().play(4100, platform::sim::sine_source(440.0, 0.3f), std::string("spk"));
    ASSERT_TRUE(mixer::mixer_request(*h.mixer, mixer::req::Refresh{}));
    for (const char* name : {"app:spotify", "app:Spotify.exe", " app: SPOTIFY "}) {
        auto got = volume_get(h, target(name));
        ASSERT_TRUE(got) << name << ": " << got.error();
        EXPECT_EQ(got->target, "app:spotify") << name;
    }
    // Setting through one form and reading back through the other shows that both reach the same
    // app.
    auto set = volume_set(h, target("app:spotify.exe"), 40.0f);
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(set->target, "app:spotify");
    EXPECT_EQ(set->value, 40.0f);
    EXPECT_EQ(volume_get(h, target("app:spotify"))->value, 40.0f);
    // Only the full ".exe" ending is optional; any other ending belongs to the name.
    EXPECT_EQ(volume_get(h, target("app:spotify.ex")).error(), "spotify.ex is not playing sound right now");
}

TEST_F(Volume, ApiActionsAnswerTheReport) {
    auto hub = backend.app().try_state<automation::LocalApiState>()->hub;
    // The integer 3 is accepted for a decibel value and reported as a float.
    auto r = remote::dispatch_command(hub, "volume.set", json{{"target", "mic"}, {"value", 3}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["value"], 3.0);
    // A target that does not parse is answered as a bad request, not as a failure of the engine or
    // mixer.
    auto bad = remote::dispatch_command(hub, "volume.get", json{{"target", "app:"}});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().status, 400);
    EXPECT_EQ(remote::dispatch_command(hub, "volume.step", json{{"target", "mic"}}).error().message, "missing \"delta\"");
    // A string in place of a boolean does not refuse the command; the mic, unmuted until now, ends
    // up muted.
    auto flip = remote::dispatch_command(hub, "volume.mute", json{{"target", "mic"}, {"mute", "yes"}});
    ASSERT_TRUE(flip);
    EXPECT_EQ((*flip)["muted"], true);
}

TEST_F(Volume, StateQueriesAnswerTheirRecords) {
    auto hub = backend.app().try_state<automation::LocalApiState>()->hub;
    auto tune = remote::dispatch_command(hub, "tune.state", json::object());
    ASSERT_TRUE(tune) << tune.error().message;
    EXPECT_EQ((*tune)["tuner"], nullptr);  // the engine is stopped
    EXPECT_EQ((*tune)["latencyMs"], 0.0);
    EXPECT_EQ((*tune)["scales"].size(), 12u);
    auto harmony = remote::dispatch_command(hub, "harmony.state", json::object());
    ASSERT_TRUE(harmony);
    EXPECT_EQ((*harmony)["singing"], json::array());
    auto music = remote::dispatch_command(hub, "music.state", json::object());
    ASSERT_TRUE(music);
    EXPECT_EQ((*music)["analyser"]["status"], "off");
    // The same figure echo_delay_ms gives in the next test for 120 beats per minute and 1/8: 60000
    // / 120 / 2 = 250.
    EXPECT_EQ((*music)["echoDelayMs"], 250.0);
    auto fx = remote::dispatch_command(hub, "monitorFx.state", json::object());
    ASSERT_TRUE(fx);
    EXPECT_EQ((*fx)["wetTo"], (json{"monitor", "record", "everything"}));
    auto unmask = remote::dispatch_command(hub, "unmask.state", json::object());
    ASSERT_TRUE(unmask) << unmask.error().message;
    EXPECT_EQ((*unmask)["speakersRunning"], false);
    EXPECT_TRUE((*unmask)["rules"].is_array());
    auto plugins = remote::dispatch_command(hub, "plugins.state", json::object());
    ASSERT_TRUE(plugins) << plugins.error().message;
    // One set of meters per rack, three of each.
    EXPECT_EQ((*plugins)["state"]["racks"].size(), 3u);
    EXPECT_EQ((*plugins)["meters"].size(), 3u);
}

TEST(StateQueries, EchoDelayAndSpeakersTimes) {
    struct Case {
        float tempo;
        std::string division;
        float ms;
    };
    // A quarter note at 20 would last 3000 ms but is held at 1500, the length at 40. At 300 a
    // sixteenth would be 50 ms, yet the result is 62.5, the length at 240. The 1/2 division gives
    // 250, the same as 1/8, and not the 1000 ms of a half note.
    const Case cases[] = {{120, "1/8", 250.0f}, {20, "1/4", 1500.0f}, {300, "1/16", 62.5f}, {120, "1/2", 250.0f}};
    for (const auto& c : cases) {
        engine::EngineParams p;
        p.music.tempo = c.tempo;
        p.voice.echo.division = c.division;
        EXPECT_EQ(echo_delay_ms(p), c.ms) << c.tempo << " " << c.division;
    }
    // The window is 500 and includes its end: 1500 passes, 1501 does not. A first argument of 0
    // means no time was noted, so it fails although 100 is well within the window.
    EXPECT_TRUE(voice_ducks_stood_down(1000, 1500));
    EXPECT_FALSE(voice_ducks_stood_down(1000, 1501));
    EXPECT_FALSE(voice_ducks_stood_down(0, 100));
    EXPECT_TRUE(speakers_alive(1000, 1200, true));
    EXPECT_FALSE(speakers_alive(1000, 1200, false));
    // Zero is again no time at all, even with the flag set and a gap of 1.
    EXPECT_FALSE(speakers_alive(0, 1, true));
}

}  // namespace
