// The neural voice's worker and its rings: the identity voice's fixed delay, priming,
// a failing model, the generic model's shapes and the model name checks.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/dsp/voice/neural/builtin.hpp"
#include "engine/dsp/voice/neural/mod.hpp"
#include "neural/ort.hpp"
#include "support/idle_wait.hpp"

namespace bnk::engine::voice::neural {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points XDG_CONFIG_HOME at a folder of this process, so the loader looks for models there and not
// in the user's own settings. It must exist before load_voice_model runs. The name depends on the
// process id alone, so two of these alive at once would share one folder, and the first destroyed
// would empty it for both.
struct TempConfig {
    fs::path dir = fs::temp_directory_path() / ("bnk-worker-" + std::to_string(::getpid()));
    TempConfig() {
        fs::create_directories(dir / "Brannock" / "models");
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    ~TempConfig() { fs::remove_all(dir); }
    fs::path models() const { return dir / "Brannock" / "models"; }
};

// Feeds blocks numbered 1, 2, ... (each block holds its number) and collects what comes
// back, waiting for the worker between blocks as a 10 ms clock would.
std::vector<float> play(NeuralFeed& feed, int blocks, std::vector<bool>* wet = nullptr) {
    // One sample per block is enough, because each block going in is constant.
    std::vector<float> firsts;
    std::vector<float> block(480), dry(480);
    // Numbering starts at 1 so that a real block can't be mistaken for primed silence, which reads
    // as 0.
    for (int b = 1; b <= blocks; ++b) {
        // run_neural_block writes its result over the block, so the block is filled anew each
        // round.
        std::fill(block.begin(), block.end(), static_cast<float>(b));
        const bool w = dsp::run_neural_block(feed, block, dry);
        if (wet) wet->push_back(w);
        firsts.push_back(block[0]);
        // Wait (generously) until the worker has answered this block.
        EXPECT_TRUE(bnk::test::eventually([&] { return feed.input.size() == 0; }, std::chrono::seconds(20)));
    }
    return firsts;
}

TEST(NeuralWorker, TheIdentityVoiceLagsExactlyTwoBlocks) {
    NeuralVoiceConfig config;
    config.model = "identity";
    auto loaded = load_voice_model(config);
    ASSERT_TRUE(loaded) << loaded.error();
    auto* voice = dynamic_cast<RunningVoice*>(loaded->get());
    ASSERT_NE(voice, nullptr);
    EXPECT_EQ(voice->provider(), "identity");
    EXPECT_EQ(voice->frame(), 480u);
    EXPECT_EQ(voice->latency_blocks(), 2u);
    // Two blocks of 480 samples at 10 ms each make 20 ms, or 20000 microseconds.
    EXPECT_EQ(voice->stats()->budget_us.load(), 20000u);
    NeuralFeed feed = voice->make_feed();
    std::vector<bool> wet;
    const auto out = play(feed, 6, &wet);
    // Two silent primed blocks, then every block from 20 ms before.
    EXPECT_EQ(out, (std::vector<float>{0, 0, 1, 2, 3, 4}));
    EXPECT_EQ(wet, std::vector<bool>(6, true));
    // play returns once the input ring is empty, which may be before the worker has counted the
    // last frame, so the counter is polled before the exact checks below.
    EXPECT_TRUE(bnk::test::eventually([&] { return voice->stats()->frames.load() >= 6; }, std::chrono::seconds(20)));
    EXPECT_EQ(voice->view().frames, 6u);
    EXPECT_EQ(voice->view().misses, 0u);
}

TEST(NeuralWorker, ANewFeedReplacesTheOldOneAndADroppedFeedIsLetGo) {
    NeuralVoiceConfig config;
    config.model = "identity";
    auto loaded = load_voice_model(config);
    ASSERT_TRUE(loaded);
    auto* voice = dynamic_cast<RunningVoice*>(loaded->get());
    NeuralFeed first = voice->make_feed();
    NeuralFeed second = voice->make_feed();
    // Only the second pair is served; the first one's blocks are never converted.
    std::vector<float> block(480, 5.0f), dry(480);
    // Called directly and not through play, which would wait in vain for a worker to drain this
    // ring.
    dsp::run_neural_block(first, block, dry);
    EXPECT_EQ(play(second, 4), (std::vector<float>{0, 0, 1, 2}));
    // The worker has gone through four blocks of the second feed by now, so 480 samples still
    // waiting here show that it left the first one alone.
    EXPECT_EQ(first.input.size(), 480u);
    // An empty output ring passes the block dry and counts a miss.
    std::vector<float> b2(480, 9.0f);
    // Takes over the rings of the unserved feed but keeps the voice's stats, so the miss below
    // shows up in voice->view().
    NeuralFeed starved{std::move(first.input), std::move(first.output), first.stats, first.wake, 2};
    // With no worker refilling this ring it stays empty, so the next call misses whatever the
    // timing.
    starved.output.skip(starved.output.size());
    EXPECT_FALSE(dsp::run_neural_block(starved, b2, dry));
    EXPECT_EQ(b2[0], 9.0f);
    EXPECT_GE(voice->view().misses, 1u);
}

// Fails on every frame and leaves the output span untouched, so any sound that comes back can't be
// the model's work.
class FailingModel final : public VoiceModel {
public:
    std::string name() const override { return "broken"; }
    std::size_t frame() const override { return 480; }
    std::string provider() const override { return "cpu"; }
    Status process(std::span<const float>, std::span<float>) override { return fail("boom"); }
};

TEST(NeuralWorker, AFailingModelPassesTheVoiceDryAtTheSameDelay) {
    auto voice = start_voice(std::make_unique<FailingModel>());
    ASSERT_TRUE(voice);
    NeuralFeed feed = (*voice)->make_feed();
    // Same lag as the identity voice: block 3 still returns block 1, so an error neither shortens
    // the delay nor leaves a gap.
    EXPECT_EQ(play(feed, 5), (std::vector<float>{0, 0, 1, 2, 3}));
    EXPECT_TRUE(bnk::test::eventually([&] { return (*voice)->stats()->errors.load() >= 5; }, std::chrono::seconds(20)));
    EXPECT_EQ((*voice)->view().errors, 5u);
}

// Valid in everything but its delay: 100 samples is less than one block of 480, so the delay is
// the one reason to refuse it.
class OddDelay final : public VoiceModel {
public:
    std::string name() const override { return "odd"; }
    std::size_t frame() const override { return 480; }
    std::string provider() const override { return "cpu"; }
    std::size_t output_delay() const override { return 100; }
    Status process(std::span<const float>, std::span<float>) override { return {}; }
};

TEST(NeuralWorker, AnOutputDelayOffTheBlockGridIsRefused) {
    auto voice = start_voice(std::make_unique<OddDelay>());
    ASSERT_FALSE(voice);
    EXPECT_EQ(voice.error(), "voice model \"odd\": output delay 100 is not a multiple of 480 samples");
}

TEST(NeuralLoader, ModelNamesStayInsideTheModelsFolder) {
    TempConfig cfg;
    // This file really exists one level above the models folder, so "../outside.onnx" has to be
    // refused for its path and not because nothing is there.
    std::ofstream(cfg.dir / "Brannock" / "outside.onnx") << "x";
    // A folder with a model's suffix: neither the name nor mere existence may be enough.
    fs::create_directories(cfg.models() / "folder.onnx");
    NeuralVoiceConfig config;
    // An unset model succeeds with a null voice, while the empty string in the list below is an
    // error.
    EXPECT_EQ(load_voice_model(config).value(), nullptr);  // no model: no voice
    for (const char* name : {"../outside.onnx", "", "..", "a/b.onnx", "folder.onnx", "missing.onnx", "C:evil.onnx"}) {
        config.model = name;
        auto r = load_voice_model(config);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), fmt::format("Model \"{}\" is not in the models folder", name));
    }
}

