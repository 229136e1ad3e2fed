#include "engine/dsp/true_peak.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/clones.hpp"
#include "engine/dsp/lanes.hpp"

namespace bnk::engine::dsp {

namespace {

using Kernel = std::array<std::array<float, kTruePeakTaps>, 3>;
constexpr std::ptrdiff_t kFirst = -static_cast<std::ptrdiff_t>(kTruePeakReach) + 1;  // tap 0's offset
// Shapes the window: wide enough a main lobe for a flat response to 21 kHz, low enough
// side lobes for the images above 27 kHz to stay out.
constexpr double kKaiserBeta = 7.0;

double bessel_i0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 60; ++k) {
        const double h = x / (2.0 * k);
        term *= h * h;
        sum += term;
        if (term < sum * 1e-17) break;
    }
    return sum;
}

}  // namespace

const Kernel& true_peak_kernel() {
    static const Kernel kernel = [] {
        Kernel k{};
        const double half = static_cast<double>(kTruePeakReach);
        for (std::size_t p = 0; p < 3; ++p) {
            const double f = static_cast<double>(p + 1) / 4.0;
            double row[kTruePeakTaps];
            double sum = 0.0;
            for (std::size_t t = 0; t < kTruePeakTaps; ++t) {
                const double d = f - static_cast<double>(kFirst + static_cast<std::ptrdiff_t>(t));
                const double sinc = std::sin(M_PI * d) / (M_PI * d);
                const double u = d / half;
                const double window = bessel_i0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - u * u))) / bessel_i0(kKaiserBeta);
                row[t] = sinc * window;
                sum += row[t];
            }
            for (std::size_t t = 0; t < kTruePeakTaps; ++t) k[p][t] = static_cast<float>(row[t] / sum);
        }
        return k;
    }();
    return kernel;
}

