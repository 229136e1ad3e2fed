// The clean step: noise floor, the denoising threshold, trims with fades, the silent
// take, and the report texts of every step.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/harness.hpp"
#include "sing/render/clean.hpp"
#include "sing/render/fixtures.hpp"
#include "sing/render/report.hpp"
#include "sing/render/work.hpp"
#include "takes/master.hpp"

namespace bnk::sing::render {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A block here is 480 samples, 10 ms at 48 kHz. A tenth of ten blocks is index 1 counted from
// zero, so the block at 0.2 sets the floor: 20 * log10(0.2), about -13.98 dB.
TEST(CleanStep, NoiseFloorIsTheQuietestTenth) {
    EXPECT_FLOAT_EQ(noise_floor_db({}), -120.0f);
    // Digital silence reads -200 dB while an empty take reads -120 dB, so the two stay
    // distinguishable.
    EXPECT_FLOAT_EQ(noise_floor_db(std::vector<float>(4800, 0.0f)), -200.0f);
    // Ten blocks at 0.1, 0.2 ... 1.0: the floor is the second quietest.
    std::vector<float> take;
    for (int b = 1; b <= 10; ++b) take.insert(take.end(), 480, 0.1f * static_cast<float>(b));
    EXPECT_NEAR(noise_floor_db(take), 20.0f * std::log10(0.2f), 1e-4);
}

TEST(CleanStep, DenoisesOnlyAboveMinus62) {
    // A constant block level sets the floor exactly; the filter is left out here.
    const auto level = [](float db) { return std::vector<float>(48000, std::pow(10.0f, db / 20.0f)); };
    // The comparison is strict: a floor of exactly -62 dB must not pass the threshold, while -61.9
    // dB must.
    EXPECT_LE(noise_floor_db(level(-62.0f)), kDenoiseAboveDb);
    EXPECT_GT(noise_floor_db(level(-61.9f)), kDenoiseAboveDb);

    bnk::test::TempDir dir;
    const struct {
        const char* name;
        float noise_db;
        bool denoised;
    } cases[] = {{"quiet room", -90.0f, false}, {"noisy room", -45.0f, true}};
    for (const auto& c : cases) {
        // The tone fills 0.5 to 2.5 s of a 3 s take, so a third of the blocks hold noise alone.
        // The quietest tenth therefore falls on the noise, and noise_db decides the case whatever
        // the tone's level.
        const auto take = test::sung_take(3.0, 0.5, 2.5, 220.0f, -12.0f, c.noise_db);
        const fs::path in = dir.path() / (std::string(c.name) + ".wav");
        test::write_wav(in, 1, take);
        auto out = run_clean_step(in, true, dir.path() / "clean.wav");
        ASSERT_TRUE(out) << out.error();
        const auto& info = out->value.at("clean");
        EXPECT_EQ(info.at("denoiser").is_string(), c.denoised) << c.name;
        // words[0] is the sentence about low rumble, so the denoiser's outcome comes second.
        EXPECT_EQ(out->report.words[1], c.denoised
                                            ? "Turned down the background noise, gently so your singing stays natural."
                                            : "Your room was quiet, so no noise removal was needed.")
            << c.name;
        // With a backing the take keeps its length, denoised or not (the lag is taken out).
        EXPECT_EQ(read_mono_wav(dir.path() / "clean.wav")->size(), take.size()) << c.name;
    }
}

TEST(CleanStep, TrimsWithFades) {
    const std::size_t s = 96000, e = 480000;  // 2.0 s to 10.0 s
    // A take of ones turns the output into the fade gain itself, so the checks below read the fade
    // curve directly.
    std::vector<float> cut(528000, 1.0f);
    trim_take(cut, s, e, false);
    ASSERT_EQ(cut.size(), e - s);
    EXPECT_FLOAT_EQ(cut[0], 0.0f);
    // The fade runs over 960 samples, 20 ms: sample 480 has gain 480/960 = 0.5. The two ends are
    // not mirror images: the first sample is exactly 0, the last is 1/960.
    EXPECT_FLOAT_EQ(cut[480], 0.5f);
    EXPECT_FLOAT_EQ(cut[960], 1.0f);
    EXPECT_FLOAT_EQ(cut.back(), 1.0f / 960.0f);

    std::vector<float> kept(528000, 1.0f);
    // With the last argument true the length stays at 528000 and everything outside [s, e) becomes
    // zero, so the voice keeps its position against a backing. The fades lie inside the range, as
    // in the cut take.
    trim_take(kept, s, e, true);
    ASSERT_EQ(kept.size(), 528000u);
    EXPECT_FLOAT_EQ(kept[s - 1], 0.0f);
    EXPECT_FLOAT_EQ(kept[s], 0.0f);
    EXPECT_FLOAT_EQ(kept[s + 960], 1.0f);
    EXPECT_FLOAT_EQ(kept[e - 1], 1.0f / 960.0f);
    EXPECT_FLOAT_EQ(kept[e], 0.0f);
    EXPECT_FLOAT_EQ(kept.back(), 0.0f);
}

TEST(CleanStep, ReportAndSilentTake) {
    bnk::test::TempDir dir;
    const fs::path out = dir.path() / "clean.wav";
    for (const auto& [name, take] : {std::pair{"empty", std::vector<float>{}},
                                     std::pair{"all zero", std::vector<float>(48000, 0.0f)}}) {
        const fs::path in = dir.path() / (std::string(name) + ".wav");
        test::write_wav(in, 1, take);
        auto r = run_clean_step(in, false, out);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), kSilentTake) << name;
        // The refusal has to come before the output is created. Both cases share one output path,
        // so a file left by the first would also show up in the second.
        EXPECT_FALSE(fs::exists(out)) << name;
    }
    EXPECT_FALSE(run_clean_step(dir.path() / "missing.wav", false, out));

    const fs::path in = dir.path() / "sung.wav";
    // The default noise level of -160 dB makes the fixture add no noise, so the denoiser stays off
    // and its entry is null.
    test::write_wav(in, 1, test::sung_take(4.0, 1.0, 3.0));
    auto r = run_clean_step(in, false, out);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->report.title, "Cleaning up your voice");
    EXPECT_TRUE(r->report.ran);
    EXPECT_EQ(r->report.words.front(), "Took out low rumble.");
    EXPECT_EQ(r->report.words.back(), "Faded out the silence before you start singing and after you stop.");
    ASSERT_EQ(r->report.details.size(), 2u);
    // rfind with position 0 is a starts-with test. The minus sign belongs to the prefix, so the
    // floor must be negative, but its figure is left open.
    EXPECT_EQ(r->report.details[0].rfind("Noise floor -", 0), 0u) << r->report.details[0];
    const auto& info = r->value.at("clean");
    EXPECT_EQ(info.at("sound"), true);
    EXPECT_TRUE(info.at("denoiser").is_null());
    const float start = info.at("startS"), end = info.at("endS");
    // The tone runs from 1.0 to 3.0 s. The expected range is a little wider, about 0.9 to 3.2 s,
    // and the tolerances leave room for how the edges are detected.
    EXPECT_NEAR(start, 0.9, 0.15);
    EXPECT_NEAR(end, 3.2, 0.3);
    EXPECT_EQ(r->report.details[1], "Singing from " + fixed(start, 1) + " s to " + fixed(end, 1) + " s");
    const auto clip = read_mono_wav(out);
    // Without a backing the file is cut to the range: 0.9 to 3.2 s would give 2.3 * 48000 = 110400
    // samples.
    EXPECT_EQ(clip->size(), static_cast<std::size_t>(std::lround((end - start) * 48000.0f)));
    // The step's value carries its own report under "step", the key StepReport::from_cached reads
    // it back from.
    EXPECT_EQ(r->value.at("step"), r->report.to_value());
}

