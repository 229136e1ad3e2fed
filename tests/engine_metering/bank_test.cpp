// The meter bank: loudness, true peak, correlation, liveness, resets, spectra.
#include <ebur128.h>
#include <gmock/gmock.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "engine/dsp/limiter.hpp"
#include "engine/dsp/loudness.hpp"
#include "engine/dsp/true_peak.hpp"
#include "engine/metering/block_peaks.hpp"
#include "engine_metering/clock.hpp"
#include "platform/clock.hpp"
#include "support/hot_material.hpp"
#include "support/true_peak_reference.hpp"

namespace bnk::test {

platform::sim::SimClock& sim_clock() {
    static auto clock = [] {
        auto c = std::make_shared<platform::sim::SimClock>();
        platform::set_clock(c);
        return c;
    }();
    return *clock;
}

// Before any test (or fixture) can create the bank on another clock.
const bool kSimClockFirst = (sim_clock(), true);

namespace {

using engine::MeterBank;
using engine::MeterPoint;
using namespace std::chrono_literals;

// Every test starts from reset loudness on a clock that the bank already uses.
class Bank : public ::testing::Test {
protected:
    void SetUp() override {
        (void)sim_clock();
        engine::reset_loudness_meters(std::nullopt);
    }
    MeterBank& bank = MeterBank::instance();
    engine::MeterSettings settings;
};

TEST(MeterPointNames, ParseOnlyTheFiveIds) {
    const struct {
        const char* text;
        std::optional<MeterPoint> point;
    } cases[] = {{"micRaw", MeterPoint::MicRaw},     {"micOut", MeterPoint::MicOut},       {"speakers", MeterPoint::Speakers},
                 {"recorder", MeterPoint::Recorder}, {"speakersIn", MeterPoint::SpeakersIn}, {"speakers ", std::nullopt},
                 {"MicRaw", std::nullopt},           {"", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(engine::parse_meter_point(c.text), c.point) << c.text;
}

TEST_F(Bank, ResetPointReadsFloorAndSilenceStaysAtTheFloor) {
    auto r = bank.read_row(MeterPoint::SpeakersIn);
    EXPECT_EQ(r.short_term, -100.0f);
    EXPECT_EQ(r.integrated, -100.0f);
    EXPECT_EQ(r.true_peak_db, -100.0f);

    push_seconds(MeterPoint::MicRaw, std::vector<float>(480, 0.0f), 10.0);
    r = bank.read_row(MeterPoint::MicRaw);
    EXPECT_EQ(r.short_term, -100.0f);
    EXPECT_EQ(r.integrated, -100.0f);
    EXPECT_EQ(r.true_peak_db, -100.0f);
    // Live, but nothing measurable.
    EXPECT_FALSE(bank.short_term_live(MeterPoint::MicRaw));
}

TEST_F(Bank, FullScaleSineReadsItsLoudnessAndTruePeak) {
    push_seconds(MeterPoint::MicOut, sine(480, 1000.0, 1.0f), 4.0);
    const auto r = bank.read_row(MeterPoint::MicOut);
    EXPECT_GE(r.true_peak_db, -0.01f);
    EXPECT_LT(r.true_peak_db, 1.0f);
    // A mono 1 kHz sine at full scale reads about -3 LUFS.
    EXPECT_NEAR(r.short_term, -3.0f, 0.2f);
    EXPECT_NEAR(r.integrated, -3.0f, 0.2f);
    ASSERT_TRUE(bank.short_term_live(MeterPoint::MicOut));

    // A second after the last push the point is no longer live.
    advance(1000ms);
    EXPECT_FALSE(bank.short_term_live(MeterPoint::MicOut));
    EXPECT_NEAR(bank.read_row(MeterPoint::MicOut).integrated, -3.0f, 0.2f);
}

// Steady tones at levels anywhere inside a tenth of a LU: the integrated reading is the
// exact mean of the gated blocks (libebur128's exact mode), not a histogram bin's centre.
TEST_F(Bank, IntegratedLoudnessIsTheExactMeanOfTheBlocks) {
    for (const float dbfs : {-20.0f, -23.04f, -31.97f}) {
        engine::reset_loudness_meters(MeterPoint::MicOut);
        const auto block = sine(480, 1000.0, std::pow(10.0f, dbfs / 20.0f));
        push_seconds(MeterPoint::MicOut, block, 5.0);
        ebur128_state* lib = ebur128_init(1, 48000, EBUR128_MODE_I);
        for (int i = 0; i < 500; ++i) ebur128_add_frames_float(lib, block.data(), block.size());
        double expected = 0.0;
        ASSERT_EQ(ebur128_loudness_global(lib, &expected), EBUR128_SUCCESS);
        ebur128_destroy(&lib);
        EXPECT_NEAR(bank.read_row(MeterPoint::MicOut).integrated, expected, 0.01) << dbfs;
    }
}

TEST_F(Bank, TruePeakFindsThePeakBetweenTheSamples) {
    // A quarter-rate sine whose samples all sit at 0.707: the sample peak reads -3 dB,
    // the waveform between them reaches full scale.
    std::vector<float> x(480);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = static_cast<float>(std::sin(2.0 * std::numbers::pi * 12000.0 * i / 48000.0 + std::numbers::pi / 4));
    push_seconds(MeterPoint::Recorder, x, 0.1);
    EXPECT_GT(bank.read_row(MeterPoint::Recorder).true_peak_db, -0.5f);
    EXPECT_GT(engine::meters_suite_report(false, settings).points[3].truePeakMax, -0.5f);
}

// The bank reads peaks through the limiters' own detector: what the mic chain's limiter
// puts out from hot material (band-limited to 20 kHz) reads within 0.1 dB of an
// independent reconstruction, under the ceiling the limiter held it to.
TEST_F(Bank, ReadsTheLimitersOutputAsAnIndependentReconstructionDoes) {
    for (const auto& m : hot_material()) {
        SCOPED_TRACE(m.name);
        engine::reset_loudness_meters(MeterPoint::MicOut);
        auto x = band_limited(m.x, 1, 20000.0);
        x.resize(x.size() / 480 * 480 + 480, 0.0f);
        engine::dsp::ChainLimiter limiter(-1.0f, 50.0f);
        for (std::size_t at = 0; at < x.size(); at += 480) {
            const std::span<float> block(x.data() + at, 480);
            limiter.process(block);
            bank.push_block(MeterPoint::MicOut, block);
            advance(10ms);
        }
        // The blocks end in silence, so every stretch has been read.
        const double reference = db_of(reference_true_peak(x));
        const float read = engine::meters_suite_report(false, settings).points[1].truePeakMax;
        EXPECT_NEAR(read, reference, 0.1);
        EXPECT_LE(read, -0.9f);
    }
}

TEST_F(Bank, SpeakersCorrelationAndResetOfOnePointOnly) {
    push_seconds(MeterPoint::MicOut, sine(480, 1000.0, 0.5f), 3.0);
    push_seconds(MeterPoint::Speakers, sine(480, 1000.0, 0.5f, 2), 3.0);
    auto report = engine::meters_suite_report(false, settings);
    ASSERT_EQ(report.points.size(), 4u);
    const auto& spk = report.points[2];
    EXPECT_EQ(spk.point, "speakers");
    EXPECT_EQ(spk.channels, 2u);
    ASSERT_TRUE(spk.correlation);
    EXPECT_NEAR(*spk.correlation, 1.0f, 1e-5f);

    // Opposite channels.
    engine::reset_loudness_meters(MeterPoint::Speakers);
    auto inv = sine(480, 1000.0, 0.5f, 2);
    for (std::size_t i = 1; i < inv.size(); i += 2) inv[i] = -inv[i];
    push_seconds(MeterPoint::Speakers, inv, 3.0);
    report = engine::meters_suite_report(false, settings);
    EXPECT_NEAR(*report.points[2].correlation, -1.0f, 1e-5f);

    // One silent side: 0; the other points keep their loudness across the reset.
    engine::reset_loudness_meters(MeterPoint::Speakers);
    auto left = sine(480, 1000.0, 0.5f, 2);
    for (std::size_t i = 1; i < left.size(); i += 2) left[i] = 0.0f;
    push_seconds(MeterPoint::Speakers, left, 1.0);
    report = engine::meters_suite_report(false, settings);
    EXPECT_EQ(report.points[2].correlation, 0.0f);
    EXPECT_NEAR(report.points[2].seconds, 1.0f, 1e-6f);
    EXPECT_TRUE(report.points[1].integrated.has_value());
    EXPECT_NEAR(report.points[1].seconds, 3.0f, 1e-6f);
    // Mic points never carry a correlation.
    EXPECT_FALSE(report.points[1].correlation);
}

TEST_F(Bank, EachReaderKeepsItsOwnPeakSinceItsLastReport) {
    engine::PeakReader a, b;
    push_seconds(MeterPoint::Recorder, sine(480, 1000.0, 0.5f), 0.1);
    (void)engine::meters_suite_report(false, settings, a);
    (void)engine::meters_suite_report(false, settings, b);
    push_seconds(MeterPoint::Recorder, sine(480, 1000.0, 1.0f), 0.1);
    push_seconds(MeterPoint::Recorder, std::vector<float>(480, 0.0f), 0.1);
    auto ra = engine::meters_suite_report(false, settings, a);
    // The loud blocks are in a's period even though the last block is silent...
    EXPECT_GT(ra.points[3].truePeak, -0.5f);
    // ...and a's report did not take them from b.
    auto rb = engine::meters_suite_report(false, settings, b);
    EXPECT_GT(rb.points[3].truePeak, -0.5f);
    // A new period starts with every report.
    EXPECT_EQ(engine::meters_suite_report(false, settings, a).points[3].truePeak, -100.0f);
    // The maximum since reset stays.
    EXPECT_GT(ra.points[3].truePeakMax, -0.5f);
}

// The integrated loudness and the range are made again only when a closed piece's block
// passed the gate: through loud passages, silence, a level just under the gate and one
// crossing it, with reports at 50 and 250 ms and after every block, each reads as the
// meter itself reads the same pushes.
TEST_F(Bank, GatedReadingsAreTheMetersOwnThroughSilenceAndTheGate) {
    engine::dsp::R128Meter ref(1, {.histogram = true, .range = true});
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Amplitudes (a hundred blocks each): just under the gate (-70 LUFS), silent, creeping
    // over it, loud, silent, loud again.
    const float levels[] = {0.0003f, 0.0f, 0.00035f, 0.00037f, 0.0004f, 0.3f, 0.0f, 0.1f, 0.0f, 0.5f};
    std::size_t k = 0;
    for (float level : levels)
        for (int b = 0; b < 100; ++b, ++k) {
            std::vector<float> x(480);
            for (auto& v : x) v = level * u(rng);
            bank.push_block(MeterPoint::Recorder, x);
            ref.add(x);
            advance(10ms);
            if (k % 5 != 0 && k % 25 != 3 && (k < 400 || k > 420)) continue;
            const auto p = engine::meters_suite_report(false, settings).points[3];
            const double i = ref.integrated();
            if (std::isfinite(i) && i > -100.0) {
                ASSERT_TRUE(p.integrated) << "block " << k;
                ASSERT_EQ(*p.integrated, static_cast<float>(i)) << "block " << k;
                ASSERT_EQ(p.lra, static_cast<float>(ref.range())) << "block " << k;
            } else {
                ASSERT_FALSE(p.integrated) << "block " << k;
            }
        }
}

TEST_F(Bank, SpectrumFindsTheToneFallsWhenNothingArrivesAndHoldsItsPeak) {
    push_seconds(MeterPoint::MicRaw, sine(480, 1000.0, 1.0f), 0.2);
    auto s = engine::meters_suite_report(true, settings);
    const auto& edges = s.bandEdges;
    ASSERT_EQ(edges.size(), 65u);
    EXPECT_EQ(edges.front(), 20.0f);
    EXPECT_EQ(edges.back(), 20000.0f);
    const std::vector<float> bins = *s.points[0].spectrum;
    ASSERT_EQ(bins.size(), 64u);
    std::size_t loudest = 0;
    for (std::size_t i = 0; i < bins.size(); ++i)
        if (bins[i] > bins[loudest]) loudest = i;
    EXPECT_LE(edges[loudest], 1000.0f);
    EXPECT_GE(edges[loudest + 1], 1000.0f);
    // A full-scale sine reads about 0 dB.
    EXPECT_NEAR(bins[loudest], 0.0f, 1.5f);

    // Nothing new for a second: the smoothed level falls towards -120, the peak holds
    // for 1.5 s and then falls 20 dB per second.
    advance(1000ms);
    s = engine::meters_suite_report(true, settings);
    EXPECT_NEAR((*s.points[0].spectrum)[loudest], bins[loudest] + (-120.0f - bins[loudest]) * 0.9f, 0.2f);
    EXPECT_EQ((*s.points[0].spectrumPeak)[loudest], bins[loudest]);
    advance(1000ms);
    s = engine::meters_suite_report(true, settings);
    EXPECT_NEAR((*s.points[0].spectrumPeak)[loudest], bins[loudest] - 20.0f, 0.15f);
    // Without spectra the keys are absent.
    EXPECT_FALSE(engine::meters_suite_report(false, settings).points[0].spectrum);
}

}  // namespace
}  // namespace bnk::test

namespace bnk::test {
namespace {

// The detector's readings as the bank took them before, every block measured as it came.
struct MeasuredPeaks {
    explicit MeasuredPeaks(std::uint32_t ch) : channels(ch) {}
    void add(std::span<const float> x) {
        const std::size_t frames = x.size() / channels;
        if (frames == 0) return;
        float peak = 0.0f;
        for (std::size_t i = 0; i < frames * channels; ++i)
            if (std::fabs(x[i]) > peak) peak = std::fabs(x[i]);
        for (std::uint32_t c = 0; c < channels; ++c) peak = std::max(peak, streams[c].add(x.data() + c, frames, channels));
        last = peak;
        largest = std::max(largest, last);
        for (auto& [id, v] : since) v = std::max(v, last);
    }
    float take(std::uint64_t id) {
        for (auto& [i, v] : since)
            if (i == id) return std::exchange(v, 0.0f);
        since.emplace_back(id, 0.0f);
        return last;
    }
    std::uint32_t channels;
    std::array<engine::dsp::TruePeakStream, 2> streams;
    float last = 0.0f, largest = 0.0f;
    std::vector<std::pair<std::uint64_t, float>> since;
};

// Speech-like material: bursts with a decaying envelope over a faint floor, with pauses
// of exact silence, at the sizes the producers push (and short pieces).
std::vector<float> material_block(std::mt19937& rng, std::size_t frames, std::uint32_t ch, std::size_t k) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const float envelope = (k % 40 < 6) ? 0.9f / static_cast<float>(1 + k % 40) : (k % 40 < 20 ? 0.0f : 0.002f);
    std::vector<float> x(frames * ch);
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = envelope * (0.7f * std::sin(0.13f * static_cast<float>(k * frames + i / ch)) + 0.3f * u(rng));
    return x;
}

TEST(BlockPeaks, QuietBlocksWaitYetEveryReadingIsTheMeasuredOne) {
    for (std::uint32_t ch : {1u, 2u}) {
        std::mt19937 rng(7 + ch);
        engine::BlockPeaks peaks(ch);
        MeasuredPeaks ref(ch);
        const std::size_t sizes[] = {480, 480, 480, 1024, 17, 480, 31, 32, 480};
        for (std::size_t k = 0; k < 600; ++k) {
            auto x = material_block(rng, sizes[k % std::size(sizes)], ch, k);
            if (k == 300) x[5] = std::numeric_limits<float>::quiet_NaN();
            peaks.add(x);
            ref.add(x);
            // Readers ask at their own paces; one comes late; a reset now and then.
            if (k % 7 == 3) ASSERT_EQ(peaks.take(1), ref.take(1)) << "block " << k;
            if (k % 25 == 0) ASSERT_EQ(peaks.take(2), ref.take(2)) << "block " << k;
            if (k == 450) ASSERT_EQ(peaks.take(3), ref.take(3));
            if (k % 3 == 0) ASSERT_EQ(peaks.last(), ref.last) << "block " << k;
            ASSERT_EQ(peaks.largest(), ref.largest) << "block " << k;
            if (k == 200 || k == 500) {
                peaks.reset();
                ref.last = ref.largest = 0.0f;
                for (auto& [id, v] : ref.since) v = 0.0f;
            }
            if (k == 520) {
                peaks.drop(2);
                std::erase_if(ref.since, [](const auto& e) { return e.first == 2; });
            }
        }
        // The quiet blocks after each burst were left for when they were asked for.
        EXPECT_LT(peaks.measured(), 450u) << ch << " channel(s)";
    }
}

// The bound that lets a block wait: no stretch reads above kBound times the largest
// sample it reads (its points sum at most 2.43 times that, the crest adds at most a
// quarter: 3.04). A stretch's peak is a function of the 33 samples it reads, so an
// ascent from many starts (each point's sign pattern, random signs, random levels) moves
// one sample at a time, within full scale, wherever the detector reads higher; the worst
// case found must stay under the bound. Scaled to the bound under every reading and laid
// across two blocks, it waits and is still read as if every block were measured.
TEST(BlockPeaks, AHardSearchFindsNoStretchAboveTheBound) {
    constexpr std::size_t kReach = engine::dsp::kTruePeakReach;
    constexpr std::size_t kStretches = 8;  // a full vector of them
    constexpr std::size_t kSamples = kStretches + 2 * kReach;
    const auto read = [](const std::vector<float>& x) { return engine::dsp::true_peaks(x.data() + kReach, kStretches, nullptr); };

    std::vector<std::vector<float>> starts;
    for (double f = 0.0625; f < 1.0; f += 0.0625)
        for (std::size_t at : {0u, 4u, 7u}) {
            std::vector<float> x(kSamples, 0.0f);
            for (std::size_t j = 0; j < kSamples; ++j) {
                const double d = f - (static_cast<double>(j) - static_cast<double>(kReach + at));
                x[j] = std::sin(M_PI * d) / (M_PI * d) >= 0.0 ? 1.0f : -1.0f;
            }
            starts.push_back(std::move(x));
        }
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> level(-1.0f, 1.0f);
    for (int k = 0; k < 60; ++k) {
        std::vector<float> x(kSamples);
        for (auto& v : x) v = k % 2 ? level(rng) : (level(rng) < 0.0f ? -1.0f : 1.0f);
        starts.push_back(std::move(x));
    }

    // Sweeps that move each sample by a step to the best of four levels, then random moves
    // that keep what reads no lower (walking the flats between sweeps), then finer sweeps.
    std::uniform_int_distribution<std::size_t> which(0, kSamples - 1);
    const auto sweeps = [&](std::vector<float>& x, float& best, std::initializer_list<float> steps) {
        for (float step : steps)
            for (bool better = true; better;) {
                better = false;
                for (std::size_t i = 0; i < kSamples; ++i) {
                    float keep = x[i];
                    for (float v : {-1.0f, 1.0f, keep - step, keep + step}) {
                        x[i] = std::clamp(v, -1.0f, 1.0f);
                        if (const float r = read(x); r > best) best = r, keep = x[i], better = true;
                    }
                    x[i] = keep;
                }
            }
    };
    float most = 0.0f;
    std::vector<float> worst;
    for (auto x : starts) {
        float best = read(x);
        sweeps(x, best, {1.0f, 0.5f, 0.25f});
        for (int move = 0; move < 2000; ++move) {
            const std::size_t i = which(rng);
            const float keep = x[i];
            x[i] = move % 3 == 0 ? level(rng) : std::clamp(keep + 0.1f * level(rng), -1.0f, 1.0f);
            if (const float r = read(x); r >= best) best = r;
            else x[i] = keep;
        }
        sweeps(x, best, {0.125f, 0.03125f, 0.0078125f});
        if (best > most) most = best, worst = x;
    }
    // The worst case found is the half-way point's sign pattern (its taps' magnitudes sum to
    // 2.4325): nothing the search tried lifts a crest above it, well under the bound.
    EXPECT_GE(most, 2.43f);
    EXPECT_LE(most, engine::BlockPeaks::kBound);
    RecordProperty("worst", std::to_string(most));

    // After a full-scale click, which a reader's period holds, the worst case laid across
    // two blocks over a faint floor: at just under 1 / kBound of every reading the blocks
    // wait; higher, their stretches there may reach the readings, and are measured.
    engine::BlockPeaks peaks(1);
    MeasuredPeaks ref(1);
    ASSERT_EQ(peaks.take(1), ref.take(1));
    std::vector<float> click(480, 0.0f), quiet(480, 0.0f);
    click[100] = 1.0f;
    for (auto* p : {&click, &quiet}) peaks.add(*p), ref.add(*p);
    for (const float share : {0.99999f / engine::BlockPeaks::kBound, 0.45f, 0.5f, 0.7f}) {
        std::vector<float> a(480, 1e-4f), b(480, 1e-4f);
        a[7] = 0.9f;  // a click at the other end keeps the first block from waiting whole
        const float scale = peaks.largest() * share;
        for (std::size_t j = 0; j < kSamples; ++j) {
            // The searched stretches straddle the two blocks: the second one's read the first one's tail.
            const std::size_t at = 480 - kSamples / 2 + j;
            (at < 480 ? a[at] : b[at - 480]) = worst[j] * scale;
        }
        if (share < 0.4f) a[7] = 1e-4f;
        const auto measured = peaks.measured();
        for (auto* p : {&a, &b, &quiet}) {
            peaks.add(*p);
            ref.add(*p);
            ASSERT_EQ(peaks.largest(), ref.largest) << share;
            ASSERT_EQ(peaks.last(), ref.last) << share;
        }
        if (share < 0.4f) EXPECT_EQ(peaks.measured(), measured) << "the blocks under the bound waited";
    }
    EXPECT_EQ(peaks.take(1), ref.take(1));
    EXPECT_GT(peaks.largest(), 1.5f) << "the worst case read above the click";
}

}  // namespace
}  // namespace bnk::test
