// The shape step's analysis-to-settings rules and note keywords, the vocal chain's edge
// cases, and the space step's echo spacing, tail and texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "sing/render/fixtures.hpp"
#include "sing/render/shape.hpp"
#include "sing/render/space.hpp"

namespace bnk::sing::render {
namespace {

const StylePreset& pop() { return style_preset("pop"); }

TEST(ShapeSettings, AnalysisMovesTheStyleSettings) {
    struct Case {
        VoiceAnalysis a;
        std::vector<std::string> words;
        VocalSettings want;
    };
    const VocalSettings base = pop().voice;  // tilt 2, presence 3, warmth 0.5, -26 dB 4:1, de-ess 0.5
    const auto with = [&](auto change) {
        VocalSettings v = base;
        change(v);
        return v;
    };
    const std::string balanced = "Your voice was already well balanced, so the style's settings were used as they are.";
    const std::vector<Case> cases = {
        {{-7.0f, 6.0f, -20.0f, 15.0f, 30.0f},
         {"Your voice came through a little dark, so it was brightened by about 2.0 dB."},
         with([](VocalSettings& v) { v.tiltDb = 4.0f; v.presenceDb = 4.0f; })},
        {{-3.0f, 6.0f, -20.0f, 15.0f, 30.0f},
         {"Your voice came through a little sharp and bright, so the top was softened by about 1.2 dB."},
         with([](VocalSettings& v) { v.tiltDb = 2.0f - 0.8f * 1.5f; v.presenceDb = 3.0f - 0.5f * (0.8f * 1.5f); })},
        {{-4.5f, 14.0f, -20.0f, 15.0f, 30.0f},
         {"There was a build-up in the low middle (a boxy, boomy sound), so 3.0 dB was taken out around 300 Hz."},
         with([](VocalSettings& v) { v.mudDb = -3.0f; v.warmthDb = 0.0f; })},
        {{-4.5f, 9.5f, -20.0f, 15.0f, 30.0f},
         {"There was a build-up in the low middle (a boxy, boomy sound), so 1.0 dB was taken out around 300 Hz."},
         with([](VocalSettings& v) { v.mudDb = -1.0f; v.warmthDb = 0.0f; })},
        {{-4.5f, 6.0f, -2.0f, 15.0f, 30.0f},
         {"Your 's' and 't' sounds were on the sharp side, so they were softened a bit more."},
         with([](VocalSettings& v) { v.deessAmount = 0.8f; })},
        {{-4.5f, 6.0f, -10.0f, 18.0f, 30.0f}, {balanced}, base},
        {{-4.5f, 6.0f, -20.0f, 19.0f, 30.0f},
         {"Your loud and quiet moments were far apart, so the level was evened out a little more firmly."},
         with([](VocalSettings& v) { v.compThresholdDb = -28.0f; v.compRatio = 5.0f; })},
        {{-4.5f, 6.0f, -20.0f, 10.0f, 30.0f},
         {"Your level was already steady, so it was evened out more gently."},
         with([](VocalSettings& v) { v.compRatio = 3.5f; })},
    };
    for (const auto& c : cases) {
        const auto got = automatic_vocal_settings(pop(), c.a);
        EXPECT_EQ(got.words, c.words) << c.a.tilt << " " << c.a.lowMids << " " << c.a.crest;
        EXPECT_EQ(got.settings.to_value(), c.want.to_value()) << c.a.tilt << " " << c.a.lowMids;
    }
    const auto none = automatic_vocal_settings(pop(), std::nullopt);
    EXPECT_EQ(none.words, (std::vector<std::string>{
                              "The take was too short to study, so the style's settings were used as they are."}));
    EXPECT_EQ(none.settings.to_value(), base.to_value());
}

TEST(ShapeSettings, ShortTakeHasNoAnalysisAndASungOneHas) {
    EXPECT_FALSE(analyse_take_voice(test::sung_notes({{60, 2.5}})));
    const auto a = analyse_take_voice(test::sung_notes({{57, 2.0}, {60, 2.0}}));
    ASSERT_TRUE(a);
    EXPECT_LT(a->tilt, 0.0f);  // harmonics falling off: a dark top
    EXPECT_NEAR(a->seconds, 4.5f, 0.2f);
    EXPECT_EQ(a->tilt, std::round(a->tilt * 10.0f) / 10.0f);
    const std::vector<float> levels = {0, 0, 0, 0, 0, 0, 10, 20, 30, 40, 50};
    EXPECT_FLOAT_EQ(band_mean_db(levels, 200.0f, 500.0f), 30.0f);
    EXPECT_TRUE(std::signbit(band_mean_db(levels, 20000.0f, 30000.0f)));
}

TEST(ShapeSettings, NoteKeywords) {
    struct Case {
        const char* note;
        std::vector<std::string> phrases;
    };
    const std::vector<Case> cases = {
        {"No more reverb please", {"less reverb"}},
        {"Make it warmer and add some delay", {"more echo", "warmer"}},
        {"BRIGHT and crisp, a big HALL", {"more reverb", "brighter"}},
        {"softer, drier echo", {"less echo", "softer top"}},
        {"sing it like Freddie", {}},
    };
    for (const auto& c : cases) {
        SpaceSettings space = pop().space;
        VocalSettings vocal = pop().voice;
        EXPECT_EQ(apply_note_keywords(c.note, space, vocal), c.phrases) << c.note;
    }
    SpaceSettings space = pop().space;
    VocalSettings vocal = pop().voice;
    apply_note_keywords("No more reverb please", space, vocal);
    EXPECT_FLOAT_EQ(space.reverbMix, pop().space.reverbMix * 0.5f);
    apply_note_keywords("Make it warmer and add some delay", space, vocal);
    EXPECT_FLOAT_EQ(space.echoMix, pop().space.echoMix * 1.8f);
    EXPECT_FLOAT_EQ(vocal.warmthDb, pop().voice.warmthDb + 1.5f);
}

TEST(VocalChain, SilenceStaysAndTheVoiceIsLevelled) {
    std::vector<float> silent(48000, 0.0f);
    run_vocal_chain(silent, pop().voice);
    EXPECT_EQ(silent, std::vector<float>(48000, 0.0f));

    auto quiet = test::sung_notes({{60, 2.0}}, 0.0f, 0.1, 0.3, -45.0f);
    const std::size_t n = quiet.size();
    VocalSettings flat = pop().voice;
    flat.compRatio = 1.0f;
    flat.compMakeupDb = 0.0f;
    flat.exciterAmount = 0.0f;
    flat.tiltDb = flat.presenceDb = flat.warmthDb = 0.0f;
    run_vocal_chain(quiet, flat);
    ASSERT_EQ(quiet.size(), n);
    double sq = 0.0;
    const std::size_t a = 48000, b = 96000;
    for (std::size_t i = a; i < b; ++i) sq += quiet[i] * quiet[i];
    EXPECT_NEAR(20.0 * std::log10(std::sqrt(sq / (b - a))), -20.0, 1.0);
}

// Positions of the echoes of an impulse: where the output rises above a fraction of it.
std::vector<std::size_t> repeats(const std::vector<float>& out, std::size_t at, std::size_t count) {
    std::vector<std::size_t> hits;
    for (std::size_t i = at + 1; i < out.size() && hits.size() < count; ++i)
        if (std::fabs(out[i]) > 0.05f) hits.push_back(i - at);
    return hits;
}

TEST(SpaceStep, EchoFallsOnTheBeatAndTheTailRingsOut) {
    std::vector<float> impulse(96000, 0.0f);
    impulse[1000] = 1.0f;
    SpaceSettings s{"1/8", 0.0f, 1.6f, 0.6f, 0.5f, 0.5f};
    struct Case {
        const char* division;
        std::optional<float> tempo;
        std::size_t spacing;
        const char* echo;
    };
    for (const Case c : {Case{"1/8", 120.0f, 12000, "1/8 at 120 BPM"}, Case{"1/8d", 120.0f, 18000, "1/8d at 120 BPM"},
                         Case{"1/4", 30.0f, 72000, "1/4 at 30 BPM"}, Case{"1/8", std::nullopt, 5280, "a short slap-back"},
                         Case{"3/7", 120.0f, 12000, "3/7 at 120 BPM"}}) {
        s.echoDivision = c.division;
        const SpaceResult r = render_space_step(impulse, s, c.tempo);
        ASSERT_EQ(r.samples.size(), impulse.size() + 124800u) << c.division;
        EXPECT_EQ(r.echo, c.echo);
        const auto hits = repeats(r.samples, 1000, 1);
        ASSERT_FALSE(hits.empty()) << c.echo;
        EXPECT_EQ(hits[0], c.spacing) << c.echo;
        EXPECT_NEAR(r.samples[1000 + c.spacing], 0.5f, 1e-6f);  // the heard repeat is the unfiltered tap
    }
    // Nothing wet: the input followed by silence.
    const SpaceResult dry = render_space_step(impulse, SpaceSettings{"1/8", 0.0f, 0.5f, 0.5f, 0.0f, 0.5f}, 120.0f);
    ASSERT_EQ(dry.samples.size(), impulse.size() + 72000u);
    EXPECT_TRUE(std::equal(impulse.begin(), impulse.end(), dry.samples.begin()));
    EXPECT_TRUE(std::all_of(dry.samples.begin() + 96000, dry.samples.end(), [](float v) { return v == 0.0f; }));
    // Reverb alone spreads the impulse into the tail.
    const SpaceResult room = render_space_step(impulse, SpaceSettings{"1/8", 0.3f, 1.0f, 0.5f, 0.0f, 0.5f}, 120.0f);
    double tail = 0.0;
    for (std::size_t i = 3000; i < room.samples.size(); ++i) tail += room.samples[i] * room.samples[i];
    EXPECT_GT(tail, 1e-4);
}

}  // namespace
}  // namespace bnk::sing::render
