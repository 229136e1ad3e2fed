// The backing shifter: output lengths per tempo and pitch, its delay, and the hop rule.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/dsp/karaoke/shift.hpp"

namespace bnk::engine::dsp::karaoke {
namespace {

std::vector<float> sine(std::size_t frames, double hz, float amp = 0.5f) {
    std::vector<float> v(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto x = static_cast<float>(amp * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48000.0));
        v[2 * i] = x;
        v[2 * i + 1] = x;
    }
    return v;
}

// Everything the shifter makes of `in`, fed in 10 ms blocks.
std::vector<float> run_through(PitchShifter& p, const std::vector<float>& in) {
    std::vector<float> out;
    for (std::size_t i = 0; i < in.size(); i += 960) {
        p.process(std::span<const float>(in).subspan(i, std::min<std::size_t>(960, in.size() - i)));
        out.insert(out.end(), p.output().begin(), p.output().end());
        // Emptied after the copy, so the output then holds just what the next block adds.
        p.output().clear();
    }
    return out;
}

TEST(PitchShifter, AFirstBlockOf512GivesTwoFewerFrames) {
    PitchShifter p;
    const auto in = sine(512, 440);
    p.process(in);
    EXPECT_EQ(p.output().size(), 2u * 510);
    EXPECT_EQ(p.last_hop(), 512u);
}

TEST(PitchShifter, OutputLengthFollowsTempoAndNotPitch) {
    struct Case {
        float pitch, tempo;
        std::size_t hop;
        double length;  // output / input
    };
    // The hop comes to 512 × tempo / pitch, so tempo 1.5 at pitch 2 gives 384. The length is 1 /
    // tempo: pitch alters the hop and leaves the length alone.
    const Case cases[] = {
        {1.0f, 1.0f, 512, 1.0},
        {1.0f, 1.5f, 768, 2.0 / 3.0},
        {1.0f, 0.5f, 256, 2.0},
        {2.0f, 1.0f, 256, 1.0},
        {0.5f, 1.0f, 1024, 1.0},
        {2.0f, 1.5f, 384, 2.0 / 3.0},
    };
    const std::size_t frames = 48000 * 4;
    const auto in = sine(frames, 330);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pitch " << c.pitch << " tempo " << c.tempo);
        PitchShifter p;
        p.set_ratios(c.pitch, c.tempo);
        const std::size_t out = run_through(p, in).size() / 2;
        EXPECT_EQ(p.last_hop(), c.hop);
        // Everything but the frames still in the input queue and the delay comes out.
        EXPECT_NEAR(static_cast<double>(out), static_cast<double>(frames) * c.length, 4096.0 * c.length / c.pitch + 4.0);
    }
}

TEST(PitchShifter, HopCarriesItsFractionForASemitone) {
    PitchShifter p;
    p.set_ratios(std::exp2(1.0f / 12.0f), 1.0f);
    const auto in = sine(96000, 440);
    std::size_t total = 0, counted = 0;
    // One frame a push, so a push can finish at most one hop and no hop goes unseen.
    for (std::size_t i = 0; i < in.size(); i += 2) {
        const std::uint64_t before = p.frames_analysed();
        p.process(std::span<const float>(in).subspan(i, 2));
        if (p.frames_analysed() != before && before > 0) {
            ASSERT_TRUE(p.last_hop() == 483 || p.last_hop() == 484) << p.last_hop();
            total += p.last_hop();
            ++counted;
        }
    }
    // 512 / 2^(1/12) is 483.26. Rounding every hop by itself would give 483 each time; carrying
    // the fraction mixes 483 and 484. Over nearly 200 hops a leftover part of a frame moves the
    // mean by about 0.005, inside the 0.01.
    EXPECT_NEAR(static_cast<double>(total) / static_cast<double>(counted), 483.26, 0.01);
}

TEST(PitchShifter, UnitRatiosDelayASineBy3584AtItsLevel) {
    PitchShifter p;
    const auto in = sine(48000, 500);
    const std::vector<float> out = run_through(p, in);
    float err = 0.0f;
    // A 500 Hz sine of 0.5 moves by up to 0.033 per frame, so a delay one frame off already breaks
    // the 0.02 limit.
    for (std::size_t k = 8000; k < out.size() / 2; ++k) err = std::max(err, std::fabs(out[2 * k] - in[2 * (k - 3584)]));
    EXPECT_LT(err, 0.02f);
}

TEST(PitchShifter, AnOctaveUpDoublesTheFrequency) {
    PitchShifter p;
    p.set_ratios(pitch_ratio_for(12), 1.0f);
    const auto in = sine(48000, 300);
    const std::vector<float> out = run_through(p, in);
    // Zero crossings of the left channel over the settled part.
    std::size_t crossings = 0;
    const std::size_t from = 10000, to = out.size() / 2;
    for (std::size_t k = from + 1; k < to; ++k)
        if ((out[2 * (k - 1)] < 0) != (out[2 * k] < 0)) ++crossings;
    // Two crossings make a cycle: 600 Hz over 38000 frames gives 950, and 950 / 2 / 0.7917 s =
    // 600. The margin of 6 Hz is about nine crossings.
    const double hz = static_cast<double>(crossings) / 2.0 / (static_cast<double>(to - from) / 48000.0);
    EXPECT_NEAR(hz, 600.0, 6.0);
}

TEST(PitchShifter, RatioMapping) {
    struct Case {
        std::int32_t semis;
        float pitch;
    };
    // Beyond an octave either way the ratio stops at 2 or 0.5.
    for (const Case c : {Case{15, 2.0f}, Case{12, 2.0f}, Case{-15, 0.5f}, Case{-12, 0.5f}, Case{0, 1.0f}})
        EXPECT_FLOAT_EQ(pitch_ratio_for(c.semis), c.pitch) << c.semis;
    // Tempo is held to 0.5..1.5, and a value between passes unchanged.
    EXPECT_FLOAT_EQ(tempo_ratio_for(2.0f), 1.5f);
    EXPECT_FLOAT_EQ(tempo_ratio_for(0.3f), 0.5f);
    EXPECT_FLOAT_EQ(tempo_ratio_for(1.2f), 1.2f);
}

}  // namespace
}  // namespace bnk::engine::dsp::karaoke
