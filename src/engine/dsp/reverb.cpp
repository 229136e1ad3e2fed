#include "engine/dsp/reverb.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/lanes.hpp"
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bnk::engine::dsp {

namespace {
constexpr std::array<double, Reverb::kCombs> kCombTunings{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr std::array<double, Reverb::kAllpasses> kAllpassTunings{556, 441, 341, 225};
}  // namespace

Reverb::Reverb(float room_size, float decay_s, float damping, float wet) {
    for (auto& c : combs_) c.buffer.assign(kCombSize, 0.0f);
    for (auto& a : allpasses_) a.buffer.assign(kAllpassSize, 0.0f);
    set_params(room_size, decay_s, damping, wet);
    wet_.jump(wet_.target);
}

void Reverb::set_params(float room_size, float decay_s, float damping, float wet) {
    const double rate = static_cast<double>(kSampleRate);
    const double scale = (std::clamp(static_cast<double>(room_size), 0.0, 1.0) + 0.5) * rate / 44100.0;
    const double decay = std::max(static_cast<double>(decay_s), 0.05);
    const float damp = std::clamp(damping, 0.0f, 1.0f) * 0.4f;
    for (std::size_t k = 0; k < kCombs; ++k) {
        Comb& c = combs_[k];
        const auto len = static_cast<std::size_t>(
            std::clamp<long long>(std::llround(kCombTunings[k] * scale), 1, static_cast<long long>(kCombSize)));
        if (len != c.length && c.index >= len) c.index = 0;
        c.length = len;
        c.feedback = static_cast<float>(std::pow(10.0, -3.0 * static_cast<double>(len) / (decay * rate)));
        c.damping = damp;
    }
    for (std::size_t k = 0; k < kAllpasses; ++k) {
        Allpass& a = allpasses_[k];
        const auto len = static_cast<std::size_t>(std::clamp<long long>(
            std::llround(kAllpassTunings[k] * rate / 44100.0), 1, static_cast<long long>(kAllpassSize)));
        if (len != a.length && a.index >= len) a.index = 0;
        a.length = len;
    }
    wet_.set_target(std::clamp(wet, 0.0f, 1.0f));
}

float Reverb::process_sample(float x) {
    dirty_ = true;
    const float in = x * 0.125f;
    float sum = 0.0f;
    for (Comb& c : combs_) {
        const float o = c.buffer[c.index];
        c.store = c.damping * c.store + (1.0f - c.damping) * o;
        if (std::fabs(c.store) < 1e-20f) c.store = 0.0f;
        c.buffer[c.index] = c.store * c.feedback + in;
        if (++c.index >= c.length) c.index = 0;
        sum += o;
    }
    float a = sum;
    for (Allpass& ap : allpasses_) {
        const float o = ap.buffer[ap.index];
        ap.buffer[ap.index] = o * 0.5f + a;
        if (++ap.index >= ap.length) ap.index = 0;
        a = o - a;
    }
    return a;
}

// ---- the combs in vector lanes ----
//
// The eight combs are independent until their outputs are summed, so lane c of a vector
// holds comb c: each step runs the damping recursions of all eight at once. Samples are
// taken a group at a time (as many as a vector has lanes): each comb's group is one load,
// transposed so a vector holds one sample of every comb, and transposed back for the
// stores. A stretch between two wrap points of any comb needs no index checks, and since
// it is no longer than any comb it reads every slot before the stretch writes it.

namespace {

using namespace lanes;

struct CombLanes {
    float* buf[Reverb::kCombs];
    std::size_t length[Reverb::kCombs];
    std::size_t index[Reverb::kCombs];
    float damp[Reverb::kCombs], undamp[Reverb::kCombs], feedback[Reverb::kCombs], store[Reverb::kCombs];
};

inline __attribute__((always_inline)) void transpose(F4* r) {
    const F4 t0 = __builtin_shuffle(r[0], r[1], I4{0, 4, 1, 5});
    const F4 t1 = __builtin_shuffle(r[0], r[1], I4{2, 6, 3, 7});
    const F4 t2 = __builtin_shuffle(r[2], r[3], I4{0, 4, 1, 5});
    const F4 t3 = __builtin_shuffle(r[2], r[3], I4{2, 6, 3, 7});
    r[0] = __builtin_shuffle(t0, t2, I4{0, 1, 4, 5});
    r[1] = __builtin_shuffle(t0, t2, I4{2, 3, 6, 7});
    r[2] = __builtin_shuffle(t1, t3, I4{0, 1, 4, 5});
    r[3] = __builtin_shuffle(t1, t3, I4{2, 3, 6, 7});
}

inline __attribute__((always_inline)) void transpose(F8* r) {
    F8 t[8], u[8];
    for (int k = 0; k < 8; k += 2) {
        t[k] = __builtin_shuffle(r[k], r[k + 1], I8{0, 8, 1, 9, 4, 12, 5, 13});
        t[k + 1] = __builtin_shuffle(r[k], r[k + 1], I8{2, 10, 3, 11, 6, 14, 7, 15});
    }
    for (int k = 0; k < 8; k += 4) {
        u[k] = __builtin_shuffle(t[k], t[k + 2], I8{0, 1, 8, 9, 4, 5, 12, 13});
        u[k + 1] = __builtin_shuffle(t[k], t[k + 2], I8{2, 3, 10, 11, 6, 7, 14, 15});
        u[k + 2] = __builtin_shuffle(t[k + 1], t[k + 3], I8{0, 1, 8, 9, 4, 5, 12, 13});
        u[k + 3] = __builtin_shuffle(t[k + 1], t[k + 3], I8{2, 3, 10, 11, 6, 7, 14, 15});
    }
    for (int k = 0; k < 4; ++k) {
        r[k] = __builtin_shuffle(u[k], u[k + 4], I8{0, 1, 2, 3, 8, 9, 10, 11});
        r[k + 4] = __builtin_shuffle(u[k], u[k + 4], I8{4, 5, 6, 7, 12, 13, 14, 15});
    }
}

#if defined(__x86_64__)
inline __attribute__((always_inline)) bool any_lane(I4 m) { return _mm_movemask_ps(reinterpret_cast<__m128>(m)) != 0; }
// Eight lanes only run inside the AVX2 build of the loop, where this is inlined.
__attribute__((target("arch=x86-64-v3,tune=znver3"))) inline bool any_lane(I8 m) { return _mm256_movemask_ps(reinterpret_cast<__m256>(m)) != 0; }
#else
template <class I>
inline __attribute__((always_inline)) bool any_lane(I m) {
    std::uint64_t w[sizeof(I) / 8];
    std::memcpy(w, &m, sizeof m);
    std::uint64_t any = 0;
    for (std::uint64_t v : w) any |= v;
    return any != 0;
}
#endif

// Every lane v (splat adds v to a zero, which would turn -0 into +0).
template <class F>
inline __attribute__((always_inline)) F broadcast(float v) {
    F out;
    for (int l = 0; l < LaneInt<F>::width; ++l) out[l] = v;
    return out;
}

// One step of every comb: the damping store and the value the comb receives. The store's
// flush waits: `tiny` collects the lanes that needed one, and a group where any did is
// run again with `Flush`. Stores only rarely come that near zero.
template <bool Flush, class F>
inline __attribute__((always_inline)) F comb_step(F& store, F o, F damp, F undamp, F feedback, float in,
                                                  typename LaneInt<F>::type& tiny) {
    using I = typename LaneInt<F>::type;
    const F d = undamp * o;
    F s = damp * store + d;
    const I small = abs_lanes(s) < splat<F>(1e-20f);
    if constexpr (Flush) s = bits_of<F>(bits_of<I>(s) & ~small);
    else tiny |= small;
    store = s;
    return s * feedback + broadcast<F>(in);
}

template <class F>
inline __attribute__((always_inline)) F load(const float* p) {
    typedef F Unaligned __attribute__((aligned(4)));
    return *reinterpret_cast<const Unaligned*>(p);
}

template <class F>
inline __attribute__((always_inline)) void store_to(float* p, F v) {
    typedef F Unaligned __attribute__((aligned(4)));
    *reinterpret_cast<Unaligned*>(p) = v;
}

template <class F>
inline __attribute__((always_inline)) void run_combs(CombLanes& c, const float* in, float* out, std::size_t n) {
    constexpr int W = LaneInt<F>::width;
    constexpr int NV = static_cast<int>(Reverb::kCombs) / W;
    using I = typename LaneInt<F>::type;
    F store[NV], damp[NV], undamp[NV], fb[NV];
    for (int v = 0; v < NV; ++v) {
        for (int l = 0; l < W; ++l) {
            store[v][l] = c.store[v * W + l];
            damp[v][l] = c.damp[v * W + l];
            undamp[v][l] = c.undamp[v * W + l];
            fb[v][l] = c.feedback[v * W + l];
        }
    }
    std::size_t k = 0;
    while (k < n) {
        std::size_t m = n - k;
        for (std::size_t j = 0; j < Reverb::kCombs; ++j) m = std::min(m, c.length[j] - c.index[j]);
        float* b[Reverb::kCombs];
        for (std::size_t j = 0; j < Reverb::kCombs; ++j) b[j] = c.buf[j] + c.index[j];
        const float* x = in + k;
        float* o = out + k;
        std::size_t i = 0;
        for (; i + W <= m; i += W) {
            float xs[W];
            for (int l = 0; l < W; ++l) xs[l] = x[i + l] * 0.125f;
            F r[Reverb::kCombs];
#pragma GCC unroll 8
            for (std::size_t j = 0; j < Reverb::kCombs; ++j) r[j] = load<F>(b[j] + i);
            // The combs' outputs in comb order, as one at a time would add them.
            F sum = F{};
#pragma GCC unroll 8
            for (std::size_t j = 0; j < Reverb::kCombs; ++j) sum += r[j];
            store_to(o + i, sum);
            F start[NV];
            I tiny{};
            for (int v = 0; v < NV; ++v) {
                start[v] = store[v];
                transpose(r + v * W);
            }
            for (int l = 0; l < W; ++l)
                for (int v = 0; v < NV; ++v)
                    r[v * W + l] = comb_step<false>(store[v], r[v * W + l], damp[v], undamp[v], fb[v], xs[l], tiny);
            if (__builtin_expect(any_lane(tiny), 0)) {
                // Again from the group's start, flushing each step.
#pragma GCC unroll 8
                for (std::size_t j = 0; j < Reverb::kCombs; ++j) r[j] = load<F>(b[j] + i);
                for (int v = 0; v < NV; ++v) {
                    store[v] = start[v];
                    transpose(r + v * W);
                }
                for (int l = 0; l < W; ++l)
                    for (int v = 0; v < NV; ++v)
                        r[v * W + l] = comb_step<true>(store[v], r[v * W + l], damp[v], undamp[v], fb[v], xs[l], tiny);
            }
            for (int v = 0; v < NV; ++v) transpose(r + v * W);
#pragma GCC unroll 8
            for (std::size_t j = 0; j < Reverb::kCombs; ++j) store_to(b[j] + i, r[j]);
        }
        // The stretch's last samples, fewer than a vector has lanes.
        for (; i < m; ++i) {
            const float xs = x[i] * 0.125f;
            float lane[Reverb::kCombs];
            float sum = 0.0f;
            for (std::size_t j = 0; j < Reverb::kCombs; ++j) {
                lane[j] = b[j][i];
                sum += lane[j];
            }
            o[i] = sum;
            I tiny{};
            for (int v = 0; v < NV; ++v) {
                const F w = comb_step<true>(store[v], load<F>(lane + v * W), damp[v], undamp[v], fb[v], xs, tiny);
                store_to(lane + v * W, w);
            }
            for (std::size_t j = 0; j < Reverb::kCombs; ++j) b[j][i] = lane[j];
        }
        for (std::size_t j = 0; j < Reverb::kCombs; ++j) {
            c.index[j] += m;
            if (c.index[j] >= c.length[j]) c.index[j] = 0;
        }
        k += m;
    }
    for (int v = 0; v < NV; ++v)
        for (int l = 0; l < W; ++l) c.store[v * W + l] = store[v][l];
}

// AVX2 machines take the eight combs in one vector, plain x86-64 in two.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v3,tune=znver3"), flatten)) void combs_wide(CombLanes& c, const float* in, float* out, std::size_t n) {
    run_combs<F8>(c, in, out, n);
}
const bool kWideMachine = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#else
void combs_wide(CombLanes&, const float*, float*, std::size_t) {}
constexpr bool kWideMachine = false;
#endif
bool g_wide = kWideMachine;

void combs_narrow(CombLanes& c, const float* in, float* out, std::size_t n) { run_combs<F4>(c, in, out, n); }

}  // namespace

bool select_reverb_lanes(bool wide) {
    if (wide && !kWideMachine) return false;
    g_wide = wide;
    return true;
}

void Reverb::process_block(const float* in, float* out, std::size_t n) {
    if (n == 0) return;
    dirty_ = true;
    CombLanes lanes;
    for (std::size_t k = 0; k < kCombs; ++k) {
        Comb& c = combs_[k];
        lanes.buf[k] = c.buffer.data();
        lanes.length[k] = c.length;
        lanes.index[k] = c.index;
        lanes.damp[k] = c.damping;
        lanes.undamp[k] = 1.0f - c.damping;
        lanes.feedback[k] = c.feedback;
        lanes.store[k] = c.store;
    }
    if (g_wide) combs_wide(lanes, in, out, n);
    else combs_narrow(lanes, in, out, n);
    for (std::size_t k = 0; k < kCombs; ++k) {
        combs_[k].index = lanes.index[k];
        combs_[k].store = lanes.store[k];
    }
    for (Allpass& ap : allpasses_) {
        float* buf = ap.buffer.data();
        std::size_t idx = ap.index;
        std::size_t k = 0;
        while (k < n) {
            // A run visits each slot at most once, so reads and writes never cross.
            const std::size_t run = std::min(n - k, ap.length - idx);
            float* __restrict b = buf + idx;
            float* __restrict o = out + k;
            for (std::size_t i = 0; i < run; ++i) {
                const float v = b[i];
                b[i] = v * 0.5f + o[i];
                o[i] = v - o[i];
            }
            k += run;
            idx += run;
            if (idx >= ap.length) idx = 0;
        }
        ap.index = idx;
    }
}

void Reverb::clear() {
    if (!dirty_) return;  // nothing written since the last clear: still all zeros
    for (Comb& c : combs_) {
        std::fill(c.buffer.begin(), c.buffer.end(), 0.0f);
        c.store = 0.0f;
        c.index = 0;
    }
    for (Allpass& a : allpasses_) {
        std::fill(a.buffer.begin(), a.buffer.end(), 0.0f);
        a.index = 0;
    }
    dirty_ = false;
}

}  // namespace bnk::engine::dsp
