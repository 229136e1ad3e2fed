// The figures the analysis thread produces, held to the bit: the meter ticks' records
// and the mic points' readings over a table of signals, the kept history the spectra are
// taken from, and a block's peak wherever its loudest sample sits.
#include <gmock/gmock.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include "engine/capture_loop.hpp"
#include "engine/metering/meter_events.hpp"
#include "engine/metering/sample_history.hpp"
#include "engine_metering/clock.hpp"

namespace bnk::test {
namespace {

using engine::MeterBank;
using engine::MeterPoint;

// The newest samples, oldest first, times the window: as the plain definition gives them
// for any run of push sizes, short, long, ring-sized and empty.
TEST(SampleHistory, KeepsTheNewestSamplesOldestFirstWhateverThePushSizes) {
    constexpr std::size_t kN = 16;
    const std::vector<std::vector<std::size_t>> runs = {
        {}, {5}, {16}, {3, 13}, {7, 7, 7}, {40}, {0, 15, 1, 0, 17}, {1, 1, 1, 33, 2},
    };
    std::vector<float> window(kN);
    for (std::size_t i = 0; i < kN; ++i) window[i] = 1.0f + 0.5f * static_cast<float>(i);
    for (const auto& run : runs) {
        engine::SampleHistory h(kN);
        std::vector<float> all;
        for (const std::size_t n : run) {
            std::vector<float> block(n);
            for (auto& v : block) v = static_cast<float>(all.size() + 1 + (&v - block.data()));
            all.insert(all.end(), block.begin(), block.end());
            h.push(block);
        }
        std::vector<float> expected(kN, 0.0f);
        for (std::size_t i = 0; i < kN; ++i) {
            const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(all.size()) - static_cast<std::ptrdiff_t>(kN - i);
            if (at >= 0) expected[i] = all[static_cast<std::size_t>(at)] * window[i];
        }
        std::vector<float> got(kN, -1.0f);
        h.windowed(window.data(), got.data());
        EXPECT_EQ(got, expected) << "pushes: " << run.size() << ", samples: " << all.size();
    }
    // A history that keeps nothing takes a block and returns at once.
    engine::SampleHistory none;
    none.push(std::vector<float>(8, 1.0f));
    EXPECT_EQ(none.size(), 0u);
}

// The loudest sample of the block's last few, which the true-peak detector reads only
// with the next block, is the block's peak wherever it sits: in the vector lanes or the
// ones after them, either sign, either channel, with a NaN before or after it in the
// same lane passed over.
TEST(MeterBlockPeak, TheLoudestSampleReadsWhereverItSits) {
    const float kNaN = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        MeterPoint point;
        std::uint32_t channels;
        std::size_t frames, at, channel;
        float value;
        std::ptrdiff_t nan_at;  // frame of a NaN on the same channel, or -1
    } cases[] = {
        {"in the lanes", MeterPoint::MicRaw, 1, 480, 470, 0, 0.8f, -1},
        {"negative", MeterPoint::MicRaw, 1, 480, 467, 0, -0.6f, -1},
        {"last sample, after the lanes", MeterPoint::MicOut, 1, 477, 476, 0, 0.7f, -1},
        {"NaN later in its lane", MeterPoint::MicOut, 1, 480, 466, 0, 0.9f, 474},
        {"NaN earlier in its lane", MeterPoint::Recorder, 1, 480, 474, 0, 0.5f, 466},
        {"right channel", MeterPoint::Speakers, 2, 480, 477, 1, -0.75f, -1},
        {"left channel, NaN on it later", MeterPoint::Speakers, 2, 479, 470, 0, 0.65f, 474},
    };
    auto& bank = MeterBank::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Silence first, so nothing before this block is still open in the detector.
        bank.push_block(c.point, std::vector<float>(64 * c.channels, 0.0f));
        std::vector<float> block(c.frames * c.channels);
        for (std::size_t f = 0; f < c.frames; ++f)
            for (std::uint32_t ch = 0; ch < c.channels; ++ch)
                block[f * c.channels + ch] = 0.01f * static_cast<float>(std::sin(0.05 * static_cast<double>(f + ch)));
        block[c.at * c.channels + c.channel] = c.value;
        if (c.nan_at >= 0) block[static_cast<std::size_t>(c.nan_at) * c.channels + c.channel] = kNaN;
        bank.push_block(c.point, block);
        EXPECT_FLOAT_EQ(bank.read_row(c.point).true_peak_db, static_cast<float>(20.0 * std::log10(std::fabs(c.value))));
    }
}

