#include "engine/dsp/dynamics.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/clones.hpp"
#include "engine/dsp/common.hpp"
#include "engine/dsp/lanes.hpp"

namespace bnk::engine::dsp {
namespace {

// Per-sample decibel conversions through the natural logarithm and exponential: within a
// few millionths of a dB of the base-10 forms at about half the cost.
constexpr float kDbPerNeper = 8.68588964f;     // 20 / ln 10
constexpr float kNepersPerDb = 0.115129255f;   // ln 10 / 20

inline float sample_level_db(float v) {
    if (!(v > 1e-10f)) return -200.0f;
    return kDbPerNeper * std::log(v);
}

inline float sample_db_to_gain(float db) { return std::exp(db * kNepersPerDb); }

}  // namespace

Compressor::Compressor(const CompressorSettings& s) { set(s); }

void Compressor::set(const CompressorSettings& s) {
    threshold_ = s.threshold;
    ratio_ = std::max(s.ratio, 1.0f);
    knee_ = std::max(s.knee, 0.0f);
    attack_ = s.attack;
    release_ = s.release;
    makeup_gain_ = s.makeup_gain;
    gain_attack_ = time_coeff(attack_, sample_rate_);
    gain_release_ = time_coeff(release_, sample_rate_);
    makeup_ = db_to_gain(makeup_gain_);
    // A hundredth of a dB under the knee's foot dwarfs the logarithm's rounding. Levels
    // at the -200 dB floor must also land under it, hence the lower bound.
    const float foot = threshold_ - knee_ / 2.0f - 0.01f;
    const bool safe = std::fabs(threshold_) < 1000.0f && foot > -190.0f && foot < 1000.0f;
    quiet_ = safe ? db_to_gain(foot) : 0.0f;
}

float Compressor::target_gain_db(float d) const {
    const float s = 1.0f / ratio_ - 1.0f;
    if (knee_ <= 0.0f) return d > 0.0f ? d * s : 0.0f;
    if (2.0f * d < -knee_) return 0.0f;
    if (2.0f * std::fabs(d) <= knee_) {
        const float e = d + knee_ / 2.0f;
        return e * e * s / (2.0f * knee_);
    }
    return d * s;
}

DeEsser::DeEsser(const DeEsserSettings& s) { set(s); }

void DeEsser::set(const DeEsserSettings& s) {
    const float a = std::clamp(std::isnan(s.amount) ? 0.0f : s.amount, 0.0f, 1.0f);
    threshold_ = -8.0f * a - 4.0f;
    scale_ = 2.5f * a + 0.5f;
    quiet_ratio_ = db_to_gain(threshold_ - 0.01f);
    float f = s.frequency;
    if (!(f >= 1.0f)) f = 1.0f;
    f = std::min(f, 0.499f * sample_rate_);
    const float w = kTwoPi * f / sample_rate_;
    const float alpha = std::sin(w) / 2.4f;
    const float k = 1.0f / (1.0f + alpha);
    b0_ = alpha * k;
    b1_ = 0.0f;
    b2_ = -alpha * k;
    a1_ = -2.0f * std::cos(w) * k;
    a2_ = (1.0f - alpha) * k;
}

// ---- the levels and gains a block at a time, live and offline ----

namespace {

using namespace lanes;

// ln x lane by lane for positive normal x (a frexp split, the mantissa in [√½, √2), and
// Cephes's logf polynomial): within about one unit in the last place of the library's.
// Infinity stays infinity; the callers pass nothing else outside the normal range.
inline __attribute__((always_inline)) F8 log_lanes(F8 x) {
    const I8 bits = bits_of<I8>(x);
    I8 e = ((bits >> 23) & splat<I8>(0xff)) - splat<I8>(127);
    F8 m = bits_of<F8>((bits & splat<I8>(0x7fffff)) | splat<I8>(0x3f800000));
    const I8 big = m > splat<F8>(1.41421356f);
    m = big ? m * splat<F8>(0.5f) : m;
    e = e - big;
    const F8 ef = __builtin_convertvector(e, F8);
    const F8 f = m - splat<F8>(1.0f);
    const F8 z = f * f;
    F8 y = splat<F8>(7.0376836292e-2f);
    y = y * f + splat<F8>(-1.1514610310e-1f);
    y = y * f + splat<F8>(1.1676998740e-1f);
    y = y * f + splat<F8>(-1.2420140846e-1f);
    y = y * f + splat<F8>(1.4249322787e-1f);
    y = y * f + splat<F8>(-1.6668057665e-1f);
    y = y * f + splat<F8>(2.0000714765e-1f);
    y = y * f + splat<F8>(-2.4999993993e-1f);
    y = y * f + splat<F8>(3.3333331174e-1f);
    y = y * f * z;
    y = y + ef * splat<F8>(-2.12194440e-4f);
    y = y - splat<F8>(0.5f) * z;
    const F8 out = f + y + ef * splat<F8>(0.693359375f);
    return x == splat<F8>(__builtin_inff()) ? x : out;
}

// sample_level_db lane by lane.
inline __attribute__((always_inline)) F8 level_lanes(F8 v) {
    return v > splat<F8>(1e-10f) ? splat<F8>(kDbPerNeper) * log_lanes(v) : splat<F8>(-200.0f);
}

// Whether any lane of a mask is set.
inline __attribute__((always_inline)) bool any_lane(I8 m) {
    std::uint64_t q[4];
    std::memcpy(q, &m, sizeof q);
    return (q[0] | q[1] | q[2] | q[3]) != 0;
}

inline __attribute__((always_inline)) F8 load8(const float* p) {
    F8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline __attribute__((always_inline)) void store8(float* p, F8 v) { std::memcpy(p, &v, sizeof v); }

constexpr std::size_t kRun = 480;

// The runs' buffers, with spare lanes at the end so lane passes may run past a short run.
struct Runs {
    float env[kRun + 8];
    float target[2][kRun + 8];
    float gain[kRun + 8];
    float band[2][kRun + 8];
    float band_env[kRun + 8];
    float full_env[kRun + 8];
    float reduction[2][kRun + 8];
    float smoothed[kRun + 8];
};

struct CompressorCurve {
    float quiet, threshold, knee, slope, makeup;
};
struct DeEsserCurve {
    float quiet_ratio, threshold, scale;
};

// The compressor's target gains from its envelope, as Compressor::process takes them.
template <OfflineMaths M>
inline __attribute__((always_inline)) void targets(const Compressor& c, const CompressorCurve& k, const float* env,
                                                   float* out, std::size_t n) {
    if constexpr (M == OfflineMaths::Library) {
        for (std::size_t i = 0; i < n; ++i)
            out[i] = env[i] < k.quiet ? 0.0f : c.target_gain_db(sample_level_db(env[i]) - k.threshold);
    } else {
        const F8 zero = splat<F8>(0.0f), slope = splat<F8>(k.slope);
        for (std::size_t i = 0; i < n; i += 8) {
            const F8 e = load8(env + i);
            // Quiet lanes take no level: a run of eight quiet ones none at all.
            if (!any_lane(~(e < splat<F8>(k.quiet)))) {
                store8(out + i, zero);
                continue;
            }
            const F8 d = level_lanes(e) - splat<F8>(k.threshold);
            F8 t;
            if (k.knee <= 0.0f) {
                t = d > zero ? d * slope : zero;
            } else {
                const F8 u = d + splat<F8>(k.knee / 2.0f);
                const F8 bend = u * u * slope / splat<F8>(2.0f * k.knee);
                t = splat<F8>(2.0f) * d < splat<F8>(-k.knee)
                        ? zero
                        : (splat<F8>(2.0f) * abs_lanes(d) <= splat<F8>(k.knee) ? bend : d * slope);
            }
            store8(out + i, e < splat<F8>(k.quiet) ? zero : t);
        }
    }
}

// x × 10^(gain/20) × make-up, in place.
template <OfflineMaths M>
inline __attribute__((always_inline)) void apply_gains(float* x, const float* gain, float makeup, std::size_t n) {
    if constexpr (M == OfflineMaths::Library) {
        for (std::size_t i = 0; i < n; ++i) x[i] = x[i] * sample_db_to_gain(gain[i]) * makeup;
    } else {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            store8(x + i, load8(x + i) * exp_lanes(load8(gain + i) * splat<F8>(kNepersPerDb)) * splat<F8>(makeup));
        if (i < n) {
            float t[8] = {};
            std::copy(x + i, x + n, t);
            store8(t, load8(t) * exp_lanes(load8(gain + i) * splat<F8>(kNepersPerDb)) * splat<F8>(makeup));
            std::copy(t, t + (n - i), x + i);
        }
    }
}

// The de-esser's reduction target from its two envelopes, as DeEsser::process takes it.
template <OfflineMaths M>
inline __attribute__((always_inline)) void reductions(const DeEsserCurve& k, const float* be, const float* fe,
                                                      float* out, std::size_t n) {
    if constexpr (M == OfflineMaths::Library) {
        for (std::size_t i = 0; i < n; ++i) {
            float r = 0.0f;
            if (fe[i] > 0.003f) {
                const float q = be[i] / std::max(fe[i], 1e-9f);
                if (!(q < k.quiet_ratio)) r = std::clamp((sample_level_db(q) - k.threshold) * k.scale, 0.0f, 12.0f);
            }
            out[i] = r;
        }
    } else {
        const F8 zero = splat<F8>(0.0f), twelve = splat<F8>(12.0f);
        for (std::size_t i = 0; i < n; i += 8) {
            const F8 b = load8(be + i), f = load8(fe + i);
            const F8 q = b / (f < splat<F8>(1e-9f) ? splat<F8>(1e-9f) : f);
            const I8 on = (f > splat<F8>(0.003f)) & ~(q < splat<F8>(k.quiet_ratio));
            if (!any_lane(on)) {
                store8(out + i, zero);
                continue;
            }
            const F8 v = (level_lanes(q) - splat<F8>(k.threshold)) * splat<F8>(k.scale);
            const F8 r = v < zero ? zero : (twelve < v ? twelve : v);
            store8(out + i, on ? r : zero);
        }
    }
}

inline __attribute__((always_inline)) F8 cut_lanes(F8 in, const float* band, const float* red) {
    const F8 r = load8(red);
    const I8 none = r == splat<F8>(0.0f);
    // Eight lanes without reduction cut by 0 without an exponential.
    if (!any_lane(~none)) return in - load8(band) * splat<F8>(0.0f);
    const F8 cut = none ? splat<F8>(0.0f) : splat<F8>(1.0f) - exp_lanes(-r * splat<F8>(kNepersPerDb));
    return in - load8(band) * cut;
}

// x − band × (1 − 10^(−reduction/20)), in place; no reduction cuts nothing.
template <OfflineMaths M>
inline __attribute__((always_inline)) void apply_cuts(float* x, const float* band, const float* red, std::size_t n) {
    if constexpr (M == OfflineMaths::Library) {
        for (std::size_t i = 0; i < n; ++i) {
            const float cut = red[i] == 0.0f ? 0.0f : 1.0f - sample_db_to_gain(-red[i]);
            x[i] = x[i] - band[i] * cut;
        }
    } else {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) store8(x + i, cut_lanes(load8(x + i), band + i, red + i));
        if (i < n) {
            float t[8] = {};
            std::copy(x + i, x + n, t);
            store8(t, cut_lanes(load8(t), band + i, red + i));
            std::copy(t, t + (n - i), x + i);
        }
    }
}

// One step of a follower with its own rise and fall coefficients, flushed below 1e-12 as
// the stages' followers are, or not.
template <class Exact>
inline __attribute__((always_inline)) float follow(float e, float a, float up, float down, Exact) {
    const float v = e + (a - e) * (a > e ? up : down);
    if constexpr (Exact::value) return flush_env(v);
    else return v;
}

// Whether the flush would have left every value of a run as it is: none under 1e-12 (in
// magnitude with `both_signs`) but a positive zero.
inline __attribute__((always_inline)) bool settled(const float* v, std::size_t n, bool both_signs) {
    // On the bits, which the compiler takes eight at a time: a value (or magnitude) under
    // 1e-12 is a positive one whose bits are under its bits, or a negative one. Negative
    // NaNs count too, which costs a needless second pass at worst.
    constexpr std::int32_t kFloor = 0x2b8cbccc;  // the bits of 1e-12f
    const std::int32_t mask = both_signs ? 0x7fffffff : -1;
    std::int32_t bad = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::int32_t b;
        std::memcpy(&b, v + k, sizeof b);
        bad |= static_cast<std::int32_t>((b & mask) < kFloor) & static_cast<std::int32_t>(b != 0);
    }
    return bad == 0;
}

// Runs of 480 samples move through four recursions a run apart: at each step the
// compressor's envelope takes run c, its gain run c − 1 (whose targets came from the
// envelope's pass before), the de-esser's band filter and envelopes run c − 2 (which the
// gains have finished) and its reduction run c − 3. Each recursion sees its samples in
// order, as the block-by-block stages do; only the levels and gains between them are
// taken a run at a time.
// Both stages' settings and states, taken out of them for the run and put back after it.
struct Offline {
    const Compressor* comp;
    CompressorCurve ck;
    DeEsserCurve dk;
    float env_attack, env_release, gain_attack, gain_release;
    float env, gain;
    float bq[5];
    float band_c[2], full_c[2], red_c[2];
    float de[5];  // band filter states, band and full envelopes, reduction
};

template <OfflineMaths M>
inline __attribute__((always_inline)) void run_offline(Offline& o, float* x, std::size_t n) {
    const CompressorCurve ck = o.ck;
    const DeEsserCurve dk = o.dk;
    const float env_attack = o.env_attack, env_release = o.env_release;
    const float gain_attack = o.gain_attack, gain_release = o.gain_release;
    const float band_c[2] = {o.band_c[0], o.band_c[1]}, full_c[2] = {o.full_c[0], o.full_c[1]};
    const float red_c[2] = {o.red_c[0], o.red_c[1]};
    Runs w{};
    const auto runs = static_cast<std::ptrdiff_t>((n + kRun - 1) / kRun);
    const auto length = [&](std::ptrdiff_t c) -> std::size_t {
        if (c < 0 || c >= runs) return 0;
        return std::min(kRun, n - static_cast<std::size_t>(c) * kRun);
    };
    float env = o.env, g = o.gain;
    float z1 = o.de[0], z2 = o.de[1], be = o.de[2], fe = o.de[3], red = o.de[4];
    const float b0 = o.bq[0], b2 = o.bq[2], a1 = o.bq[3], a2 = o.bq[4];
    for (std::ptrdiff_t c = 0; c < runs + 3; ++c) {
        const std::size_t ne = length(c), ng = length(c - 1), nd = length(c - 2), nr = length(c - 3);
        float* xe = ne ? x + c * kRun : nullptr;
        float* xd = nd ? x + (c - 2) * kRun : nullptr;
        const float* tg = w.target[(c + 1) & 1];
        float* yd = w.band[c & 1];
        const float* rr = w.reduction[(c + 1) & 1];
        // The followers run without their flushes first; a run in which no value came near
        // a flush (almost every run) is then exactly what the flushed recursion gives, and any
        // other run is followed again from its start with the flushes.
        const auto step_env = [&](std::size_t k, auto exact) {
            env = follow(env, std::fabs(xe[k]), env_attack, env_release, exact);
            w.env[k] = env;
        };
        const auto step_gain = [&](std::size_t k, auto exact) {
            const float t = tg[k];
            g += (t - g) * (g > t ? gain_attack : gain_release);
            if constexpr (decltype(exact)::value) {
                if (std::fabs(g) < 1e-12f) g = 0.0f;
            }
            w.gain[k] = g;
        };
        const auto step_band_env = [&](std::size_t k, auto exact) {
            be = follow(be, std::fabs(yd[k]), band_c[0], band_c[1], exact);
            fe = follow(fe, std::fabs(xd[k]), full_c[0], full_c[1], exact);
            w.band_env[k] = be;
            w.full_env[k] = fe;
        };
        // The band filter carries its first state unflushed: the next output is picked
        // between the sums with the state and with the 0 the flush would leave, which takes
        // the flush off the recursion's path and gives the same values. The band-pass has no
        // b1 term (see DeEsser::set): 0 × in − a1 y + z2 is z2 − a1 y but for the sign of a
        // zero, which the pick above replaces with +0 anyway, and one step shorter.
        const auto step_band = [&](std::size_t k) {
            const float in = xd[k];
            const float y = std::fabs(z1) < 1e-24f ? b0 * in + 0.0f : b0 * in + z1;
            z1 = z2 - a1 * y;
            z2 = flush_state(b2 * in - a2 * y);
            yd[k] = y;
            step_band_env(k, std::false_type{});
        };
        const auto step_red = [&](std::size_t k, auto exact) {
            red = follow(red, rr[k], red_c[0], red_c[1], exact);
            w.smoothed[k] = red;
        };
        const float env0 = env, g0 = g, be0 = be, fe0 = fe, red0 = red;
        constexpr std::false_type fast{};
        std::size_t common = kRun;
        for (std::size_t m : {ne, ng, nd, nr})
            if (m) common = std::min(common, m);
        if (ne && ng && nd && nr) {
            for (std::size_t k = 0; k < common; ++k) {
                step_env(k, fast);
                step_gain(k, fast);
                step_band(k);
                step_red(k, fast);
            }
        } else {
            for (std::size_t k = 0; k < common; ++k) {
                if (ne) step_env(k, fast);
                if (ng) step_gain(k, fast);
                if (nd) step_band(k);
                if (nr) step_red(k, fast);
            }
        }
        for (std::size_t k = common; k < ne; ++k) step_env(k, fast);
        for (std::size_t k = common; k < ng; ++k) step_gain(k, fast);
        for (std::size_t k = common; k < nd; ++k) step_band(k);
        for (std::size_t k = common; k < nr; ++k) step_red(k, fast);
        constexpr std::true_type exact{};
        if (!settled(w.env, ne, false)) {
            env = env0;
            for (std::size_t k = 0; k < ne; ++k) step_env(k, exact);
        }
        if (!settled(w.gain, ng, true)) {
            g = g0;
            for (std::size_t k = 0; k < ng; ++k) step_gain(k, exact);
        }
        if (!settled(w.band_env, nd, false) || !settled(w.full_env, nd, false)) {
            be = be0, fe = fe0;
            for (std::size_t k = 0; k < nd; ++k) step_band_env(k, exact);
        }
        if (!settled(w.smoothed, nr, false)) {
            red = red0;
            for (std::size_t k = 0; k < nr; ++k) step_red(k, exact);
        }
        if (ne) targets<M>(*o.comp, ck, w.env, w.target[c & 1], ne);
        if (ng) apply_gains<M>(x + (c - 1) * kRun, w.gain, ck.makeup, ng);
        if (nd) reductions<M>(dk, w.band_env, w.full_env, w.reduction[c & 1], nd);
        if (nr) apply_cuts<M>(x + (c - 3) * kRun, w.band[(c + 1) & 1], w.smoothed, nr);
    }
    o.env = env;
    o.gain = g;
    o.de[0] = flush_state(z1), o.de[1] = z2, o.de[2] = be, o.de[3] = fe, o.de[4] = red;
}

BNK_CLONES void run_offline_lanes(Offline& o, float* x, std::size_t n) { run_offline<OfflineMaths::Lanes>(o, x, n); }
void run_offline_library(Offline& o, float* x, std::size_t n) { run_offline<OfflineMaths::Library>(o, x, n); }

// The live stages, a block at a time in stretches of up to a run: each recursion in order with
// its flushes, the levels and gains between them eight lanes at a time as the offline
// run's lanes take them (the same output to the bit).

// The largest of `most` and the values (negated with `Negate`), as std::max takes them one
// by one: NaNs passed over, and the maximum is exact in any order.
template <bool Negate>
inline __attribute__((always_inline)) float largest(const float* v, std::size_t n, float most) {
    const auto at = [v](std::size_t k) { return Negate ? -v[k] : v[k]; };
    F8 m = splat<F8>(most);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) m = max_lanes(m, Negate ? -load8(v + k) : load8(v + k));
    for (int i = 0; i < 8; ++i) most = std::max(most, m[i]);
    for (; k < n; ++k) most = std::max(most, at(k));
    return most;
}

