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

constexpr std::size_t kStretch = Reverb::kStretch;
// Inlined into either build of the loop, whatever that build's target.
#define BNK_INLINE inline __attribute__((always_inline))

// The combs' and the all-passes' state in locals for one pass.
struct ReverbLanes {
    float* buf[Reverb::kCombs];
    std::size_t length[Reverb::kCombs];
    std::size_t index[Reverb::kCombs];
    float damp[Reverb::kCombs], undamp[Reverb::kCombs], feedback[Reverb::kCombs], store[Reverb::kCombs];
    float* ap_buf[Reverb::kAllpasses];
    std::size_t ap_length[Reverb::kAllpasses];
    std::size_t ap_index[Reverb::kAllpasses];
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
__attribute__((target("arch=x86-64-v3"))) inline bool any_lane(I8 m) { return _mm256_movemask_ps(reinterpret_cast<__m256>(m)) != 0; }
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

// The all-passes in turn over a stretch of the combs' sum, in place. A run visits each
// slot at most once, so reads and writes never cross.
inline __attribute__((always_inline)) void run_allpasses(ReverbLanes& c, float* out, std::size_t n) {
    for (std::size_t a = 0; a < Reverb::kAllpasses; ++a) {
        std::size_t idx = c.ap_index[a];
        std::size_t k = 0;
        while (k < n) {
            const std::size_t run = std::min(n - k, c.ap_length[a] - idx);
            float* __restrict b = c.ap_buf[a] + idx;
            float* __restrict o = out + k;
            for (std::size_t i = 0; i < run; ++i) {
                const float v = b[i];
                b[i] = v * 0.5f + o[i];
                o[i] = v - o[i];
            }
            k += run;
            idx += run;
            if (idx >= c.ap_length[a]) idx = 0;
        }
        c.ap_index[a] = idx;
    }
}

// Where a pass takes its input and puts its output: `limit` bounds a stretch from the
// current sample, `group` and `one` give the input of W samples or of one, `wet` is where
// a stretch's reverb output goes and `finish` takes it from there.
struct BlockSource {
    const float* in;
    float* out;
    BNK_INLINE std::size_t limit(std::size_t) const { return SIZE_MAX; }
    template <class F>
    BNK_INLINE F group(std::size_t k, F&, F&) const { return load<F>(in + k); }
    BNK_INLINE float one(std::size_t k) const { return in[k]; }
    BNK_INLINE float* wet(std::size_t k) const { return out + k; }
    BNK_INLINE void finish(std::size_t, std::size_t, const float*) const {}
    BNK_INLINE void step(float, float) const {}
};

// In place: each sample gets this reverb's output × wet added.
struct MixSource {
    float* samples;
    float wet_gain;
    float* scratch;
    BNK_INLINE std::size_t limit(std::size_t) const { return kStretch; }
    template <class F>
    BNK_INLINE F group(std::size_t k, F&, F&) const { return load<F>(samples + k); }
    BNK_INLINE float one(std::size_t k) const { return samples[k]; }
    BNK_INLINE float* wet(std::size_t) const { return scratch; }
    BNK_INLINE void finish(std::size_t k, std::size_t m, const float* o) const {
        for (std::size_t i = 0; i < m; ++i) samples[k + i] += o[i] * wet_gain;
    }
    BNK_INLINE void step(float, float) const {}
};

// In place: the echo first (x + tap × mix, x into the line's feedback path), then the
// reverb on the echoed sample. A stretch never reaches one delay ahead, so all of its taps
// are in the line before it writes, and they lie in one piece of the line; the line's
// serial feedback path runs beside the combs' lanes.
struct EchoSource : MixSource {
    DelayLine::Run line;
    float mix;
    BNK_INLINE std::size_t limit(std::size_t) const {
        const std::size_t read = (line.write - line.delay) & DelayLine::Run::kMask;
        return std::min({kStretch, line.delay, DelayLine::kSize - read});
    }
    // The echoed group, with its dry samples and taps for the feedback steps.
    template <class F>
    BNK_INLINE F group(std::size_t k, F& x, F& y) const {
        y = load<F>(line.buf + ((line.write - line.delay) & DelayLine::Run::kMask));
        x = load<F>(samples + k);
        const F e = x + y * broadcast<F>(mix);
        store_to(samples + k, e);
        return e;
    }
    // One sample of the group into the line, beside the combs' step for it.
    BNK_INLINE void step(float x, float y) { line.feed(x, y); }
    BNK_INLINE float one(std::size_t k) {
        const float y = line.tap(), x = samples[k];
        const float e = x + y * mix;
        samples[k] = e;
        line.feed(x, y);
        return e;
    }
};

template <class F, class Source>
inline __attribute__((always_inline)) void run_reverb(ReverbLanes& c, Source& src, std::size_t n) {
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
        std::size_t m = std::min(n - k, src.limit(k));
        for (std::size_t j = 0; j < Reverb::kCombs; ++j) m = std::min(m, c.length[j] - c.index[j]);
        float* b[Reverb::kCombs];
        for (std::size_t j = 0; j < Reverb::kCombs; ++j) b[j] = c.buf[j] + c.index[j];
        float* o = src.wet(k);
        std::size_t i = 0;
        for (; i + W <= m; i += W) {
            F dry, taps;
            const F xs = src.template group<F>(k + i, dry, taps) * broadcast<F>(0.125f);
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
#pragma GCC unroll 8
            for (int l = 0; l < W; ++l) {
                src.step(dry[l], taps[l]);
                for (int v = 0; v < NV; ++v)
                    r[v * W + l] = comb_step<false>(store[v], r[v * W + l], damp[v], undamp[v], fb[v], xs[l], tiny);
            }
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
            const float xs = src.one(k + i) * 0.125f;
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
        run_allpasses(c, o, m);
        src.finish(k, m, o);
        k += m;
    }
    for (int v = 0; v < NV; ++v)
        for (int l = 0; l < W; ++l) c.store[v * W + l] = store[v][l];
}

// AVX2 machines take the eight combs in one vector, plain x86-64 in two.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define BNK_REVERB_WIDE __attribute__((target("arch=x86-64-v3"), flatten))
const bool kWideMachine = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#else
#define BNK_REVERB_WIDE
constexpr bool kWideMachine = false;
#endif
bool g_wide = kWideMachine;

template <class Source>
BNK_REVERB_WIDE void reverb_wide(ReverbLanes& c, Source& src, std::size_t n) {
    // Local copies, which no store through a sample pointer can touch: their states stay
    // in registers.
    ReverbLanes lanes = c;
    Source local = src;
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    run_reverb<F8>(lanes, local, n);
#else
    run_reverb<F4>(lanes, local, n);
#endif
    c = lanes;
    src = local;
}

template <class Source>
void reverb_narrow(ReverbLanes& c, Source& src, std::size_t n) {
    ReverbLanes lanes = c;
    Source local = src;
    run_reverb<F4>(lanes, local, n);
    c = lanes;
    src = local;
}

template <class Source>
void run_pass(ReverbLanes& c, Source&& src, std::size_t n) {
    if (g_wide) reverb_wide(c, src, n);
    else reverb_narrow(c, src, n);
}

}  // namespace

