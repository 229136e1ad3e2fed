// Clip analysis, the built-in target curves and the tone-match fit.
#include <gmock/gmock.h>

#include <cmath>
#include <numbers>
#include <random>

#include "assistant/analysis.hpp"
#include "assistant/curves.hpp"
#include "assistant/tone_match.hpp"

namespace bnk::assistant {
namespace {

// The count n is in samples at 48 kHz, so 48000 * 4 gives four seconds.
std::vector<float> sine(std::size_t n, float hz, float amp) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = amp * std::sin(2.0f * std::numbers::pi_v<float> * hz * static_cast<float>(i) / 48000.0f);
    return out;
}

// Speech-like: bursts of a few harmonics with pauses between them.
std::vector<float> talk(std::size_t n) {
    std::vector<float> out(n, 0.0f);
    // The fixed seed makes two calls with the same n return the same samples.
    // SquareWaveHasNoCrestAndSpeechHasPauses compares figures from two such calls for exact
    // equality, so a random seed would break it.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    for (std::size_t i = 0; i < n; ++i) {
        // i / 24000 numbers the half seconds: 0 and 1 speak, 2 is a pause, 3 and 4 speak, 5 is a
        // pause. Samples in a pause keep the exact 0.0 the vector was filled with, without even
        // the noise.
        const bool speaking = (i / 24000) % 3 != 2;  // 0.5 s on, 0.5 s on, 0.5 s pause
        if (!speaking) continue;
        const float t = static_cast<float>(i) / 48000.0f;
        float v = 0.0f;
        // Harmonics of 140 Hz up to 1680 Hz, each at 1/h of the first one's amplitude.
        for (int h = 1; h <= 12; ++h) v += std::sin(2.0f * std::numbers::pi_v<float> * 140.0f * h * t) / h;
        out[i] = 0.15f * v + 0.01f * noise(rng);
    }
    return out;
}

TEST(ClipAnalysis, RefusesShortAndSilentClips) {
    // One sample under the 144000 that make 3 s. The clip is loud enough, so only its length can
    // refuse it; the message rounds 2.99998 s to 3.0.
    auto short_clip = analyse_reference_clip(std::vector<float>(143999, 0.1f));
    ASSERT_FALSE(short_clip);
    EXPECT_EQ(short_clip.error(), "The clip is 3.0 s long; at least 3 s are needed");
    // Exactly 3 s passes the length check, which lets the silence check be the one that answers.
    auto silent = analyse_reference_clip(std::vector<float>(144000, 0.0f));
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "The clip is silent (or nearly)");
    // A clip just at the silence threshold is measured.
    const float amp = std::pow(10.0f, -74.99f / 20.0f);
    // A constant signal has the square of its amplitude as mean square, so each frame measures
    // -74.99 dB, just over the -75 dB limit.
    auto quiet = analyse_reference_clip(std::vector<float>(144000, amp));
    ASSERT_TRUE(quiet) << quiet.error();
    EXPECT_FLOAT_EQ(quiet->seconds, 3.0f);
    // The same -70 stands in a result made without the loudness pass (see the Spectrum case
    // below), so the figure alone does not tell a very quiet clip from an unmeasured one.
    EXPECT_FLOAT_EQ(quiet->loudness, -70.0f);
}

TEST(ClipAnalysis, SquareWaveHasNoCrestAndSpeechHasPauses) {
    std::vector<float> square(144000 + 1000);
    // The sign flips every 48 samples, a 500 Hz square wave. Its magnitude is 1 throughout, so
    // peak and RMS level agree at 0 dB and the crest is 0.
    for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 48) % 2 ? 1.0f : -1.0f;
    auto s = analyse_reference_clip(square);
    ASSERT_TRUE(s) << s.error();
    EXPECT_FLOAT_EQ(s->crestDb, 0.0f);
    // Blocks of equal level cannot fall below a pause threshold set under the clip's own loud
    // blocks.
    EXPECT_FLOAT_EQ(s->pauses, 0.0f);
    ASSERT_EQ(s->bandsDb.size(), 26u);

    auto v = analyse_reference_clip(talk(48000 * 6));
    ASSERT_TRUE(v) << v.error();
    // Six seconds hold twelve half seconds, four of them silent: 4 / 12. Cut into 2400-sample
    // blocks that is 40 of 120.
    EXPECT_NEAR(v->pauses, 1.0f / 3.0f, 0.03f);
    EXPECT_GT(v->crestDb, 3.0f);
    EXPECT_GT(v->loudness, -40.0f);
    EXPECT_FALSE(v->music);

    // Without the loudness every other figure is the same.
    auto spectrum = analyse_reference_clip(talk(48000 * 6), AnalysisParts::Spectrum);
    ASSERT_TRUE(spectrum) << spectrum.error();
    EXPECT_EQ(spectrum->bandsDb, v->bandsDb);
    EXPECT_EQ(spectrum->crestDb, v->crestDb);
    EXPECT_EQ(spectrum->sibilanceDb, v->sibilanceDb);
    EXPECT_EQ(spectrum->pauses, v->pauses);
    EXPECT_EQ(spectrum->seconds, v->seconds);
    // The values loudness and lra hold when that pass is left out.
    EXPECT_EQ(spectrum->loudness, -70.0f);
    EXPECT_EQ(spectrum->lra, 0.0f);
}

