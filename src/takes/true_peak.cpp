#include "takes/true_peak.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "engine/dsp/clones.hpp"

namespace bnk::takes {

const InterpKernel& interpolation_kernel() {
    static const InterpKernel k = [] {
        InterpKernel out{};
        for (std::size_t fi = 0; fi < 3; ++fi) {
            const double f = static_cast<double>(fi + 1) / 4.0;
            float sum = 0.0f;
            std::array<float, kInterpTaps> h{};
            for (std::size_t t = 0; t < kInterpTaps; ++t) {
                const double d = f - static_cast<double>(kInterpFirst + static_cast<std::ptrdiff_t>(t));
                const double sinc = std::abs(d) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * d) / (std::numbers::pi * d);
                const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * d / 6.5);
                h[t] = static_cast<float>(sinc * window);
                sum += h[t];
            }
            for (std::size_t t = 0; t < kInterpTaps; ++t) out[fi][t] = h[t] / sum;
        }
        return out;
    }();
    return k;
}

namespace {

using v8 = float __attribute__((vector_size(32)));

// The sums run tap by tap in order, as the scalar form does, so every lane of every
// build gives the same value. S is the distance between a channel's samples: with S = 2
// the values of interleaved stereo are each their own channel's, in place.
template <std::ptrdiff_t S>
inline __attribute__((always_inline)) float peaks_body(const float* x, std::size_t n, float* out, const InterpKernel& k) {
    std::size_t i = 0;
    v8 most{};
    // Sixteen values a round, so each coefficient is loaded once for both halves.
    for (; i + 16 <= n; i += 16) {
        const float* base = x + static_cast<std::ptrdiff_t>(i) + kInterpFirst * S;
        v8 a0{}, a1{}, a2{}, b0{}, b1{}, b2{}, w, u;
        for (std::size_t t = 0; t < kInterpTaps; ++t) {
            std::memcpy(&w, base + static_cast<std::ptrdiff_t>(t) * S, sizeof w);
            std::memcpy(&u, base + static_cast<std::ptrdiff_t>(t) * S + 8, sizeof u);
            const float c0 = k[0][t], c1 = k[1][t], c2 = k[2][t];
            a0 += w * c0;
            b0 += u * c0;
            a1 += w * c1;
            b1 += u * c1;
            a2 += w * c2;
            b2 += u * c2;
        }
        v8 m, q;
        std::memcpy(&m, x + i, sizeof m);
        std::memcpy(&q, x + i + 8, sizeof q);
        m = m < 0.0f ? -m : m;
        a0 = a0 < 0.0f ? -a0 : a0;
        a1 = a1 < 0.0f ? -a1 : a1;
        a2 = a2 < 0.0f ? -a2 : a2;
        q = q < 0.0f ? -q : q;
        b0 = b0 < 0.0f ? -b0 : b0;
        b1 = b1 < 0.0f ? -b1 : b1;
        b2 = b2 < 0.0f ? -b2 : b2;
        m = m > a0 ? m : a0;
        m = m > a1 ? m : a1;
        m = m > a2 ? m : a2;
        q = q > b0 ? q : b0;
        q = q > b1 ? q : b1;
        q = q > b2 ? q : b2;
        if (out) {
            std::memcpy(out + i, &m, sizeof m);
            std::memcpy(out + i + 8, &q, sizeof q);
        } else {
            most = most > m ? most : m;
            most = most > q ? most : q;
        }
    }
    for (; i + 8 <= n; i += 8) {
        const float* base = x + static_cast<std::ptrdiff_t>(i) + kInterpFirst * S;
        v8 a0{}, a1{}, a2{}, w, m;
        for (std::size_t t = 0; t < kInterpTaps; ++t) {
            std::memcpy(&w, base + static_cast<std::ptrdiff_t>(t) * S, sizeof w);
            a0 += w * k[0][t];
            a1 += w * k[1][t];
            a2 += w * k[2][t];
        }
        std::memcpy(&m, x + i, sizeof m);
        m = m < 0.0f ? -m : m;
        a0 = a0 < 0.0f ? -a0 : a0;
        a1 = a1 < 0.0f ? -a1 : a1;
        a2 = a2 < 0.0f ? -a2 : a2;
        m = m > a0 ? m : a0;
        m = m > a1 ? m : a1;
        m = m > a2 ? m : a2;
        if (out) std::memcpy(out + i, &m, sizeof m);
        else most = most > m ? most : m;
    }
    float top = 0.0f;
    for (int l = 0; l < 8; ++l) top = std::max(top, most[l]);
    for (; i < n; ++i) {
        const float* base = x + static_cast<std::ptrdiff_t>(i) + kInterpFirst * S;
        float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f;
        for (std::size_t t = 0; t < kInterpTaps; ++t) {
            const float v = base[static_cast<std::ptrdiff_t>(t) * S];
            a0 += v * k[0][t];
            a1 += v * k[1][t];
            a2 += v * k[2][t];
        }
        const float m = std::max({std::fabs(x[i]), std::fabs(a0), std::fabs(a1), std::fabs(a2)});
        if (out) out[i] = m;
        else top = std::max(top, m);
    }
    return top;
}

BNK_CLONES float peaks_kernel(const float* x, std::size_t n, float* out, const InterpKernel& k) {
    return peaks_body<1>(x, n, out, k);
}

BNK_CLONES void stereo_peaks_kernel(const float* x, std::size_t frames, float* out, const InterpKernel& k) {
    peaks_body<2>(x, 2 * frames, out, k);
}

BNK_CLONES float peak_kernel(const float* x, std::size_t n) {
    v8 most{};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8 m;
        std::memcpy(&m, x + i, sizeof m);
        m = m < 0.0f ? -m : m;
        most = most > m ? most : m;
    }
    float top = 0.0f;
    for (int l = 0; l < 8; ++l) top = std::max(top, most[l]);
    for (; i < n; ++i) top = std::max(top, std::fabs(x[i]));
    return top;
}

}  // namespace

