// The stems job through the two-stem model, with model files the test writes and the
// runtime the setup script installs: the split it makes, a stored "directml" that runs on
// the CPU, and a model that does not load.
#include <gmock/gmock.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "engine/dsp/karaoke/models.hpp"
#include "graphs.hpp"
#include "harness/harness.hpp"
#include "replay/wav.hpp"
#include "takes/stems.hpp"

namespace bnk::takes {
namespace {

namespace fs = std::filesystem;
namespace kd = engine::dsp::karaoke;

class SpleeterStems : public testing::Test {
protected:
    void SetUp() override {
        if (!test::use_test_runtime()) GTEST_SKIP() << "ONNX Runtime is not installed (scripts/setup installs it)";
        folder = *kd::karaoke_model_folder() / "spleeter-2stems";
        // Two seconds of a 220 Hz tone, the same on both sides.
        std::vector<float> s(2 * 96000);
        for (std::size_t f = 0; f < 96000; ++f)
            s[2 * f] = s[2 * f + 1] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(f) / 48000.0));
        take.name = "take";
        take.audio_file = dir.path() / "take.wav";
        auto w = replay::wav_create(take.audio_file, 2);
        ASSERT_TRUE(w);
        ASSERT_TRUE(replay::wav_write_samples(*w, s));
        ASSERT_TRUE(replay::wav_finish(std::move(*w)));
        take.output_folder = dir.path() / "stems";
        ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    }
    // Each "model" scales its input: the vocal share of the power is v² / (v² + 1).
    void install(test::nn::OnnxGraph vocals) {
        test::write_graph(folder / "vocals.fp16.onnx", vocals);
        test::write_graph(folder / "accompaniment.fp16.onnx", test::scale_graph(1.0f));
    }
    // RMS of the file's left channel over its second half (past the separator's start).
    static double late_rms(const std::string& path) {
        auto in = replay::wav_open_reader(path);
        EXPECT_TRUE(in);
        std::vector<float> all(in->total_frames() * in->channels);
        in->read_frames(all);
        double sum = 0.0;
        std::size_t n = 0;
        for (std::size_t f = all.size() / in->channels / 2; f < all.size() / in->channels; ++f, ++n)
            sum += static_cast<double>(all[f * in->channels]) * all[f * in->channels];
        return n ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
    }

    test::TempDir dir;
    test::HomeGuard home{dir.path()};
    fs::path folder;
    ResolvedTake take;
    JobContext ctx;
};

TEST_F(SpleeterStems, SplitsByTheModelsMasks) {
    install(test::scale_graph(2.0f));
    ASSERT_TRUE(spleeter_ready());
    struct Case {
        const char* name;
        const char* provider;
        std::optional<std::string> note;
    };
    const Case cases[] = {
        {"auto", "cpu", std::nullopt},
        {"spleeter", "cpu", std::nullopt},
        // Stored by the Windows product or an older version: runs here on the CPU.
        {"auto", "directml", std::string(kd::kNoDirectMl)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on " + c.provider);
        auto r = separate_stems(take, c.name, ctx, {.model = "center", .provider = c.provider});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)["model"], "spleeter");
        EXPECT_EQ((*r)["note"].is_null() ? std::optional<std::string>() : (*r)["note"].get<std::string>(), c.note);
        // The tone is 4/5 vocal by power; the two stems add back up to it.
        const double input = 0.3 / std::sqrt(2.0);
        EXPECT_NEAR(late_rms((*r)["vocals"].get<std::string>()) / input, 0.8, 0.05);
        EXPECT_NEAR(late_rms((*r)["accompaniment"].get<std::string>()) / input, 0.2, 0.05);
    }
}

TEST_F(SpleeterStems, AModelThatDoesNotLoadFallsBackOnlyForAuto) {
    install(test::scale_graph(2.0f, "mix"));
    ASSERT_TRUE(spleeter_ready());
    const std::string why = "vocals: expected an input called \"x\" (sherpa-onnx's Spleeter export), found \"mix\"";
    auto fallback = separate_stems(take, "auto", ctx, {.model = "center", .provider = "cpu"});
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ((*fallback)["model"], "center");
    EXPECT_EQ((*fallback)["note"], "Spleeter could not load (" + why + "); the centre model split it");
    auto asked = separate_stems(take, "spleeter", ctx, {.model = "center", .provider = "cpu"});
    ASSERT_FALSE(asked);
    EXPECT_EQ(asked.error(), why);
}

}  // namespace
}  // namespace bnk::takes
