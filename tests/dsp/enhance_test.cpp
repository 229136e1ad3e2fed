/*
 * Feeds tones, noise and silence through the enhancer and measures what comes out. Two small
 * builders each switch on one path, exciter or bass, and run passes the signal on in blocks of 480
 * samples. The tone tests read amplitudes from the later half of a signal, once filters and level
 * followers have settled. The state tests compare two instances on the same noise, so equal or
 * differing output shows whether earlier state was carried along.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/speech_fixture.hpp"
#include "engine/dsp/enhance.hpp"

namespace bnk::engine::dsp {
namespace {

EnhanceSettings exciter(float freq, float amount = 0.5f) {
    EnhanceSettings s;
    s.exciter_enabled = true;
    s.exciter_amount = amount;
    s.exciter_freq = freq;
    return s;
}

EnhanceSettings bass(float freq, float amount = 0.5f) {
    EnhanceSettings s;
    s.bass_enabled = true;
    s.bass_amount = amount;
    s.bass_freq = freq;
    return s;
}

// A tail shorter than 480 samples would stay unprocessed, so the signals passed here have lengths
// divisible by 480.
void run(Enhancer& e, std::vector<float>& x) {
    for (std::size_t b = 0; b + 480 <= x.size(); b += 480) e.process(std::span<float>(x.data() + b, 480));
}

TEST(Enhancer, InactiveAndSilence) {
    Enhancer off(exciter(3000.0f, 0.0f));
    auto x = test::white_noise(4800, 0.3f, 6);
    const auto before = x;
    run(off, x);
    // An amount of zero makes the path inactive, so the samples must come back exactly equal, not
    // merely close.
    EXPECT_EQ(x, before);

    EnhanceSettings both = exciter(3000.0f);
    both.bass_enabled = true;
    both.bass_amount = 0.5f;
    Enhancer e(both);
    std::vector<float> silence(48000, 0.0f);
    run(e, silence);
    for (float v : silence) ASSERT_EQ(v, 0.0f);
}

TEST(Enhancer, ExciterAddsSecondHarmonicOfTheHighBand) {
    Enhancer e(exciter(3000.0f));
    auto hi = test::sine(48000, 4000.0, 0.3);
    run(e, hi);
    const double h2 = test::tone_amplitude(hi.data() + 24000, 24000, 8000.0);
    EXPECT_GT(h2, 0.01);
    // Only even harmonics: the third stays far below the second.
    EXPECT_LT(test::tone_amplitude(hi.data() + 24000, 24000, 12000.0), h2 * 0.05);

    Enhancer e2(exciter(3000.0f));
    auto lo = test::sine(48000, 500.0, 0.3);
    const auto dry = lo;
    run(e2, lo);
    double diff = 0;
    for (std::size_t i = 24000; i < lo.size(); ++i) diff = std::max(diff, double(std::fabs(lo[i] - dry[i])));
    EXPECT_LT(diff, 0.3 * 0.01);  // the 500 Hz tone hardly reaches the exciter
}

TEST(Enhancer, BassAddsHarmonicsKeepsFundamental) {
    Enhancer e(bass(120.0f));
    auto x = test::sine(96000, 100.0, 0.3);
    run(e, x);
    const std::size_t from = 48000, n = 48000;
    // The fundamental may move by at most 1 dB, while the harmonics at 200 and 300 Hz must reach
    // 1% of the 0.3 input.
    EXPECT_NEAR(20 * std::log10(test::tone_amplitude(x.data() + from, n, 100.0) / 0.3), 0.0, 1.0);
    EXPECT_GT(test::tone_amplitude(x.data() + from, n, 200.0), 0.003);
    EXPECT_GT(test::tone_amplitude(x.data() + from, n, 300.0), 0.003);
}

TEST(Enhancer, FrequenciesAreClamped) {
    auto a = test::white_noise(4800, 0.3f, 7), b = a;
    Enhancer low(exciter(500.0f)), ref(exciter(2000.0f));
    run(low, a);
    run(ref, b);
    // 500 Hz lies under the exciter's lower limit of 2000 Hz, so both instances must use identical
    // coefficients.
    EXPECT_EQ(a, b);
    auto c = test::white_noise(4800, 0.3f, 8), d = c;
    Enhancer big(bass(1000.0f)), ref2(bass(250.0f));
    run(big, c);
    run(ref2, d);
    EXPECT_EQ(c, d);
}

TEST(Enhancer, DisableClearsStateFrequencyChangeKeepsIt) {
    auto noise = test::white_noise(4800, 0.3f, 9);
    Enhancer e(exciter(3000.0f));
    auto warm = noise;
    run(e, warm);
    // Without this inactive step the next set would keep the state left by the warm-up noise, and
    // the comparison with a fresh instance would fail.
    e.set(exciter(3000.0f, 0.0f));  // inactive: state cleared
    e.set(exciter(3000.0f));
    Enhancer fresh(exciter(3000.0f));
    auto a = noise, b = noise;
    run(e, a);
    run(fresh, b);
    EXPECT_EQ(a, b);

    // Only the frequency changes: the state goes on, so the output differs from a fresh start.
    e.set(exciter(3500.0f));
    Enhancer fresh2(exciter(3500.0f));
    auto c = noise, d = noise;
    run(e, c);
    run(fresh2, d);
    EXPECT_NE(c, d);
}

TEST(Enhancer, OnlyTheFirst480SamplesAreTouched) {
    Enhancer e(exciter(3000.0f));
    // 600 samples go in with a single call: the first 480 must change and the last 120 must not.
    auto x = test::sine(600, 4000.0, 0.5);
    const auto before = x;
    e.process(x);
    EXPECT_NE(std::vector<float>(x.begin(), x.begin() + 480), std::vector<float>(before.begin(), before.begin() + 480));
    EXPECT_EQ(std::vector<float>(x.begin() + 480, x.end()), std::vector<float>(before.begin() + 480, before.end()));
}

}  // namespace
}  // namespace bnk::engine::dsp