TEST(RenderReport, StepTexts) {
    std::vector<std::string> w, d;
    // The braces hold the note count, the average move and the largest move in cents. At full
    // strength and without a key, the detail gives neither the largest move nor the strength.
    tune_texts(std::nullopt, "Natural", 1.0f, {12, 23.4f, 80.0f}, w, d);
    EXPECT_EQ(w, std::vector<std::string>{
                     "The song's key could not be worked out, so each note was moved to its nearest note."});
    EXPECT_EQ(d, std::vector<std::string>{"12 notes, moved 23 cents on average"});

    // The key's last field tells where it came from: "song" and "voice" add the "Worked out"
    // sentence, "user" does not. Average moves of 5, 45 and 60 cents select tiny, clear and big,
    // and Hard drops the sentence about slides and vibrato.
    const struct {
        SongKey key;
        const char* mode;
        float cents;
        std::vector<std::string> words;
    } tune_cases[] = {
        {{9, "minor", "A minor", "song"}, "Natural", 5.0f,
         {"Worked out that your song is in A minor.",
          "Moved each note onto the closest note in A minor (Natural tuning): on average a tiny nudge.",
          "Your slides and vibrato were kept as you sang them."}},
        {{0, "major", "C major", "user"}, "Modern", 45.0f,
         {"Moved each note onto the closest note in C major (Modern tuning): on average a clear nudge.",
          "Your slides and vibrato were kept as you sang them."}},
        {{0, "major", "C major", "voice"}, "Hard", 60.0f,
         {"Worked out that your song is in C major.",
          "Moved each note onto the closest note in C major (Hard tuning): on average a big move."}},
    };
    for (const auto& c : tune_cases) {
        w.clear();
        d.clear();
        tune_texts(c.key, c.mode, 0.3f, {4, c.cents, 99.5f}, w, d);
        EXPECT_EQ(w, c.words) << c.mode;
        // The largest move of 99.5 cents is rounded to a whole 100, and the strength of 0.3 is
        // shown as 30 %.
        EXPECT_EQ(d.back(), "4 notes, moved " + fixed(c.cents, 0) + " cents on average, 100 at most, strength 30 %");
    }

    w.clear();
    d.clear();
    space_texts(0.05f, 1.25f, 0.3f, "1/8d", true, w, d);
    // 1.25 is exact in binary, so 1.3 shows that halves round away from zero; rounding half to
    // even would give 1.2. The same holds below for 61.25, -12.5 and 6.25.
    EXPECT_EQ(w.back(), "Added a touch of reverb (a 1.3 second room) and plenty of echo in time with the song.");
    EXPECT_EQ(d.back(), "Reverb 5 %, 1.3 s; echo 1/8d at 30 %");

    w.clear();
    d.clear();
    // A voice alone is over no music and has nothing carved for it: its details give no
    // balance and no carve, never a figure that is not a number.
    mix_texts({false, true, std::nullopt, 0.5f, -2.04f, 3.0f, -12.5f, 61.25f}, w, d);
    EXPECT_EQ(w, (std::vector<std::string>{"Just your voice: no music to balance against.",
                                           "Added a light double of your voice on both sides for width."}));
    EXPECT_EQ(d.back(), "Voice gain -2.0 dB, voice moved -13 ms, 61.3 s");
    w.clear();
    // d still holds the earlier details here, which is harmless because the check looks at its
    // last entry.
    mix_texts({true, false, 1.0f, 1.0f, 0.0f, 2.5f, 0.0f, 1.0f}, w, d);
    EXPECT_EQ(w, (std::vector<std::string>{"Set your voice's level against the music so it sits right for the style.",
                                           "Made a little room in the music for your words while you sing."}));
    EXPECT_EQ(d.back(),
              "Voice +1.0 LU over the music (aimed at +1.0), voice gain 0.0 dB, carve 2.5 dB at 1\u20134 kHz, "
              "voice moved 0 ms, 1.0 s");
    // With a backing but no measured balance, the line falls back to the aimed level alone.
    mix_texts({true, false, std::nullopt, 1.0f, 0.0f, 2.5f, 0.0f, 1.0f}, w, d);
    EXPECT_EQ(d.back(), "Voice aimed at +1.0 LU over the music, voice gain 0.0 dB, carve 2.5 dB at 1\u20134 kHz, "
                        "voice moved 0 ms, 1.0 s");

    // The id "auto" replaces the label with "clean, balanced"; "rock" puts its label into the
    // sentence.
    EXPECT_EQ(vocal_style_sentence("auto", "Let it decide"),
              "Evened out your loud and quiet moments and softened sharp \"s\" sounds for a clean, balanced sound.");
    EXPECT_EQ(vocal_style_sentence("rock", "Rock"),
              "Evened out your loud and quiet moments and softened sharp \"s\" sounds for a Rock sound.");

    takes::MasterReport m;
    m.after.truePeakDb = -1.04f;
    m.gainDb = 6.25f;
    m.limiterDb = 1.5f;
    w.clear();
    d.clear();
    master_texts(m, w, d);
    // The loudness was never set, so it prints as NaN. The target uses the Unicode minus U+2212
    // while the measured peak uses an ASCII hyphen, and the comparison is exact.
    EXPECT_EQ(d.back(), "Master: NaN LUFS, true peak -1.0 dBTP (target \u221214 LUFS, \u22121 dBTP), gain +6.3 dB, "
                        "limiter 1.5 dB");
}