// A deterministic noise in -1 .. 1.
struct Noise {
    std::uint32_t s = 12345;
    float next() {
        s = s * 1664525u + 1013904223u;
        return static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
    }
};

// Two points pushed as a pair read as each pushed alone reads (its twin point, pushed
// block by block): with their loudness filters side by side when the frames match, one
// after the other when they do not, mono with stereo.
TEST(MeterPairPush, EachPointReadsAsItsTwinPushedAlone) {
    const struct {
        const char* name;
        std::size_t mono_frames, stereo_frames;
    } cases[] = {{"same frames", 480, 480}, {"other frames", 480, 479}, {"short blocks", 7, 7}};
    auto& bank = MeterBank::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine::reset_loudness_meters(std::nullopt);
        Noise noise;
        std::vector<float> mono(c.mono_frames), stereo(2 * c.stereo_frames);
        for (int b = 0; b < 3000 * 480 / static_cast<int>(c.mono_frames * 10); ++b) {
            for (auto& v : mono) v = 0.3f * noise.next();
            for (auto& v : stereo) v = 0.2f * noise.next();
            bank.push_pair(MeterPoint::MicRaw, mono, MeterPoint::Speakers, stereo);
            bank.push_block(MeterPoint::Recorder, mono);
            bank.push_block(MeterPoint::SpeakersIn, stereo);
        }
        for (const auto& [pair, alone] : {std::pair{MeterPoint::MicRaw, MeterPoint::Recorder},
                                          std::pair{MeterPoint::Speakers, MeterPoint::SpeakersIn}}) {
            const auto p = bank.read_row(pair), a = bank.read_row(alone);
            EXPECT_GT(p.integrated, -100.0f);
            EXPECT_EQ(p.short_term, a.short_term);
            EXPECT_EQ(p.integrated, a.integrated);
            EXPECT_EQ(p.true_peak_db, a.true_peak_db);
        }
    }
    engine::reset_loudness_meters(std::nullopt);
}

using Signal = float (*)(std::size_t n, Noise& noise);

float voice(std::size_t n, Noise&) {
    const double t = static_cast<double>(n) / 48000.0;
    // Syllables of 180 Hz with a 4.2 kHz edge, 250 ms on, 150 ms off.
    const double env = std::fmod(t, 0.4) < 0.25 ? 1.0 : 0.0;
    return static_cast<float>(env * (0.25 * std::sin(2 * std::numbers::pi * 180 * t) + 0.06 * std::sin(2 * std::numbers::pi * 4200 * t)));
}
float hiss_and_clicks(std::size_t n, Noise& noise) {
    const float v = 0.2f * noise.next();
    return n % 9600 == 4000 ? 0.98f : v;  // a clip five times a second
}
float sweep(std::size_t n, Noise&) {
    const double t = static_cast<double>(n) / 48000.0;
    // 40 Hz to 16 kHz over the run, half scale.
    return static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 40.0 * 4.0 * (std::pow(400.0, t / 4.0) - 1.0) / std::log(400.0)));
}
float bursts(std::size_t n, Noise& noise) {
    // Low thumps over faint noise: the plosive detector's case.
    const std::size_t in = n % 24000;
    const double thump = in < 2400 ? 0.7 * std::sin(2 * std::numbers::pi * 60.0 * static_cast<double>(in) / 48000.0) : 0.0;
    return static_cast<float>(thump) + 0.003f * noise.next();
}