TEST(ClipAnalysis, MusicVerdicts) {
    // A bass line under a mid tone, never pausing: strong low end wins.
    auto bass = sine(48000 * 4, 60.0f, 0.5f);
    // Same length as the bass, since the two are added sample by sample here and again for the
    // softer bass below.
    const auto mid = sine(bass.size(), 1000.0f, 0.2f);
    for (std::size_t i = 0; i < bass.size(); ++i) bass[i] += mid[i];
    auto loud_bass = analyse_reference_clip(bass);
    ASSERT_TRUE(loud_bass);
    ASSERT_TRUE(loud_bass->music);
    // Only the start is compared, because a figure measured from the clip follows the bracket.
    EXPECT_THAT(*loud_bass->music, ::testing::StartsWith("strong low end ("));
    // A quieter bass (between -18 and -8 dB against the voice band) without pauses.
    auto soft = sine(48000 * 4, 60.0f, 0.05f);
    // 0.05 against 0.2 is a quarter of the amplitude, about -12 dB; the first clip's 0.5 against
    // 0.2 is about +8 dB.
    for (std::size_t i = 0; i < soft.size(); ++i) soft[i] += mid[i];
    auto no_pauses = analyse_reference_clip(soft);
    ASSERT_TRUE(no_pauses);
    ASSERT_TRUE(no_pauses->music) << no_pauses->bassDb;
    EXPECT_EQ(*no_pauses->music, "no pauses (0 % of the clip) and a bass line: this looks like a music track");
}

TEST(ClipAnalysis, BandBinsFollowTheThirdOctaveRule) {
    // A bin is 48000 / 4096 = 11.72 Hz wide, so the lowest band, around 50 Hz, holds bin 4 alone
    // (46.9 Hz).
    const auto bins = analysis_band_bins();
    EXPECT_EQ(bins[0].first, 4);
    EXPECT_EQ(bins[0].last, 4);
    EXPECT_EQ(bins[15].first, 122);
    // Bin 153 lies at 1793 Hz, inside both the band around 1600 Hz (up to 1796 Hz) and the one
    // around 2000 Hz (from 1782 Hz). Neighbouring bands may therefore count the same bin.
    EXPECT_EQ(bins[16].first, 153);  // shared with band 15
    EXPECT_EQ(bins[25].last, 1532);
}

TEST(TargetCurves, BuiltInBandsMatchTheirTableTo1Cent) {
    const auto curves = builtin_target_curves();
    ASSERT_EQ(curves.size(), 3u);
    const struct {
        std::size_t band;
        float warm, bright, neutral;
    } rows[] = {{0, -43.00f, -45.00f, -44.00f},  {4, -32.78f, -35.20f, -34.10f},  {8, -28.66f, -31.43f, -30.00f},
                {13, -34.29f, -33.76f, -34.00f}, {17, -42.11f, -38.97f, -40.61f}, {21, -49.77f, -45.43f, -47.93f},
                {25, -63.00f, -57.00f, -60.00f}};
    for (const auto& r : rows) {
        // The tolerance is half of the table's last decimal. The order warm, bright, neutral
        // matters beyond this test: the tone-match test picks its curves by index.
        EXPECT_NEAR(curves[0].analysis.bandsDb[r.band], r.warm, 0.005f) << r.band;
        EXPECT_NEAR(curves[1].analysis.bandsDb[r.band], r.bright, 0.005f) << r.band;
        EXPECT_NEAR(curves[2].analysis.bandsDb[r.band], r.neutral, 0.005f) << r.band;
    }
    EXPECT_NEAR(curves[0].analysis.sibilanceDb, -22.3f, 0.1f);
    EXPECT_NEAR(curves[1].analysis.sibilanceDb, -16.3f, 0.1f);
    EXPECT_NEAR(curves[2].analysis.sibilanceDb, -19.7f, 0.1f);
}

