/*
 * Checks filter design, the running filter, the tone strip and the real FFT against values known
 * from theory. The design checks read the response straight from the coefficients, and the
 * high-pass test also runs a sine through two sections, which ties the formula to the running
 * filter. In the strip tests the filter state carries over from one process or apply call to the
 * next, so the order of those calls is part of what is checked.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dsp/speech_fixture.hpp"
#include "engine/dsp/biquad.hpp"
#include "engine/dsp/tone.hpp"

namespace bnk::engine::dsp {
namespace {

// One table row: kind, freq, gain and q go into the design, and the response read at at_hz must
// lie within tol dB of expect_db.
struct ResponseCase {
    const char* name;
    BiquadKind kind;
    float freq, gain, q;
    double at_hz, expect_db, tol;
};

// The rows sit where the answer is known: a bell gives its full gain at its centre, a shelf half
// its gain at its own frequency (6 dB gives 3), and a second-order low-pass with Q 0.7071 gives
// -3.01 dB at its corner.
TEST(DesignBiquad, ResponsesAtNamedFrequencies) {
    const ResponseCase cases[] = {
        {"bell centre", BiquadKind::Bell, 1000, 6, 1, 1000, 6.0, 0.01},
        {"bell far away", BiquadKind::Bell, 1000, 6, 1, 50, 0.0, 0.1},
        {"low shelf plateau", BiquadKind::LowShelf, 200, 6, 0.7f, 20, 6.0, 0.1},
        {"low shelf mid", BiquadKind::LowShelf, 200, 6, 0.7f, 200, 3.0, 0.05},
        {"high shelf plateau", BiquadKind::HighShelf, 4000, -6, 0.7f, 20000, -6.0, 0.15},
        {"low-pass corner", BiquadKind::LowPass, 1000, 0, 0.70710678f, 1000, -3.01, 0.02},
        // Bilinear Butterworth: 1 / (1 + (tan(pi f / fs) / tan(pi fc / fs))^4) at 10 kHz.
        {"low-pass stop", BiquadKind::LowPass, 1000, 0, 0.70710678f, 10000, -42.74, 0.01},
        {"high-pass corner", BiquadKind::HighPass, 1000, 0, 0.70710678f, 1000, -3.01, 0.02},
        {"high-pass ignores gain", BiquadKind::HighPass, 1000, 12, 0.70710678f, 10000, 0.0, 0.05},
        {"notch off centre", BiquadKind::Notch, 1000, 0, 1, 100, 0.0, 0.1},
    };
    for (const auto& c : cases) {
        const auto k = design_biquad(static_cast<std::uint8_t>(c.kind), c.freq, c.gain, c.q, 48000.0f);
        EXPECT_NEAR(biquad_response_db(k, c.at_hz, 48000.0), c.expect_db, c.tol) << c.name;
    }
    // An ideal notch has zero gain at its centre, which is minus infinity in dB, so this point
    // gets an upper bound instead of a table row.
    const auto notch = design_biquad(5, 1000, 0, 1, 48000.0f);
    EXPECT_LT(biquad_response_db(notch, 1000, 48000.0), -60.0);
}

TEST(DesignBiquad, ClampsAndPassThrough) {
    EXPECT_EQ(design_biquad(0, 1000, 6, 0.0f, 48000.0f), design_biquad(0, 1000, 6, 0.05f, 48000.0f));
    // Frequencies are held below half the sample rate: 30000 must design the same filter as 23952,
    // which is 0.499 times 48000.
    EXPECT_EQ(design_biquad(0, 30000, 6, 1, 48000.0f), design_biquad(0, 23952, 6, 1, 48000.0f));
    EXPECT_EQ(design_biquad(0, 0, 6, 1, 48000.0f), design_biquad(0, 1, 6, 1, 48000.0f));
    // Unknown kinds design a bell.
    EXPECT_EQ(design_biquad(9, 1000, 6, 1, 48000.0f), design_biquad(0, 1000, 6, 1, 48000.0f));
    for (float f : {40.0f, 1000.0f, 15000.0f}) {
        // At 0 dB the numerator must equal the denominator exactly, so the two cancel at every
        // frequency and the bell passes its input through.
        const auto k = design_biquad(0, f, 0.0f, 0.7f, 48000.0f);
        EXPECT_EQ(k.b0, 1.0f);
        EXPECT_EQ(k.b1, k.a1);
        EXPECT_EQ(k.b2, k.a2);
    }
}

// The two sections run in series, so their gains multiply and their dB values add.
double highpass_db(const std::array<BiquadCoeffs, 2>& hp, double f) {
    return biquad_response_db(hp[0], f, 48000.0) + biquad_response_db(hp[1], f, 48000.0);
}

TEST(DesignHighpass, FourthOrderButterworth) {
    const auto hp = design_highpass(80.0f, 48000.0f);
    EXPECT_NEAR(highpass_db(hp, 80.0), -3.01, 0.02);
    // Three octaves under the corner a fourth-order slope gives (80 / 10)^4 = 4096, or about 72.2
    // dB down.
    EXPECT_NEAR(highpass_db(hp, 10.0), -72.2, 0.5);
    EXPECT_NEAR(highpass_db(hp, 1000.0), 0.0, 0.01);
    // Lower-Q section first.
    EXPECT_LT(hp[0].a2, hp[1].a2);
    EXPECT_EQ(design_highpass(0.0f, 48000.0f), design_highpass(1.0f, 48000.0f));

    // The same on a running signal: a 10 Hz sine loses about 72 dB.
    std::array<Biquad, 2> s{};
    s[0].set(hp[0]);
    s[1].set(hp[1]);
    auto x = test::sine(48000 * 3, 10.0, 1.0);
    for (auto& b : s) b.process(x);
    // Only the last of the three seconds is measured, after the start-up transient has died away.
    // It holds ten whole cycles, and with an input amplitude of 1 the level in dB is the gain
    // itself.
    const std::size_t tail = 48000;
    EXPECT_NEAR(20 * std::log10(test::tone_amplitude(x.data() + x.size() - tail, tail, 10.0)), -72.2, 1.0);
}

TEST(Biquad, SilenceLeavesNoDenormals) {
    Biquad b;
    b.set(design_biquad(0, 100, 12, 2, 48000.0f));
    // An impulse response decays through ever smaller values, so four seconds of silence give it
    // time to reach the denormal range. Both state values must end at exactly zero, not merely
    // near it.
    std::vector<float> x(48000 * 4, 0.0f);
    x[0] = 1.0f;
    b.process(x);
    EXPECT_FALSE(test::has_denormal(x.data(), x.size()));
    EXPECT_EQ(b.s1, 0.0f);
    EXPECT_EQ(b.s2, 0.0f);
}

TEST(ChainStrip, AllZeroRunsNothing) {
    ToneSettings s;
    EXPECT_FALSE(s.active());
    s.match_on = true;
    s.match_gains[3] = -0.0f;  // minus zero is zero
    EXPECT_FALSE(s.active());
    ChainStrip strip(s);
    for (float g : strip.gains()) EXPECT_EQ(g, 0.0f);
    auto x = test::white_noise(480, 0.3f, 1);
    const auto before = x;
    strip.process(x);
    EXPECT_EQ(x, before);
}

TEST(ChainStrip, TiltAndMatchDesign) {
    ToneSettings s;
    // The tilt is split evenly between two sections: 4 dB becomes -2 on the first and +2 on the
    // second.
    s.tilt_db = 4.0f;
    ChainStrip strip(s);
    EXPECT_FLOAT_EQ(strip.gains()[0], -2.0f);
    EXPECT_FLOAT_EQ(strip.gains()[1], 2.0f);
    for (std::size_t i = 2; i < kToneSections; ++i) EXPECT_EQ(strip.gains()[i], 0.0f) << i;
    double lo = 0, hi = 0;
    for (int i = 0; i < 2; ++i) {
        lo += biquad_response_db(strip.sections()[i].coeffs(), 20.0, 48000.0);
        hi += biquad_response_db(strip.sections()[i].coeffs(), 20000.0, 48000.0);
    }
    EXPECT_NEAR(lo, -2.0, 0.1);
    EXPECT_NEAR(hi, 2.0, 0.1);

    // Match gains only count while the match is on.
    ToneSettings m;
    m.match_gains.fill(1.5f);
    EXPECT_FALSE(m.active());
    ChainStrip off(m);
    // Sections from index 4 upwards take the match gains; the ones before them belong to the tone
    // controls.
    for (std::size_t i = 4; i < kToneSections; ++i) EXPECT_EQ(off.gains()[i], 0.0f);
    m.match_on = true;
    ChainStrip on(m);
    for (std::size_t i = 4; i < kToneSections; ++i) EXPECT_EQ(on.gains()[i], 1.5f);
    EXPECT_NEAR(biquad_response_db(on.sections()[9].coeffs(), 500.0, 48000.0), 1.5, 0.01);
}

TEST(ChainStrip, SectionStateClearedOnlyWhenTurningOn) {
    ToneSettings s;
    s.warmth_db = 2.0f;
    ChainStrip strip(s);
    auto x = test::white_noise(480, 0.3f, 2);
    strip.process(x);
    // Presence starts at 0 dB: give its section a stale state to see it cleared.
    auto sec = strip.sections()[3];
    EXPECT_EQ(sec.s1, 0.0f);
    const float warmth_state = strip.sections()[2].s1;
    // With a state of zero the later comparison could not tell a kept state from a cleared one.
    ASSERT_NE(warmth_state, 0.0f);

    s.presence_db = 3.0f;
    strip.apply(s);
    EXPECT_EQ(strip.sections()[2].s1, warmth_state);  // untouched section keeps its state
    strip.process(x);
    const float presence_state = strip.sections()[3].s1;
    ASSERT_NE(presence_state, 0.0f);
    s.presence_db = 5.0f;
    strip.apply(s);
    EXPECT_EQ(strip.sections()[3].s1, presence_state);  // 3 -> 5 dB keeps the state
    s.presence_db = 0.0f;
    strip.apply(s);
    EXPECT_EQ(strip.sections()[3].s1, presence_state);  // turning off freezes it
    s.presence_db = 1.0f;
    strip.apply(s);
    EXPECT_EQ(strip.sections()[3].s1, 0.0f);  // 0 -> 1 dB starts clean
}

}  // namespace
}  // namespace bnk::engine::dsp

#include "engine/dsp/fft.hpp"

namespace bnk::engine::dsp {
namespace {

TEST(RealFft, SineLandsInItsBinAndRoundTrips) {
    RealFft fft(960);
    const auto x = test::sine(960, 1000.0, 0.5);  // bin 20 of 960 at 48 kHz
    std::copy(x.begin(), x.end(), fft.time());
    fft.forward();
    // A sine of amplitude A on a bin centre gives A times n / 2, here 0.5 * 960 / 2 = 240, and
    // nothing in the next bin because the block holds 20 whole cycles.
    EXPECT_NEAR(std::abs(fft.freq()[20]), 0.5 * 960 / 2, 1e-2);
    EXPECT_LT(std::abs(fft.freq()[21]), 1e-2);
    fft.inverse();
    // The inverse is not scaled, so a round trip multiplies by n and the test divides by 960.
    for (int i = 0; i < 960; ++i) ASSERT_NEAR(fft.time()[i] / 960.0f, x[i], 1e-5f);
}

TEST(RealFft, ForwardFromAnAlignedBufferMatchesTheOwnBufferToTheBitAndLeavesItAlone) {
    for (const int n : {960, 3072}) {
        RealFft fft(n);
        RealBuffer in(static_cast<std::size_t>(n));
        std::uint32_t seed = 3;
        for (int i = 0; i < n; ++i) {
            // Unsigned arithmetic wraps by definition, so the sequence repeats on every run; the
            // signed cast and division spread it over -1 to 1.
            seed = seed * 1664525u + 1013904223u;
            in.data()[i] = static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0f;
        }
        const std::vector<float> kept(in.data(), in.data() + n);
        std::copy(kept.begin(), kept.end(), fft.time());
        fft.forward();
        // A copy is needed because the second transform writes into the same output buffer.
        const std::vector<std::complex<float>> want(fft.freq(), fft.freq() + fft.bins());
        // Clearing the output keeps the first result from passing as the second.
        std::fill(fft.freq(), fft.freq() + fft.bins(), std::complex<float>{});
        fft.forward(in.data());
        EXPECT_EQ(std::memcmp(fft.freq(), want.data(), want.size() * sizeof want[0]), 0) << n;
        EXPECT_EQ(std::memcmp(in.data(), kept.data(), kept.size() * sizeof kept[0]), 0) << n;
    }
}

}  // namespace
}  // namespace bnk::engine::dsp