TEST(NeuralLoader, AGenericModelTakesItsFrameFromItsInput) {
    NEED_RUNTIME();
    TempConfig cfg;
    struct Case {
        std::vector<OnnxDim> dims;
        std::string want;  // frame and primed blocks, or the error
    };
    // Primed blocks are the frame in blocks plus one: 480 gives 1 + 1 = 2, and 4800 gives 10 + 1 =
    // 11. A dynamic last dimension falls back to 480. In the refused shape, dimensions count from
    // 0 and a dynamic one prints as -1.
    const Case cases[] = {
        {{std::int64_t{1}, std::string("n")}, "480/2"},
        {{std::int64_t{1}, std::int64_t{4800}}, "4800/11"},
        {{std::string("a"), std::string("b")}, "480/2"},
        {{std::int64_t{1}, std::int64_t{2}, std::string("n")}, "Unsupported input shape [1, 2, -1]: dimension 1 must be 1 or dynamic"},
    };
    for (const Case& c : cases) {
        OnnxGraph g;
        g.name = "copy";
        g.nodes = {{"Identity", {"x"}, {"y"}, {}}};
        g.inputs = {{"x", false, c.dims}};
        g.outputs = {{"y", false, c.dims}};
        const auto bytes = write_onnx_model(g);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // it is loaded. Each case overwrites the last one's file.
        std::ofstream(cfg.models() / "copy.onnx", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        NeuralVoiceConfig config;
        config.model = "copy.onnx";
        config.provider = "cpu";
        auto r = load_voice_model(config);
        // Both branches compare with the same text, so a case that fails when it should load, or
        // loads when it should fail, is caught too.
        if (!r) {
            EXPECT_EQ(r.error(), c.want);
            continue;
        }
        auto* v = dynamic_cast<RunningVoice*>(r->get());
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(fmt::format("{}/{}", v->frame(), v->primed_blocks()), c.want);
        EXPECT_EQ(v->name(), "copy");
        EXPECT_EQ(v->provider(), "cpu");
    }
}

TEST(NeuralLoader, AGenericVoiceConvertsThroughTheRuntime) {
    NEED_RUNTIME();
    TempConfig cfg;
    // y = x * 2, frame 480.
    OnnxGraph g;
    g.name = "double";
    // Empty dimensions make this a scalar, which Mul broadcasts over a frame of any length.
    g.initializers = {{"two", false, {}, {}, {2.0f}}};
    g.nodes = {{"Mul", {"x", "two"}, {"y"}, {}}};
    g.inputs = {{"x", false, {std::int64_t{1}, std::string("n")}}};
    g.outputs = {{"y", false, {std::int64_t{1}, std::string("n")}}};
    const auto bytes = write_onnx_model(g);
    std::ofstream(cfg.models() / "double.onnx", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    NeuralVoiceConfig config;
    config.model = "double.onnx";
    auto r = load_voice_model(config);
    ASSERT_TRUE(r) << r.error();
    NeuralFeed feed = dynamic_cast<RunningVoice*>(r->get())->make_feed();
    // Doubling tells converted sound from dry: blocks passed through unconverted would read 0, 0,
    // 1, 2.
    EXPECT_EQ(play(feed, 4), (std::vector<float>{0, 0, 2, 4}));
}

}  // namespace
}  // namespace bnk::engine::voice::neural
