// The voice block inside the running engine: the ambience clip reaches the audio thread
// and a clip that fails to load changes nothing; the fast monitor path's voice section.
#include <gtest/gtest.h>

#include "dsp2/signals.hpp"
#include "engine/capture_loop.hpp"
#include "engine/dsp/voice/ambience.hpp"
#include "engine_core/engine_fixture.hpp"
#include "replay/wav.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";
constexpr const char* kFeedId = "{0.0.0.00000000}.{sim-brannock-mic-feed}";

class VoiceOnSim : public EngineOnSim {
protected:
    float feed_peak(std::chrono::milliseconds d) {
        run_for(100ms);  // what was queued before drains
        audio->clear_rendered(kFeedId);
        run_for(d);
        const auto out = audio->rendered(kFeedId);
        const auto ch = audio->channels(kFeedId);
        float p = 0.0f;
        for (std::size_t i = 0; i < out.size(); i += ch) p = std::max(p, std::fabs(out[i]));
        return p;
    }
};

TEST_F(VoiceOnSim, AmbiencePlaysUnderTheVoiceAndAFailedLoadKeepsIt) {
    const auto tone = engine::dsp::testing::sine(220.0f, 4800, 0.3f);
    const auto src = backend->home() / "bed.wav";
    ASSERT_TRUE(replay::write_wav_file(src, 1, tone));
    ASSERT_TRUE(call("voice_ambience_import", {{"path", src.string()}}).ok);
    audio->set_source(kMicId, platform::sim::silence_source());
    for (const auto& [path, value] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"voice.enabled", true}, {"voice.ambience.enabled", true}, {"voice.ambience.levelDb", 0.0},
             {"voice.ambience.file", "bed.wav"}, {"limiter.enabled", false}})
        ASSERT_TRUE(call("engine_set", {{"path", path}, {"value", value}}).ok) << path;
    ASSERT_TRUE(call("engine_start").ok);  // the loaded clip goes to the new audio thread
    EXPECT_NEAR(feed_peak(300ms), 0.3f, 0.03f);

    auto r = call("engine_set", {{"path", "voice.ambience.file"}, {"value", "missing.wav"}});
    ASSERT_FALSE(r.ok);
    EXPECT_NEAR(feed_peak(200ms), 0.3f, 0.03f);
    ASSERT_TRUE(call("engine_set", {{"path", "voice.ambience.file"}, {"value", nullptr}}).ok);
    EXPECT_EQ(feed_peak(200ms), 0.0f);
    ASSERT_TRUE(call("engine_stop").ok);
}

// A float file may hold samples that are not numbers; in the loop under the voice one
// would stay in the effects' state for good, so they come out of the decoder as silence.
TEST(AmbienceClip, SamplesThatAreNotNumbersPlayAsSilence) {
    TempDir dir;
    const auto path = dir.path() / "bed.wav";
    std::vector<float> samples(4800, 0.25f);
    samples[10] = std::nanf("");
    samples[20] = INFINITY;
    samples[30] = -INFINITY;
    auto file = replay::wav_create(path, 1, replay::WavExisting::replace);
    ASSERT_TRUE(file) << file.error();
    ASSERT_TRUE(replay::wav_write_samples(*file, samples));
    ASSERT_TRUE(replay::wav_finish(std::move(*file)));
    auto clip = engine::voice::decode_ambience(path);
    ASSERT_TRUE(clip) << clip.error();
    ASSERT_EQ((*clip)->samples.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ((*clip)->samples[i], i == 10 || i == 20 || i == 30 ? 0.0f : 0.25f) << i;
}

TEST(FastPathVoice, DropsTheSlowPartsAndStandsInForTheNeuralPitch) {
    engine::DspParams p = engine::build_dsp_params(engine::EngineParams{});
    p.voice.neural = true;
    p.voice.neuralLatency = 960;
    p.voice.ambience = true;
    p.voice.vocoderCarrier = 3;
    engine::VoiceParams v = engine::fast_path_voice(p);
    EXPECT_FALSE(v.neural);
    EXPECT_EQ(v.neuralLatency, 0u);
    EXPECT_FALSE(v.ambience);
    EXPECT_EQ(v.vocoderCarrier, 2);
    EXPECT_FALSE(v.pitch);
    const struct { bool pitch; float semis, neural; bool on; float out; } rows[] = {
        {false, 0.0f, 5.0f, true, 5.0f}, {true, 10.0f, 5.0f, true, 12.0f}, {true, -3.0f, 3.0f, false, 0.0f}};
    for (const auto& r : rows) {
        p.sidetone.approx = true;
        p.sidetone.neural_pitch = r.neural;
        p.voice.pitch = r.pitch;
        p.voice.pitchSemitones = r.semis;
        v = engine::fast_path_voice(p);
        EXPECT_EQ(v.pitch, r.on);
        EXPECT_FLOAT_EQ(v.pitchSemitones, r.out);
    }
}

// The looper's copy before the voice effects is early by the voice's share and by the
// plug-in rack after the chain; every other stage it went through counts.
TEST(PreFxLatency, LeavesOutTheVoiceShareAndTheRackAfterTheChain) {
    engine::DspParams p = engine::build_dsp_params(engine::EngineParams{});
    p.chain.denoise_on = true;
    p.chain.limiter_on = true;
    p.tune.enabled = false;
    p.engine.flag = false;
    p.engine.latencies = {100, 64};
    struct Row {
        bool voice, neural, pitch;
        std::uint32_t pre_fx;
    };
    const std::uint32_t stages = 480 + 119 + 100;  // denoise, limiter, rack before the voice
    const Row rows[] = {
        {false, false, false, stages + 64},  // no voice block: the copy is the finished block
        {true, false, false, stages},
        {true, true, true, stages},
        {true, false, true, stages},
    };
    for (const auto& r : rows) {
        p.voice.enabled = r.voice;
        p.voice.neural = r.neural;
        p.voice.neuralLatency = 960;
        p.voice.pitch = r.pitch;
        const std::uint32_t share = r.voice ? (r.neural ? 960 : 0) + (r.pitch ? 1023 : 0) : 0;
        EXPECT_EQ(engine::chain_latency_samples(p), stages + 64 + share);
        EXPECT_EQ(engine::pre_fx_latency_samples(p), r.pre_fx) << r.voice << r.neural << r.pitch;
    }
}

}  // namespace
}  // namespace bnk::test
