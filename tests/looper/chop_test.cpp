// The chop pad: where a degree lands, the phrase cut out of a take, the renders, the
// settings' checks and texts, playing and the render cache.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "looper/chop.hpp"
#include "looper/mod.hpp"
#include "platform/sim/sim_platform.hpp"
#include "soundboard/mod.hpp"

namespace bnk::looper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Makes n samples of a tone at 48 kHz, starting at phase zero. The default level is well above the
// phrase finder's threshold, so only a test that passes its own level gets a tone that counts as
// silence.
std::vector<float> sine(double hz, std::size_t n, float level = 0.3f) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = level * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
    return out;
}
void append(std::vector<float>& to, const std::vector<float>& more) { to.insert(to.end(), more.begin(), more.end()); }

// The tonic nearest the sound's root is degree 0, and the shift is the target note minus the root.
// With root 62.3 in C the tonic is 60, so major degree 2 is note 64 and the shift is +1.7. Roots
// 65.9 and 66.1 lie on either side of the midpoint 66 and go to 60 and 72. An unknown scale name
// walks as major, and a sound without a root counts as 60 plus the key.
TEST(ChopTargets, DegreesWalkTheScaleFromTheNearestTonic) {
    struct Case {
        std::optional<float> root;
        std::uint8_t key;
        const char* scale;
        std::int32_t degree;
        std::int32_t note;
    };
    const Case cases[] = {
        {62.3f, 0, "major", 0, 60},   {62.3f, 0, "major", 1, 62},  {62.3f, 0, "major", 2, 64},
        {62.3f, 0, "major", -1, 59},  {62.3f, 0, "major", 7, 72},  {62.3f, 2, "majorPentatonic", 1, 64},
        {62.3f, 2, "majorPentatonic", 3, 69}, {62.3f, 0, "chromatic", 21, 81}, {62.3f, 0, "noSuchScale", 2, 64},
        {std::nullopt, 0, "major", 0, 60}, {std::nullopt, 7, "minor", 2, 70}, {65.9f, 0, "major", 0, 60},
        {66.1f, 0, "major", 0, 72},
    };
    for (const auto& c : cases) {
        const auto t = chop_target(c.root, c.key, c.scale, c.degree);
        EXPECT_EQ(t.note, c.note) << c.scale << " " << c.degree;
        EXPECT_NEAR(t.shift, c.note - (c.root ? *c.root : 60.0f + c.key), 1e-4);
    }
}

TEST(ChopPhrase, TheLastPhraseWithItsLeadInAndTail) {
    // Two seconds of silence, one syllable, 300 ms of quiet.
    std::vector<float> take(96000, 0.0f);
    append(take, sine(220.0, 24000));
    append(take, std::vector<float>(14400, 0.0f));
    auto p = find_last_phrase(take);
    ASSERT_TRUE(p);
    // The cut starts 1440 samples (30 ms) before the sound and ends 3840 samples (80 ms) after it.
    EXPECT_EQ(p->first, 96000u - 1440);
    EXPECT_EQ(p->second, 120000u + 3840);

    // Words 200 ms apart make one phrase; 300 ms apart, only the second is taken.
    for (auto [gap, starts_at_first] : {std::pair{9600u, true}, std::pair{14400u, false}}) {
        std::vector<float> words(48000, 0.0f);
        append(words, sine(220.0, 12000));
        append(words, std::vector<float>(gap, 0.0f));
        append(words, sine(220.0, 12000));
        const auto w = find_last_phrase(words);
        ASSERT_TRUE(w);
        EXPECT_EQ(w->first, starts_at_first ? 48000u - 1440 : 48000u + 12000 + gap - 1440) << gap;
    }

    // A 6 s phrase: 4 s from its start.
    std::vector<float> long_take(48000, 0.0f);
    // The 4 s limit counts the lead-in: the cut is 192000 samples from 30 ms before the tone, so
    // the end of the tone is what gets lost.
    append(long_take, sine(220.0, 288000));
    const auto l = find_last_phrase(long_take);
    ASSERT_TRUE(l);
    EXPECT_EQ(l->second - l->first, 192000u);
    EXPECT_EQ(l->first, 48000u - 1440);

    // A peak of 0.002 is about -54 dB, so the whole take counts as silence and there is no phrase
    // to return.
    EXPECT_FALSE(find_last_phrase(sine(220.0, 48000, 0.002f)));  // under -50 dB
    EXPECT_FALSE(find_last_phrase({}));
}

