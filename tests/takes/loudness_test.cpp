// The program's loudness meter against libebur128 and EBU Tech 3342: steady tones read
// within 0.01 LU of the library's exact integrated mode in both of the meter's modes (no
// bin-centre bias), and the loudness range is read from short-term blocks every 100 ms.
#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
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

// The gated mean and the range as a scan of the meter's 0.01 LU bins gives them, from the
// blocks read back as each 100 ms piece closes (its newest 400 ms and 3 s).
class BinScan {
public:
    void add_block(double lufs) { put(blocks_, lufs); }
    void add_short(double lufs) { put(shorts_, lufs); }

    double integrated() const {
        const auto [count, energy] = from(blocks_, 0);
        if (count == 0) return -HUGE_VAL;
        const std::size_t first = first_bin(energy / static_cast<double>(count) * 0.1);
        const auto [gated, sum] = from(blocks_, first);
        return gated == 0 ? -HUGE_VAL : lufs_of(sum / static_cast<double>(gated));
    }
    double range() const {
        const auto [count, energy] = from(shorts_, 0);
        if (count == 0) return 0.0;
        const std::size_t first = first_bin(energy / static_cast<double>(count) * 0.01);
        const std::size_t gated = from(shorts_, first).first;
        if (gated == 0) return 0.0;
        const auto rank_bin = [&](double p) {
            const auto rank = static_cast<std::size_t>(static_cast<double>(gated - 1) * p + 0.5);
            std::size_t seen = 0, i = first;
            while (seen <= rank) seen += shorts_.count[i++];
            return i - 1;
        };
        return static_cast<double>(rank_bin(0.95) - rank_bin(0.10)) / 100.0;
    }

private:
    struct Bins {
        std::vector<std::size_t> count = std::vector<std::size_t>(10000);
        std::vector<double> energy = std::vector<double>(10000);
    };
    static double energy_of(double lufs) { return std::pow(10.0, (lufs + 0.691) / 10.0); }
    static double lufs_of(double energy) { return 10.0 * std::log10(energy) - 0.691; }
    static std::size_t bin_of(double lufs) {
        const double lu = (lufs + 70.0) * 100.0;
        return lu > 0.0 ? std::min<std::size_t>(static_cast<std::size_t>(lu), 9999) : 0;
    }
    static std::size_t first_bin(double threshold) {
        return threshold < energy_of(-70.0) ? 0 : bin_of(lufs_of(threshold));
    }
    static void put(Bins& b, double lufs) {
        if (!(lufs >= -70.0)) return;
        ++b.count[bin_of(lufs)];
        b.energy[bin_of(lufs)] += energy_of(lufs);
    }
    static std::pair<std::size_t, double> from(const Bins& b, std::size_t first) {
        std::size_t count = 0;
        double energy = 0.0;
        for (std::size_t i = first; i < b.count.size(); ++i) {
            count += b.count[i];
            energy += b.energy[i];
        }
        return {count, energy};
    }
    Bins blocks_, shorts_;
};

TEST(LoudnessMeter, GatedMeanAndRangeAreTheBinScansOverLongProgrammes) {
    // Each programme: its length in 100 ms pieces and the level of each piece (dB of a
    // unit noise; none for silence).
    struct Programme {
        std::string name;
        std::size_t pieces;
        std::function<std::optional<double>(std::size_t)> level;
    };
    const std::vector<Programme> programmes = {
        {"silence", 600, [](std::size_t) { return std::nullopt; }},
        {"a voice after half a minute of silence", 900,
         [](std::size_t p) { return p < 300 ? std::nullopt : std::optional(-23.0 + 4.0 * std::sin(0.05 * p)); }},
        // Blocks either side of -70 LUFS.
        {"at the absolute gate", 1200, [](std::size_t p) { return std::optional(-70.6 + 1.2 * ((p * 7) % 11) / 10.0); }},
        // Loud passages with quiet ones around 10 LU under the mean: the relative gates.
        {"at the relative gates", 1800,
         [](std::size_t p) { return std::optional(p % 40 < 25 ? -14.0 : -24.3 - 0.01 * static_cast<double>(p % 60)); }},
        // Far above full scale: the top bin takes everything from +30 LUFS.
        {"very loud", 900, [](std::size_t p) { return std::optional(p % 100 < 50 ? 35.0 : 6.0); }},
        {"very quiet", 1200, [](std::size_t p) { return p % 90 < 10 ? std::optional(-45.0) : std::optional(-66.0); }},
        // Ten minutes of phrases and pauses, from a whisper to a shout.
        {"ten minutes of speech", 6000,
         [](std::size_t p) {
             if (p % 20 >= 13) return std::optional<double>();
             return std::optional(-30.0 + 18.0 * std::sin(0.0021 * static_cast<double>(p)) + 3.0 * std::sin(0.9 * p));
         }},
    };
    std::uint32_t seed = 5;
    std::vector<float> piece(4800);
    for (const Programme& prog : programmes) {
        R128Meter m(1, R128Meter::Modes{.histogram = true, .range = true});
        BinScan scan;
        for (std::size_t p = 0; p < prog.pieces; ++p) {
            const auto level = prog.level(p);
            const float gain = level ? static_cast<float>(std::pow(10.0, *level / 20.0)) : 0.0f;
            for (float& v : piece) {
                seed = seed * 1664525u + 1013904223u;
                v = gain * (static_cast<float>(seed >> 8) / 8388608.0f - 1.0f) * 1.7f;
            }
            m.add(piece);
            if (p + 1 >= 4) scan.add_block(m.momentary());
            if (p + 1 >= 30) scan.add_short(m.short_term());
            // Read as the meter bank reads it, now and then and at the end.
            if (p % 97 != 0 && p + 1 != prog.pieces) continue;
            const double want = scan.integrated(), got = m.integrated();
            if (std::isinf(want)) EXPECT_EQ(got, want) << prog.name << " at piece " << p;
            else EXPECT_NEAR(got, want, 1e-9) << prog.name << " at piece " << p;
            EXPECT_EQ(static_cast<float>(got), static_cast<float>(want)) << prog.name << " at piece " << p;
            EXPECT_EQ(m.range(), scan.range()) << prog.name << " at piece " << p;
        }
    }
}

}  // namespace
}  // namespace bnk::engine::dsp
