#include "engine/dsp/biquad.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>

#include "engine/dsp/lanes.hpp"

namespace bnk::engine::dsp {
namespace {

float clamp_freq(float f, float sample_rate) {
    const float hi = 0.499f * sample_rate;
    if (!(f >= 1.0f)) f = 1.0f;  // NaN designs at 1 Hz as well
    return std::min(f, hi);
}

BiquadCoeffs normalise(float b0, float b1, float b2, float a0, float a1, float a2) {
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

}  // namespace

BiquadCoeffs design_biquad(std::uint8_t kind, float freq_hz, float gain_db, float q, float sample_rate) {
    const float f = clamp_freq(freq_hz, sample_rate);
    const float w = kTwoPi * f / sample_rate;
    const float cw = std::cos(w);
    const float sw = std::sin(w);
    const float A = std::pow(10.0f, gain_db / 40.0f);
    const float alpha = sw / (2.0f * std::max(q, 0.05f));
    switch (static_cast<BiquadKind>(kind)) {
        case BiquadKind::LowShelf: {
            const float r = 2.0f * std::sqrt(A) * alpha;
            return normalise(A * ((A + 1) - (A - 1) * cw + r), 2 * A * ((A - 1) - (A + 1) * cw),
                             A * ((A + 1) - (A - 1) * cw - r), (A + 1) + (A - 1) * cw + r,
                             -2 * ((A - 1) + (A + 1) * cw), (A + 1) + (A - 1) * cw - r);
        }
        case BiquadKind::HighShelf: {
            const float r = 2.0f * std::sqrt(A) * alpha;
            return normalise(A * ((A + 1) + (A - 1) * cw + r), -2 * A * ((A - 1) + (A + 1) * cw),
                             A * ((A + 1) + (A - 1) * cw - r), (A + 1) - (A - 1) * cw + r,
                             2 * ((A - 1) - (A + 1) * cw), (A + 1) - (A - 1) * cw - r);
        }
        case BiquadKind::LowPass:
            return normalise((1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
        case BiquadKind::HighPass:
            return normalise((1 + cw) / 2, -(1 + cw), (1 + cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
        case BiquadKind::Notch:
            return normalise(1, -2 * cw, 1, 1 + alpha, -2 * cw, 1 - alpha);
        case BiquadKind::Bell:
        default:
            return normalise(1 + alpha * A, -2 * cw, 1 - alpha * A, 1 + alpha / A, -2 * cw, 1 - alpha / A);
    }
}

std::array<BiquadCoeffs, 2> design_highpass(float freq_hz, float sample_rate) {
    const float f = clamp_freq(freq_hz, sample_rate);
    const float w = kTwoPi * f / sample_rate;
    const float cw = std::cos(w);
    const float sw = std::sin(w);
    std::array<BiquadCoeffs, 2> out{};
    const float two_q[2] = {1.0823922f, 2.613126f};
    for (int i = 0; i < 2; ++i) {
        const float alpha = sw / two_q[i];
        const float k = 1.0f / (1.0f + alpha);
        const float b0 = (1.0f + cw) / 2.0f * k;
        out[i] = {b0, -(1.0f + cw) * k, b0, -2.0f * cw * k, (1.0f - alpha) * k};
    }
    return out;
}

double biquad_response_db(const BiquadCoeffs& c, double freq_hz, double sample_rate) {
    const double w = 2.0 * M_PI * freq_hz / sample_rate;
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> z2 = z1 * z1;
    const std::complex<double> num = double(c.b0) + double(c.b1) * z1 + double(c.b2) * z2;
    const std::complex<double> den = 1.0 + double(c.a1) * z1 + double(c.a2) * z2;
    return 20.0 * std::log10(std::abs(num / den));
}

// ---- sections in lanes ----
//
// Lane k holds section k. At step t lane k takes the sample t - k: lane 0 the block's
// sample t, every other lane what the lane before it gave one step earlier. The first and
// the last steps of a block run with the lanes that have no sample of it masked, so every
// section ends the block exactly where it would have alone. Spare lanes in front of the
// sections pass the signal through unchanged.

namespace {

using namespace lanes;

template <class F, int NV>
struct LaneBank {
    F b0[NV], b1[NV], b2[NV], a1[NV], a2[NV], s1[NV], s2[NV], y[NV];
};

// With `Pair`, the lane set in `pair_lane` takes a second cascade's input `x2` instead of
// the lane before it.
template <class F, int NV, bool Masked, bool Pair = false>
inline __attribute__((always_inline)) void lane_step(LaneBank<F, NV>& L, float x, std::int32_t t, std::int32_t n,
                                                     const typename LaneInt<F>::type* lane,
                                                     const typename LaneInt<F>::type* pair_lane = nullptr,
                                                     float x2 = 0.0f) {
    using I = typename LaneInt<F>::type;
    F in[NV];
    in[0] = shift_in(L.y[0], splat<F>(x));
    for (int v = 1; v < NV; ++v) in[v] = shift_in(L.y[v], L.y[v - 1]);
    if constexpr (Pair) {
        for (int v = 0; v < NV; ++v) in[v] = pair_lane[v] ? splat<F>(x2) : in[v];
    }
    for (int v = 0; v < NV; ++v) {
        F y, n1;
        if constexpr (Masked) {
            y = L.b0[v] * in[v] + L.s1[v];
            n1 = flush_lanes(L.b1[v] * in[v] - L.a1[v] * y + L.s2[v]);
        } else {
            // Every lane live: the first state is carried unflushed, and the output picked
            // between the sums with it and with the 0 its flush would give, so the flush
            // runs beside the sum instead of before it. The same values.
            const F p = L.b0[v] * in[v];
            const I small = bits_of<F>(bits_of<I>(L.s1[v]) & splat<I>(0x7fffffff)) < splat<F>(1e-24f);
            y = small ? p + splat<F>(0.0f) : p + L.s1[v];
            n1 = L.b1[v] * in[v] - L.a1[v] * y + L.s2[v];
        }
        const F n2 = flush_lanes(L.b2[v] * in[v] - L.a2[v] * y);
        if constexpr (Masked) {
            const I d = splat<I>(t) - lane[v];
            const I live = (d >= splat<I>(0)) & (d < splat<I>(n));
            L.s1[v] = live ? n1 : L.s1[v];
            L.s2[v] = live ? n2 : L.s2[v];
        } else {
            L.s1[v] = n1;
            L.s2[v] = n2;
        }
        L.y[v] = y;
    }
}

// With `tap`, the signal after the first `tap_after` sections (at least one) is copied
// there as well: lane first + tap_after - 1 holds its sample t - lane at step t. With
// `Pair`, the last `nb` sections are a cascade of their own over `xb` (as long as `x`): its
// input enters at its first lane, and the first cascade's output leaves from the lane below.
template <class F, int NV, bool Tap = false, bool Pair = false>
inline __attribute__((always_inline)) void run_lanes(Biquad* const* s, std::size_t count, float* x, std::size_t n,
                                                     std::size_t tap_after = 0, float* tap = nullptr,
                                                     std::size_t nb = 0, float* xb = nullptr) {
    using I = typename LaneInt<F>::type;
    constexpr int W = LaneInt<F>::width;
    constexpr int total = W * NV;
    LaneBank<F, NV> L{};
    I lane[NV] = {};
    // Sections in the last lanes, so the cascade's output is always the top lane.
    const int first = total - static_cast<int>(count);
    for (int v = 0; v < NV; ++v) {
        for (int i = 0; i < W; ++i) {
            const int k = v * W + i;
            lane[v][i] = k;
            L.b0[v][i] = 1.0f;
            if (k < first) continue;
            const Biquad& q = *s[k - first];
            L.b0[v][i] = q.b0;
            L.b1[v][i] = q.b1;
            L.b2[v][i] = q.b2;
            L.a1[v][i] = q.a1;
            L.a2[v][i] = q.a2;
            L.s1[v][i] = q.s1;
            L.s2[v][i] = q.s2;
        }
    }
    const auto nn = static_cast<std::int32_t>(n);
    const std::int32_t steps = nn + total - 1;
    // The ramp runs until every lane has taken a sample, so the steady steps only ever see
    // first states their own steps left.
    const std::int32_t ramp = std::min<std::int32_t>(total, nn);
    std::int32_t t = 0;
    const std::int32_t tap_lane = first + static_cast<std::int32_t>(tap_after) - 1;
    const std::int32_t first_b = total - static_cast<std::int32_t>(nb);
    I pair_lane[NV];
    for (int v = 0; v < NV; ++v) pair_lane[v] = lane[v] == splat<I>(first_b);
    const auto out = [&](std::int32_t step) {
        if constexpr (Tap) {
            const std::int32_t at = step - tap_lane;
            if (at >= 0 && at < nn) tap[at] = L.y[tap_lane / W][tap_lane % W];
        }
        if constexpr (Pair) {
            const std::int32_t at = step - (first_b - 1);
            if (at >= 0 && at < nn) x[at] = L.y[(first_b - 1) / W][(first_b - 1) % W];
            if (step >= total - 1) xb[step - (total - 1)] = L.y[NV - 1][W - 1];
        } else {
            if (step >= total - 1) x[step - (total - 1)] = L.y[NV - 1][W - 1];
        }
    };
    const auto second = [&](std::int32_t step) {
        const std::int32_t at = step - first_b;
        return at >= 0 && at < nn ? xb[at] : 0.0f;
    };
    for (; t < ramp; ++t) {
        if constexpr (Pair) lane_step<F, NV, true, true>(L, x[t], t, nn, lane, pair_lane, second(t));
        else lane_step<F, NV, true>(L, x[t], t, nn, lane);
        out(t);
    }
    for (; t < nn; ++t) {
        if constexpr (Pair) lane_step<F, NV, false, true>(L, x[t], t, nn, lane, pair_lane, second(t));
        else lane_step<F, NV, false>(L, x[t], t, nn, lane);
        out(t);
    }
    for (int v = 0; v < NV; ++v) L.s1[v] = flush_lanes(L.s1[v]);
    for (; t < steps; ++t) {
        if constexpr (Pair) lane_step<F, NV, true, true>(L, 0.0f, t, nn, lane, pair_lane, second(t));
        else lane_step<F, NV, true>(L, 0.0f, t, nn, lane);
        out(t);
    }
    for (int v = 0; v < NV; ++v) {
        for (int i = 0; i < W; ++i) {
            const int k = v * W + i;
            if (k < first) continue;
            Biquad& q = *s[k - first];
            q.s1 = L.s1[v][i];
            q.s2 = L.s2[v][i];
        }
    }
}

// Up to 24 sections. AVX2 machines take eight lanes a vector; plain x86-64 four, where
// eight-lane vectors would be split in two and cost more than they save.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v3"))) void run_wide(Biquad* const* s, std::size_t m, float* x, std::size_t n) {
    if (m <= 4) run_lanes<F4, 1>(s, m, x, n);
    else if (m <= 8) run_lanes<F8, 1>(s, m, x, n);
    else if (m <= 16) run_lanes<F8, 2>(s, m, x, n);
    else run_lanes<F8, 3>(s, m, x, n);
}
__attribute__((target("arch=x86-64-v3"))) void run_wide_tapped(Biquad* const* s, std::size_t m, float* x,
                                                                std::size_t n, std::size_t after, float* tap) {
    if (m <= 8) run_lanes<F8, 1, true>(s, m, x, n, after, tap);
    else if (m <= 16) run_lanes<F8, 2, true>(s, m, x, n, after, tap);
    else run_lanes<F8, 3, true>(s, m, x, n, after, tap);
}
__attribute__((target("arch=x86-64-v3"))) void run_wide_pair(Biquad* const* s, std::size_t m, float* x,
                                                              std::size_t n, std::size_t after, float* tap,
                                                              std::size_t nb, float* xb) {
    if (m <= 8) run_lanes<F8, 1, true, true>(s, m, x, n, after, tap, nb, xb);
    else if (m <= 16) run_lanes<F8, 2, true, true>(s, m, x, n, after, tap, nb, xb);
    else run_lanes<F8, 3, true, true>(s, m, x, n, after, tap, nb, xb);
}
const bool kWide = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#else
void run_wide(Biquad* const*, std::size_t, float*, std::size_t) {}
void run_wide_tapped(Biquad* const*, std::size_t, float*, std::size_t, std::size_t, float*) {}
void run_wide_pair(Biquad* const*, std::size_t, float*, std::size_t, std::size_t, float*, std::size_t, float*) {}
constexpr bool kWide = false;
#endif

void run_narrow(Biquad* const* s, std::size_t m, float* x, std::size_t n) {
    if (m <= 4) run_lanes<F4, 1>(s, m, x, n);
    else if (m <= 8) run_lanes<F4, 2>(s, m, x, n);
    else if (m <= 16) run_lanes<F4, 4>(s, m, x, n);
    else run_lanes<F4, 6>(s, m, x, n);
}

void run_narrow_tapped(Biquad* const* s, std::size_t m, float* x, std::size_t n, std::size_t after, float* tap) {
    if (m <= 4) run_lanes<F4, 1, true>(s, m, x, n, after, tap);
    else if (m <= 8) run_lanes<F4, 2, true>(s, m, x, n, after, tap);
    else if (m <= 16) run_lanes<F4, 4, true>(s, m, x, n, after, tap);
    else run_lanes<F4, 6, true>(s, m, x, n, after, tap);
}

void run_narrow_pair(Biquad* const* s, std::size_t m, float* x, std::size_t n, std::size_t after, float* tap,
                     std::size_t nb, float* xb) {
    if (m <= 8) run_lanes<F4, 2, true, true>(s, m, x, n, after, tap, nb, xb);
    else if (m <= 16) run_lanes<F4, 4, true, true>(s, m, x, n, after, tap, nb, xb);
    else run_lanes<F4, 6, true, true>(s, m, x, n, after, tap, nb, xb);
}

}  // namespace

void process_section_lists_paired(Biquad* const* a, std::size_t na, std::span<float> block, std::size_t tap_after,
                                  float* tap, Biquad* const* b, std::size_t nb, float* other) {
    if (block.empty()) return;
    if (na == 0 || nb == 0 || tap_after == 0 || na + nb > 24) {
        process_section_list_tapped(a, na, block, tap_after, tap);
        process_section_list(b, nb, std::span<float>(other, block.size()));
        return;
    }
    std::array<Biquad*, 24> list;
    std::copy(a, a + na, list.begin());
    std::copy(b, b + nb, list.begin() + static_cast<std::ptrdiff_t>(na));
    if (kWide) run_wide_pair(list.data(), na + nb, block.data(), block.size(), tap_after, tap, nb, other);
    else run_narrow_pair(list.data(), na + nb, block.data(), block.size(), tap_after, tap, nb, other);
}

void process_section_list_tapped(Biquad* const* sections, std::size_t count, std::span<float> block,
                                 std::size_t tap_after, float* tap) {
    if (block.empty()) return;
    if (tap_after == 0) std::copy(block.begin(), block.end(), tap);
    // The passes before the one that holds the tap, then that one tapped, then the rest.
    std::size_t i = 0;
    for (; i < count; i += 24) {
        const std::size_t m = std::min<std::size_t>(24, count - i);
        if (tap_after == 0 || tap_after > i + m) {
            process_section_list(sections + i, m, block);
            continue;
        }
        if (kWide) run_wide_tapped(sections + i, m, block.data(), block.size(), tap_after - i, tap);
        else run_narrow_tapped(sections + i, m, block.data(), block.size(), tap_after - i, tap);
        tap_after = 0;
        i += 24;
        break;
    }
    if (i < count) process_section_list(sections + i, count - i, block);
}

void process_section_list(Biquad* const* sections, std::size_t count, std::span<float> block) {
    if (block.empty()) return;
    // At most 24 sections a pass.
    for (std::size_t i = 0; i < count; i += 24) {
        const std::size_t m = std::min<std::size_t>(24, count - i);
        if (kWide) run_wide(sections + i, m, block.data(), block.size());
        else run_narrow(sections + i, m, block.data(), block.size());
    }
}

void process_sections(Biquad* sections, std::size_t count, std::span<float> block, const bool* on) {
    if (block.empty()) return;
    std::array<Biquad*, 24> list;
    std::size_t i = 0;
    while (i < count) {
        // The next (up to) 24 sections that run.
        std::size_t m = 0;
        for (; i < count && m < list.size(); ++i)
            if (!on || on[i]) list[m++] = sections + i;
        if (m == 0) break;
        process_section_list(list.data(), m, block);
    }
}

}  // namespace bnk::engine::dsp