// Whether every value is a zero of either sign.
inline __attribute__((always_inline)) bool all_zero(const float* v, std::size_t n) {
    std::uint32_t any = 0;
    for (std::size_t k = 0; k < n; ++k) {
        std::uint32_t b;
        std::memcpy(&b, v + k, sizeof b);
        any |= b & 0x7fffffffu;
    }
    return any == 0;
}

// Spare lanes past a stretch read as silence (nothing to level, nothing to reduce).
inline void clear_spare(float* v, std::size_t n) {
    for (std::size_t k = n; k % 8 != 0; ++k) v[k] = 0.0f;
}

struct LiveCompressor {
    const Compressor* comp;
    CompressorCurve k;
    float env_attack, env_release, gain_attack, gain_release;
    float env, gain;
};

BNK_CLONES float compress_live(LiveCompressor& c, float* x, std::size_t n) {
    alignas(32) float env[kRun + 8], target[kRun + 8], gain[kRun + 8];
    float e = c.env, g = c.gain, most = 0.0f;
    for (std::size_t done = 0; done < n; done += kRun) {
        const std::size_t m = std::min(kRun, n - done);
        float* xs = x + done;
        for (std::size_t k = 0; k < m; ++k) {
            e = follow(e, std::fabs(xs[k]), c.env_attack, c.env_release, std::true_type{});
            env[k] = e;
        }
        clear_spare(env, m);
        targets<OfflineMaths::Lanes>(*c.comp, c.k, env, target, m);
        if (g == 0.0f && all_zero(target, m)) {
            // At rest at 0 dB with nothing over the knee: the gain stays an exact 0.
            g = 0.0f;
            std::fill_n(gain, m, 0.0f);
        } else {
            for (std::size_t k = 0; k < m; ++k) {
                const float t = target[k];
                g += (t - g) * (g > t ? c.gain_attack : c.gain_release);
                if (std::fabs(g) < 1e-12f) g = 0.0f;  // the release tail towards 0 dB would go denormal
                gain[k] = g;
            }
        }
        apply_gains<OfflineMaths::Lanes>(xs, gain, c.k.makeup, m);
        most = largest<true>(gain, m, most);
    }
    c.env = e;
    c.gain = g;
    return most;
}

