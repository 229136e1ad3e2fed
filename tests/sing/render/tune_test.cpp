// The tune step: notes cut from a pitch track (short runs, gaps, ties, hysteresis), the
// corrections each mode makes on a synthetic voice, its length and timing, and the key.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>

#include "engine/dsp/pitch_tracker.hpp"
#include "harness/harness.hpp"
#include "sing/render/fixtures.hpp"
#include "sing/render/tune.hpp"

namespace bnk::sing::render {
namespace {

PitchTrack steady_track(std::size_t lead, std::size_t voiced, float pitch, std::size_t after = 20) {
    PitchTrack t(lead + voiced + after);
    for (std::size_t k = lead; k < lead + voiced; ++k) t[k] = {pitch, 48000.0f / 261.6f, true};
    return t;
}

TEST(TuneNotes, RunsOfEightHopsOrMoreBecomeNotes) {
    const TuneParams chromatic{1.0f, 0, kChromatic, TuneMode::Natural};
    EXPECT_TRUE(find_take_notes(steady_track(10, 7, 60.2f), chromatic).empty());
    const auto eight = find_take_notes(steady_track(10, 8, 60.2f), chromatic);
    ASSERT_EQ(eight.size(), 1u);
    EXPECT_EQ(eight[0].start, 10u);
    EXPECT_EQ(eight[0].end, 18u);
    EXPECT_EQ(eight[0].target, 60);
    EXPECT_NEAR(eight[0].centre, 60.2f, 1e-5f);

    // Three unvoiced hops inside a phrase keep it one run; four split it in two.
    for (const auto& [gap, runs] : {std::pair{3u, 1u}, std::pair{4u, 2u}}) {
        PitchTrack t = steady_track(5, 40, 64.1f);
        for (std::size_t k = 20; k < 20 + gap; ++k) t[k] = {};
        EXPECT_EQ(find_take_notes(t, chromatic).size(), runs) << gap;
    }
}

TEST(TuneNotes, SnapsToTheNearestNoteOfTheKeyWithTiesDownAndHysteresis) {
    const TuneParams c_major{1.0f, 0, 0, TuneMode::Natural};
    struct Case {
        float pitch;
        int target;
    };
    for (const Case c : {Case{60.4f, 60}, Case{61.4f, 62}, Case{61.0f, 60}, Case{63.6f, 64}}) {
        const auto notes = find_take_notes(steady_track(4, 60, c.pitch), c_major);
        ASSERT_EQ(notes.size(), 1u) << c.pitch;
        EXPECT_EQ(notes[0].target, c.target) << c.pitch;
    }
    // A voice drifting from 60.40 to 60.55 stays on 60: 61 is closer by only 0.1.
    PitchTrack drift(120);
    for (std::size_t k = 0; k < 100; ++k) drift[k] = {60.40f + 0.15f * static_cast<float>(k) / 99.0f, 183.0f, true};
    const auto notes = find_take_notes(drift, TuneParams{1.0f, 0, kChromatic, TuneMode::Natural});
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].target, 60);

    // A blip shorter than 8 hops between two notes joins the note before it.
    PitchTrack blip(200);
    for (std::size_t k = 0; k < 190; ++k) blip[k] = {k < 80 ? 60.0f : k < 85 ? 64.0f : 67.0f, 183.0f, true};
    const auto two = find_take_notes(blip, TuneParams{1.0f, 0, kChromatic, TuneMode::Hard});
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].target, 60);
    EXPECT_EQ(two[1].target, 67);
    EXPECT_EQ(two[0].end, two[1].start);
}

TEST(TuneNotes, NoteCentreTrimsTheEndsAndOutliers) {
    std::vector<float> p(50, 62.3f);
    p[0] = 50.0f;    // trimmed fifth
    p[25] = 70.0f;   // more than a semitone from the median
    EXPECT_NEAR(note_centre(p, 0, 50), 62.3f, 1e-5f);
    PitchTrack gaps(6);
    gaps[2] = {61.0f, 100.0f, true};
    gaps[4] = {63.0f, 100.0f, true};
    EXPECT_EQ(fill_pitch_gaps(gaps, 0, 6), (std::vector<float>{61, 61, 61, 61, 63, 63}));
}