bool select_reverb_lanes(bool wide) {
    if (wide && !kWideMachine) return false;
    g_wide = wide;
    return true;
}

// The combs' and all-passes' state in and out of a pass.
struct Reverb::Lanes : ReverbLanes {};

void Reverb::begin_pass(Lanes& lanes) {
    dirty_ = true;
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
    for (std::size_t k = 0; k < kAllpasses; ++k) {
        lanes.ap_buf[k] = allpasses_[k].buffer.data();
        lanes.ap_length[k] = allpasses_[k].length;
        lanes.ap_index[k] = allpasses_[k].index;
    }
}

void Reverb::end_pass(const Lanes& lanes) {
    for (std::size_t k = 0; k < kCombs; ++k) {
        combs_[k].index = lanes.index[k];
        combs_[k].store = lanes.store[k];
    }
    for (std::size_t k = 0; k < kAllpasses; ++k) allpasses_[k].index = lanes.ap_index[k];
}

void Reverb::process_block(const float* in, float* out, std::size_t n) {
    if (n == 0) return;
    Lanes lanes;
    begin_pass(lanes);
    run_pass(lanes, BlockSource{in, out}, n);
    end_pass(lanes);
}

void Reverb::process_mixed(float wet, float* samples, std::size_t n) {
    if (n == 0) return;
    float scratch[kStretch];
    Lanes lanes;
    begin_pass(lanes);
    run_pass(lanes, MixSource{samples, wet, scratch}, n);
    end_pass(lanes);
}

void Reverb::process_after_echo(DelayLine& echo, float echo_mix, float wet, float* samples, std::size_t n) {
    float scratch[kStretch];
    // A pending crossfade of the echo goes the separate way first.
    while (n > 0 && echo.fade_remaining() > 0) {
        const std::size_t m = std::min<std::size_t>({n, echo.fade_remaining(), kStretch});
        echo.process_block(samples, scratch, m);
        for (std::size_t i = 0; i < m; ++i) samples[i] += scratch[i] * echo_mix;
        process_mixed(wet, samples, m);
        samples += m;
        n -= m;
    }
    if (n == 0) return;
    Lanes lanes;
    begin_pass(lanes);
    EchoSource src{{samples, wet, scratch}, echo.begin_run(), echo_mix};
    run_pass(lanes, src, n);
    end_pass(lanes);
    echo.end_run(src.line);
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
