// The mix step: the vocal's loudness over the backing, the +30 dB cap, a voice-only song,
// the untouched "before" mix, the trim, and the refusals before any file is written.
#include <gtest/gtest.h>

#include <cmath>

#include "harness/harness.hpp"
#include "replay/wav.hpp"
#include "sing/render/fixtures.hpp"
#include "sing/render/mix.hpp"
#include "sing/render/work.hpp"

namespace bnk::sing::render {
namespace {

namespace fs = std::filesystem;

std::vector<float> read_stereo(const fs::path& p) {
    auto r = replay::wav_open_reader(p);
    if (!r) throw std::runtime_error(r.error());
    auto s = read_wav_samples(*r);
    EXPECT_EQ(s->second, 2);
    return s->first;
}

struct MixFixture {
    bnk::test::TempDir dir;
    fs::path backing = dir.path() / "backing.wav";
    fs::path mix = dir.path() / "mix.wav";
    fs::path before = dir.path() / "before.wav";
    takes::JobContext ctx;

    Result<MixReport> run(std::span<const float> vocal, std::span<const float> dry, bool with_backing, MixOptions o) {
        return render_mix_step(vocal, dry, with_backing ? std::optional<fs::path>(backing) : std::nullopt, o, mix,
                               before, ctx);
    }
};

TEST(MixStep, VoiceSitsAtItsTargetOverTheMusic) {
    MixFixture f;
    test::write_wav(f.backing, 2, test::key_backing(8.0, -14.0f));
    const auto vocal = test::sung_notes({{60, 2.0}, {64, 2.0}, {67, 2.0}}, 30.0f, 0.2, 0.5, -30.0f);
    for (const auto& [target, doubler] : {std::pair{0.5f, false}, std::pair{3.0f, true}, std::pair{-1.0f, false}}) {
        auto r = f.run(vocal, vocal, true, MixOptions{target, 3.5f, doubler, 0});
        ASSERT_TRUE(r) << r.error();
        ASSERT_TRUE(r->achievedLu);
        EXPECT_NEAR(*r->achievedLu, target, 0.1f) << target;
        EXPECT_TRUE(r->withBacking);
        EXPECT_EQ(r->carveDb, 3.5f);
        EXPECT_EQ(r->doubler, doubler);
        EXPECT_GT(r->vocalGainDb, 5.0f);
        EXPECT_EQ(r->to_value().at("targetLu"), target);
    }
    // The keys in byte-wise order, as the report writes them.
    auto r = f.run(vocal, vocal, true, MixOptions{0.5f, 3.5f, false, 0});
    const auto value = r->to_value();
    std::vector<std::string> keys;
    for (const auto& [k, v] : value.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"achievedLu", "carveDb", "doubler", "seconds", "targetLu", "vocalGainDb",
                                              "withBacking"}));
}

TEST(MixStep, AQuietVocalStopsAtThirtyDecibels) {
    MixFixture f;
    test::write_wav(f.backing, 2, test::key_backing(6.0, -8.0f));
    const auto vocal = test::sung_notes({{60, 4.0}}, 0.0f, 0.2, 0.5, -60.0f);
    auto r = f.run(vocal, vocal, true, MixOptions{0.5f, 3.0f, false, 0});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FLOAT_EQ(r->vocalGainDb, 30.0f);
    ASSERT_TRUE(r->achievedLu);
    EXPECT_LT(*r->achievedLu, -5.0f);  // the shortfall shows
}

