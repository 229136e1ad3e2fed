// The program's loudness meter against libebur128 and EBU Tech 3342: steady tones read
// within 0.01 LU of the library's exact integrated mode in both of the meter's modes (no
// bin-centre bias), and the loudness range is read from short-term blocks every 100 ms.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/dsp/loudness.hpp"

namespace bnk::engine::dsp {
namespace {

std::vector<float> tone(double hz, double dbfs, unsigned channels, double seconds) {
    const auto frames = static_cast<std::size_t>(seconds * 48000.0);
    std::vector<float> x(frames * channels);
    const double a = std::pow(10.0, dbfs / 20.0);
    for (std::size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c)
            x[f * channels + c] = static_cast<float>(a * std::sin(2 * M_PI * hz * static_cast<double>(f) / 48000.0 + c));
    return x;
}

double library_integrated(const std::vector<float>& x, unsigned channels) {
    ebur128_state* st = ebur128_init(channels, 48000, EBUR128_MODE_I);
    EXPECT_NE(st, nullptr);
    ebur128_add_frames_float(st, x.data(), x.size() / channels);
    double v = 0.0;
    EXPECT_EQ(ebur128_loudness_global(st, &v), EBUR128_SUCCESS);
    ebur128_destroy(&st);
    return v;
}

TEST(LoudnessMeter, SteadyTonesReadAsTheLibrarysExactMeanWithinAHundredthOfALu) {
    struct Case {
        double hz, dbfs;
        unsigned channels;
    };
    // Levels that fall anywhere inside a 0.1 LU bin, where a bin's centre would be off.
    const Case cases[] = {{997.0, -20.0, 1}, {1000.0, -23.04, 2}, {100.0, -9.37, 1},
                          {5000.0, -31.71, 2}, {440.0, -17.55, 1}, {12000.0, -40.02, 2}};
    for (const Case& c : cases) {
        const auto x = tone(c.hz, c.dbfs, c.channels, 6.0);
        const double expected = library_integrated(x, c.channels);
        for (const R128Meter::Modes modes : {R128Meter::Modes{.histogram = true, .range = true}, R128Meter::Modes{}}) {
            R128Meter m(c.channels, modes);
            for (std::size_t at = 0; at < x.size(); at += 480 * c.channels)
                m.add(std::span(x).subspan(at, std::min<std::size_t>(480 * c.channels, x.size() - at)));
            EXPECT_NEAR(m.integrated(), expected, 0.01) << c.hz << " Hz at " << c.dbfs << (modes.histogram ? " histogram" : "");
        }
    }
}

// Tech 3342's loudness range from the library's short-term loudness taken every 100 ms:
// blocks above -70 LUFS and above 20 LU under their mean energy, 95th less 10th percentile.
double tech3342_range(const std::vector<float>& x) {
    ebur128_state* st = ebur128_init(1, 48000, EBUR128_MODE_S);
    std::vector<double> blocks;
    for (std::size_t at = 0; at + 4800 <= x.size(); at += 4800) {
        ebur128_add_frames_float(st, x.data() + at, 4800);
        if (at + 4800 < 3 * 48000) continue;  // the first short-term block ends at 3 s
        double v = 0.0;
        ebur128_loudness_shortterm(st, &v);
        if (v > -70.0) blocks.push_back(v);
    }
    ebur128_destroy(&st);
    double energy = 0.0;
    for (double v : blocks) energy += std::pow(10.0, (v + 0.691) / 10.0);
    const double gate = 10.0 * std::log10(energy / static_cast<double>(blocks.size())) - 0.691 - 20.0;
    std::erase_if(blocks, [&](double v) { return v < gate; });
    std::sort(blocks.begin(), blocks.end());
    const auto at = [&](double p) { return blocks[static_cast<std::size_t>(static_cast<double>(blocks.size() - 1) * p + 0.5)]; };
    return at(0.95) - at(0.10);
}

TEST(LoudnessMeter, TheRangeReadsShortTermBlocksEveryHundredMilliseconds) {
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    struct Case {
        std::string name;
        std::vector<float> x;
    };
    std::vector<Case> cases;
    // Steps between levels, a slow ramp, and speech-like phrases every 2 s (where blocks
    // taken once a second read 1.4 LU wide of the range).
    std::vector<float> steps;
    for (double level : {-20.0, -32.0, -26.0, -18.0, -29.0}) {
        const auto t = tone(700.0, level, 1, 7.3);
        steps.insert(steps.end(), t.begin(), t.end());
    }
    cases.push_back({"steps", steps});
    std::vector<float> ramp(48000 * 30);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = 0.3f * static_cast<float>(std::pow(10.0, -20.0 * static_cast<double>(i) / ramp.size() / 20.0)) * noise(rng);
    cases.push_back({"ramp", ramp});
    std::vector<float> speech(48000 * 25);
    float lp = 0.0f;
    for (std::size_t i = 0; i < speech.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        lp = 0.8f * lp + 0.2f * noise(rng);
        const double env = std::fmod(t, 2.0) < 1.2 ? 0.2 + 0.15 * std::sin(2 * M_PI * 0.37 * t) : 0.005;
        speech[i] = static_cast<float>(env) * lp;
    }
    cases.push_back({"speech", speech});
    for (const Case& c : cases) {
        R128Meter m(1, R128Meter::Modes{.histogram = true, .range = true});
        m.add(c.x);
        EXPECT_NEAR(m.range(), tech3342_range(c.x), 0.02) << c.name;
    }
}

// The live readings: momentary and short-term loudness of the last 400 ms and 3 s, the
// time before the first piece counting as silence, and a reset that forgets everything.
TEST(LoudnessMeter, MomentaryShortTermAndReset) {
    R128Meter m(1, R128Meter::Modes{.histogram = true, .range = true});
    EXPECT_EQ(m.momentary(), -HUGE_VAL);
    const auto x = tone(997.0, -20.0, 1, 4.0);
    m.add(std::span(x).first(4800));  // 100 ms of 400: 6 dB under the tone's loudness
    const double steady = library_integrated(x, 1);
    EXPECT_NEAR(m.momentary(), steady - 10.0 * std::log10(4.0), 0.02);
    m.add(std::span(x).subspan(4800));
    EXPECT_NEAR(m.momentary(), steady, 0.01);
    EXPECT_NEAR(m.short_term(), steady, 0.01);
    m.reset();
    EXPECT_EQ(m.integrated(), -HUGE_VAL);
    EXPECT_EQ(m.short_term(), -HUGE_VAL);
    EXPECT_EQ(m.range(), 0.0);
    m.add(x);
    EXPECT_NEAR(m.integrated(), steady, 0.01);
}

}  // namespace
}  // namespace bnk::engine::dsp