struct LiveDeEsser {
    DeEsserCurve k;
    float b0, b1, b2, a1, a2;
    float band_c[2], full_c[2], red_c[2];
    float z1, z2, be, fe, red;
};

BNK_CLONES float deess_live(LiveDeEsser& d, float* x, std::size_t n) {
    alignas(32) float band[kRun + 8], band_env[kRun + 8], full_env[kRun + 8], target[kRun + 8], smoothed[kRun + 8];
    constexpr std::true_type exact{};
    float z1 = d.z1, z2 = d.z2, be = d.be, fe = d.fe, red = d.red, most = 0.0f;
    for (std::size_t done = 0; done < n; done += kRun) {
        const std::size_t m = std::min(kRun, n - done);
        float* xs = x + done;
        for (std::size_t k = 0; k < m; ++k) {
            const float in = xs[k];
            const float y = d.b0 * in + z1;
            z1 = flush_state(d.b1 * in - d.a1 * y + z2);
            z2 = flush_state(d.b2 * in - d.a2 * y);
            be = follow(be, std::fabs(y), d.band_c[0], d.band_c[1], exact);
            fe = follow(fe, std::fabs(in), d.full_c[0], d.full_c[1], exact);
            band[k] = y;
            band_env[k] = be;
            full_env[k] = fe;
        }
        clear_spare(band, m);
        clear_spare(band_env, m);
        clear_spare(full_env, m);
        reductions<OfflineMaths::Lanes>(d.k, band_env, full_env, target, m);
        if (red == 0.0f && all_zero(target, m)) {
            // No reduction called for and none left to release: it stays an exact 0.
            red = 0.0f;
            std::fill_n(smoothed, m, 0.0f);
        } else {
            for (std::size_t k = 0; k < m; ++k) {
                red = follow(red, target[k], d.red_c[0], d.red_c[1], exact);
                smoothed[k] = red;
            }
        }
        clear_spare(smoothed, m);
        apply_cuts<OfflineMaths::Lanes>(xs, band, smoothed, m);
        most = largest<false>(smoothed, m, most);
    }
    d.z1 = z1, d.z2 = z2, d.be = be, d.fe = fe, d.red = red;
    return most;
}

}  // namespace

