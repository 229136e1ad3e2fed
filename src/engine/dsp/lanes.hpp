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

}  // namespace bnk::engine::dsp::lanes