float sample_peak(std::span<const float> samples) { return peak_kernel(samples.data(), samples.size()); }

float interpolated_peaks(const float* x, std::size_t n, float* out) {
    return peaks_kernel(x, n, out, interpolation_kernel());
}

void interpolated_peaks_stereo(const float* x, std::size_t frames, float* out) {
    stereo_peaks_kernel(x, frames, out, interpolation_kernel());
}

TruePeakMeter::TruePeakMeter(unsigned channels) : channels_(std::max(1u, channels)), tail_(channels_) {}

// Each channel's lane is its kept tail (11 samples) then the new samples; the values
// from the tail's 6th sample up to the 7th from the end have all their neighbours. The
// frames go a piece at a time, so each channel's pass reads them from the cache.
void TruePeakMeter::add(std::span<const float> interleaved) {
    constexpr std::size_t kPiece = 4096;
    constexpr auto before = static_cast<std::size_t>(-kInterpFirst);
    const std::size_t frames = interleaved.size() / channels_;
    lane_.resize(kKeep + std::min(frames, kPiece));
    for (std::size_t f0 = 0; f0 < frames; f0 += kPiece) {
        const std::size_t n = std::min(kPiece, frames - f0);
        const float* x = interleaved.data() + f0 * channels_;
        for (unsigned c = 0; c < channels_; ++c) {
            std::copy(tail_[c].begin(), tail_[c].end(), lane_.begin());
            for (std::size_t f = 0; f < n; ++f) lane_[kKeep + f] = x[f * channels_ + c];
            peak_ = std::max(peak_, interpolated_peaks(lane_.data() + before, n, nullptr));
            std::copy_n(lane_.begin() + static_cast<std::ptrdiff_t>(n), kKeep, tail_[c].begin());
        }
    }
}

void TruePeakMeter::seed(std::span<const float> last_frames) {
    const std::size_t frames = last_frames.size() / channels_;
    const std::size_t keep = std::min(frames, kKeep);
    for (unsigned c = 0; c < channels_; ++c) {
        tail_[c].fill(0.0f);
        for (std::size_t f = 0; f < keep; ++f)
            tail_[c][kKeep - keep + f] = last_frames[(frames - keep + f) * channels_ + c];
    }
}

double TruePeakMeter::peak() const {
    // The last six samples of each channel, followed by silence.
    constexpr auto before = static_cast<std::size_t>(-kInterpFirst);
    constexpr std::size_t open = kKeep - before;
    float p = peak_;
    for (const auto& t : tail_) {
        std::array<float, kKeep + kInterpTaps> lane{};
        std::copy(t.begin(), t.end(), lane.begin());
        p = std::max(p, interpolated_peaks(lane.data() + before, open, nullptr));
    }
    return p;
}

}  // namespace bnk::takes