// Hops of the measured pitch inside the middle of each note of a sung take.
std::vector<float> middle_pitches(std::span<const float> samples, double from_s, double to_s) {
    const PitchTrack t = track_take_pitch(samples);
    std::vector<float> out;
    for (std::size_t k = static_cast<std::size_t>(from_s * 200.0); k < static_cast<std::size_t>(to_s * 200.0); ++k)
        if (k < t.size() && t[k].voiced) out.push_back(t[k].pitch);
    return out;
}

double mean(const std::vector<float>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / std::max<std::size_t>(v.size(), 1); }
double spread(const std::vector<float>& v) {
    const double m = mean(v);
    double s = 0.0;
    for (float x : v) s += (x - m) * (x - m);
    return std::sqrt(s / std::max<std::size_t>(v.size(), 1));
}

TEST(TuneStep, HardPinsTheVoiceNaturalKeepsVibratoAndTimingHolds) {
    // 40 cents flat on E4, then 30 cents sharp on G4, with vibrato of ±50 cents.
    const auto take = test::sung_notes({{63.6f, 1.2}, {67.3f, 1.2}}, 50.0f);
    const auto in_e = middle_pitches(take, 0.5, 1.3);
    ASSERT_GT(spread(in_e), 0.25);

    const auto hard = render_tune_step(take, TuneParams{1.0f, 0, 0, TuneMode::Hard});
    ASSERT_EQ(hard.samples.size(), take.size());
    ASSERT_EQ(hard.notes.size(), 2u);
    EXPECT_EQ(hard.notes[0].target, 64);
    EXPECT_EQ(hard.notes[1].target, 67);
    const auto hard_e = middle_pitches(hard.samples, 0.5, 1.3);
    const auto hard_g = middle_pitches(hard.samples, 1.8, 2.6);
    EXPECT_NEAR(mean(hard_e), 64.0, 0.05);
    EXPECT_NEAR(mean(hard_g), 67.0, 0.05);
    EXPECT_LT(spread(hard_e), 0.1);

    const auto natural = render_tune_step(take, TuneParams{1.0f, 0, 0, TuneMode::Natural});
    const auto nat_e = middle_pitches(natural.samples, 0.5, 1.3);
    EXPECT_NEAR(mean(nat_e), 64.0, 0.08);
    EXPECT_NEAR(spread(nat_e), spread(in_e), 0.08);  // the vibrato stays as sung
    const auto modern = render_tune_step(take, TuneParams{1.0f, 0, 0, TuneMode::Modern});
    EXPECT_GT(spread(middle_pitches(modern.samples, 0.5, 1.3)), 0.2);

    // Timing: the first note starts where it did (the resynthesis delay is removed).
    const auto onset = [](std::span<const float> s) {
        for (std::size_t i = 0; i < s.size(); ++i)
            if (std::fabs(s[i]) > 0.02f) return static_cast<long>(i);
        return -1L;
    };
    EXPECT_NEAR(onset(hard.samples), onset(take), 240);
}

// The track and the resynthesis as one hop at a time, every window and block copied with
// zeros past the take's ends.
TEST(TuneStep, TrackAndResynthesisMatchTheHopByHopFormsToTheBit) {
    constexpr std::size_t kWindow = engine::dsp::PitchTracker::kWindow;
    for (const double seconds : {0.004, 0.03, 0.5, 1.3}) {
        auto take = test::sung_notes({{63.6f, seconds * 0.55}, {67.3f, seconds * 0.45}}, 50.0f);
        take.resize(static_cast<std::size_t>(seconds * 48000.0) + 37);  // hops and batches left over
        const std::size_t n = take.size(), hops = (n + kTuneHop - 1) / kTuneHop;
        PitchTrack plain(hops);
        engine::dsp::PitchTracker tracker;
        std::vector<float> w(kWindow);
        for (std::size_t k = 0; k < hops; ++k) {
            for (std::size_t i = 0; i < kWindow; ++i) {
                const auto at = static_cast<std::int64_t>(kTuneHop * k + i) - 648;
                w[i] = at < 0 || at >= static_cast<std::int64_t>(n) ? 0.0f : take[static_cast<std::size_t>(at)];
            }
            const auto e = tracker.detect(w.data());
            if (e.voiced && e.hz > 0.0f) plain[k] = {engine::dsp::midi_note(e.hz), e.period, true};
        }
        // The step's track, read in place in batches, has every estimate of the plain one;
        // a hop its octave repair moved is an octave off.
        const PitchTrack batched = track_take_pitch(take);
        ASSERT_EQ(batched.size(), hops);
        std::size_t voiced = 0;
        for (std::size_t k = 0; k < hops; ++k) {
            ASSERT_EQ(batched[k].voiced, plain[k].voiced) << seconds << " s, hop " << k;
            if (!plain[k].voiced) continue;
            ++voiced;
            if (std::fabs(batched[k].pitch - plain[k].pitch) > 6.0f) {
                EXPECT_NEAR(std::fabs(batched[k].pitch - plain[k].pitch), 12.0f, 1e-4f) << seconds << " s, hop " << k;
                continue;
            }
            ASSERT_EQ(std::memcmp(&batched[k].period, &plain[k].period, sizeof(float)), 0) << seconds << " s, hop " << k;
            ASSERT_EQ(std::memcmp(&batched[k].pitch, &plain[k].pitch, sizeof(float)), 0) << seconds << " s, hop " << k;
        }
        if (seconds > 1.0) {
            EXPECT_GT(voiced, hops / 2);
        }
    }
}