TEST(RenderReport, CachedStepReports) {
    const StepReport made = StepReport::make("space", {"a"}, {"b"}, true);
    EXPECT_EQ(made.title, "Adding space");
    EXPECT_EQ(made.to_value().dump(),
              R"({"details":["b"],"id":"space","ran":true,"title":"Adding space","words":["a"]})");
    const auto back = StepReport::from_cached(json{{"step", made.to_value()}}, "space");
    EXPECT_EQ(back.to_value(), made.to_value());
    // A cached step may also be an array, read by position: id, title, words, details, ran. Its
    // stored title "T" wins over the one that belongs to "mix".
    const auto from_array =
        StepReport::from_cached(json{{"step", json::array({"mix", "T", json::array(), json::array({"x"}), false})}}, "mix");
    EXPECT_EQ(from_array.title, "T");
    EXPECT_EQ(from_array.details, std::vector<std::string>{"x"});
    // A null, an object without "step", a step of the wrong type and one lacking fields all give
    // an empty report that did not run, titled from the id passed in.
    for (const json& bad : {json(nullptr), json::object(), json{{"step", 3}}, json{{"step", json{{"id", "mix"}}}}}) {
        const auto r = StepReport::from_cached(bad, "mix");
        EXPECT_EQ(r.title, "Mixing with the music");
        EXPECT_TRUE(r.words.empty());
        EXPECT_TRUE(r.details.empty());
        EXPECT_FALSE(r.ran);
    }
}

