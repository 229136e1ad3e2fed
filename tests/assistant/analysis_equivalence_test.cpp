// The clip analysis's faster passes (frame and block sums side by side, the loudest 0.1 %
// found by a radix pass instead of a histogram of every sample's level) against the plain
// loops they replaced: the same figures to the bit.
#include <gmock/gmock.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <random>

#include "assistant/analysis.hpp"
#include "engine/dsp/fft.hpp"

namespace bnk::assistant {
namespace {

float ref_level_db(double mean_square) { return static_cast<float>(10.0 * std::log10(std::max(mean_square, 1e-20))); }

// The analysis without the loudness, sample by sample.
std::optional<Analysis> reference_analysis(std::span<const float> samples) {
    constexpr int kFft = 4096, kHop = 2048, kBins = kFft / 2 + 1;
    const std::size_t n = samples.size();
    const std::size_t frames = n >= kFft ? (n - kFft) / kHop + 1 : 0;
    std::vector<float> levels(frames);
    float loudest = -200.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0.0;
        for (int i = 0; i < kFft; ++i) sum += static_cast<double>(samples[f * kHop + i]) * samples[f * kHop + i];
        levels[f] = ref_level_db(sum / kFft);
        loudest = std::max(loudest, levels[f]);
    }
    if (frames == 0 || loudest < -75.0f) return std::nullopt;
    engine::dsp::RealFft fft(kFft);
    std::vector<float> window(kFft);
    for (int i = 0; i < kFft; ++i)
        window[i] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / kFft);
    std::vector<double> power(kBins, 0.0);
    double rms_sum = 0.0;
    std::size_t rms_count = 0, selected = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        if (levels[f] < loudest - 45.0f || levels[f] < -75.0f) continue;
        for (int i = 0; i < kFft; ++i) fft.time()[i] = samples[f * kHop + i] * window[i];
        fft.forward();
        for (int k = 0; k < kBins; ++k) {
            const double re = fft.freq()[k].real(), im = fft.freq()[k].imag();
            power[k] += re * re + im * im;
        }
        for (int i = 0; i < kHop; ++i) rms_sum += static_cast<double>(samples[f * kHop + i]) * samples[f * kHop + i];
        rms_count += kHop;
        ++selected;
    }
    if (selected == 0) return std::nullopt;
    Analysis a;
    a.seconds = static_cast<float>(n) / 48000.0f;
    a.bandsDb.resize(kAnalysisBands);
    const auto bins = analysis_band_bins();
    for (std::size_t b = 0; b < kAnalysisBands; ++b) {
        double sum = 0.0;
        for (int k = bins[b].first; k <= bins[b].last; ++k) sum += power[k];
        a.bandsDb[b] = ref_level_db(sum / static_cast<double>(selected));
    }
    const float rms_db = ref_level_db(rms_sum / static_cast<double>(rms_count));
    std::vector<std::uint32_t> hist(2001, 0);
    for (float x : samples) {
        float bin = (20.0f * std::log10(std::max(std::fabs(x), 1e-10f)) + 100.0f) / 0.05f;
        if (!(bin >= 0.0f)) bin = 0.0f;
        bin = std::min(bin, 2000.0f);
        ++hist[static_cast<std::size_t>(bin)];
    }
    const auto wanted = static_cast<std::uint64_t>(std::ceil(static_cast<double>(n) * 0.001));
    float peak_db = 0.0f;
    std::uint64_t total = 0;
    for (int b = 2000; b >= 0; --b) {
        total += hist[static_cast<std::size_t>(b)];
        if (total >= wanted) {
            peak_db = static_cast<float>(b) * 0.05f - 100.0f;
            break;
        }
    }
    a.crestDb = std::max(peak_db - rms_db, 0.0f);
    const std::size_t blocks = n / 2400;
    std::vector<float> block_db(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        double sum = 0.0;
        for (int i = 0; i < 2400; ++i) sum += static_cast<double>(samples[b * 2400 + i]) * samples[b * 2400 + i];
        block_db[b] = ref_level_db(sum / 2400.0);
    }
    std::vector<float> sorted = block_db;
    std::sort(sorted.begin(), sorted.end());
    const float threshold = sorted[9 * (blocks - 1) / 10] - 25.0f;
    a.pauses = static_cast<float>(std::count_if(block_db.begin(), block_db.end(), [&](float v) { return v < threshold; })) /
               static_cast<float>(blocks);
    a.sibilanceDb = band_energy_db(a.bandsDb, 19, 22) - band_energy_db(a.bandsDb, 3, 23);
    a.bassDb = band_energy_db(a.bandsDb, 0, 3) - band_energy_db(a.bandsDb, 8, 17);
    return a;
}