TEST(TargetCurves, ListsNewestUserFirstAndFindsWithoutCase) {
    std::vector<ReferenceProfile> user(2);
    user[0].name = "A";
    user[1].name = "B";
    const auto list = list_target_curves(user);
    ASSERT_EQ(list.size(), 5u);
    // The three built-in curves take places 0 to 2; the user's follow in reverse of their stored
    // order, so the last one added comes first.
    EXPECT_EQ(list[3].name, "B");
    EXPECT_EQ(list[4].name, "A");
    auto found = find_target_curve(user, "neutral PODCAST");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Neutral podcast");
    EXPECT_FALSE(find_target_curve(user, "C"));
}

TEST(ToneMatch, LevelIsIgnoredAndShapeIsFitted) {
    const auto curves = builtin_target_curves();
    const auto& neutral = curves[2].analysis.bandsDb;
    const std::vector<float> zeros(26, 0.0f);
    std::vector<float> louder = neutral;
    // A shift by the same 10 dB in every band is a pure level difference, which must leave no
    // target and no gain.
    for (auto& v : louder) v += 10.0f;
    auto same = analyse_tone_match(neutral, louder, zeros);
    ASSERT_TRUE(same) << same.error();
    for (float t : same->targetDb) EXPECT_FLOAT_EQ(t, 0.0f);
    for (float g : same->gains) EXPECT_FLOAT_EQ(g, 0.0f);
    EXPECT_TRUE(same->skippedHz.empty());

    // Matching the neutral voice to the bright curve: the fitted equaliser's response
    // follows the target within a dB at every band it can reach.
    auto bright = analyse_tone_match(curves[1].analysis.bandsDb, neutral, zeros);
    ASSERT_TRUE(bright);
    ASSERT_EQ(bright->gains.size(), 13u);
    const auto response = tone_match_response(48000.0f, bright->gains);
    // Thirteen gains have to follow 26 bands, so the match is close and not exact. The outermost
    // bands, 0 and 25, are left out of the comparison.
    for (std::size_t i = 1; i < 25; ++i) EXPECT_NEAR(response[i], bright->targetDb[i], 1.0f) << i;
    for (float g : bright->gains) EXPECT_LE(std::fabs(g), 18.0f);
}

TEST(ToneMatch, RefusesWrongBandCountsAndEmptyMiddles) {
    const std::vector<float> good(26, -30.0f), zeros(26, 0.0f);
    // One too few, one too many and none at all. The other two lists are valid, so the third
    // list's length is checked as well.
    for (std::size_t n : {25u, 27u, 0u}) {
        const std::vector<float> bad(n, -30.0f);
        auto r = analyse_tone_match(good, good, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "A reference or voice analysis has the wrong number of bands");
    }
    std::vector<float> top_only(26, -120.0f);
    // Band 20 is the one around 5 kHz, so everything up to 4 kHz stays 100 dB under the loudest
    // band. The other clip is full there: one clip with an empty middle is enough for the refusal.
    for (std::size_t i = 20; i < 26; ++i) top_only[i] = -20.0f;
    auto r = analyse_tone_match(top_only, good, zeros);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Neither clip has anything between 250 Hz and 4 kHz to compare");
    // A voice band 60 dB under its loudest is skipped.
    std::vector<float> voice(26, -30.0f);
    // Exactly 60 dB under the other bands' -30 dB, so the limit itself already counts as skipped.
    // Band 3 is reported by its centre, 100 Hz.
    voice[3] = -90.0f;
    auto skipped = analyse_tone_match(good, voice, zeros);
    ASSERT_TRUE(skipped);
    EXPECT_THAT(skipped->skippedHz, ::testing::ElementsAre(100.0f));
}

}  // namespace
}  // namespace bnk::assistant