float Compressor::process(std::span<float> block) {
    LiveCompressor c{this,        {quiet_, threshold_, knee_, 1.0f / ratio_ - 1.0f, makeup_},
                     env_attack_, env_release_, gain_attack_, gain_release_, envelope_, gain_};
    const float most = compress_live(c, block.data(), block.size());
    envelope_ = c.env;
    gain_ = c.gain;
    return most;
}

float DeEsser::process(std::span<float> block) {
    LiveDeEsser d{{quiet_ratio_, threshold_, scale_},
                  b0_, b1_, b2_, a1_, a2_,
                  {band_attack_, band_release_}, {full_attack_, full_release_}, {red_attack_, red_release_},
                  z1_, z2_, band_env_, full_env_, reduction_};
    const float most = deess_live(d, block.data(), block.size());
    z1_ = d.z1, z2_ = d.z2, band_env_ = d.be, full_env_ = d.fe, reduction_ = d.red;
    return most;
}

void compress_and_deess(Compressor& c, DeEsser& d, std::span<float> samples, OfflineMaths maths) {
    Offline o{};
    o.comp = &c;
    o.ck = {c.quiet_, c.threshold_, c.knee_, 1.0f / c.ratio_ - 1.0f, c.makeup_};
    o.dk = {d.quiet_ratio_, d.threshold_, d.scale_};
    o.env_attack = c.env_attack_, o.env_release = c.env_release_;
    o.gain_attack = c.gain_attack_, o.gain_release = c.gain_release_;
    o.env = c.envelope_, o.gain = c.gain_;
    const float bq[5] = {d.b0_, d.b1_, d.b2_, d.a1_, d.a2_};
    std::copy(bq, bq + 5, o.bq);
    o.band_c[0] = d.band_attack_, o.band_c[1] = d.band_release_;
    o.full_c[0] = d.full_attack_, o.full_c[1] = d.full_release_;
    o.red_c[0] = d.red_attack_, o.red_c[1] = d.red_release_;
    const float de[5] = {d.z1_, d.z2_, d.band_env_, d.full_env_, d.reduction_};
    std::copy(de, de + 5, o.de);
    if (maths == OfflineMaths::Library) run_offline_library(o, samples.data(), samples.size());
    else run_offline_lanes(o, samples.data(), samples.size());
    c.envelope_ = o.env;
    c.gain_ = o.gain;
    d.z1_ = o.de[0], d.z2_ = o.de[1], d.band_env_ = o.de[2], d.full_env_ = o.de[3], d.reduction_ = o.de[4];
}

}  // namespace bnk::engine::dsp
