/*
 * Pushes tones through Psola and checks latency, pitch, ratio limits, mark placement and
 * interpolated reads. The shift() helper feeds a copy of the signal block by block, each block
 * being overwritten with its output, and tracked_hz() measures the result with a PitchTracker. A
 * shifter carries rings, marks and grain timing from block to block, so comparisons use a separate
 * instance for each run.
 */
#include "engine/dsp/psola.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp2/signals.hpp"
#include "engine/dsp/pitch_tracker.hpp"

namespace bnk::engine::dsp {
namespace {

using testing::sine;

// Runs a whole signal through a shifter in hops, with a fixed voicing and period.
std::vector<float> shift(Psola& p, std::vector<float> x, float period, float ratio, float formant,
                         std::size_t hop = 240, bool voiced = true) {
    for (std::size_t pos = 0; pos < x.size(); pos += hop) {
        // The last block may be shorter than the hop, so signals need not be a multiple of it.
        const std::size_t n = std::min(hop, x.size() - pos);
        p.process(x.data() + pos, n, voiced, period, ratio, formant);
    }
    return x;
}

float tracked_hz(const std::vector<float>& x, std::size_t from) {
    PitchTracker t;
    // The caller must leave at least kWindow samples after `from`; the span is not checked against
    // the vector's size.
    t.push(std::span<const float>(x.data() + from, PitchTracker::kWindow));
    const PitchEstimate e = t.detect();
    return e.voiced ? e.hz : 0.0f;
}

TEST(Psola, FirstOutputBlockIsSilentAfterConstructionAndReset) {
    Psola p;
    std::vector<float> x = sine(200.0f, 480);
    p.process(x.data(), x.size(), true, 240.0f, 1.0f, 1.0f);
    EXPECT_EQ(testing::peak(x.data(), x.size()), 0.0f);
    std::vector<float> more = sine(200.0f, 480);
    p.process(more.data(), more.size(), true, 240.0f, 1.0f, 1.0f);
    EXPECT_GT(testing::peak(more.data(), more.size()), 0.0f);

    p.reset();
    EXPECT_EQ(p.write_pos(), 0);
    EXPECT_EQ(p.mark_count(), 1u);
    std::vector<float> again = sine(200.0f, 480);
    p.process(again.data(), again.size(), true, 240.0f, 1.0f, 1.0f);
    EXPECT_EQ(testing::peak(again.data(), again.size()), 0.0f);
}

TEST(Psola, UnityRatioDelaysByTheLatency) {
    Psola p;
    const std::vector<float> in = sine(200.0f, 9600);
    const std::vector<float> out = shift(p, in, 240.0f, 1.0f, 1.0f);
    // Best alignment of output against input, searched around the latency.
    double best = -1.0;
    int best_lag = 0;
    for (int lag = 600; lag <= 840; ++lag) {
        double c = 0.0;
        for (std::size_t i = 4800; i < 9600; ++i) c += static_cast<double>(out[i]) * in[i - static_cast<std::size_t>(lag)];
        if (c > best) {
            best = c;
            best_lag = lag;
        }
    }
    // The 200 Hz period is 240 samples, so the alignment is found modulo one period.
    EXPECT_EQ((best_lag - 720 + 2400) % 240 < 12 || (best_lag - 720 + 2400) % 240 > 228, true) << best_lag;
    EXPECT_NEAR(testing::rms(out.data() + 4800, 4800), testing::rms(in.data() + 4800, 4800), 0.05);
    EXPECT_NEAR(tracked_hz(out, 6000), 200.0f, 0.5f);
}

TEST(Psola, RatioTwoDoublesTheFrequency) {
    struct Case { float hz; float ratio; float expect; };
    for (const Case c : {Case{200.0f, 2.0f, 400.0f}, Case{200.0f, 0.5f, 100.0f}, Case{150.0f, 1.5f, 225.0f}}) {
        Psola p;
        // The formant ratio equals the pitch ratio, so the grains are read faster or slower by the
        // same factor as their spacing changes.
        const std::vector<float> out = shift(p, sine(c.hz, 14400), 48000.0f / c.hz, c.ratio, c.ratio);
        EXPECT_NEAR(tracked_hz(out, 9600), c.expect, c.expect * 0.01f) << c.hz << " x " << c.ratio;
        // A level check as well, because a very faint tone could still track at the right
        // frequency.
        EXPECT_GT(testing::rms(out.data() + 9600, 4800), 0.1) << c.ratio;
    }
}

TEST(Psola, KeepingTheFormantsStillMovesThePitch) {
    Psola p;
    // Formant 1 reads grains at the input's own speed, so the pitch change comes from spacing
    // alone: 240 / 2 = 120 samples, or 400 Hz.
    const std::vector<float> out = shift(p, testing::voice_tone(200.0f, 14400), 240.0f, 2.0f, 1.0f);
    EXPECT_NEAR(tracked_hz(out, 9600), 400.0f, 4.0f);
}

TEST(Psola, RatiosBeyondTheLimitsActAsTheLimits) {
    struct Case { float ratio, formant, limit_ratio, limit_formant; };
    for (const Case c : {Case{10.0f, 1.0f, 4.0f, 1.0f}, Case{0.1f, 1.0f, 0.25f, 1.0f},
                         Case{1.0f, 0.1f, 1.0f, 0.5f}, Case{1.0f, 7.0f, 1.0f, 2.0f}}) {
        Psola a, b;
        const std::vector<float> in = testing::voice_tone(200.0f, 4800);
        // Exact equality is possible because ratios are limited before any arithmetic uses them,
        // so both instances compute the same thing.
        EXPECT_EQ(shift(a, in, 240.0f, c.ratio, c.formant), shift(b, in, 240.0f, c.limit_ratio, c.limit_formant));
    }
    // A non-finite ratio counts as 1.
    Psola a, b;
    const std::vector<float> in = testing::voice_tone(200.0f, 4800);
    EXPECT_EQ(shift(a, in, 240.0f, NAN, NAN), shift(b, in, 240.0f, 1.0f, 1.0f));
}

TEST(Psola, MarksFollowThePeriodOrFallBackTo240) {
    struct Case { float period; bool voiced_marks; };
    for (const Case c : {Case{240.0f, true}, Case{20.0f, false}, Case{800.0f, false}, Case{NAN, false}}) {
        Psola p;
        shift(p, sine(200.0f, 4800), c.period, 1.0f, 1.0f);
        ASSERT_GE(p.mark_count(), 10u);
        // The first marks are still settling. From the reset mark at 0 the search covers 204 to
        // 276 and takes 276, on the rising slope; the next search finds the peak at 540, then 780.
        // The gap from mark 2 to mark 3 is the first full period.
        for (std::uint64_t k = 3; k < p.mark_count(); ++k) {
            const PitchMark& prev = p.mark(k - 1);
            const PitchMark& m = p.mark(k);
            EXPECT_EQ(m.voiced, c.voiced_marks);
            const auto gap = m.position - prev.position;
            if (c.voiced_marks) {
                EXPECT_NEAR(static_cast<double>(gap), 240.0, 1.0);
                // Marks sit on the positive peaks of the input.
                EXPECT_NEAR(std::sin(2.0 * 3.14159265358979 * 200.0 * static_cast<double>(m.position) / 48000.0), 1.0, 1e-3);
            } else {
                EXPECT_EQ(gap, 240);
            }
        }
    }
}

TEST(Psola, ReadAtInterpolatesWrittenInputOnly) {
    Psola p;
    std::vector<float> x(240);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(i);
    std::vector<float> y = x;
    p.process(y.data(), y.size(), false, 0.0f, 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(p.read_at(10.0), 10.0f);
    EXPECT_FLOAT_EQ(p.read_at(10.5), 10.5f);  // a ramp stays a ramp
    EXPECT_EQ(p.read_at(-1.0), 0.0f);
    // 240 is the first position not yet written.
    EXPECT_EQ(p.read_at(240.0), 0.0f);
}

}  // namespace
}  // namespace bnk::engine::dsp