// Without formant keeping, the sound is resampled and its length is divided by the ratio: 9600
// samples at ratio 2 become 4800. A ratio within a hair of 1 returns the input unchanged. Forty
// semitones down would stretch it about 10 times, but the result stops at 8 times the input.
TEST(ChopRender, LengthsFollowTheMethod) {
    const auto x = sine(220.0, 9600);
    EXPECT_EQ(render_chop(x, 1.00005, false), x);
    EXPECT_EQ(render_chop(x, 2.0, false).size(), 4800u);
    EXPECT_EQ(render_chop(x, std::pow(2.0, -40.0 / 12.0), false).size(), 9600u * 8);
    const auto kept = render_chop(x, std::pow(2.0, 3.0 / 12.0), true);
    EXPECT_EQ(kept.size(), x.size());
    // A render of the right length could still be silent, so the peak is checked too.
    float peak = 0.0f;
    for (float v : kept) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.05f);
    // The tag has its top bit set, the sound's id from bit 8 up, and the degree plus 64 in the low
    // byte: -2 is stored as 62, which keeps negative degrees out of the id's bits.
    EXPECT_EQ(chop_voice_tag(5, -2), 0x8000'0000u | (5u << 8) | 62u);
}

// Gives each test a soundboard in its own folder, a looper joined to it, and two sounds: a chop
// pad with root 62.3 on keys 60 to 81, and a plain 440 Hz tone.
class ChopPad : public ::testing::Test {
protected:
    ChopPad() {
        fs::create_directories(dir);
        sb = soundboard::make_soundboard_state(soundboard::Library{}, dir, nullptr);
        looper = looper_load_state(engine, std::nullopt);
        looper->soundboard = sb;
        // 293.66 Hz is MIDI note 62, and the factor raises it by 0.3 semitone to match the root
        // given to the pad. The member plain holds this clip's id only until the second clip is
        // added.
        plain = soundboard::SoundLibrary::add_clip(*sb, "tone", sine(293.66 * std::pow(2.0, 0.3 / 12.0), 24000)).value().id;
        pad = set_sound_chop(*sb, plain, soundboard::ChopInfo{62.3f, false, true, 60, 81}).value().id;
        plain = soundboard::SoundLibrary::add_clip(*sb, "plain", sine(440.0, 24000)).value().id;
    }
    ~ChopPad() override {
        // The soundboard is shut down before its folder is deleted, so that it is no longer at
        // work there when the files go.
        soundboard::soundboard_shutdown(*sb);
        fs::remove_all(dir);
    }
    std::string set_error(std::uint32_t id, const json& patch) {
        auto r = apply_chop_settings(*looper, id, patch);
        return r ? "ok" : r.error();
    }
    // Reads the chop settings without checking that there are any, so it may be called only for a
    // sound that is a chop pad at that moment.
    soundboard::ChopInfo chop_of(std::uint32_t id) { return *soundboard::SoundLibrary::get(*sb, id).value().chop; }