TEST(MixStep, VoiceOnlyAndTheUntouchedBeforeMix) {
    MixFixture f;
    const auto vocal = test::sung_notes({{60, 2.0}}, 0.0f, 0.2, 1.0, -20.0f);
    auto r = f.run(vocal, vocal, false, MixOptions{2.0f, 4.0f, true, 0});
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(r->withBacking);
    EXPECT_EQ(r->carveDb, 0.0f);
    EXPECT_FALSE(r->achievedLu);
    EXPECT_TRUE(r->to_value().at("achievedLu").is_null());
    EXPECT_EQ(r->vocalGainDb, 0.0f);
    const auto mix = read_stereo(f.mix), before = read_stereo(f.before);
    ASSERT_EQ(mix.size(), before.size());
    EXPECT_NEAR(r->seconds, static_cast<float>(mix.size() / 2) / 48000.0f, 1e-6f);
    // The trim: from 300 ms before the first heard block (the voice starts at 1 s) to the
    // end of the take (1.5 s after the last block lies beyond it).
    EXPECT_NEAR(static_cast<double>(mix.size() / 2) / 48000.0, 3.2 - 0.7, 0.02);
    bool doubled = false, plain_before = true;
    for (std::size_t i = 0; i < mix.size(); i += 2) {
        doubled = doubled || std::fabs(mix[i] - mix[i + 1]) > 1e-4f;
        plain_before = plain_before && before[i] == before[i + 1];
    }
    EXPECT_TRUE(doubled);        // the mix has the doubler
    EXPECT_TRUE(plain_before);   // the before mix has none

    // With a backing and a silent before vocal, "before" is the untouched backing (faded).
    test::write_wav(f.backing, 2, test::key_backing(4.0, -14.0f));
    const std::vector<float> silent(vocal.size(), 0.0f);
    auto with = f.run(vocal, silent, true, MixOptions{0.5f, 6.0f, false, 0});
    ASSERT_TRUE(with) << with.error();
    const auto music = test::key_backing(4.0, -14.0f);
    const auto b = read_stereo(f.before), m = read_stereo(f.mix);
    ASSERT_EQ(b.size(), music.size());  // the music runs to its end from the start
    double carved = 0.0;
    for (std::size_t i = 2 * 48000; i < 2 * 144000; ++i) {
        ASSERT_FLOAT_EQ(b[i], music[i]) << i;
        carved = std::max(carved, static_cast<double>(std::fabs(m[i] - music[i])));
    }
    EXPECT_GT(carved, 1e-3);  // the mix differs: voice and carve
}

TEST(MixStep, RefusesBeforeWritingAnything) {
    MixFixture f;
    const auto vocal = test::sung_notes({{60, 1.0}});
    test::write_wav(f.backing, 1, vocal);
    auto mono = f.run(vocal, vocal, true, MixOptions{});
    ASSERT_FALSE(mono);
    EXPECT_EQ(mono.error(), "The backing is not stereo");
    const std::vector<float> zeros(48000, 0.0f);
    auto silent = f.run(zeros, vocal, false, MixOptions{});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "The vocal is silent: nothing to mix");
    test::write_wav(f.backing, 2, std::vector<float>(96000, 0.0f));
    auto quiet = f.run(vocal, vocal, true, MixOptions{});
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error(), "The backing is silent");
    EXPECT_FALSE(fs::exists(f.mix));
    EXPECT_FALSE(fs::exists(f.before));

    // Cancelled during the backing's analysis.
    test::write_wav(f.backing, 2, test::key_backing(2.0));
    f.ctx.cancel = std::make_shared<std::atomic<bool>>(true);
    auto cancelled = f.run(vocal, vocal, true, MixOptions{});
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error(), "Cancelled");
}

TEST(MixStep, OffsetMovesBothVocals) {
    MixFixture f;
    const auto vocal = test::sung_notes({{60, 1.0}}, 0.0f, 0.0, 0.0, -20.0f);
    auto r = f.run(vocal, vocal, false, MixOptions{0.0f, 0.0f, false, 9600});
    ASSERT_TRUE(r) << r.error();
    const auto mix = read_stereo(f.mix);
    // The kept range starts at 0 (the voice starts 200 ms in, less than 300 ms), so the
    // first 200 ms are silence.
    for (std::size_t i = 0; i < 2 * 9600; ++i) ASSERT_EQ(mix[i], 0.0f) << i;
    EXPECT_NE(mix[2 * 9700], 0.0f);
    auto gone = f.run(vocal, vocal, false, MixOptions{0.0f, 0.0f, false, -static_cast<std::int32_t>(vocal.size()) - 10});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "The vocal is silent: nothing to mix");
}

}  // namespace
}  // namespace bnk::sing::render
