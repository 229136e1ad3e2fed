// Opening stem models: the centre model without the runtime, the frames-per-call rule,
// the model folder, and the two neural models run through the real runtime on graphs
// the tests write.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "engine/dsp/karaoke/models.hpp"
#include "engine/dsp/karaoke/separator.hpp"
#include "engine/dsp/karaoke/spleeter.hpp"
#include "engine/dsp/karaoke/waveform.hpp"
#include "engine/dsp/voice/neural/onnx.hpp"
#include "graphs.hpp"

namespace bnk::engine::dsp::karaoke {
namespace {

namespace fs = std::filesystem;
namespace nn = voice::neural;
using test::scale_graph;
using test::stems_graph;
using test::write_graph;

// The answer leaves headroom over real time: a 100 ms call lasts about 4.3 Spleeter hops and gets
// 7 frames. It is also bounded: 1000 ms is about 43 hops but gets 24, and zero or negative times
// get 2.
TEST(StemModels, FramesPerCallFromTheTimedCall) {
    struct Case {
        float call_ms, hop_ms;
        std::size_t k;
    };
    // Hop lengths in milliseconds at 48 kHz, about 23.23 for Spleeter and 21.33 for waveform
    // models. The same call time can therefore need a different count for each.
    const float spleeter = 1115.0f / 48.0f, waveform = 1024.0f / 48.0f;
    for (const Case c : {Case{30, spleeter, 2}, Case{100, spleeter, 7}, Case{1000, spleeter, 24}, Case{0, spleeter, 2},
                         Case{-5, spleeter, 2}, Case{100, waveform, 7}, Case{30.5f, waveform, 3}, Case{15.3f, waveform, 2}})
        EXPECT_EQ(frames_per_call_for(c.call_ms, c.hop_ms), c.k) << c.call_ms;
}

TEST(StemModels, ProviderChoice) {
    EXPECT_FALSE(stem_provider_is_directml("cpu"));
    // Only the exact text "cpu" selects the CPU. An empty, unknown or differently cased provider
    // counts as DirectML.
    for (const char* p : {"directml", "", "CPU", "gpu"}) EXPECT_TRUE(stem_provider_is_directml(p)) << p;
}

TEST(StemModels, TheCentreModelNeedsNoRuntime) {
    // A process of its own, so no earlier test has loaded the runtime.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The block runs in the child process, where gtest expectations would not reach the parent, so
    // the result travels as the exit code: 1 for the centre model, 2 for the others, 0 when all is
    // well.
    EXPECT_EXIT(
        {
            ::setenv("ORT_DYLIB_PATH", "/nonexistent/libonnxruntime.so.1", 1);
            ::setenv("XDG_DATA_HOME", "/nonexistent", 1);
            for (const char* provider : {"cpu", "directml", "anything"}) {
                // The centre model reports "cpu" whatever provider was asked for, and a call time
                // of 0.
                auto m = open_stem_model({"center", provider, std::nullopt, 3});
                if (!m || m->provider != "cpu" || m->call_ms != 0.0f || m->model->name() != "center") std::_Exit(1);
            }
            // Every other model needs the runtime and answers its loader's text.
            for (const char* model : {"spleeter", "waveform", "nonsense"}) {
                // Even an unknown name gets the loader's text, so the runtime is loaded before the
                // name is looked at. With a runtime present the same kind of name answers "Unknown
                // model".
                auto m = open_stem_model({model, "cpu", std::string("/tmp/x.onnx"), 3});
                if (m || m.error().find("libonnxruntime.so.1 was not found") == std::string::npos) std::_Exit(2);
            }
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}

struct Spleeter : testing::Test {
    fs::path app;
    fs::path folder;
    void SetUp() override {
        app = test::private_app_data("models");
        folder = app / "models" / "karaoke" / "spleeter-2stems";
    }
    // The graphs only scale their input, so the gains decide the masks: 2 against 1 gives vocals
    // 4/(4+1) = 0.8 of the power.
    void install(float vocals_gain = 2.0f) {
        write_graph(folder / "vocals.fp16.onnx", scale_graph(vocals_gain));
        write_graph(folder / "accompaniment.fp16.onnx", scale_graph(1.0f));
    }
};

TEST_F(Spleeter, InstalledMeansTwoRegularFiles) {
    EXPECT_FALSE(spleeter_model_files());
    fs::create_directories(folder / "accompaniment.fp16.onnx");  // a folder of that name
    write_graph(folder / "vocals.fp16.onnx", scale_graph(1.0f));
    EXPECT_FALSE(spleeter_model_files());
    // Without a runtime the loader's error would come first and hide kNotDownloaded, so this check
    // is made only when one is installed.
    if (test::use_test_runtime()) {
        EXPECT_EQ(open_stem_model({"spleeter", "cpu", std::nullopt, 3}).error(), kNotDownloaded);
    }
    fs::remove(folder / "accompaniment.fp16.onnx");
    // The link points at a real model file, so a check that followed links would accept it.
    fs::create_symlink(folder / "vocals.fp16.onnx", folder / "accompaniment.fp16.onnx");
    EXPECT_FALSE(spleeter_model_files());  // a link does not count
    // The link has to go before install(): writing through it would overwrite the vocals file and
    // leave the name a link, which does not count as installed.
    fs::remove(folder / "accompaniment.fp16.onnx");
    install();
    EXPECT_TRUE(spleeter_model_files());
}

TEST_F(Spleeter, FilesAreFoundByTheirLowerCasedNames) {
    NEED_RUNTIME();
    struct Case {
        const char* what;
        std::vector<std::string> files;
        bool opens;
    };
    const Case cases[] = {
        {"mixed case names", {"Vocals-Model.ONNX", "accompaniment_x.onnx"}, true},
        {"only vocals", {"vocals.onnx"}, false},
        {"a bare .onnx is no model", {"vocals.onnx", ".onnx"}, false},
        {"other names", {"voice.onnx", "backing.onnx"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = app / "listing";
        // Emptied for each case, since a matching file left by an earlier one would let a case
        // open that should not.
        fs::remove_all(dir);
        for (const auto& f : c.files) write_graph(dir / f, scale_graph(1.0f));
        auto m = open_spleeter_model(dir, false, 2);
        EXPECT_EQ(m.has_value(), c.opens);
        if (!c.opens) {
            EXPECT_EQ(m.error(), "No vocals*.onnx and accompaniment*.onnx in " + dir.string());
        }
    }
    // A folder that does not exist gives the same message as one without matching files, not a
    // file system error.
    EXPECT_EQ(open_spleeter_model(app / "missing", false, 2).error(),
              "No vocals*.onnx and accompaniment*.onnx in " + (app / "missing").string());
}

TEST_F(Spleeter, InputChecks) {
    NEED_RUNTIME();
    using D = std::vector<nn::OnnxDim>;
    struct Case {
        const char* what;
        nn::OnnxGraph vocals;
        std::string error;  // empty: opens
    };
    const Case cases[] = {
        {"another input name", scale_graph(1.0f, "mix"),
         "vocals: expected an input called \"x\" (sherpa-onnx's Spleeter export), found \"mix\""},
        {"three splits", scale_graph(1.0f, "x", D{std::int64_t{2}, std::int64_t{3}, std::int64_t{512}, std::int64_t{1024}}),
         ""},
        {"half the rows", scale_graph(1.0f, "x", D{std::int64_t{2}, std::int64_t{1}, std::int64_t{256}, std::int64_t{1024}}),
         "vocals: input shape [2, 1, 256, 1024], expected [2, splits, 512, 1024]"},
        {"three dimensions", scale_graph(1.0f, "x", D{std::int64_t{2}, std::int64_t{512}, std::int64_t{1024}}),
         "vocals: input shape [2, 512, 1024], expected [2, splits, 512, 1024]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = app / "checks";
        fs::remove_all(dir);
        write_graph(dir / "vocals.onnx", c.vocals);
        // The accompaniment graph is valid in every case, so an error can only be about the vocals
        // graph. The number of splits is free, which is why a fixed 3 opens, while the rows and
        // columns must be 512 and 1024.
        write_graph(dir / "accompaniment.onnx", scale_graph(1.0f));
        auto m = open_spleeter_model(dir, false, 2);
        if (c.error.empty()) {
            EXPECT_TRUE(m) << m.error();
        } else {
            EXPECT_EQ(m.error(), c.error);
        }
    }
}

TEST_F(Spleeter, MasksAreTheVocalShareOfThePower) {
    NEED_RUNTIME();
    install(2.0f);
    auto m = open_spleeter_model(folder, false, 3);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ((*m)->context(), 505u);
    // F is the bins per frame and C the frames the history holds: 505 of context, 3 answered by
    // the call and 4 after them make the graph's 512 rows, and one more slot makes 513.
    constexpr std::size_t F = 2231, C = 505 + 3 + 4 + 1;
    std::vector<Bin> hist(C * F, Bin{0.3f, -0.4f});
    for (std::size_t b = 0; b < F; ++b) hist[b] = Bin{};  // slot 0 silent
    // Filled with -1, which no expected mask equals, so a value process() leaves unwritten fails
    // the checks below.
    std::vector<float> masks(2 * 3 * F, -1.0f);
    // The stream's start: the batch rows are frames 0..2 (frame 0 in the silent slot).
    const SpectrumWindow w{hist, hist, 512, F, C, -505};
    ASSERT_TRUE((*m)->process(w, masks));
    for (std::size_t c = 0; c < 2; ++c) {
        for (std::size_t l = 0; l < 3; ++l) {
            const float* row = masks.data() + (c * 3 + l) * F;
            // The mask is v²/(v²+q²). With gains 2 and 1 that is 4/5 = 0.8, and a silent frame,
            // where both are 0, gives an even 0.5 instead of a division by zero.
            const float want = l == 0 ? 0.5f : 0.8f;  // silence: v = q = 0
            for (std::size_t b = 0; b < 1024; ++b) ASSERT_NEAR(row[b], want, 1e-5f) << c << " " << l << " " << b;
            // The graph covers only the lowest 1024 bins. The vocal mask above them is exactly
            // zero.
            for (std::size_t b = 1024; b < F; ++b) ASSERT_EQ(row[b], 0.0f);
        }
    }
}

TEST_F(Spleeter, OpenStemModelTimesACallAndKeepsTheProvider) {
    NEED_RUNTIME();
    install();
    auto m = open_stem_model({"spleeter", "cpu", std::nullopt, 3});
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->provider, "cpu");
    EXPECT_EQ(m->model->name(), "spleeter");
    EXPECT_GT(m->call_ms, 0.0f);
    const std::size_t a = m->model->frames_per_call();
    // The frame count depends on how fast this machine ran the timed call, so it is compared with
    // the rule and not with a fixed number.
    EXPECT_EQ(a, frames_per_call_for(m->call_ms, 1115.0f / 48.0f));
    // Context and frames per call add up to 508: 2 frames leave 506 of context, 24 leave 484.
    EXPECT_EQ(m->model->context(), 508 - a);
    EXPECT_FALSE(m->note);
    // A stored "directml" where the runtime has none still opens, on the CPU, and says so.
    ASSERT_FALSE(stem_gpu_available());
    auto dml = open_stem_model({"spleeter", "directml", std::nullopt, 3});
    ASSERT_TRUE(dml) << dml.error();
    EXPECT_EQ(dml->provider, "cpu");
    EXPECT_EQ(dml->note, std::string(kNoDirectMl));
    EXPECT_EQ(open_stem_model({"other", "cpu", std::nullopt, 3}).error(), "Unknown model");
    EXPECT_EQ(open_stem_model({"waveform", "cpu", std::nullopt, 3}).error(), "Load a waveform model file first");
}

// ---- waveform ----

TEST(WaveformModel, OpeningChecksTheSegment) {
    NEED_RUNTIME();
    const fs::path dir = test::private_app_data("wave");
    using D = std::vector<nn::OnnxDim>;
    struct Case {
        const char* what;
        nn::OnnxDim samples;
        std::size_t a;
        std::string error;
        std::size_t segment, window;
        // Worked for 7.8 s: 343980 samples at 44.1 kHz are 374400 at 48 kHz, which hold 365 whole
        // hops of 1024. The window is (365 + 3) · 1024 = 376832 samples, or 346214 at 44.1 kHz,
        // rounded down. One second gives 46 hops, then 50176 and 46099.
        std::size_t u = 0, down = 0, stem = 0;  // 48 kHz window, its 44.1 kHz length, the stem at 48 kHz
    };
    const Case cases[] = {
        {"a dynamic segment is 7.8 s", std::string("t"), 24, "", 343980, 365, 376832, 346214, 374400},
        {"one second opens", std::int64_t{44100}, 2, "", 44100, 46, 50176, 46099, 48000},
        {"half a second is too short for A 8", std::int64_t{22050}, 8,
         "The model's segment (22050 samples) is too short for live use", 0, 0},
        {"past a minute is refused", std::int64_t{3000000}, 2,
         "The model's segment (3000000 samples) is too long for live use", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir / "seg.onnx";
        write_graph(file, stems_graph(c.samples, 4, 1.0f));
        auto m = open_waveform_model(file, false, 3, c.a);
        if (!c.error.empty()) {
            EXPECT_EQ(m.error(), c.error);
            // There is no model to inspect after an expected refusal.
            continue;
        }
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ((*m)->segment(), c.segment);
        EXPECT_EQ((*m)->window_frames(), c.window);
        // The frames a call answers and 8 more come off the window: 365 - 24 - 8 = 333 of context
        // for the dynamic segment, 46 - 2 - 8 = 36 for one second.
        EXPECT_EQ((*m)->context(), c.window - c.a - 8);
        EXPECT_EQ((*m)->window_samples(), c.u);
        EXPECT_EQ((*m)->resampled_samples(), c.down);
        EXPECT_EQ((*m)->stem_samples(), c.stem);
    }
    nn::OnnxGraph mono = stems_graph(std::int64_t{343980}, 1, 1.0f);
    // stems_graph always writes a stereo input, so the shapes are overwritten afterwards. The
    // output changes too, to keep the graph consistent with its one-channel input.
    mono.inputs[0].dims = D{std::int64_t{1}, std::int64_t{1}, std::int64_t{343980}};
    mono.outputs[0].dims = D{std::int64_t{1}, std::int64_t{1}, std::int64_t{343980}};
    write_graph(dir / "mono.onnx", mono);
    EXPECT_EQ(open_waveform_model(dir / "mono.onnx", false, 3, 2).error(),
              "Expected a stereo waveform input [1, 2, samples], found [1, 1, 343980]");
    fs::create_directories(dir / "folder.onnx");
    // Neither a folder with a model's name nor a web address opens as a model file.
    EXPECT_FALSE(open_waveform_model(dir / "folder.onnx", false, 3, 2));
    EXPECT_FALSE(open_waveform_model("https://example.invalid/model.onnx", false, 3, 2));
}

// Runs a separator with the model on a 1 kHz tone with the stem kept; answers the
// output's level against the input's over the last half second.
float stem_level(std::unique_ptr<StemModel> model, std::optional<std::string>* error = nullptr) {
    StftSeparator sep(4096, 1024, std::move(model));
    sep.set_keep_stem(true);
    const std::size_t frames = 48000 * 3;
    std::vector<float> in(2 * frames);
    for (std::size_t i = 0; i < frames; ++i)
        in[2 * i] = in[2 * i + 1] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 1000.0 * static_cast<double>(i) / 48000.0));
    std::vector<float> out;
    // 9600 floats are 4800 stereo frames, or 100 ms. The 288000 floats divide into exactly 30 such
    // blocks, so subspan never reaches past the end.
    for (std::size_t i = 0; i < in.size(); i += 9600) {
        sep.push_samples(std::span<const float>(in).subspan(i, 9600));
        // The output is copied before consume() releases the frames it belongs to.
        out.insert(out.end(), sep.stereo_out().begin(), sep.stereo_out().end());
        sep.consume(sep.frames_ready());
    }
    if (error) *error = sep.take_last_error();
    float peak = 0.0f;
    // Reads the peak of the left channel over the last 24000 frames, so the start of the stream,
    // before the model has a full window, does not count. The output has to be at least that long,
    // because the subtraction is unsigned.
    for (std::size_t k = out.size() / 2 - 24000; k < out.size() / 2; ++k) peak = std::max(peak, std::fabs(out[2 * k]));
    return peak / 0.4f;
}

TEST(WaveformModel, TheStemBecomesMasksAgainstTheMix) {
    NEED_RUNTIME();
    const fs::path dir = test::private_app_data("wavestem");
    // All four stems are the mix at half level, so the kept stem should come out at 0.5 of the
    // tone. The tolerance allows for resampling and masking.
    write_graph(dir / "half.onnx", stems_graph(std::int64_t{44100}, 4, 0.5f));
    auto half = open_waveform_model(dir / "half.onnx", false, 3, 2);
    ASSERT_TRUE(half) << half.error();
    std::optional<std::string> err;
    EXPECT_NEAR(stem_level(std::move(*half), &err), 0.5f, 0.05f);
    EXPECT_FALSE(err) << *err;
    // A stem index past the model's stems fails every call: the stem comes out silent.
    auto five = open_waveform_model(dir / "half.onnx", false, 5, 2);
    ASSERT_TRUE(five);
    EXPECT_EQ(stem_level(std::move(*five), &err), 0.0f);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "the model has 4 stems; the vocal stem index 5 is out of range");
}

}  // namespace
}  // namespace bnk::engine::dsp::karaoke
