#include "engine/dsp/true_peak.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/clones.hpp"
#include "engine/dsp/lanes.hpp"

namespace bnk::engine::dsp {

namespace {

constexpr std::size_t kHalf = kTruePeakTaps / 2;
constexpr std::ptrdiff_t kFirst = -static_cast<std::ptrdiff_t>(kTruePeakReach) + 1;  // tap 0's offset
// Shapes the window: wide enough a main lobe for a flat response to 21 kHz, low enough
// side lobes for the images above 27 kHz to stay out.
constexpr double kKaiserBeta = 7.0;

// The three interpolation rows (a quarter, a half and three quarters of the way from
// x[i] to x[i + 1]; tap t on x[i + t - 15]) are mirror images: the half-way row of itself,
// the three-quarter row of the quarter row. So each point sums pairs of samples
// mirrored about the stretch, with half the multiplies: y(1/2) = sum of mid[t] (x[t] +
// x[31 - t]), and y(1/4) and y(3/4) are the half sum and half difference of the sums of
// even[t] (x[t] + x[31 - t]) and odd[t] (x[t] - x[31 - t]).
struct Kernel {
    std::array<float, kHalf> mid, even, odd;
    // The same taps in every lane, read by the vector loop straight from memory: with
    // the scalars it reloaded and broadcast all 48 on every round, short of registers.
    std::array<lanes::F8, kHalf> mid8, even8, odd8;
};

// One row, tap by tap, summing to 1.
std::array<double, kTruePeakTaps> kernel_row(double f) {
    std::array<double, kTruePeakTaps> row{};
    const double half = static_cast<double>(kTruePeakReach);
    double sum = 0.0;
    for (std::size_t t = 0; t < kTruePeakTaps; ++t) {
        const double d = f - static_cast<double>(kFirst + static_cast<std::ptrdiff_t>(t));
        const double sinc = std::sin(M_PI * d) / (M_PI * d);
        const double u = d / half;
        row[t] = sinc * bessel_i0(kKaiserBeta * std::sqrt(std::max(0.0, 1.0 - u * u))) / bessel_i0(kKaiserBeta);
        sum += row[t];
    }
    for (double& v : row) v /= sum;
    return row;
}

const Kernel& kernel() {
    static const Kernel k = [] {
        Kernel out{};
        const auto quarter = kernel_row(0.25), halfway = kernel_row(0.5);
        for (std::size_t t = 0; t < kHalf; ++t) {
            out.mid[t] = static_cast<float>(halfway[t]);
            out.even[t] = static_cast<float>(quarter[t] + quarter[kTruePeakTaps - 1 - t]);
            out.odd[t] = static_cast<float>(quarter[t] - quarter[kTruePeakTaps - 1 - t]);
            out.mid8[t] = lanes::splat<lanes::F8>(out.mid[t]);
            out.even8[t] = lanes::splat<lanes::F8>(out.even[t]);
            out.odd8[t] = lanes::splat<lanes::F8>(out.odd[t]);
        }
        return out;
    }();
    return k;
}

}  // namespace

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

// The three points between x[0] and x[S] (reading x[(t + kFirst) S]), each pair of mirrored
// samples summed first, every sum in the same order.
template <class V, std::ptrdiff_t S>
struct Points {
    V quarter, half, three_quarters;
};

template <class V, std::ptrdiff_t S>
BNK_INLINE Points<V, S> points(const float* x, const Kernel& k) {
    V mid{}, even{}, odd{};
    for (std::size_t t = 0; t < kHalf; ++t) {
        const V a = load_at<V>(x + (kFirst + static_cast<std::ptrdiff_t>(t)) * S);
        const V b = load_at<V>(x + (kFirst + static_cast<std::ptrdiff_t>(kTruePeakTaps - 1 - t)) * S);
        const V sum = a + b, diff = a - b;
        if constexpr (sizeof(V) == sizeof(float)) {
            mid += k.mid[t] * sum;
            even += k.even[t] * sum;
            odd += k.odd[t] * diff;
        } else {
            mid += k.mid8[t] * sum;
            even += k.even8[t] * sum;
            odd += k.odd8[t] * diff;
        }
    }
    return {(even + odd) * 0.5f, mid, (even - odd) * 0.5f};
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

// The stretch's peak: its largest point (the first of equals) refined by its neighbours;
// a crest nearer another point of the stretch shows there, one between stretches in the
// stretch whose point is nearer. v0 is the stretch's sample, v4 the next one, vp the
// point before v0.
template <class V>
BNK_INLINE V crest(V vp, V v0, V v1, V v2, V v3, V v4) {
    V l = vp, c = v0, r = v1, best = magnitude(v0);
    const auto take = [&](V nl, V nc, V nr) {
        const V m = magnitude(nc);
        const auto more = m > best;
        if constexpr (sizeof(V) == sizeof(float)) {
            if (more) l = nl, c = nc, r = nr, best = m;
        } else {
            l = more ? nl : l;
            c = more ? nc : c;
            r = more ? nr : r;
            best = more ? m : best;
        }
    };
    take(v0, v1, v2);
    take(v1, v2, v3);
    take(v2, v3, v4);
    return refine(l, c, r);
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
        for (std::ptrdiff_t s = 1; s <= S; ++s)
            before[static_cast<std::ptrdiff_t>(W) - s] = points<float, S>(x - s, k).three_quarters;
        for (; i + W <= count; i += W) {
            const float* at = x + i;
            const F8 x0 = load_at<F8>(at), x1 = load_at<F8>(at + S);
            const auto y = points<F8, S>(at, k);
            const F8 y1 = y.quarter, y2 = y.half, y3 = y.three_quarters;
            F8 prev;
            if constexpr (S == 1) prev = __builtin_shuffle(y3, before, I8{15, 0, 1, 2, 3, 4, 5, 6});
            else prev = __builtin_shuffle(y3, before, I8{14, 15, 0, 1, 2, 3, 4, 5});
            before = y3;
            const F8 p = crest(prev, x0, y1, y2, y3, x1);
            if (out) std::memcpy(out + i, &p, sizeof p);
            else top = larger(top, p);
        }
    }
    float most = 0.0f;
    for (std::size_t l = 0; l < W; ++l) most = larger(most, top[l]);
    for (; i < count; ++i) {
        const float* at = x + i;
        const float x0 = at[0], x1 = at[S];
        const auto y = points<float, S>(at, k);
        const float y1 = y.quarter, y2 = y.half, y3 = y.three_quarters;
        const float prev = points<float, S>(at - S, k).three_quarters;
        const float p = crest(prev, x0, y1, y2, y3, x1);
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

float true_peaks(const float* x, std::size_t n, float* out) { return mono_kernel(x, n, out, kernel()); }

float true_peaks_stereo(const float* x, std::size_t frames, float* out) {
    return stereo_kernel(x, frames, out, kernel());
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
