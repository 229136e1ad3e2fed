// The key and tempo analyser on known music: silence, a triad, clicks at a known tempo,
// block boundaries, and the scoring and tempo rules on their own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <span>

#include "musicbus/analyser.hpp"
#include "signals.hpp"
#include "sox.hpp"

namespace bnk::test {
namespace {

using musicbus::KeyMode;
using musicbus::MusicAnalyser;

constexpr std::size_t kHopFloats = 2 * 8192;  // one key hop: 2048 samples at 12 kHz

TEST(MusicAnalyser, SilenceGivesNothingButCountsFrames) {
    MusicAnalyser a;
    const auto s = silence(8.0);
    const auto [k, t] = a.push(s);
    EXPECT_FALSE(k);
    EXPECT_FALSE(t);
    EXPECT_EQ(a.key().mode, KeyMode::None);
    EXPECT_FALSE(a.tempo().valid);
    EXPECT_EQ(a.frames(), 8 * 12000 / 128);
    EXPECT_EQ(a.active_frames(), 0u);
    EXPECT_EQ(a.onsets(), 0u);
    EXPECT_EQ(a.level(), 0.0f);
}

TEST(MusicAnalyser, TriadIsHeardAtOnceAndAdoptedAtTheThirtyFifthHop) {
    MusicAnalyser a;
    const auto music = chord({60, 64, 67}, 8.0);
    int raised = 0;
    std::size_t adopted_at = 0;
    for (std::size_t hop = 1; hop * kHopFloats <= music.size(); ++hop) {
        const auto [k, t] = a.push(std::span(music).subspan((hop - 1) * kHopFloats, kHopFloats));
        if (hop == 4) {
            EXPECT_EQ(a.latest_key().mode, KeyMode::Major);
            EXPECT_EQ(a.latest_key().tonic, 0);
            EXPECT_GT(a.latest_key().confidence, 0.9f);
        }
        if (k) {
            ++raised;
            adopted_at = hop;
        }
    }
    EXPECT_EQ(raised, 1);
    EXPECT_EQ(adopted_at, 35u);
    EXPECT_EQ(a.key().mode, KeyMode::Major);
    EXPECT_EQ(a.key().tonic, 0);
    EXPECT_GT(a.level(), 0.0f);
}

// The render's key-only analyser must reach every key decision the full one does, at the
// same block, from the same numbers, over a key change with a beat; it does no tempo work.
TEST(MusicAnalyser, KeyOnlyFollowsTheFullAnalyserExactly) {
    auto music = chord({60, 64, 67}, 12.0);
    const auto minor = chord({57, 60, 64}, 12.0);
    music.insert(music.end(), minor.begin(), minor.end());
    const auto beat = clicks(120.0, 24.0);
    for (std::size_t i = 0; i < music.size() && i < beat.size(); ++i) music[i] += beat[i];
    MusicAnalyser full;
    MusicAnalyser key_only(musicbus::AnalyserParts::KeyOnly);
    int changes = 0;
    std::size_t at = 0;
    for (std::size_t block = 0; at < music.size(); ++block) {
        const std::size_t n = std::min<std::size_t>(2 * (997 + 331 * (block % 7)), music.size() - at);
        const auto part = std::span(music).subspan(at, n);
        at += n;
        const bool full_key = full.push(part).first;
        const auto [only_key, only_tempo] = key_only.push(part);
        ASSERT_EQ(only_key, full_key) << "block " << block;
        EXPECT_FALSE(only_tempo);
        changes += full_key ? 1 : 0;
        ASSERT_EQ(key_only.latest_key().mode, full.latest_key().mode) << "block " << block;
        ASSERT_EQ(key_only.latest_key().tonic, full.latest_key().tonic) << "block " << block;
        ASSERT_EQ(key_only.latest_key().score, full.latest_key().score) << "block " << block;
        ASSERT_EQ(key_only.key().confidence, full.key().confidence) << "block " << block;
        ASSERT_EQ(key_only.level(), full.level()) << "block " << block;
    }
    EXPECT_GE(changes, 2);  // C major, then A minor
    EXPECT_EQ(key_only.key().mode, KeyMode::Minor);
    EXPECT_EQ(key_only.key().tonic, 9);
    EXPECT_EQ(key_only.chroma_slots(), full.chroma_slots());
    EXPECT_TRUE(full.tempo().valid);
    EXPECT_FALSE(key_only.tempo().valid);
    EXPECT_EQ(key_only.onsets(), 0u);
}

TEST(MusicAnalyser, BestScoreOnItsOwn) {
    std::array<float, 12> triad{};
    triad[0] = triad[4] = triad[7] = 1.0f;
    const auto c = MusicAnalyser::best_score(triad);
    EXPECT_EQ(c.mode, KeyMode::Major);
    EXPECT_EQ(c.tonic, 0);
    EXPECT_NEAR(c.score, 0.834f, 0.001f);
    EXPECT_FLOAT_EQ(c.confidence, 1.0f);
    musicbus::KeyScores all;
    musicbus::score_keys(triad, all);
    float second = -2.0f;
    for (std::size_t i = 1; i < 24; ++i) second = std::max(second, all[i]);
    EXPECT_NEAR(second, 0.760f, 0.001f);

    EXPECT_EQ(MusicAnalyser::best_score({}).mode, KeyMode::None);
    // A flat profile correlates 0 with every key: the first in order wins.
    std::array<float, 12> flat;
    flat.fill(1.0f);
    const auto f = MusicAnalyser::best_score(flat);
    EXPECT_EQ(f.mode, KeyMode::Major);
    EXPECT_EQ(f.tonic, 0);
    EXPECT_EQ(f.confidence, 0.0f);
    // A minor triad on A.
    std::array<float, 12> am{};
    am[9] = am[0] = am[4] = 1.0f;
    const auto m = MusicAnalyser::best_score(am);
    EXPECT_EQ(m.mode, KeyMode::Minor);
    EXPECT_EQ(m.tonic, 9);
}

// Plain diatonic progressions, as sines, tones with harmonics and plucked strings: the whole
// song's key is the progression's. Harmonics put weight a fifth up, which once named C
// major's progressions G major; plucked strings with the roots doubled an octave and two
// below put it on whichever roots ring lowest, which named C major's I-vi-IV-V A minor and
// F major's D minor, and the fifth harmonic of a low A (C sharp) named A minor's i-iv-V-i A
// major. sox's own pluck, where it is installed, is played as a user's test track is made.
TEST(MusicAnalyser, NamesTheKeyOfPlainProgressions) {
    struct Song {
        const char* name;
        std::uint8_t tonic;
        KeyMode mode;
        std::vector<std::vector<int>> chords;  // bass first
    };
    const Song songs[] = {
        {"C: C Am F G", 0, KeyMode::Major, {{36, 60, 64, 67}, {33, 57, 60, 64}, {41, 57, 60, 65}, {43, 55, 59, 62}}},
        {"C: C Am F G, close", 0, KeyMode::Major, {{48, 60, 64, 67}, {45, 57, 60, 64}, {53, 65, 69, 72}, {43, 55, 59, 62}}},
        {"C: C F G C", 0, KeyMode::Major, {{48, 60, 64, 67}, {41, 57, 60, 65}, {43, 55, 59, 62}, {48, 60, 64, 67}}},
        {"G: G C D G", 7, KeyMode::Major, {{43, 55, 59, 62}, {48, 60, 64, 67}, {50, 57, 62, 66}, {43, 55, 59, 62}}},
        {"F: F Bb C F", 5, KeyMode::Major, {{41, 57, 60, 65}, {46, 58, 62, 65}, {48, 55, 60, 64}, {41, 57, 60, 65}}},
        {"F: F Dm Bb C", 5, KeyMode::Major, {{41, 53, 57, 60}, {38, 62, 65, 69}, {46, 58, 62, 65}, {48, 60, 64, 67}}},
        {"F: F Dm Bb C, close", 5, KeyMode::Major, {{53, 65, 69, 72}, {50, 62, 65, 69}, {46, 58, 62, 65}, {48, 60, 64, 67}}},
        {"D: D G A D", 2, KeyMode::Major, {{38, 62, 66, 69}, {43, 59, 62, 67}, {45, 57, 61, 64}, {38, 62, 66, 69}}},
        {"E: E C#m A B", 4, KeyMode::Major, {{40, 52, 56, 59}, {37, 61, 64, 68}, {45, 57, 61, 64}, {47, 59, 63, 66}}},
        {"E: E B C#m A", 4, KeyMode::Major, {{40, 56, 59, 64}, {47, 59, 63, 66}, {37, 56, 61, 64}, {45, 57, 61, 64}}},
        {"A: A E F#m D", 9, KeyMode::Major, {{45, 57, 61, 64}, {40, 56, 59, 64}, {42, 54, 57, 61}, {38, 62, 66, 69}}},
        {"Eb: Eb Ab Bb Eb", 3, KeyMode::Major, {{39, 63, 67, 70}, {44, 60, 63, 68}, {46, 58, 62, 65}, {39, 63, 67, 70}}},
        {"Am: Am Dm E Am", 9, KeyMode::Minor, {{45, 57, 60, 64}, {50, 57, 62, 65}, {40, 56, 59, 64}, {45, 57, 60, 64}}},
        {"Em: Em Am B Em", 4, KeyMode::Minor, {{40, 55, 59, 64}, {45, 57, 60, 64}, {47, 54, 59, 63}, {40, 55, 59, 64}}},
        {"Dm: Dm Gm A Dm", 2, KeyMode::Minor, {{38, 62, 65, 69}, {43, 58, 62, 67}, {45, 57, 61, 64}, {38, 62, 65, 69}}},
        {"Cm: Cm Fm G Cm", 0, KeyMode::Minor, {{36, 60, 63, 67}, {41, 56, 60, 65}, {43, 55, 59, 62}, {36, 60, 63, 67}}},
    };
    enum class Kind { Tones, Plucked, SoxPlucked };
    struct Sound {
        const char* name;
        Timbre timbre;
        Kind kind;
    };
    const Sound sounds[] = {
        {"sines", {1, 1.0, 0.0}, Kind::Tones},
        {"soft saw with bass", {8, 1.0, 1.0}, Kind::Tones},
        {"bright", {6, 0.5, 0.0}, Kind::Tones},
        {"plucked, roots doubled an octave and two below", {}, Kind::Plucked},
        {"sox's pluck, roots doubled an octave and two below", {}, Kind::SoxPlucked},
    };
    const bool sox = has_sox();
    const auto scratch = std::filesystem::temp_directory_path() / ("bnk_key_song_" + std::to_string(::getpid()));
    for (const auto& song : songs) {
        for (const auto& sound : sounds) {
            if (sound.kind == Kind::SoxPlucked && !sox) continue;
            std::vector<float> music;
            if (sound.kind == Kind::Tones) {
                music = progression(song.chords, sound.timbre, 1.0, 16.0);
            } else {
                // The chord's tones with its root an octave and two below the lowest of them.
                std::vector<std::vector<int>> chords;
                for (const auto& c : song.chords) {
                    std::vector<int> notes(c.begin() + 1, c.end());
                    int root = notes.front() - 12 - ((notes.front() - c.front()) % 12 + 12) % 12;
                    if (root + 12 <= notes.front() - 12) root += 12;
                    notes.push_back(root);
                    notes.push_back(root - 12);
                    chords.push_back(std::move(notes));
                }
                music = sound.kind == Kind::Plucked ? plucked(chords, 2.0, 4) : sox_song_samples(chords, 4, scratch);
                ASSERT_FALSE(music.empty()) << song.name << ": sox made no song";
            }
            // The whole-song use: 0.1 s blocks, then the key.
            MusicAnalyser a(musicbus::AnalyserParts::KeyOnly);
            for (std::size_t at = 0; at < music.size(); at += 9600)
                a.push(std::span(music).subspan(at, std::min<std::size_t>(9600, music.size() - at)));
            EXPECT_EQ(a.key().mode, song.mode) << song.name << ", " << sound.name;
            EXPECT_EQ(a.key().tonic, song.tonic) << song.name << ", " << sound.name;
        }
    }
    if (!sox) GTEST_SKIP() << "sox is not installed: its plucked songs were not tried";
}

TEST(MusicAnalyser, ClickTrackSettlesAboutSixSecondsIn) {
    MusicAnalyser a;
    const auto music = clicks(120.0, 12.0);
    const std::size_t block = 2 * 4800;
    int raised = 0;
    double settled_at = 0.0;
    for (std::size_t at = 0; at < music.size(); at += block) {
        const auto n = std::min(block, music.size() - at);
        if (a.push(std::span(music).subspan(at, n)).second) {
            ++raised;
            if (raised == 1) settled_at = static_cast<double>(at + n) / 2.0 / 48000.0;
        }
    }
    EXPECT_EQ(raised, 1);
    EXPECT_GE(settled_at, 5.0);
    EXPECT_LE(settled_at, 8.0);
    ASSERT_TRUE(a.tempo().valid);
    EXPECT_NEAR(a.tempo().bpm, 120.0f, 0.5f);
    EXPECT_GT(a.onsets(), 20u);
    // The beat light: a click just played, so the phase sits near the start of a beat.
    const double phase = a.beat_phase();
    EXPECT_GE(phase, 0.0);
    EXPECT_LT(phase, 1.0);
}

TEST(MusicAnalyser, BlockBoundariesDoNotMatter) {
    auto music = chord({57, 60, 64}, 7.0);
    const auto beat = clicks(100.0, 7.0);
    for (std::size_t i = 0; i < music.size(); ++i) music[i] += beat[i];
    MusicAnalyser whole, blocks, odd_blocks, pairs;
    whole.push(music);
    for (std::size_t at = 0; at < music.size(); at += 9600)
        blocks.push(std::span(music).subspan(at, std::min<std::size_t>(9600, music.size() - at)));
    // Lengths that start the filter's outputs at every phase and cut its batches short.
    for (std::size_t at = 0, k = 0; at < music.size(); ++k) {
        const std::size_t n = std::min<std::size_t>(2 * (1 + (k * 37) % 301), music.size() - at);
        odd_blocks.push(std::span(music).subspan(at, n));
        at += n;
    }
    for (std::size_t at = 0; at < music.size(); at += 2) pairs.push(std::span(music).subspan(at, 2));
    for (const MusicAnalyser* other : {&blocks, &odd_blocks, &pairs}) {
        EXPECT_EQ(other->key(), whole.key());
        EXPECT_EQ(other->latest_key(), whole.latest_key());
        EXPECT_EQ(other->tempo(), whole.tempo());
        EXPECT_EQ(other->last_estimate(), whole.last_estimate());
        EXPECT_EQ(other->frames(), whole.frames());
        EXPECT_EQ(other->onsets(), whole.onsets());
        EXPECT_EQ(other->level(), whole.level());
    }
    EXPECT_EQ(whole.latest_key().mode, KeyMode::Minor);
    EXPECT_EQ(whole.latest_key().tonic, 9);
}

TEST(MusicAnalyser, OddValuesAreDroppedAndResetKeepsTheFrameCount) {
    MusicAnalyser a;
    const std::array<float, 3> odd = {0.5f, 0.5f, 0.9f};
    EXPECT_EQ(a.push(std::span(odd).first(1)), std::make_pair(false, false));
    a.push(odd);
    MusicAnalyser b;
    b.push(std::span(odd).first(2));
    EXPECT_EQ(a.level(), b.level());

    const auto music = chord({60, 64, 67}, 7.0);
    a.push(music);
    ASSERT_NE(a.key().mode, KeyMode::None);
    const auto frames = a.frames();
    a.reset();
    EXPECT_EQ(a.key().mode, KeyMode::None);
    EXPECT_EQ(a.latest_key().mode, KeyMode::None);
    EXPECT_EQ(a.chroma_slots(), 0u);
    EXPECT_EQ(a.active_frames(), 0u);
    EXPECT_EQ(a.level(), 0.0f);
    EXPECT_EQ(a.frames(), frames);
}

TEST(TempoRules, DoubleTime) {
    struct Case {
        float doubled, doubled_score, base_score;
        bool takes_double;
    };
    const Case cases[] = {
        {150.0f, 0.85f, 1.0f, true},    // not above 160: 80 % suffices
        {170.0f, 0.85f, 1.0f, false},   // above 160: needs 90 %
        {170.0f, 0.90f, 1.0f, true},
        {150.0f, 0.79f, 1.0f, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(musicbus::prefer_double_time(c.doubled, c.doubled_score, c.base_score), c.takes_double) << c.doubled;
}

TEST(TempoRules, SettlingNeedsThreeAgreeingEstimates) {
    musicbus::TempoTracker t;
    auto est = [](float bpm) { return musicbus::TempoEstimate{true, 10.0, bpm, 0.8f}; };
    EXPECT_FALSE(t.settle(est(100.0f)));
    EXPECT_FALSE(t.settle(est(101.0f)));
    EXPECT_TRUE(t.settle(est(100.5f)));
    EXPECT_FLOAT_EQ(t.tempo().bpm, 100.5f);
    // Within 1 bpm: smoothed, not reported.
    EXPECT_FALSE(t.settle(est(101.0f)));
    EXPECT_NEAR(t.tempo().bpm, 0.7f * 100.5f + 0.3f * 101.0f, 1e-4f);
    // A new tempo: ignored until three agree, then settled at their mean.
    EXPECT_FALSE(t.settle(est(128.0f)));
    EXPECT_FALSE(t.settle(est(128.0f)));
    EXPECT_NEAR(t.tempo().bpm, 100.65f, 1e-3f);
    EXPECT_TRUE(t.settle(est(128.6f)));
    EXPECT_NEAR(t.tempo().bpm, 128.2f, 1e-3f);
    // An invalid estimate ends the run without touching the tempo.
    EXPECT_FALSE(t.settle(musicbus::TempoEstimate{}));
    EXPECT_NEAR(t.tempo().bpm, 128.2f, 1e-3f);
}

}  // namespace
}  // namespace bnk::test