TEST(RenderReport, ResultJson) {
    RenderResult r;
    r.take = 3;
    r.mix = "/s/.work/mix.wav";
    r.before = "/s/.work/before.wav";
    r.seconds = 1.5f;
    r.style = "auto";
    // JSON has no NaN, so this loudness must come out as null.
    r.lufs = std::numeric_limits<float>::quiet_NaN();
    // A float simply widened to double would dump as -1.2000000476837158; the expected text needs
    // the short -1.2.
    r.truePeakDb = -1.2f;
    r.key = SongKey{9, "minor", "A minor", "song"};
    EXPECT_EQ(r.to_value().dump(),
              R"({"before":"/s/.work/before.wav","engine":"automatic","explanation":null,)"
              R"("key":{"from":"song","name":"A minor","scale":"minor","tonic":9},"lufs":null,)"
              R"("mix":"/s/.work/mix.wav","note":null,"ran":[],"seconds":1.5,"steps":[],"style":"auto",)"
              R"("take":3,"truePeakDb":-1.2})");
    EXPECT_EQ(SongKey::read(r.key->to_value()), r.key);
    // The four fields have the right types, yet the key is refused: a tonic of 300 is no pitch
    // class from 0 (C) to 11.
    EXPECT_FALSE(SongKey::read(json{{"tonic", 300}, {"scale", "x"}, {"name", "x"}, {"from", "x"}}));
    EXPECT_FALSE(SongKey::read(json::array()));
}

}  // namespace
}  // namespace bnk::sing::render
