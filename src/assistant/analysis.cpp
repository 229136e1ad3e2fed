#include "assistant/analysis.hpp"

#include <ebur128.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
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

// Sums of squares of `count` runs of `len` samples, run r starting at r * step, each summed
// in order from its first sample as a plain loop would; eight runs side by side so their
// additions overlap.
void run_sums(const float* x, std::size_t count, std::size_t len, std::size_t step, double* out) {
    std::size_t r = 0;
    for (; r + 8 <= count; r += 8) {
        const float* p = x + r * step;
        double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, s5 = 0.0, s6 = 0.0, s7 = 0.0;
        for (std::size_t i = 0; i < len; ++i) {
            const double v0 = p[i], v1 = p[i + step], v2 = p[i + 2 * step], v3 = p[i + 3 * step];
            const double v4 = p[i + 4 * step], v5 = p[i + 5 * step], v6 = p[i + 6 * step], v7 = p[i + 7 * step];
            s0 += v0 * v0;
            s1 += v1 * v1;
            s2 += v2 * v2;
            s3 += v3 * v3;
            s4 += v4 * v4;
            s5 += v5 * v5;
            s6 += v6 * v6;
            s7 += v7 * v7;
        }
        out[r] = s0, out[r + 1] = s1, out[r + 2] = s2, out[r + 3] = s3;
        out[r + 4] = s4, out[r + 5] = s5, out[r + 6] = s6, out[r + 7] = s7;
    }
    for (; r < count; ++r) {
        const float* p = x + r * step;
        double sum = 0.0;
        for (std::size_t i = 0; i < len; ++i) sum += static_cast<double>(p[i]) * p[i];
        out[r] = sum;
    }
}

// The windowed frame, the spectrum's power added to the sums, and the sum of squares of a
// run carried on from `sum`: plain loops on their own, so nothing they touch aliases.
void window_frame(const float* __restrict p, const float* __restrict w, float* __restrict t, int n) {
    for (int i = 0; i < n; ++i) t[i] = p[i] * w[i];
}
void add_power(const float* __restrict bins, double* __restrict power, int n) {
    for (int k = 0; k < n; ++k) {
        const double re = bins[2 * k], im = bins[2 * k + 1];
        power[k] += re * re + im * im;
    }
}
__attribute__((noinline)) double add_squares(const float* p, int n, double sum) {
    for (int i = 0; i < n; ++i) sum += static_cast<double>(p[i]) * p[i];
    return sum;
}

// The crest's histogram bin (0.05 dB steps from -100 dB, 0..2000) of a magnitude.
std::size_t crest_bin(float magnitude) {
    float bin = (20.0f * std::log10(std::max(magnitude, 1e-10f)) + 100.0f) / 0.05f;
    if (!(bin >= 0.0f)) bin = 0.0f;
    bin = std::min(bin, 2000.0f);
    return static_cast<std::size_t>(bin);
}

// Magnitudes ordered as their bits (a NaN as 0, whose bin it shares).
std::uint32_t magnitude_bits(float x) {
    std::uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    b &= 0x7fffffffu;
    return b > 0x7f800000u ? 0u : b;
}

// The bin of the `wanted`-th largest magnitude (1-based): the highest bin that at least
// `wanted` samples reach, as a histogram of every sample's bin finds it, since the bin
// never falls as the magnitude grows. A radix pass on the top bits finds the bucket that
// holds that sample, a second pass its rank among the bucket's.
std::size_t loudest_bin(std::span<const float> samples, std::uint64_t wanted) {
    constexpr int kShift = 19;
    constexpr std::size_t kBuckets = (0x7f800000u >> kShift) + 1;
    // Four interleaved counts, so runs of samples in one bucket do not wait on each other.
    std::vector<std::uint32_t> counts(4 * kBuckets, 0);
    const std::size_t n = samples.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        ++counts[magnitude_bits(samples[i]) >> kShift];
        ++counts[kBuckets + (magnitude_bits(samples[i + 1]) >> kShift)];
        ++counts[2 * kBuckets + (magnitude_bits(samples[i + 2]) >> kShift)];
        ++counts[3 * kBuckets + (magnitude_bits(samples[i + 3]) >> kShift)];
    }
    for (; i < n; ++i) ++counts[magnitude_bits(samples[i]) >> kShift];
    std::uint64_t above = 0, held = 0;
    std::size_t bucket = kBuckets;
    while (bucket > 0) {
        --bucket;
        held = static_cast<std::uint64_t>(counts[bucket]) + counts[kBuckets + bucket] + counts[2 * kBuckets + bucket] +
               counts[3 * kBuckets + bucket];
        if (above + held >= wanted) break;
        above += held;
    }
    std::vector<std::uint32_t> in_bucket(static_cast<std::size_t>(held));
    std::uint32_t* out = in_bucket.data();
    std::size_t m = 0;
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t b = magnitude_bits(samples[k]);
        if ((b >> kShift) == bucket && m < held) out[m++] = b;
    }
    const std::size_t rank = static_cast<std::size_t>(wanted - above - 1);
    if (rank >= m) return 0;
    in_bucket.resize(m);
    std::nth_element(in_bucket.begin(), in_bucket.begin() + static_cast<std::ptrdiff_t>(rank), in_bucket.end(),
                     std::greater<>());
    float magnitude;
    const std::uint32_t b = in_bucket[rank];
    std::memcpy(&magnitude, &b, sizeof magnitude);
    return crest_bin(magnitude);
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
    std::vector<double> sums(std::max(frames, n / 2400));
    run_sums(samples.data(), frames, kFft, kHop, sums.data());
    float loudest = -200.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        levels[f] = level_db(sums[f] / kFft);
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
        window_frame(p, window.data(), fft.time(), kFft);
        fft.forward();
        add_power(reinterpret_cast<const float*>(fft.freq()), power.data(), kBins);
        rms_sum = add_squares(p, kHop, rms_sum);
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
    const auto wanted = static_cast<std::uint64_t>(std::ceil(static_cast<double>(n) * 0.001));
    const float peak_db = static_cast<float>(loudest_bin(samples, wanted)) * 0.05f - 100.0f;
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
    run_sums(samples.data(), blocks, 2400, 2400, sums.data());
    for (std::size_t b = 0; b < blocks; ++b) block_db[b] = level_db(sums[b] / 2400.0);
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