    // The process id and the test's name make the folder unique, so tests running side by side do
    // not share files.
    fs::path dir = fs::temp_directory_path() / ("bnk-chop-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::shared_ptr<platform::sim::SimPlatform> platform = std::make_shared<platform::sim::SimPlatform>(false);
    std::shared_ptr<engine::EngineShared> engine = engine::EngineShared::create(platform, engine::EngineParams{});
    std::shared_ptr<soundboard::SoundboardState> sb;
    std::shared_ptr<LooperShared> looper;
    std::uint32_t pad = 0, plain = 0;
};

TEST_F(ChopPad, SettingsCheckTheirValuesAndChangeNothingOnARefusal) {
    struct Case {
        json patch;
        std::string answer;
    };
    const std::string range = "The keyboard range must go up from its low note, at most 22 keys";
    // The cases run in order on one pad, and both ends of the range count: 40 to 62 is 23 keys and
    // is refused, 40 to 61 is 22 and is accepted. In the last case a null low and a text for
    // formant are passed over, while midi in the same patch still takes effect.
    const Case cases[] = {
        {{{"low", 40}, {"high", 62}}, range},
        {{{"low", 60}, {"high", 59}}, range},
        {{{"low", 128}}, "low must be a MIDI note 0 to 127"},
        {{{"high", -1}}, "high must be a MIDI note 0 to 127"},
        {{{"high", 70.5}}, "high must be a MIDI note 0 to 127"},
        {{{"low", "60"}}, "low must be a MIDI note 0 to 127"},
        {{{"low", 40}, {"high", 61}}, "ok"},
        {{{"low", nullptr}, {"formant", "yes"}, {"midi", false}}, "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(set_error(pad, c.patch), c.answer) << c.patch.dump();
    const auto info = chop_of(pad);
    EXPECT_EQ(info.low, 40);
    EXPECT_EQ(info.high, 61);
    EXPECT_FALSE(info.formant);
    EXPECT_FALSE(info.midi);
    EXPECT_EQ(info.root, 62.3f);
    EXPECT_EQ(set_error(999, json::object()), "No sound with id 999");

    // "chop": false makes the sound plain; "chop": true on a plain sound finds its root.
    ASSERT_EQ(set_error(pad, {{"chop", false}}), "ok");
    EXPECT_FALSE(soundboard::SoundLibrary::get(*sb, pad).value().chop);
    EXPECT_EQ(soundboard::SoundLibrary::get(*sb, pad).value().serialize().find("\"chop\""), std::string::npos);
    ASSERT_EQ(set_error(plain, {{"chop", true}}), "ok");
    const auto made = chop_of(plain);
    ASSERT_TRUE(made.root);
    // 440 Hz is MIDI note 69; the root is measured from the audio, hence the tolerance.
    EXPECT_NEAR(*made.root, 69.0f, 0.2f);
    EXPECT_EQ(made.low, 60);
    EXPECT_EQ(made.high, 81);  // 22 keys: a fresh pad accepts its own range
}

// Keys 60 to 84 are 25, more than a patch may set. A patch that leaves the range alone is still
// accepted, but naming low brings the check back even when its value stays 60.
TEST_F(ChopPad, AStoredWideRangeStaysUntilThePatchMovesIt) {
    ASSERT_TRUE(set_sound_chop(*sb, pad, soundboard::ChopInfo{62.3f, false, true, 60, 84}));
    EXPECT_EQ(set_error(pad, {{"formant", true}}), "ok");
    EXPECT_EQ(chop_of(pad).high, 84);
    EXPECT_EQ(set_error(pad, {{"low", 60}}), "The keyboard range must go up from its low note, at most 22 keys");
}

TEST_F(ChopPad, PlayChecksAndTheCacheHoldsAtMost48Notes) {
    struct Case {
        std::uint32_t id;
        std::int32_t degree;
        std::string answer;
    };
    const Case cases[] = {
        {pad, -15, "degree must be between -14 and 21"},
        {pad, 22, "degree must be between -14 and 21"},
        {999, 0, "No sound with id 999"},
        {plain, 0, "\"plain\" is not a chop pad"},
        {pad, 0, "ok"},
    };
    for (const auto& c : cases) {
        auto r = chop_play_note(*looper, c.id, c.degree, 1.0f);
        EXPECT_EQ(r ? std::string("ok") : r.error(), c.answer) << c.degree;
    }
    // Takes the runtime lock itself, so the blocks that look into the cache release theirs before
    // this is called again.
    auto cached = [&] {
        std::lock_guard g(looper->runtime_m);
        return looper->rt.chops.size();
    };
    // The refused plays left nothing behind; the one note is from the accepted play.
    EXPECT_EQ(cached(), 1u);
    // Degree 0 retunes to the nearest tonic: 62.3 comes out a C (shorter when resampled).
    {
        std::lock_guard g(looper->runtime_m);
        const auto note = looper->rt.chops.find({"major", pad, 0, 0, false});
        ASSERT_TRUE(note);
        EXPECT_EQ(note->name, "tone +0");
        // Going down 2.3 semitones gives a ratio of about 0.876, so 24000 samples become about
        // 27410.
        EXPECT_EQ(note->samples.size(), static_cast<std::size_t>(24000 / std::pow(2.0, -2.3 / 12.0)));
    }
    // A settings change drops the sound's notes.
    ASSERT_EQ(set_error(pad, {{"formant", false}}), "ok");
    EXPECT_EQ(cached(), 0u);

    // 36 degrees in two keys: the 49th distinct note empties the cache first.
    std::size_t distinct = 0;
    // Degrees -14 to 21 give 36 notes in key 0, and 13 more in key 1 make 49. The cache was
    // emptied just before, so the first 48 fill it and the last one is left alone in it. The clips
    // are empty because only their keys matter here.
    for (std::uint8_t key : {0, 1})
        for (std::int32_t d = kChopLowestDegree; d <= kChopHighestDegree && distinct < 49; ++d) {
            std::lock_guard g(looper->runtime_m);
            looper->rt.chops.insert({"major", pad, d, key, false},
                                    std::make_shared<const soundboard::DecodedClip>(soundboard::DecodedClip{"n", {}}));
            ++distinct;
        }
    EXPECT_EQ(cached(), 1u);
}

// Each key above the pad's low note is one scale degree, not one semitone: note 61 is 61 - 60 =
// degree 1. The 22 keys from 60 to 81 thus reach degree 21, the highest that can be played. A note
// outside the range, or a pad with midi off, gives false.
TEST_F(ChopPad, MidiNotesPlayTheFirstPadWhoseRangeHoldsThem) {
    EXPECT_TRUE(chop_play_midi_note(*looper, 61, 1));
    {
        std::lock_guard g(looper->runtime_m);
        EXPECT_TRUE(looper->rt.chops.find({"major", pad, 1, 0, false}));
    }
    EXPECT_FALSE(chop_play_midi_note(*looper, 59, 100));
    EXPECT_FALSE(chop_play_midi_note(*looper, 82, 100));
    ASSERT_EQ(set_error(pad, {{"midi", false}}), "ok");
    EXPECT_FALSE(chop_play_midi_note(*looper, 61, 100));
}

// This engine has no replay buffer, so the grab must come back as an error with a readable text.
TEST_F(ChopPad, GrabWithoutTheReplayBuffer) {
    auto r = chop_grab_from_replay(*looper);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The replay buffer is not available in this process");
}

}  // namespace
}  // namespace bnk::looper