TEST(TuneStep, StrengthScalesTheCorrectionAndSilenceComesBackUnchanged) {
    const auto take = test::sung_notes({{63.6f, 1.0}});
    const auto gentle = render_tune_step(take, TuneParams{0.3f, 0, 0, TuneMode::Natural});
    ASSERT_EQ(gentle.notes.size(), 1u);
    EXPECT_NEAR(gentle.averageCents, 12.0f, 0.15f);
    EXPECT_FLOAT_EQ(gentle.averageCents, gentle.largestCents);
    EXPECT_NEAR(mean(middle_pitches(gentle.samples, 0.5, 1.1)), 63.72, 0.05);

    const std::vector<float> silence(48000, 0.0f);
    const auto none = render_tune_step(silence, TuneParams{1.0f, 0, 0, TuneMode::Hard});
    EXPECT_TRUE(none.notes.empty());
    EXPECT_EQ(none.samples, silence);
    EXPECT_EQ(none.averageCents, 0.0f);
}

TEST(SongKeyDetection, FromTheBackingElseFromASecondOfVoice) {
    // C major notes sung: under a second of voice gives no key, more gives one from the voice.
    const auto short_voice = test::sung_notes({{60, 0.3}, {64, 0.3}, {67, 0.25}});
    EXPECT_FALSE(detect_song_key(short_voice, std::nullopt));
    const auto voice = test::sung_notes({{60, 0.4}, {64, 0.3}, {67, 0.4}, {65, 0.2}, {60, 0.4}});
    const auto by_voice = detect_song_key(voice, std::nullopt);
    ASSERT_TRUE(by_voice);
    EXPECT_EQ(by_voice->from, "voice");
    EXPECT_TRUE(by_voice->scale == "major" || by_voice->scale == "minor");

    bnk::test::TempDir dir;
    const auto path = dir.path() / "backing.wav";
    test::write_wav(path, 2, test::key_backing(16.0));
    const auto by_song = detect_song_key(voice, path);
    ASSERT_TRUE(by_song);
    EXPECT_EQ(by_song->from, "song");
    EXPECT_EQ(by_song->name, "C major");
    EXPECT_EQ(by_song->tonic, 0);

    // A backing that is not a WAV falls back to the voice.
    std::ofstream(dir.path() / "broken.wav") << "not a wav";
    const auto fallback = detect_song_key(voice, dir.path() / "broken.wav");
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->from, "voice");

    // The voice's track is left for the tuning, which gives with it what it gives alone;
    // a key from the song tracks nothing.
    PitchTrack tracked;
    EXPECT_EQ(detect_song_key(voice, std::nullopt, &tracked), by_voice);
    const PitchTrack own = track_take_pitch(voice);
    ASSERT_EQ(tracked.size(), own.size());
    for (std::size_t k = 0; k < own.size(); ++k) {
        EXPECT_EQ(tracked[k].pitch, own[k].pitch) << k;
        EXPECT_EQ(tracked[k].voiced, own[k].voiced) << k;
    }
    const TuneParams params{1.0f, 0, 0, TuneMode::Modern};
    EXPECT_EQ(render_tune_step(voice, params, &tracked).samples, render_tune_step(voice, params).samples);
    PitchTrack untouched;
    EXPECT_TRUE(detect_song_key(voice, path, &untouched));
    EXPECT_TRUE(untouched.empty());
}

}  // namespace
}  // namespace bnk::sing::render
