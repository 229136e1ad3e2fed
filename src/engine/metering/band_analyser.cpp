#include "engine/metering/band_analyser.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/dsp/clones.hpp"
#include "engine/dsp/fft.hpp"

namespace bnk::engine {

namespace {
constexpr double kBandBinHz = 48000.0 / 2048.0;  // 23.4375
constexpr double kRef = 512.0 * 512.0;       // a full-scale sine on a bin centre reads about 0 dB
// A bin sums at most kSize windowed samples, so with none above this its power stays a
// tenth of the floor's (-100 dB of kRef) or less, well clear of the transform's rounding.
constexpr float kQuietSample = 7.9e-7f;  // sqrt(1e-11 * kRef) / kSize

// A level after a reading: up at once, down by a third of the way.
float smoothed(float v, float x) { return x >= v ? x : v + (x - v) * 0.35f; }
float fall_to_floor(float v) { return smoothed(v, static_cast<float>(-100.0)); }
}  // namespace

namespace {

BNK_CLONES bool all_within_lanes(std::span<const float> x, float limit) {
    using v8 = float __attribute__((vector_size(32)));
    using i8 = int __attribute__((vector_size(32)));
    i8 ok = ~i8{};
    std::size_t i = 0;
    for (; i + 8 <= x.size(); i += 8) {
        v8 m;
        std::memcpy(&m, x.data() + i, sizeof m);
        m = m < 0.0f ? -m : m;
        ok &= m <= limit;
    }
    bool within = true;
    for (int l = 0; l < 8; ++l) within = within && ok[l] != 0;
    for (; i < x.size(); ++i) within = within && std::fabs(x[i]) <= limit;
    return within;
}

}  // namespace

// Eight lanes at a time: a comparison with a NaN is false in its lane.
bool all_within(std::span<const float> x, float limit) { return all_within_lanes(x, limit); }

BandAnalyser::BandAnalyser()
    : history_(kSize), window_(kSize), power_(kSize / 2 + 1, 0.0f), fft_(std::make_unique<dsp::RealFft>(static_cast<int>(kSize))) {
    for (std::size_t n = 0; n < kSize; ++n)
        window_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * n / kSize));
    for (std::size_t i = 0; i < kBands; ++i) {
        const double f0 = 50.0 * std::pow(400.0, static_cast<double>(i) / 32.0);
        const double f1 = 50.0 * std::pow(400.0, static_cast<double>(i + 1) / 32.0);
        std::size_t lo = std::clamp<std::size_t>(static_cast<std::size_t>(std::floor(f0 / kBandBinHz)), 1, 1024);
        std::size_t hi = std::min<std::size_t>(static_cast<std::size_t>(std::ceil(f1 / kBandBinHz)), 1025);
        if (hi <= lo) hi = lo + 1;
        bins_[i] = {lo, hi};
    }
    levels_.fill(-100.0f);
}

BandAnalyser::~BandAnalyser() = default;

void BandAnalyser::push(std::span<const float> samples) {
    history_.push(samples);
    // Counted only while the levels rest on the floor: the quiet run matters only then.
    if (floored_) quiet_ = all_within(samples, kQuietSample) ? std::min(quiet_ + samples.size(), kSize) : 0;
}

void BandAnalyser::recompute_levels() {
    if (floored_ && quiet_ >= kSize) return;
    recompute();
}

void BandAnalyser::recompute() {
    ++transforms_;
    history_.windowed(window_.data(), fft_->time());
    fft_->forward();
    const auto* f = fft_->freq();
    for (std::size_t k = 0; k < power_.size(); ++k) power_[k] = std::norm(f[k]);
    for (std::size_t b = 0; b < kBands; ++b) {
        float p = 0.0f;
        for (std::size_t k = bins_[b].first; k < bins_[b].second; ++k) p = std::max(p, power_[k]);
        const double lvl = std::clamp(10.0 * std::log10(std::max(static_cast<double>(p) / kRef, 1e-12)), -100.0, 20.0);
        float& v = levels_[b];
        v = smoothed(v, static_cast<float>(lvl));
    }
    // Whether a floor reading everywhere would leave every level as it is (a level falls
    // towards the floor by steps that stop one rounding short of it).
    floored_ = std::all_of(levels_.begin(), levels_.end(), [](float v) { return fall_to_floor(v) == v; });
    quiet_ = floored_ && history_.all_within(kQuietSample) ? kSize : 0;
}

float BandAnalyser::band_mean(double lo_hz, double hi_hz) const {
    const std::size_t lo = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(0.0, std::floor(lo_hz / kBandBinHz))), 1, 1024);
    const std::size_t hi = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(0.0, std::ceil(hi_hz / kBandBinHz))), lo + 1, 1025);
    double sum = 0.0;
    for (std::size_t k = lo; k < hi; ++k) sum += power_[k];
    const double mean = sum / static_cast<double>(hi - lo);
    return static_cast<float>(std::clamp(10.0 * std::log10(std::max(mean / kRef, 1e-12)), -120.0, 20.0));
}

}  // namespace bnk::engine
