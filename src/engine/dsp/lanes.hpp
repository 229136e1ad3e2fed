#pragma once
// Vector lanes for the stages' hot loops (GCC vector extensions): four or eight floats,
// built for whatever target the including function is compiled for. Include only from
// .cpp files, inside functions built with BNK_CLONES or always inlined into them.
#include <cstdint>
#include <cstring>

// The vectors only pass between functions inlined into one build of a loop, never across
// an ABI boundary: the note about their ABI is noise for every file that includes this.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace bnk::engine::dsp::lanes {

typedef float F4 __attribute__((vector_size(16)));
typedef std::int32_t I4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef std::int32_t I8 __attribute__((vector_size(32)));

template <class F>
struct LaneInt;
template <>
struct LaneInt<F4> {
    using type = I4;
    static constexpr int width = 4;
};
template <>
struct LaneInt<F8> {
    using type = I8;
    static constexpr int width = 8;
};

// Lane 0 from the last lane of `before`, lane i from lane i - 1 of `v`.
template <class F>
inline __attribute__((always_inline)) F shift_in(F v, F before) {
    if constexpr (LaneInt<F>::width == 4) return __builtin_shuffle(v, before, I4{7, 0, 1, 2});
    else return __builtin_shuffle(v, before, I8{15, 0, 1, 2, 3, 4, 5, 6});
}

template <class V, class S>
inline __attribute__((always_inline)) V splat(S v) {
    return V{} + v;
}

template <class To, class From>
inline __attribute__((always_inline)) To bits_of(From v) {
    To out;
    std::memcpy(&out, &v, sizeof out);
    return out;
}

// The scalar flush, lane by lane: |v| < 1e-24 becomes 0 (NaN stays).
template <class F>
inline __attribute__((always_inline)) F flush_lanes(F v) {
    using I = typename LaneInt<F>::type;
    const I b = bits_of<I>(v);
    const I small = bits_of<F>(b & splat<I>(0x7fffffff)) < splat<F>(1e-24f);
    return bits_of<F>(b & ~small);
}

// |v| lane by lane.
template <class F>
inline __attribute__((always_inline)) F abs_lanes(F v) {
    using I = typename LaneInt<F>::type;
    return bits_of<F>(bits_of<I>(v) & splat<I>(0x7fffffff));
}

// std::max(a, b) lane by lane, NaNs included: a < b ? b : a.
template <class F>
inline __attribute__((always_inline)) F max_lanes(F a, F b) {
    return a < b ? b : a;
}

// e^x lane by lane, within two units in the last place of the library's: x = n ln 2 + r
// with |r| <= ln 2 / 2, a polynomial for e^r, and n added to the exponent. Below -87.33
// the result is 0 (no subnormals), above 88.37 +inf; a NaN stays NaN.
template <class F>
inline __attribute__((always_inline)) F exp_lanes(F x) {
    using I = typename LaneInt<F>::type;
    const F hi = splat<F>(88.3762626647949f), lo = splat<F>(-87.3365447505531f);
    const F c = x > hi ? hi : (x < lo ? lo : x);
    // n = round(c log2 e) through the float's own rounding at 1.5 * 2^23.
    const F shift = splat<F>(12582912.0f);
    const F t = c * splat<F>(1.44269504088896341f) + shift;
    const I n = bits_of<I>(t) - bits_of<I>(shift);
    const F nf = t - shift;
    const F r = (c - nf * splat<F>(0.693359375f)) - nf * splat<F>(-2.12194440e-4f);
    F p = splat<F>(1.9875691500e-4f);
    p = p * r + splat<F>(1.3981999507e-3f);
    p = p * r + splat<F>(8.3334519073e-3f);
    p = p * r + splat<F>(4.1665795894e-2f);
    p = p * r + splat<F>(1.6666665459e-1f);
    p = p * r + splat<F>(5.0000001201e-1f);
    p = p * (r * r) + r + splat<F>(1.0f);
    const F scaled = p * bits_of<F>((n + splat<I>(127)) << 23);
    const F inf = splat<F>(__builtin_inff());
    const F out = x > hi ? inf : (x < lo ? splat<F>(0.0f) : scaled);
    return x != x ? x : out;
}

}  // namespace bnk::engine::dsp::lanes