// Four seconds of each signal through what the analysis thread does with a block pair
// (the processed side 6 dB down), a tick every five blocks: each figure of every record
// and the mic points' readings, summed over the run. The sums were taken from the
// per-sample loops these paths replaced (where the figures matched them to the bit); they
// are held to a millionth, as the spectrum's transform and the maths library may round
// their last bit otherwise on another processor.
TEST(AnalysisFigures, EveryFigureOfATableOfSignalsStaysAsItWas) {
    constexpr std::size_t kFigures = 14;
    const char* const figures[kFigures] = {"raw true peak",  "raw short-term", "raw integrated", "spectrum",
                                           "spectral tilt",  "sibilance",      "proximity",      "plosives",
                                           "speech RMS",     "true peak out",  "LUFS short",     "LUFS integrated",
                                           "clips",          "spectrum bins"};
    const struct {
        const char* name;
        Signal signal;
        std::array<double, kFigures> sums;
    } cases[] = {
        {"voice", voice,
         {-16712.9356, -1698.54945, -1977.49123, -216595.568, -1769.00306, 4.0526894, 0, 40, -1181.96286, -1355.58578,
          -2174.17683, -2416.99512, 0, 2560}},
        {"hiss and clicks", hiss_and_clicks,
         {-3905.63873, -1568.97428, -1837.41097, -116367.075, -1.72927006, 38.5216695, 42.1121534, 0, -1501.47606,
          -1293.90252, -2044.60167, -2276.91476, 820, 2560}},
        {"sweep", sweep,
         {-2408.08705, -1163.91325, -1446.52071, -224153.125, -529.807284, 11.5289961, -1368.53438, 120, -708.972627,
          -963.24556, -1639.54064, -1886.0245, 0, 2560}},
        {"bursts", bursts,
         {-16755.3515, -1859.30204, -2087.53522, -199765.553, -145.191014, 29.288217, 583.332261, 150, -1198.65689,
          -1086.42507, -2334.92945, -2527.03904, 0, 2560}},
    };
    auto& bank = MeterBank::instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine::reset_loudness_meters(MeterPoint::MicRaw);
        engine::reset_loudness_meters(MeterPoint::MicOut);
        for (const auto p : {MeterPoint::MicRaw, MeterPoint::MicOut}) bank.push_block(p, std::vector<float>(64, 0.0f));
        engine::MeterAnalysis analysis;
        engine::MeterBlock mb;
        mb.chain.noiseFloorDb = -70.0f;
        Noise noise;
        std::array<double, kFigures> sums{};
        std::vector<float> raw(480), processed(480);
        for (std::size_t b = 0; b < 400; ++b) {
            for (std::size_t i = 0; i < 480; ++i) {
                raw[i] = c.signal(b * 480 + i, noise);
                processed[i] = raw[i] * 0.5f;
            }
            bank.push_pair(MeterPoint::MicRaw, raw, MeterPoint::MicOut, processed);
            analysis.push_blocks(raw, processed);
            sums[0] += bank.read_row(MeterPoint::MicRaw).true_peak_db;
            if (b % 5 != 4) continue;
            const auto in = bank.read_row(MeterPoint::MicRaw);
            sums[1] += in.short_term;
            sums[2] += in.integrated;
            const auto out = bank.read_row(MeterPoint::MicOut);
            const engine::Meters m = analysis.tick(mb, 0, out);
            for (float v : m.spectrum) sums[3] += v;
            std::size_t k = 4;
            for (float v : {m.spectralTilt, m.sibilance, m.proximityDb, m.plosivesPerS, m.speechRmsDb, m.truePeakOut,
                            m.lufsShort, m.lufsIntegrated})
                sums[k++] += v;
            sums[12] += static_cast<double>(m.clipCount);
            sums[13] += static_cast<double>(m.spectrum.size());
        }
        for (std::size_t k = 0; k < kFigures; ++k)
            EXPECT_NEAR(sums[k], c.sums[k], 1e-6 * std::abs(c.sums[k]) + 1e-4) << figures[k];
    }
}

}  // namespace
}  // namespace bnk::test