struct Clip {
    const char* name;
    std::vector<float> x;
};

std::vector<Clip> clips() {
    std::vector<Clip> out;
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    // A sung phrase with breaths between, a faint noise floor and vibrato; lengths that do
    // not fill the last frame, block or group of eight.
    std::vector<float> sung(48000 * 9 + 1234);
    double phase = 0.0;
    for (std::size_t i = 0; i < sung.size(); ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        phase += 2 * std::numbers::pi * 220.0 * std::exp2(0.3 / 12.0 * std::sin(2 * std::numbers::pi * 5.5 * t)) / 48000.0;
        const bool on = std::fmod(t, 3.0) < 2.0;
        sung[i] = 0.0005f * noise(rng) + (on ? 0.2f * static_cast<float>(std::sin(phase) + 0.4 * std::sin(3 * phase)) : 0.0f);
    }
    out.push_back({"sung", sung});
    std::vector<float> white(48000 * 4 + 77);
    for (float& v : white) v = 0.1f * noise(rng);
    out.push_back({"noise", white});
    // Ties: long runs of one magnitude, where the loudest 0.1 % lands inside a run.
    std::vector<float> steps(48000 * 5);
    for (std::size_t i = 0; i < steps.size(); ++i) steps[i] = (i % 1000 < 3 ? 0.9f : 0.25f) * (i % 2 ? 1.0f : -1.0f);
    out.push_back({"steps", steps});
    // Loud clicks in silence and signed zeros (the loudest 0.1 % are the clicks); the same
    // with a NaN and infinities.
    std::vector<float> clicks(48000 * 3 + 5, 0.0f);
    for (std::size_t i = 0; i < clicks.size(); i += 480) clicks[i] = 0.5f + 0.001f * static_cast<float>(i % 7);
    clicks[400] = -0.0f;
    out.push_back({"clicks", clicks});
    clicks[100] = std::nanf("");
    clicks[200] = INFINITY;
    clicks[300] = -INFINITY;
    out.push_back({"not finite", clicks});
    // Exactly the loudest 0.1 % (150 of 150 000 samples) loud, and one fewer: the figure
    // falls on the loud samples' bin, then on the quiet ones'.
    for (std::size_t loud : {150u, 149u}) {
        std::vector<float> edge(150000, 0.05f);
        for (std::size_t i = 0; i < loud; ++i) edge[i * 997] = i % 2 ? 0.8f : -0.8f;
        out.push_back({loud == 150 ? "edge" : "edge less one", edge});
    }
    // Barely over the silence threshold.
    std::vector<float> quiet(48000 * 3, std::pow(10.0f, -74.9f / 20.0f));
    out.push_back({"quiet", quiet});
    return out;
}

// Equal bits, and any NaN equals any NaN: which operand's NaN an operation passes on (its
// sign and payload) follows the order the compiler put the operands in.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0; }
bool same(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](float x, float y) { return same(x, y); });
}

TEST(ClipAnalysisEquivalence, SameFiguresToTheBitAsThePlainLoops) {
    for (const Clip& c : clips()) {
        const auto ref = reference_analysis(c.x);
        const auto got = analyse_reference_clip(c.x, AnalysisParts::Spectrum);
        ASSERT_EQ(ref.has_value(), got.has_value()) << c.name;
        if (!ref) continue;
        EXPECT_TRUE(same(got->bandsDb, ref->bandsDb)) << c.name << " bandsDb";
        EXPECT_TRUE(same(got->crestDb, ref->crestDb)) << c.name << " crestDb";
        EXPECT_TRUE(same(got->pauses, ref->pauses)) << c.name << " pauses";
        EXPECT_TRUE(same(got->sibilanceDb, ref->sibilanceDb)) << c.name << " sibilanceDb";
        EXPECT_TRUE(same(got->bassDb, ref->bassDb)) << c.name << " bassDb";
        EXPECT_TRUE(same(got->seconds, ref->seconds)) << c.name << " seconds";
    }
}

}  // namespace
}  // namespace bnk::assistant