namespace {

using namespace lanes;

#define BNK_INLINE inline __attribute__((always_inline))

template <class V>
BNK_INLINE V load_at(const float* p) {
    if constexpr (sizeof(V) == sizeof(float)) {
        return *p;
    } else {
        V v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
}

template <class V>
BNK_INLINE V larger(V a, V b) {
    return a < b ? b : a;
}

template <class V>
BNK_INLINE V magnitude(V v) {
    return v < V{} ? -v : v;
}

// The interpolated point of row r at x (reading x[(t + kFirst) S]), summed tap by tap.
template <class V, std::ptrdiff_t S>
BNK_INLINE V point(const float* x, const std::array<float, kTruePeakTaps>& row) {
    V acc = V{} + row[0] * load_at<V>(x + kFirst * S);
    for (std::size_t t = 1; t < kTruePeakTaps; ++t)
        acc += row[t] * load_at<V>(x + (kFirst + static_cast<std::ptrdiff_t>(t)) * S);
    return acc;
}

// The crest near point c from the parabola through its neighbours l and r (a quarter
// sample each side), when c is the largest of the three in magnitude; else |c|.
template <class V>
BNK_INLINE V refine(V l, V c, V r) {
    const V m = magnitude(c);
    const V a = c < V{} ? -l : l;
    const V b = c < V{} ? -r : r;
    const V den = (m - a) + (m - b);
    const V d = b - a;
    V zero{}, one = zero + 1.0f;
    const auto ok = (m >= a) & (m >= b) & (den > zero);
    if constexpr (sizeof(V) == sizeof(float)) {
        return ok ? m + d * d / (8.0f * den) : m;
    } else {
        const V safe = ok ? den : one;
        return m + (ok ? d * d / (8.0f * safe) : zero);
    }
}

// Stretch by stretch over positions 0 .. count - 1 of x, a channel's samples S apart.
template <std::ptrdiff_t S>
BNK_INLINE float peaks_body(const float* x, std::size_t count, float* out, const Kernel& k) {
    constexpr std::size_t W = 8;
    std::size_t i = 0;
    F8 top{};
    if (count >= W) {
        // The three-quarter points of the S stretches before the first, in the last lanes.
        F8 before{};
        for (std::ptrdiff_t s = 1; s <= S; ++s) before[static_cast<std::ptrdiff_t>(W) - s] = point<float, S>(x - s, k[2]);
        for (; i + W <= count; i += W) {
            const float* at = x + i;
            const F8 x0 = load_at<F8>(at), x1 = load_at<F8>(at + S);
            const F8 y1 = point<F8, S>(at, k[0]);
            const F8 y2 = point<F8, S>(at, k[1]);
            const F8 y3 = point<F8, S>(at, k[2]);
            F8 prev;
            if constexpr (S == 1) prev = __builtin_shuffle(y3, before, I8{15, 0, 1, 2, 3, 4, 5, 6});
            else prev = __builtin_shuffle(y3, before, I8{14, 15, 0, 1, 2, 3, 4, 5});
            before = y3;
            F8 p = refine(prev, x0, y1);
            p = larger(p, refine(x0, y1, y2));
            p = larger(p, refine(y1, y2, y3));
            p = larger(p, refine(y2, y3, x1));
            if (out) std::memcpy(out + i, &p, sizeof p);
            else top = larger(top, p);
        }
    }
    float most = 0.0f;
    for (std::size_t l = 0; l < W; ++l) most = larger(most, top[l]);
    for (; i < count; ++i) {
        const float* at = x + i;
        const float x0 = at[0], x1 = at[S];
        const float y1 = point<float, S>(at, k[0]);
        const float y2 = point<float, S>(at, k[1]);
        const float y3 = point<float, S>(at, k[2]);
        const float prev = point<float, S>(at - S, k[2]);
        float p = refine(prev, x0, y1);
        p = larger(p, refine(x0, y1, y2));
        p = larger(p, refine(y1, y2, y3));
        p = larger(p, refine(y2, y3, x1));
        if (out) out[i] = p;
        else most = larger(most, p);
    }
    if (out) {
        for (std::size_t j = 0; j < count; ++j) most = larger(most, out[j]);
    }
    return most;
}

BNK_CLONES float mono_kernel(const float* x, std::size_t n, float* out, const Kernel& k) {
    return peaks_body<1>(x, n, out, k);
}

BNK_CLONES float stereo_kernel(const float* x, std::size_t frames, float* out, const Kernel& k) {
    return peaks_body<2>(x, 2 * frames, out, k);
}

}  // namespace

float true_peaks(const float* x, std::size_t n, float* out) { return mono_kernel(x, n, out, true_peak_kernel()); }

float true_peaks_stereo(const float* x, std::size_t frames, float* out) {
    return stereo_kernel(x, frames, out, true_peak_kernel());
}

float TruePeakStream::add(const float* x, std::size_t n, std::size_t stride) {
    float top = 0.0f;
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(kPiece, n - done);
        const float* from = x + done * stride;
        for (std::size_t j = 0; j < m; ++j) lane_[kKeep + j] = from[j * stride];
        top = larger(top, true_peaks(lane_.data() + kTruePeakReach, m, nullptr));
        std::memmove(lane_.data(), lane_.data() + m, kKeep * sizeof(float));
        done += m;
    }
    return top;
}

float TruePeakStream::open_peak() const {
    std::array<float, kKeep + kTruePeakReach> tail{};
    std::copy_n(lane_.begin(), kKeep, tail.begin());
    return true_peaks(tail.data() + kTruePeakReach, kTruePeakReach, nullptr);
}

void TruePeakStream::seed(const float* x, std::size_t n, std::size_t stride) {
    reset();
    const std::size_t keep = std::min(n, kKeep);
    for (std::size_t j = 0; j < keep; ++j) lane_[kKeep - keep + j] = x[(n - keep + j) * stride];
}

void TruePeakStream::reset() { std::fill_n(lane_.begin(), kKeep, 0.0f); }

}  // namespace bnk::engine::dsp
