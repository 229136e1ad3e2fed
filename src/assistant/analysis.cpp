#include "assistant/analysis.hpp"

#include <ebur128.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/dsp/fft.hpp"

namespace bnk::assistant {

namespace {

constexpr int kFft = 4096;
constexpr int kHop = 2048;
constexpr int kBins = kFft / 2 + 1;
constexpr float kBinHz = 11.71875f;

float level_db(double mean_square) { return static_cast<float>(10.0 * std::log10(std::max(mean_square, 1e-20))); }

struct R128Deleter {
    void operator()(ebur128_state* s) const { ebur128_destroy(&s); }
};

void loudness_of(std::span<const float> samples, float& loudness, float& lra) {
    loudness = -70.0f;
    lra = 0.0f;
    std::unique_ptr<ebur128_state, R128Deleter> st(
        ebur128_init(1, 48000, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_HISTOGRAM));
    if (!st) return;
    if (ebur128_add_frames_float(st.get(), samples.data(), samples.size()) != EBUR128_SUCCESS) return;
    double v = 0.0;
    if (ebur128_loudness_global(st.get(), &v) == EBUR128_SUCCESS && std::isfinite(v))
        loudness = std::max(static_cast<float>(v), -70.0f);
    double r = 0.0;
    if (ebur128_loudness_range(st.get(), &r) == EBUR128_SUCCESS && std::isfinite(r)) lra = static_cast<float>(r);
}

}  // namespace

std::array<BandBins, kAnalysisBands> analysis_band_bins() {
    std::array<BandBins, kAnalysisBands> out{};
    for (std::size_t i = 0; i < kAnalysisBands; ++i) {
        const float f = ANALYSIS_BANDS_HZ[i];
        int first = static_cast<int>(std::ceil(f * 0.8908987f / kBinHz));
        int last = static_cast<int>(std::floor(f * 1.122462f / kBinHz));
        first = std::max(first, 1);
        last = std::min(std::max(last, first), kBins - 1);
        out[i] = {first, last};
    }
    return out;
}

bool analysis_finite(const Analysis& a) {
    for (float v : a.bandsDb)
        if (!std::isfinite(v)) return false;
    for (float v : {a.crestDb, a.loudness, a.lra, a.sibilanceDb, a.seconds, a.pauses, a.bassDb})
        if (!std::isfinite(v)) return false;
    return true;
}

float band_energy_db(std::span<const float> bandsDb, std::size_t a, std::size_t b) {
    double e = 0.0;
    for (std::size_t i = a; i <= b && i < bandsDb.size(); ++i) e += std::pow(10.0, bandsDb[i] / 10.0);
    return static_cast<float>(10.0 * std::log10(std::max(e, 1e-20)));
}

Result<Analysis> analyse_reference_clip(std::span<const float> samples, AnalysisParts parts) {
    const float seconds = static_cast<float>(samples.size()) / 48000.0f;
    if (seconds < 3.0f) return fail(fmt::format("The clip is {:.1f} s long; at least 3 s are needed", seconds));

    // Frame levels.
    const std::size_t n = samples.size();
    const std::size_t frames = n >= kFft ? (n - kFft) / kHop + 1 : 0;
    std::vector<float> levels(frames);
    float loudest = -200.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        double sum = 0.0;
        const float* p = samples.data() + f * kHop;
        for (int i = 0; i < kFft; ++i) sum += static_cast<double>(p[i]) * p[i];
        levels[f] = level_db(sum / kFft);
        loudest = std::max(loudest, levels[f]);
    }
    if (frames == 0 || loudest < -75.0f) return fail("The clip is silent (or nearly)");

    // Spectra of the selected frames.
    engine::dsp::RealFft fft(kFft);
    if (!fft.planned()) return fail("The spectrum could not be measured (the FFT could not be planned)");
    std::array<float, kFft> window{};
    for (int i = 0; i < kFft; ++i)
        window[i] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / kFft);
    std::vector<double> power(kBins, 0.0);
    double rms_sum = 0.0;
    std::size_t rms_count = 0, selected = 0;
    for (std::size_t f = 0; f < frames; ++f) {
        if (levels[f] < loudest - 45.0f || levels[f] < -75.0f) continue;
        const float* p = samples.data() + f * kHop;
        float* t = fft.time();
        for (int i = 0; i < kFft; ++i) t[i] = p[i] * window[i];
        fft.forward();
        const auto* bins = fft.freq();
        for (int k = 0; k < kBins; ++k) {
            const double re = bins[k].real(), im = bins[k].imag();
            power[k] += re * re + im * im;
        }
        for (int i = 0; i < kHop; ++i) rms_sum += static_cast<double>(p[i]) * p[i];
        rms_count += kHop;
        ++selected;
    }
    if (selected == 0) return fail("No usable sound in the clip");

    Analysis a;
    a.seconds = seconds;
    a.bandsDb.resize(kAnalysisBands);
    const auto bins = analysis_band_bins();
    for (std::size_t b = 0; b < kAnalysisBands; ++b) {
        double sum = 0.0;
        for (int k = bins[b].first; k <= bins[b].last; ++k) sum += power[k];
        a.bandsDb[b] = level_db(sum / static_cast<double>(selected));
    }
    const float rms_db = level_db(rms_sum / static_cast<double>(rms_count));

    // The level the loudest 0.1 % of samples exceed.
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

    if (parts == AnalysisParts::All) {
        loudness_of(samples, a.loudness, a.lra);
    } else {
        a.loudness = -70.0f;
        a.lra = 0.0f;
    }

    // Pauses: 50 ms blocks more than 25 dB under the block level at the 90th percentile.
    const std::size_t blocks = n / 2400;
    std::vector<float> block_db(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        double sum = 0.0;
        const float* p = samples.data() + b * 2400;
        for (int i = 0; i < 2400; ++i) sum += static_cast<double>(p[i]) * p[i];
        block_db[b] = level_db(sum / 2400.0);
    }
    if (blocks > 0) {
        std::vector<float> sorted = block_db;
        std::sort(sorted.begin(), sorted.end());
        const float threshold = sorted[9 * (blocks - 1) / 10] - 25.0f;
        const auto quiet = std::count_if(block_db.begin(), block_db.end(), [&](float v) { return v < threshold; });
        a.pauses = static_cast<float>(quiet) / static_cast<float>(blocks);
    }

    a.bassDb = band_energy_db(a.bandsDb, 0, 3) - band_energy_db(a.bandsDb, 8, 17);
    if (a.bassDb > -8.0f) {
        a.music = fmt::format("strong low end ({} dB against the voice band): this looks like a music track",
                              static_cast<long>(std::lround(a.bassDb)));
    } else if (a.pauses < 0.03f && a.bassDb > -18.0f) {
        a.music = fmt::format("no pauses ({} % of the clip) and a bass line: this looks like a music track",
                              static_cast<long>(std::lround(100.0f * a.pauses)));
    }
    a.sibilanceDb = band_energy_db(a.bandsDb, 19, 22) - band_energy_db(a.bandsDb, 3, 23);
    return a;
}

}  // namespace bnk::assistant
