// The shared true-peak detector against an independent band-limited reconstruction:
// within 0.1 dB on material band-limited to 20 kHz, the same bits for interleaved
// stereo as for each channel alone, and the same stream reading however it is split.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/dsp/limiter.hpp"
#include "engine/dsp/true_peak.hpp"
#include "support/hot_material.hpp"
#include "support/true_peak_reference.hpp"

namespace bnk::engine::dsp {
namespace {

// The detector over a whole signal with silence around it.
double detector_peak(const std::vector<float>& x) {
    std::vector<float> padded(x.size() + 2 * kTruePeakReach, 0.0f);
    std::copy(x.begin(), x.end(), padded.begin() + kTruePeakReach);
    return true_peaks(padded.data() + kTruePeakReach, x.size(), nullptr);
}

std::vector<float> clipped_tone(double hz, double drive, double phase) {
    std::vector<float> x(12000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::clamp(drive * std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000.0 + phase), -1.0, 1.0));
    return x;
}

std::vector<float> naive_square(double hz) {
    std::vector<float> x(12000);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::sin(2 * M_PI * hz * static_cast<double>(i) / 48000.0 + 0.1) >= 0.0 ? 0.9f : -0.9f;
    return x;
}

// A tone of a few cycles under a smooth envelope: its crest falls anywhere between samples.
std::vector<float> burst(double hz, double phase) {
    std::vector<float> x(600, 0.0f);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double t = static_cast<double>(i) - 300.0;
        x[i] = static_cast<float>(0.8 * std::exp(-t * t / (2.0 * 40.0 * 40.0)) * std::cos(2 * M_PI * hz * t / 48000.0 + phase));
    }
    return x;
}

TEST(TruePeakDetector, ReadsBandLimitedMaterialWithinATenthOfADecibel) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    std::normal_distribution<float> normal(0.0f, 0.25f);
    struct Case {
        std::string name;
        std::vector<float> x;
    };
    std::vector<Case> cases;
    for (double hz : {50.0, 997.0, 5000.0, 12000.0, 15500.0, 18100.0, 19300.0, 20000.0})
        for (int k = 0; k < 4; ++k) cases.push_back({"burst " + std::to_string(hz), burst(hz, uniform(rng) * 2 * M_PI)});
    for (int k = 0; k < 4; ++k) {
        std::vector<float> noise(8000);
        for (float& v : noise) v = normal(rng);
        cases.push_back({"noise", noise});
    }
    // Hot material with its harmonics and aliases above 20 kHz taken away.
    for (double hz : {1000.0, 3000.0, 12000.0}) cases.push_back({"clipped " + std::to_string(hz), clipped_tone(hz, 4.0, 0.3)});
    cases.push_back({"naive square", naive_square(1001.0)});
    cases.push_back({"naive square 5 kHz", naive_square(5000.0)});
    for (Case& c : cases) {
        const auto x = test::band_limited(c.x, 1, 20000.0);
        const double reference = test::db_of(test::reference_true_peak(x));
        const double read = test::db_of(detector_peak(x));
        EXPECT_NEAR(read, reference, 0.1) << c.name;
    }
}

// The hardest material as it comes (clipped tones and drums, naive squares, bursts at 21
// and 23 kHz), once the limiters' guard band has taken out what lies above 21.75 kHz:
// the detector reads it within 0.03 dB of a band-limited reconstruction at 32 times the
// rate. (Unguarded, content just under 24 kHz reads up to 0.6 dB low; what the guard
// leaves of the 23 kHz bursts, 30 dB down, up to 0.15 dB low.)
TEST(TruePeakDetector, ReadsGuardedFullBandMaterialWithinThreeHundredthsOfADecibel) {
    for (const auto& m : test::hard_material()) {
        if (!m.reaches) continue;
        std::vector<float> in(m.x), x(m.x.size() + kGuardReach);
        in.resize(x.size(), 0.0f);
        GuardBand guard;
        guard.process(in.data(), in.size(), 1, x.data());
        const double reference = test::db_of(test::reference_true_peak(x));
        EXPECT_NEAR(test::db_of(detector_peak(x)), reference, 0.03) << m.name;
    }
}

// Interleaved stereo's values in place are each channel's alone, to the bit, over lengths
// that end inside and outside the kernel's vector rounds.
TEST(TruePeakDetector, StereoInPlaceIsEachChannelAlone) {
    std::mt19937 rng(12345);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    const std::size_t pad = kTruePeakReach;
    for (const std::size_t frames : {1u, 7u, 8u, 13u, 16u, 29u, 4096u}) {
        std::vector<float> frames_in(2 * (frames + 2 * pad));
        for (auto& v : frames_in) v = noise(rng);
        std::vector<float> both(2 * frames);
        const float top = true_peaks_stereo(frames_in.data() + 2 * pad, frames, both.data());
        float top_alone = 0.0f;
        for (std::size_t c = 0; c < 2; ++c) {
            std::vector<float> lane(frames + 2 * pad), alone(frames);
            for (std::size_t f = 0; f < lane.size(); ++f) lane[f] = frames_in[2 * f + c];
            top_alone = std::max(top_alone, true_peaks(lane.data() + pad, frames, alone.data()));
            EXPECT_EQ(true_peaks(lane.data() + pad, frames, nullptr), true_peaks(lane.data() + pad, frames, alone.data()));
            for (std::size_t i = 0; i < frames; ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(both[2 * i + c]), std::bit_cast<std::uint32_t>(alone[i]))
                    << frames << " frames, channel " << c << ", frame " << i;
        }
        EXPECT_EQ(top, top_alone) << frames;
    }
}

// A stream read in blocks of any size, then closed, reads as the whole signal with
// silence around it; a stream taken up from the last samples of another reads on as it.
TEST(TruePeakDetector, AStreamReadsAsTheWholeSignal) {
    const auto x = burst(19000.0, 0.7);
    const float whole = static_cast<float>(detector_peak(x));
    for (std::size_t block : {1u, 5u, 480u, 600u}) {
        TruePeakStream s;
        float top = 0.0f;
        for (std::size_t at = 0; at < x.size(); at += block) top = std::max(top, s.add(x.data() + at, std::min(block, x.size() - at)));
        EXPECT_EQ(std::max(top, s.open_peak()), whole) << block;
    }
    // The burst's second half only, taken up after its first half.
    TruePeakStream first, second;
    first.add(x.data(), 300);
    second.seed(x.data(), 300);
    EXPECT_EQ(std::max(first.add(x.data() + 300, 300), first.open_peak()),
              std::max(second.add(x.data() + 300, 300), second.open_peak()));
    // A lone full-scale sample rings on both sides; a stereo stride reads its own channel.
    std::vector<float> click(64, 0.0f);
    click[41] = 1.0f;
    TruePeakStream left, right;
    left.add(click.data(), 32, 2);
    right.add(click.data() + 1, 32, 2);
    EXPECT_EQ(std::max(left.add(nullptr, 0), left.open_peak()), 0.0f);
    EXPECT_GE(right.open_peak(), 1.0f);
}

}  // namespace
}  // namespace bnk::engine::dsp
