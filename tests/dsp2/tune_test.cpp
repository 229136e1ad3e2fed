// Live tune, harmony voices and the doubler.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp2/signals.hpp"
#include "engine/dsp/doubler.hpp"
#include "engine/dsp/harmony.hpp"
#include "engine/dsp/tune.hpp"

namespace bnk::engine::dsp {
namespace {

// Note 69 is 440 Hz and twelve notes double the frequency, so fractions of a note are cents:
// hz_of(61.4f) is 440 * 2^(-7.6 / 12), about 283.7 Hz, a tone 40 cents above note 61.
float hz_of(float midi) { return 440.0f * std::exp2((midi - 69.0f) / 12.0f); }

// Makes one detection with a fresh tracker, so the reading doesn't lean on the pitch the block
// itself reports. x must have kWindow readable samples; callers that measure a tail start 2048
// samples before the end, which is enough only while kWindow is no larger. An unvoiced window
// gives 0, which fails the note comparisons made on it.
float pitch_of(const float* x) {
    PitchTracker t;
    t.push(std::span<const float>(x, PitchTracker::kWindow));
    const PitchEstimate e = t.detect();
    return e.voiced ? midi_note(e.hz) : 0.0f;
}

// Runs a signal through the block in 480-frame blocks; returns the processed signal and,
// when asked, the wet buffer of every block one after the other.
struct TuneRun {
    std::vector<float> out;
    std::vector<float> wet;
    TuneStatus last;
};
// The block works in place on r.out, which starts as a copy of x. A remainder shorter than 480
// samples is never processed and would keep the raw input, so tests that look at the tail use
// lengths that are multiples of 480.
TuneRun run(TuneBlock& tb, const std::vector<float>& x) {
    TuneRun r{x, std::vector<float>(x.size(), 0.0f), {}};
    for (std::size_t pos = 0; pos + 480 <= x.size(); pos += 480) {
        r.last = tb.process(r.out.data() + pos, 480);
        const auto w = tb.wet();
        // Blocks with an empty wet buffer leave their stretch of r.wet at zero, so positions in
        // wet and out stay aligned.
        std::copy(w.begin(), w.end(), r.wet.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    return r;
}

// With no glide time and no humanize the whole deviation is corrected at once, so tests can
// compare against exact notes. Tests that need something else change single fields of this.
TuneParams tuning() {
    TuneParams p;
    p.enabled = true;
    p.speed_ms = 0.0f;
    p.humanize = 0.0f;
    return p;
}

// ---- target notes, scales, patterns --------------------------------------------------------

TEST(TuneTargets, NearestScaleNoteWithHysteresisAndMidiTarget) {
    // current is the note held so far. It stays while its distance is at most that of the nearest
    // scale note plus 0.15: from 60.9 the nearest is 0.9 away, so the limit is 1.05 and 62 at 1.1
    // is let go. A midi_target of -1 means no key; a real one beats the held note, as in the last
    // row, where 62 is held but 64 is chosen.
    struct Case { float midi; std::optional<std::int32_t> current; std::int16_t midi_target; std::uint8_t key, scale; int note; };
    const Case cases[] = {
        {61.4f, std::nullopt, -1, 0, 0, 62},  // C# +40: D is nearer than C
        {60.95f, 62, -1, 0, 0, 62},           // 1.05 away from 62, within 0.95 + 0.15
        {60.9f, 62, -1, 0, 0, 60},            // 1.1 away: moves to C
        {61.0f, std::nullopt, -1, 0, 0, 60},  // a tie: the lower note
        {61.0f, 61, -1, 0, 0, 60},            // a current target outside the scale does not hold
        {66.2f, std::nullopt, -1, 0, 9, 67},  // C major pentatonic: F# goes to G
        {63.0f, std::nullopt, -1, 0, 3, 63},  // chromatic
        {63.2f, std::nullopt, -1, 2, 1, 64},  // D minor: D# is not in it, E is nearer than D
        {51.3f, std::nullopt, 64, 0, 0, 52},  // MIDI key's pitch class nearest the voice
        {70.0f, std::nullopt, 200, 0, 0, 67}, // key above 127 acts as 127 (G)
        {60.0f, 62, 64, 0, 0, 64},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(choose_target_note(c.midi, c.current, c.midi_target, c.key, c.scale), c.note) << c.midi;
    }
}

TEST(TuneTargets, ScaleTablesAndSteps) {
    EXPECT_EQ(scale_index("major"), 0);
    EXPECT_EQ(scale_index("blues"), 11);
    EXPECT_EQ(scale_index("harmonicMinor"), 2);
    EXPECT_EQ(scale_index("nonsense"), 0);
    // Blues in A: A C D D# E G.
    for (int n : {57, 60, 62, 63, 64, 67}) EXPECT_TRUE(note_in_scale(n, 9, 11)) << n;
    // Together with the list above this covers the twelve notes from 57 to 68 once each, so a
    // wrong entry anywhere in the table shows up.
    for (int n : {58, 59, 61, 65, 66, 68}) EXPECT_FALSE(note_in_scale(n, 9, 11)) << n;
    // Note -1 has pitch class 11, the root of key 11, so it must count as in the scale.
    EXPECT_TRUE(note_in_scale(-1, 11, 0));  // negative notes wrap
    // Harmony intervals in C major from E: up two degrees is G, down two is C.
    EXPECT_EQ(move_scale_steps(64, 2, 0, 0), 67);
    EXPECT_EQ(move_scale_steps(64, -2, 0, 0), 60);
    EXPECT_EQ(move_scale_steps(64, 0, 0, 0), 64);
    // Note 61 is no scale note, so the first step up only reaches the nearest one above it, 62,
    // and doesn't go on to 64.
    EXPECT_EQ(move_scale_steps(61, 1, 0, 0), 62);  // from outside the scale to its next note
}

TEST(TuneTargets, PatternNotesAndStepLengths) {
    // At 120 beats a minute and 48000 samples a second a beat is 24000 samples. Rate 0 is a whole
    // beat, 1 a half, 2 a quarter and 3 a third of it.
    EXPECT_DOUBLE_EQ(pattern_step_samples(120.0f, 1), 12000.0);
    EXPECT_DOUBLE_EQ(pattern_step_samples(120.0f, 0), 24000.0);
    EXPECT_DOUBLE_EQ(pattern_step_samples(120.0f, 2), 6000.0);
    EXPECT_DOUBLE_EQ(pattern_step_samples(120.0f, 3), 8000.0);
    // Extreme tempos are limited: 1000 acts as 400 and 1 as 20, which keeps a step from becoming
    // uselessly short or long.
    EXPECT_DOUBLE_EQ(pattern_step_samples(1000.0f, 0), pattern_step_samples(400.0f, 0));
    EXPECT_DOUBLE_EQ(pattern_step_samples(1.0f, 0), pattern_step_samples(20.0f, 0));
    struct Case { std::uint8_t kind; std::vector<int> notes; };
    const Case cases[] = {
        {pattern_kind_index("arpUp"), {60, 64, 67, 72, 60}},
        {pattern_kind_index("arpDown"), {72, 67, 64, 60}},
        {pattern_kind_index("arpUpDown"), {60, 64, 67, 72, 67, 64, 60}},
        {pattern_kind_index("trill"), {60, 62}},
        {pattern_kind_index("trillDown"), {60, 59}},
        {pattern_kind_index("fifths"), {60, 67}},
        {pattern_kind_index("octaves"), {60, 72}},
        {pattern_kind_index("steps"), {60, 62, 64, 65, 67, 65, 64, 62, 60}},
        {pattern_kind_index("unknown"), {60, 64, 67, 72}},
    };
    for (const Case& c : cases) {
        // Lists longer than one cycle also check the wrap. The up and down arpeggio has six steps,
        // with top and bottom sung once per cycle, so step 6 is 60 again; a plain arpeggio wraps
        // after four.
        for (std::size_t i = 0; i < c.notes.size(); ++i) {
            EXPECT_EQ(pattern_note(60, i, c.kind, 0, 0), c.notes[i]) << int(c.kind) << " step " << i;
        }
    }
    EXPECT_EQ(pattern_rate_index("1/4"), 0);
    EXPECT_EQ(pattern_rate_index("1/16"), 2);
    EXPECT_EQ(pattern_rate_index("1/8t"), 3);
    // An unknown rate falls back to index 1, half a beat, and not to index 0 as unknown scales and
    // pattern kinds do.
    EXPECT_EQ(pattern_rate_index("x"), 1);
}

// ---- live tune -------------------------------------------------------------------------

TEST(LiveTune, PullsTheVoiceToTheTargetNote) {
    TuneBlock tb(tuning());
    const TuneRun r = run(tb, testing::voice_tone(hz_of(61.4f), 48000 / 2));
    EXPECT_EQ(r.last.target, 62);
    EXPECT_TRUE(r.last.valid);
    EXPECT_TRUE(r.last.voiced);
    EXPECT_NEAR(r.last.midi, 61.4f, 0.02f);
    // The voice at 61.4 is 0.6 semitones below 62, which is 60 cents upwards.
    EXPECT_NEAR(r.last.correction_cents, 60.0f, 2.0f);
    EXPECT_NEAR(r.last.output_midi, 62.0f, 0.02f);
    EXPECT_NEAR(pitch_of(r.out.data() + r.out.size() - 2048), 62.0f, 0.05f);
    EXPECT_TRUE(r.wet.empty() || testing::peak(r.wet.data(), r.wet.size()) == 0.0f);
}

// Three blocks hear the same voice and are compared at the first voiced hop, where the correction
// starts from zero. A hop is 240 samples, 5 ms, so a glide of 100 ms covers 1 - exp(-0.05), about
// 4.9 percent: roughly 0.029 of the 0.6 semitones.
TEST(LiveTune, SpeedZeroReachesTheDeviationInOneHopAndSpeedGlides) {
    TuneBlock fast(tuning());
    TuneParams slow_p = tuning();
    slow_p.speed_ms = 100.0f;
    TuneBlock slow(slow_p);
    TuneParams hard_p = slow_p;
    hard_p.hard = true;
    TuneBlock hard(hard_p);
    std::vector<float> x = testing::voice_tone(hz_of(61.4f), 4800);
    std::vector<float> a = x, b = x, c = x;
    // Feed until the first voiced hop, hop by hop.
    std::size_t pos = 0;
    for (; pos < x.size(); pos += 240) {
        const TuneStatus s = fast.process(a.data() + pos, 240);
        slow.process(b.data() + pos, 240);
        hard.process(c.data() + pos, 240);
        // Leaves only after all three blocks have taken this hop; leaving earlier would put the
        // other two a hop behind. pos then stays below x.size(), which the check after the loop
        // uses to tell that a voiced hop was found.
        if (s.voiced) break;
    }
    ASSERT_LT(pos, x.size());
    // Uses the pitch the block measured and not the nominal 61.4, so a small tracking error
    // doesn't count against the tight tolerances.
    const float dev = 62.0f - fast.status().midi;
    EXPECT_NEAR(fast.correction(), dev, 1e-4f);
    // The hard setting overrides the 100 ms speed and acts like speed zero.
    EXPECT_NEAR(hard.correction(), dev, 1e-4f);
    EXPECT_NEAR(slow.correction(), dev * (1.0f - std::exp(-5.0f / 100.0f)), 1e-3f);
}

TEST(LiveTune, HumanizeLeavesAHeldNoteCloseToItsTarget) {
    TuneParams p = tuning();
    p.speed_ms = 20.0f;
    p.humanize = 1.0f;
    TuneBlock tb(p);
    // 10 cents flat of D, held: after the hold the correction glides back towards 0.
    const TuneRun r = run(tb, testing::voice_tone(hz_of(61.9f), 48000 * 3));
    EXPECT_EQ(r.last.target, 62);
    EXPECT_LT(std::fabs(tb.correction()), 0.01f);
    // Without humanize the same voice is corrected fully.
    TuneBlock plain(tuning());
    run(plain, testing::voice_tone(hz_of(61.9f), 48000));
    EXPECT_NEAR(plain.correction(), 0.1f, 0.01f);
}

TEST(LiveTune, SilenceDropsTheTargetAfterSixtyMilliseconds) {
    TuneBlock tb(tuning());
    run(tb, testing::voice_tone(hz_of(64.0f), 9600));
    ASSERT_EQ(tb.target(), 64);
    std::vector<float> silence(240, 0.0f);
    // The tracker's window still holds the voice for a while; count the unvoiced hops.
    int unvoiced = 0;
    // The target is checked before each hop, so the hop that drops it is still counted. The limit
    // of 40 hops, 200 ms, ends the loop if the target is never dropped.
    for (int i = 0; i < 40 && tb.target(); ++i) {
        std::fill(silence.begin(), silence.end(), 0.0f);  // the block writes its output here
        const TuneStatus s = tb.process(silence.data(), 240);
        if (!s.voiced) ++unvoiced;
        // On an unvoiced hop the status shows no target, although tb.target() still holds the note
        // until the time is up.
        EXPECT_FALSE(s.target.has_value() && !s.voiced);
    }
    EXPECT_FALSE(tb.target().has_value());
    // Twelve hops of 5 ms are the 60 ms.
    EXPECT_EQ(unvoiced, 12);
}

TEST(LiveTune, PatternWalksTheArpeggioFromThePhraseStart) {
    TuneParams p = tuning();
    p.pattern_enabled = true;
    p.pattern_kind = 0;  // arpUp
    p.pattern_rate = 2;  // 1/16 at 120: 6000 samples
    TuneBlock tb(p);
    // Four steps of 6000 samples bring the pattern back to its first note. The extra 4800 leave
    // room for the time before the phrase starts, so the final 0 is reached.
    const std::vector<float> x = testing::voice_tone(hz_of(60.0f), 6000 * 4 + 4800);
    std::vector<float> y = x;
    std::vector<std::int32_t> offsets;
    for (std::size_t pos = 0; pos + 480 <= y.size(); pos += 480) {
        tb.process(y.data() + pos, 480);
        offsets.push_back(tb.pattern_offset());
    }
    // Offsets in order: 0, 4 (E), 7 (G), 12 (C above).
    std::vector<std::int32_t> seen;
    for (std::int32_t o : offsets) {
        // Keeps only changes. Offsets are read every 480 samples, far less than a step, so no step
        // is missed.
        if (seen.empty() || seen.back() != o) seen.push_back(o);
    }
    EXPECT_EQ(seen, (std::vector<std::int32_t>{0, 4, 7, 12, 0}));
    // The shifted voice follows the pattern: in the third step it sings G.
    const std::size_t third = 6000 * 2 + 1500 + 720 + 2000;  // phrase start, latency, margin
    // The window starts at sample 16220. With the phrase starting near 1500 and 720 samples of
    // latency, the third step is heard from about 14220 to 20220, so the whole window lies inside
    // it.
    EXPECT_NEAR(pitch_of(y.data() + third), 67.0f, 0.1f);
}

TEST(LiveTune, VibratoIsLimitedToOneSemitone) {
    TuneParams a = tuning(), b = tuning();
    a.vibrato_cents = 150.0f;
    b.vibrato_cents = 100.0f;
    TuneBlock ta(a), tb(b);
    const std::vector<float> x = testing::voice_tone(hz_of(62.0f), 24000);
    // The outputs can match sample for sample only if 150 cents is cut to the same depth as 100.
    EXPECT_EQ(run(ta, x).out, run(tb, x).out);
}

TEST(LiveTune, TunerOnlyShowsThePitchWithoutCorrecting) {
    TuneParams p;
    p.tuner = true;
    TuneBlock tb(p);
    const std::vector<float> x = testing::voice_tone(hz_of(61.4f), 9600);
    const TuneRun r = run(tb, x);
    EXPECT_EQ(r.out, x);  // untouched, undelayed
    EXPECT_TRUE(r.last.valid);
    EXPECT_TRUE(r.last.voiced);
    EXPECT_NEAR(r.last.hz, hz_of(61.4f), 0.3f);
    EXPECT_NEAR(r.last.midi, 61.4f, 0.02f);
    EXPECT_GT(r.last.clarity, 0.9f);
    EXPECT_FALSE(r.last.target.has_value());
    EXPECT_EQ(r.last.correction_cents, 0.0f);
    EXPECT_EQ(r.last.output_midi, r.last.midi);

    // track_block gives the same reading from one detection.
    TuneBlock other(p);
    const TuneStatus s = other.track_block(x.data(), x.size());
    EXPECT_TRUE(s.valid);
    EXPECT_NEAR(s.midi, 61.4f, 0.02f);
    EXPECT_FALSE(s.target.has_value());

    // Nothing on: nothing tracked, status zero.
    TuneBlock idle(TuneParams{});
    std::vector<float> y = x;
    const TuneStatus z = idle.process(y.data(), 480);
    EXPECT_FALSE(z.valid);
    EXPECT_EQ(z.hz, 0.0f);
}

TEST(LiveTune, MixBlendsTheDryVoiceDelayedByTheLatency) {
    TuneParams p = tuning();
    // A mix of 0 leaves only the dry voice, which still comes 720 samples, 15 ms, late so that it
    // would line up with the tuned one.
    p.mix = 0.0f;
    TuneBlock tb(p);
    const std::vector<float> x = testing::voice_tone(hz_of(61.4f), 9600);
    const TuneRun r = run(tb, x);
    for (std::size_t k = 720; k < x.size(); ++k) ASSERT_EQ(r.out[k], x[k - 720]) << k;
    for (std::size_t k = 0; k < 720; ++k) ASSERT_EQ(r.out[k], 0.0f);
}

TEST(LiveTune, SwitchingTuningResetsTheBlock) {
    TuneBlock tb(tuning());
    run(tb, testing::voice_tone(hz_of(61.4f), 9600));
    ASSERT_TRUE(tb.target().has_value());
    TuneParams off = tuning();
    off.enabled = false;
    tb.apply_params(off);
    EXPECT_FALSE(tb.target().has_value());
    EXPECT_EQ(tb.correction(), 0.0f);
    EXPECT_FALSE(tb.status().valid);
    // Equal parameters change nothing.
    tb.apply_params(off);
    EXPECT_TRUE(tune_params_equal(tb.params(), off));
    TuneParams nan = off;
    // NaN is unequal even to itself, so a parameter set holding one never counts as unchanged, not
    // even against itself.
    nan.speed_ms = NAN;
    EXPECT_FALSE(tune_params_equal(nan, nan));
}

// ---- harmony voices ------------------------------------------------------------------------

TuneParams harmony_on() {
    // Tuning stays off here, so the lead passes through unchanged and the harmony is heard only in
    // the wet buffer. The interval of 2 counts scale steps unless semitones is set.
    TuneParams p;
    p.harmony_active = true;
    p.voices[0].enabled = true;
    p.voices[0].interval = 2;
    p.voices[0].gain = 1.0f;
    p.voices[0].humanize = 0.0f;
    return p;
}

TEST(Harmony, VoicesSingTheIntervalInTheScale) {
    struct Case { std::int32_t interval; bool semitones; int note; };
    // The same interval of 2 from E gives G, 67, in scale steps but F#, 66, in semitones; the
    // latter may leave the scale.
    for (const Case c : {Case{2, false, 67}, Case{-2, false, 60}, Case{2, true, 66}, Case{-12, true, 52}}) {
        TuneParams p = harmony_on();
        p.voices[0].interval = c.interval;
        p.voices[0].semitones = c.semitones;
        TuneBlock tb(p);
        const TuneRun r = run(tb, testing::voice_tone(hz_of(64.0f), 24000));
        ASSERT_TRUE(r.last.harmony[0].has_value()) << c.interval;
        EXPECT_EQ(*r.last.harmony[0], c.note) << c.interval;
        EXPECT_FALSE(r.last.harmony[1].has_value());
        EXPECT_NEAR(pitch_of(r.wet.data() + r.wet.size() - 2048), static_cast<float>(c.note), 0.1f) << c.interval;
        EXPECT_EQ(r.out, testing::voice_tone(hz_of(64.0f), 24000));  // the lead is untouched
    }
}

TEST(Harmony, MidiNotesSetTheShiftAndLevel) {
    TuneParams p = harmony_on();
    p.notes_midi = true;
    // A note of -1 leaves that voice without a note: voice 1 stays at level 0 although its MIDI
    // level is 1.
    p.midi_notes = {67, -1, -1, -1};
    p.midi_levels = {0.5f, 1.0f, 1.0f, 1.0f};
    TuneBlock tb(p);
    const TuneRun r = run(tb, testing::voice_tone(hz_of(60.3f), 24000));
    EXPECT_EQ(r.last.harmony[0], 67);
    // The shift is measured from the sung pitch, not from its rounded note: 67 - 60.3 is 6.7, so
    // the voice lands on 67 even when the singer is off.
    EXPECT_NEAR(tb.harmony().shift(0), 6.7f, 0.02f);
    EXPECT_NEAR(tb.harmony().level(0), 0.5f, 1e-5f);
    EXPECT_EQ(tb.harmony().level(1), 0.0f);
    EXPECT_NEAR(pitch_of(r.wet.data() + r.wet.size() - 2048), 67.0f, 0.1f);
}

TEST(Harmony, LevelsAreClampedAndDelaysFollowHumanize) {
    TuneParams p = harmony_on();
    p.voices[0].gain = 10.0f;
    TuneBlock tb(p);
    run(tb, testing::voice_tone(hz_of(64.0f), 24000));
    EXPECT_FLOAT_EQ(tb.harmony().level(0), 4.0f);

    EXPECT_EQ(harmony_delay_samples(3, 1.0f), 1440u);
    EXPECT_EQ(harmony_delay_samples(0, 1.0f), 780u);
    EXPECT_EQ(harmony_delay_samples(1, 0.5f), 720u);
    EXPECT_EQ(harmony_delay_samples(2, 0.0f), 0u);
    EXPECT_EQ(harmony_delay_samples(3, 3.0f), 1440u);
    p.voices[3].humanize = 1.0f;
    TuneBlock d(p);
    // The delay is set by the constructor, before any audio has run and without the voice being
    // enabled.
    EXPECT_EQ(d.harmony().delay_samples(3), 1440u);
}

TEST(Harmony, StopsAfterTheSingerAndResetsWhenSwitchedOff) {
    TuneBlock tb(harmony_on());
    run(tb, testing::voice_tone(hz_of(64.0f), 24000));
    ASSERT_GT(tb.harmony().level(0), 0.0f);
    // Silence: the tracker keeps the voice a few hops, the latency three more, then the
    // voice falls by a sixth of its gain per hop.
    std::vector<float> silence(240, 0.0f);
    std::vector<float> levels;
    for (int i = 0; i < 40; ++i) {
        // The buffer needs no refill between hops: with tuning off the lead comes back as it went
        // in, so it stays silent.
        tb.process(silence.data(), 240);
        levels.push_back(tb.harmony().level(0));
    }
    EXPECT_EQ(levels.back(), 0.0f);
    std::size_t falling = 0;
    for (float l : levels) {
        if (l > 0.0f && l < 1.0f) ++falling;
    }
    EXPECT_EQ(falling, 5u);  // 5/6 .. 1/6, then 0
    // Harmony off: the bank fades and then rests, the block no longer needs to run.
    TuneParams off = harmony_on();
    off.harmony_active = false;
    tb.apply_params(off);
    // The voice's level is already 0 here, yet the block must go on being processed until its bank
    // has come to rest.
    EXPECT_TRUE(tb.tails_sounding());
    for (int i = 0; i < 10; ++i) tb.process(silence.data(), 240);
    EXPECT_FALSE(tb.tails_sounding());
    EXPECT_TRUE(tb.wet().empty() || testing::peak(tb.wet().data(), tb.wet().size()) == 0.0f);
}

// ---- doubler -------------------------------------------------------------------------------

TEST(Doubler, DepthsAndCentres) {
    DoublerParams p;
    p.delay_ms = 25.0f;
    p.width = 1.0f;
    p.detune_cents = 25.0f;
    const Doubler::Geometry g = Doubler(p).geometry();
    EXPECT_NEAR(g.depth[0], 358.4f, 0.2f);
    EXPECT_NEAR(g.depth[1], 236.4f, 0.2f);
    EXPECT_NEAR(g.depth[2], 483.1f, 0.2f);
    // At 25 ms the middle is 1200 samples and full width puts the first copy at 0.65 of that, 780.
    // It is raised to its depth plus 480, 358.4 + 480 = 838.4, so the swinging delay stays at 480
    // samples or more.
    EXPECT_NEAR(g.centre[0], 838.4f, 0.2f);  // 780 raised off the floor
    EXPECT_NEAR(g.centre[1], 1620.0f, 0.01f);
    EXPECT_NEAR(g.centre[2], 1200.0f, 0.01f);
    p.detune_cents = 0.0f;
    p.width = 0.5f;
    const Doubler::Geometry z = Doubler(p).geometry();
    for (float d : z.depth) EXPECT_EQ(d, 0.0f);
    EXPECT_NEAR(z.centre[0], 0.825f * 1200.0f, 0.01f);
    EXPECT_NEAR(z.centre[1], 1.175f * 1200.0f, 0.01f);
    p.delay_ms = 100.0f;  // acts as 40 ms
    // 40 ms is 1920 samples. The third copy sits at the middle delay, whatever the width.
    EXPECT_NEAR(Doubler(p).geometry().centre[2], 1920.0f, 0.01f);
}

TEST(Doubler, CopiesArePureDelaysWithoutDetune) {
    // With no width the copies fall on the same sample and add up, each at 0.7071: two give 1.414,
    // three 2.121. A count of 0 acts as two.
    struct Case { std::uint8_t copies; float mix; float expect; };
    for (const Case c : {Case{2, 1.0f, 2.0f * 0.70710677f}, Case{3, 1.0f, 3.0f * 0.70710677f}, Case{0, 1.0f, 2.0f * 0.70710677f},
                         Case{2, 0.0f, 0.0f}}) {
        DoublerParams p;
        p.delay_ms = 20.0f;
        p.width = 0.0f;
        p.detune_cents = 0.0f;
        p.copies = c.copies;
        p.mix = c.mix;
        p.enabled = true;
        Doubler d(p);
        std::vector<float> lead(2400, 0.0f), wet(2400, 0.0f);
        // A single unit sample shows each copy's delay and level directly; 20 ms puts it at index
        // 960.
        lead[0] = 1.0f;
        d.process(lead.data(), wet.data(), wet.size());
        EXPECT_NEAR(wet[960], c.expect, 1e-6f) << int(c.copies);
        // Clears the one expected sample, so the peak check proves that everything else is exactly
        // zero.
        wet[960] = 0.0f;
        EXPECT_EQ(testing::peak(wet.data(), wet.size()), 0.0f);
    }
}

TEST(Doubler, InTheTuneBlockItFadesInAndOut) {
    TuneParams p;
    p.doubler.enabled = true;
    TuneBlock tb(p);
    const std::vector<float> x = testing::voice_tone(hz_of(60.0f), 9600);
    const TuneRun r = run(tb, x);
    EXPECT_EQ(r.out, x);
    EXPECT_EQ(tb.wet().size(), 480u);
    // Looks at the second half only, leaving the first 4800 samples for the copies' delay and the
    // fade in.
    EXPECT_GT(testing::peak(r.wet.data() + 4800, 4800), 0.1f);
    EXPECT_FALSE(r.last.valid);  // nothing needs the pitch
    TuneParams off = p;
    off.doubler.enabled = false;
    tb.apply_params(off);
    std::vector<float> silence(480, 0.0f);
    tb.process(silence.data(), 480);
    // After one block of 480 the tail is still sounding; within two more, 30 ms in all, it must
    // have ended.
    EXPECT_TRUE(tb.tails_sounding());
    tb.process(silence.data(), 480);
    tb.process(silence.data(), 480);
    EXPECT_FALSE(tb.tails_sounding());
}

}  // namespace
}  // namespace bnk::engine::dsp
