/*
 * Adds delayed copies of lead plus wet to wet, each read from a ring at a delay swung by a
 * rotating cosine/sine pair. geometry() turns the settings into a centre and depth per copy, and
 * process() ramps the gain over the block while run_copies does the work. process_pair() handles
 * two doublers at once when their swing, gain and ring position are equal, advancing the left
 * one's state and copying it to the right. Its fast route splits the block into pieces, writing
 * the rings first and reading the taps afterwards, with AVX2 where the CPU has it. Phasors are
 * brought back to unit length after each block.
 */
#include "engine/dsp/doubler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#include <immintrin.h>
#endif

namespace bnk::engine::dsp {

namespace {
// In radians, about 120 degrees apart, so the copies do not start their swings together.
constexpr std::array<float, Doubler::kCopies> kStartAngles{0.0f, 2.1f, 4.2f};
constexpr std::array<double, Doubler::kCopies> kRatesHz{0.31, 0.47, 0.23};
// 2π·f for the three rates: the delay swing of depth d changes at up to 2π·f·d samples/s.
constexpr std::array<float, Doubler::kCopies> kDepthDivisors{1.9477875f, 2.953097f, 1.4451327f};
constexpr float kLo = 480.0f;   // 10 ms
constexpr float kHi = 1920.0f;  // 40 ms
constexpr std::size_t kMask = Doubler::kRing - 1;
}  // namespace

Doubler::Doubler(const DoublerParams& params) : ring_(kRing, 0.0f), params_(params) {
    for (std::size_t k = 0; k < kCopies; ++k) {
        // The angle one sample advances the swing. Multiplying the phasor by this fixed rotation
        // gives the next sine value without a sine call per sample.
        const double a = 2.0 * std::numbers::pi * kRatesHz[k] / 48000.0;
        rot_cos_[k] = static_cast<float>(std::cos(a));
        rot_sin_[k] = static_cast<float>(std::sin(a));
    }
    reset();
}

void Doubler::reset_phasors() {
    for (std::size_t k = 0; k < kCopies; ++k) {
        cos_[k] = std::cos(kStartAngles[k]);
        sin_[k] = std::sin(kStartAngles[k]);
    }
}

void Doubler::reset() {
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    index_ = 0;
    reset_phasors();
    // The gain starts at its target, so the first block after a reset has no fade-in unless the
    // mix is changed before it.
    gain_ = kMixScale * std::clamp(params_.mix, 0.0f, 1.0f);
}

Doubler::Geometry Doubler::geometry() const {
    Geometry g;
    const float base = 48000.0f * std::clamp(params_.delay_ms, 10.0f, 40.0f) / 1000.0f;
    const float c = std::clamp(params_.detune_cents, 0.0f, 25.0f);
    // Ten cents is a ratio of about 1.00579, or 278 samples per second of delay change. Divided by
    // the first copy's 1.9478 that makes a depth of about 143 samples, and by the second's 2.9531
    // about 94.
    const float rate = (std::exp2(c / 1200.0f) - 1.0f) * 48000.0f;
    // The cap keeps the clamps below valid, since std::clamp needs its low bound not above its
    // high one: at 719 they are 1199 and 1201. Detune clamped to 25 cents reaches about 483 at the
    // slowest rate, below the cap.
    for (std::size_t k = 0; k < kCopies; ++k) g.depth[k] = std::min(rate / kDepthDivisors[k], kMaxDepth);
    const float spread = std::clamp(params_.width, 0.0f, 1.0f) * 0.35f;
    // The bounds are drawn in by the depth, so centre plus or minus a full swing stays within kLo
    // to kHi. With 20 ms, full width and 10 cents, base is 960 and the first two centres are 624
    // and 1296.
    g.centre[0] = std::clamp((1.0f - spread) * base, kLo + g.depth[0], kHi - g.depth[0]);
    g.centre[1] = std::clamp((1.0f + spread) * base, kLo + g.depth[1], kHi - g.depth[1]);
    g.centre[2] = std::clamp(base, kLo + g.depth[2], kHi - g.depth[2]);
    return g;
}

namespace {
// The copies' taps and phasors over a block, with the state in locals so nothing is
// reloaded after each ring write. C is the number of copies heard.
template <std::size_t C>
void run_copies(float* ring, std::size_t& index_io, float* cos_io, float* sin_io, const float* rot_cos,
                const float* rot_sin, float& gain_io, const Doubler::Geometry& geo, float step,
                const float* lead, float* wet, std::size_t n) {
    constexpr std::size_t K = Doubler::kCopies;
    float cs[K], sn[K], rc[K], rs[K], centre[K], depth[K];
    for (std::size_t k = 0; k < K; ++k) {
        cs[k] = cos_io[k];
        sn[k] = sin_io[k];
        rc[k] = rot_cos[k];
        rs[k] = rot_sin[k];
        centre[k] = geo.centre[k];
        depth[k] = geo.depth[k];
    }
    std::size_t index = index_io;
    float gain = gain_io;
    for (std::size_t i = 0; i < n; ++i) {
        // wet is read here before the copies are added to it below, so the ring holds no output of
        // this doubler and the copies do not feed back.
        ring[index] = lead[i] + wet[i];
        float sum = 0.0f;
        for (std::size_t k = 0; k < C; ++k) {
            // The upper limit leaves room for the older neighbour: a delay of 4094 also reads 4095
            // back, the oldest sample a 4096-slot ring still holds. The lower limit keeps both
            // reads behind the slot just written.
            const float d = std::clamp(centre[k] + depth[k] * sn[k], 1.0f, 4094.0f);
            // d is within [1, 4094]: a 32-bit conversion truncates it the same, more cheaply.
            const auto j32 = static_cast<std::int32_t>(d);
            const auto j = static_cast<std::size_t>(j32);
            const float frac = d - static_cast<float>(j32);
            // Linear interpolation between two neighbours: a delay of 960.25 takes 0.75 of the
            // sample 960 back and 0.25 of the one 961 back. The unsigned subtraction may wrap
            // below zero; the mask still finds the right slot because the ring size is a power of
            // two.
            const float a = ring[(index - j) & kMask];
            const float b = ring[(index - j - 1) & kMask];
            sum += a + (b - a) * frac;
        }
        // Stepped before use, so the last sample of the block gets the target gain, up to
        // rounding.
        gain += step;
        wet[i] += sum * gain;
        index = (index + 1) & kMask;
        // All K phasors turn, even when C is 2, so the third copy's swing keeps its place in time
        // and is current when that copy is switched on.
        for (std::size_t k = 0; k < K; ++k) {
            // Both results need the old pair, so neither may be stored until both are computed.
            const float c = cs[k] * rc[k] - sn[k] * rs[k];
            const float s = cs[k] * rs[k] + sn[k] * rc[k];
            cs[k] = c;
            sn[k] = s;
        }
    }
    for (std::size_t k = 0; k < K; ++k) {
        cos_io[k] = cs[k];
        sin_io[k] = sn[k];
    }
    index_io = index;
    gain_io = gain;
}

using v4f = float __attribute__((vector_size(16)));
using v4i = std::int32_t __attribute__((vector_size(16)));

// Both sides' two copies over a block with one swing, the four taps in vector lanes
// (left and right of the first copy, then of the second): each lane takes the steps of
// run_copies<2> for its tap, and each side's sum adds its copies in the same order.
void run_pair_steps(float* ring_l, float* ring_r, std::size_t& index_io, float* cos_io, float* sin_io,
                    const float* rot_cos, const float* rot_sin, float& gain_io, const Doubler::Geometry& geo_l,
                    const Doubler::Geometry& geo_r, float step, const float* lead, float* wet_l, float* wet_r,
                    std::size_t n) {
    // The fourth lane is padding: it starts at zero with a zero rotation and stays zero.
    v4f cs{cos_io[0], cos_io[1], cos_io[2], 0.0f}, sn{sin_io[0], sin_io[1], sin_io[2], 0.0f};
    const v4f rc{rot_cos[0], rot_cos[1], rot_cos[2], 0.0f}, rs{rot_sin[0], rot_sin[1], rot_sin[2], 0.0f};
    const v4f centre{geo_l.centre[0], geo_r.centre[0], geo_l.centre[1], geo_r.centre[1]};
    // The left depths serve both sides, which is right only because in_step_with() has required
    // equal depths. The centres may differ and so are taken from each side.
    const v4f depth{geo_l.depth[0], geo_l.depth[0], geo_l.depth[1], geo_l.depth[1]};
    const v4f lo{1.0f, 1.0f, 1.0f, 1.0f}, hi{4094.0f, 4094.0f, 4094.0f, 4094.0f};
    constexpr auto m = static_cast<std::int32_t>(kMask);
    const v4i mask{m, m, m, m}, one{1, 1, 1, 1};
    auto index = static_cast<std::int32_t>(index_io);
    float gain = gain_io;
    for (std::size_t i = 0; i < n; ++i) {
        ring_l[index] = lead[i] + wet_l[i];
        ring_r[index] = lead[i] + wet_r[i];
        // Spreads the first two sines over the lanes as 0, 0, 1, 1, so the left and right taps of
        // a copy share one swing.
        const v4f swing = depth * __builtin_shuffle(sn, v4i{0, 0, 1, 1});
        v4f d = centre + swing;
        d = d < lo ? lo : (hi < d ? hi : d);  // std::clamp's order of tests
        const v4i j = __builtin_convertvector(d, v4i);
        const v4f frac = d - __builtin_convertvector(j, v4f);
        const v4i at = v4i{index, index, index, index} - j;
        // The lanes are signed, and masking a negative position wraps it as in the scalar code:
        // index 5 with delay 960 gives -955, which masks to slot 3141.
        const v4i ia = at & mask, ib = (at - one) & mask;
        const v4f a{ring_l[ia[0]], ring_r[ia[1]], ring_l[ia[2]], ring_r[ia[3]]};
        const v4f b{ring_l[ib[0]], ring_r[ib[1]], ring_l[ib[2]], ring_r[ib[3]]};
        const v4f tap = a + (b - a) * frac;
        // The leading zero repeats the start of run_copies' sum; it matters for the sign of zero,
        // as -0 plus 0 is +0.
        const float sum_l = (0.0f + tap[0]) + tap[2];
        const float sum_r = (0.0f + tap[1]) + tap[3];
        gain += step;
        wet_l[i] += sum_l * gain;
        wet_r[i] += sum_r * gain;
        index = (index + 1) & m;
        const v4f c = cs * rc - sn * rs;
        const v4f s = cs * rs + sn * rc;
        cs = c;
        sn = s;
    }
    for (std::size_t k = 0; k < Doubler::kCopies; ++k) {
        cos_io[k] = cs[k];
        sin_io[k] = sn[k];
    }
    index_io = static_cast<std::size_t>(index);
    gain_io = gain;
}

// The pair in two phases a piece at a time: first the swing, the gain and the ring writes
// in order (the only steps that depend on the one before), then the taps of the whole
// piece, which read nothing written after them. Each value takes the operations of
// run_pair_steps, so the results are the same to the bit.
constexpr std::size_t kPairPiece = 256;

// A view of one piece that owns nothing. The swing, gain and wet pointers are indexed from the
// piece's first frame, while the ring pointers cover the whole ring.
struct PairPiece {
    const float* ring_l;
    const float* ring_r;
    std::int32_t index;  // the ring position of the piece's first frame
    float centre[4];     // left and right of the first copy, then of the second
    const float* swing0;
    const float* swing1;
    const float* gain;
    float* wet_l;
    float* wet_r;
};

// One frame's taps, as run_pair_steps takes them.
inline float pair_tap(const float* ring, std::int32_t index, float centre, float swing) {
    float d = centre + swing;
    d = d < 1.0f ? 1.0f : (4094.0f < d ? 4094.0f : d);
    const auto j = static_cast<std::int32_t>(d);
    const float frac = d - static_cast<float>(j);
    const std::int32_t at = index - j;
    const float a = ring[at & static_cast<std::int32_t>(kMask)];
    const float b = ring[(at - 1) & static_cast<std::int32_t>(kMask)];
    return a + (b - a) * frac;
}

// Starting at from lets the wide version hand over the frames left after its last group of eight.
void pair_taps_narrow(const PairPiece& p, std::size_t from, std::size_t m) {
    for (std::size_t k = from; k < m; ++k) {
        // May run past the ring's end, for example 4095 + 255 = 4350; pair_tap masks it after
        // subtracting the delay.
        const auto at = p.index + static_cast<std::int32_t>(k);
        const float l0 = pair_tap(p.ring_l, at, p.centre[0], p.swing0[k]);
        const float r0 = pair_tap(p.ring_r, at, p.centre[1], p.swing0[k]);
        const float l1 = pair_tap(p.ring_l, at, p.centre[2], p.swing1[k]);
        const float r1 = pair_tap(p.ring_r, at, p.centre[3], p.swing1[k]);
        p.wet_l[k] += ((0.0f + l0) + l1) * p.gain[k];
        p.wet_r[k] += ((0.0f + r0) + r1) * p.gain[k];
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// One tap of eight frames, as pair_tap takes it. The delay moves by far less than a frame
// per frame, so the eight frames' two neighbours mostly lie within sixteen slots in a row:
// those are loaded once and picked out with permutes; otherwise the slots are gathered.
__attribute__((target("avx2"))) inline __m256 wide_tap(const float* ring, __m256i at0, float centre, __m256 swing) {
    const __m256 lo = _mm256_set1_ps(1.0f), hi = _mm256_set1_ps(4094.0f);
    const __m256i mask = _mm256_set1_epi32(static_cast<std::int32_t>(kMask)), one = _mm256_set1_epi32(1);
    __m256 d = _mm256_add_ps(_mm256_set1_ps(centre), swing);
    // Both comparisons look at the unclamped d, and the low limit is blended last, giving the same
    // choice as pair_tap's nested tests.
    d = _mm256_blendv_ps(_mm256_blendv_ps(d, hi, _mm256_cmp_ps(hi, d, _CMP_LT_OQ)), lo, _mm256_cmp_ps(d, lo, _CMP_LT_OQ));
    const __m256i j = _mm256_cvttps_epi32(d);
    const __m256 frac = _mm256_sub_ps(d, _mm256_cvtepi32_ps(j));
    const __m256i at = _mm256_sub_epi32(at0, j);
    __m256 a, b;
    // The window starts two slots before the first frame's newer neighbour.
    const std::int32_t start = (_mm256_cvtsi256_si32(at) - 2) & static_cast<std::int32_t>(kMask);
    // Distance of each lane's newer neighbour from the window start, taken around the ring.
    // Positions 1000 to 1007 give a start of 998 and offsets 2 to 9.
    const __m256i offset = _mm256_and_si256(_mm256_sub_epi32(at, _mm256_set1_epi32(start)), mask);
    // An offset must be 1 to 15: the older neighbour sits one slot lower, so 0 would put it before
    // the window, and 16 is past its end.
    const __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi32(offset, _mm256_setzero_si256()),
                                            _mm256_cmpgt_epi32(_mm256_set1_epi32(16), offset));
    // The two loads read 16 slots in a row and cannot wrap, so a window starting above slot 4080
    // goes to the gathers, which mask each position separately.
    if (start + 16 <= static_cast<std::int32_t>(Doubler::kRing) && _mm256_movemask_ps(_mm256_castsi256_ps(inside)) == 0xff) {
        const __m256 w0 = _mm256_loadu_ps(ring + start), w1 = _mm256_loadu_ps(ring + start + 8);
        const __m256i older = _mm256_sub_epi32(offset, one);
        const __m256 high_a = _mm256_castsi256_ps(_mm256_cmpgt_epi32(offset, _mm256_set1_epi32(7)));
        const __m256 high_b = _mm256_castsi256_ps(_mm256_cmpgt_epi32(older, _mm256_set1_epi32(7)));
        // The permute looks at just the low three bits of an index, so one offset serves both
        // halves and the mask picks between them: offset 9 takes lane 1 of w1.
        a = _mm256_blendv_ps(_mm256_permutevar8x32_ps(w0, offset), _mm256_permutevar8x32_ps(w1, offset), high_a);
        b = _mm256_blendv_ps(_mm256_permutevar8x32_ps(w0, older), _mm256_permutevar8x32_ps(w1, older), high_b);
    } else {
        a = _mm256_i32gather_ps(ring, _mm256_and_si256(at, mask), 4);
        b = _mm256_i32gather_ps(ring, _mm256_and_si256(_mm256_sub_epi32(at, one), mask), 4);
    }
    return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), frac));
}

// Eight frames a round.
__attribute__((target("avx2"))) void pair_taps_wide(const PairPiece& p, std::size_t m) {
    const __m256 zero = _mm256_setzero_ps();
    const __m256i steps = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    std::size_t k = 0;
    for (; k + 8 <= m; k += 8) {
        const __m256i at0 = _mm256_add_epi32(_mm256_set1_epi32(p.index + static_cast<std::int32_t>(k)), steps);
        const __m256 s0 = _mm256_loadu_ps(p.swing0 + k), s1 = _mm256_loadu_ps(p.swing1 + k);
        const __m256 g = _mm256_loadu_ps(p.gain + k);
        const __m256 l0 = wide_tap(p.ring_l, at0, p.centre[0], s0);
        const __m256 r0 = wide_tap(p.ring_r, at0, p.centre[1], s0);
        const __m256 l1 = wide_tap(p.ring_l, at0, p.centre[2], s1);
        const __m256 r1 = wide_tap(p.ring_r, at0, p.centre[3], s1);
        const __m256 sum_l = _mm256_add_ps(_mm256_add_ps(zero, l0), l1);
        const __m256 sum_r = _mm256_add_ps(_mm256_add_ps(zero, r0), r1);
        _mm256_storeu_ps(p.wet_l + k, _mm256_add_ps(_mm256_loadu_ps(p.wet_l + k), _mm256_mul_ps(sum_l, g)));
        _mm256_storeu_ps(p.wet_r + k, _mm256_add_ps(_mm256_loadu_ps(p.wet_r + k), _mm256_mul_ps(sum_r, g)));
    }
    // With m = 20, two rounds cover 16 frames and this takes the last 4.
    pair_taps_narrow(p, k, m);
}
// Tested once, at static initialisation. pair_taps_wide is built with AVX2 instructions whatever
// the rest of the build targets, so it must not be called on a CPU without them.
const bool kWideTaps = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#else
// Stands in where the AVX2 version is not built, so that run_pair compiles unchanged.
void pair_taps_wide(const PairPiece& p, std::size_t m) { pair_taps_narrow(p, 0, m); }
constexpr bool kWideTaps = false;
#endif

void run_pair(float* ring_l, float* ring_r, std::size_t& index_io, float* cos_io, float* sin_io, const float* rot_cos,
              const float* rot_sin, float& gain_io, const Doubler::Geometry& geo_l, const Doubler::Geometry& geo_r,
              float step, const float* lead, float* wet_l, float* wet_r, std::size_t n) {
    // A piece's ring writes come before its taps: no tap may reach back to a slot the
    // piece writes again. The centres keep a tap within 40 ms; a swing far off its unit
    // circle goes frame by frame.
    float reach = 0.0f;
    // Twice the depth allows for a phasor longer than 1. Within geometry()'s limits, centre plus
    // depth is at most 1920 and depth at most 719, so reach stays at or below 2639; with 2 and a
    // piece of 256 added, that is 2897, well under 4096.
    for (std::size_t k = 0; k < 2; ++k)
        reach = std::max({reach, geo_l.centre[k] + 2.0f * geo_l.depth[k], geo_r.centre[k] + 2.0f * geo_l.depth[k]});
    const float swing_bound = std::max({std::fabs(sin_io[0]), std::fabs(sin_io[1]), std::fabs(cos_io[0]),
                                        std::fabs(cos_io[1])});
    if (!(reach + 2.0f + static_cast<float>(kPairPiece) < static_cast<float>(Doubler::kRing)) || swing_bound > 1.5f ||
        n > (std::size_t{1} << 20)) {
        // This route writes and reads one frame at a time, so it has no writes ahead of a tap to
        // worry about.
        run_pair_steps(ring_l, ring_r, index_io, cos_io, sin_io, rot_cos, rot_sin, gain_io, geo_l, geo_r, step, lead,
                       wet_l, wet_r, n);
        return;
    }
    v4f cs{cos_io[0], cos_io[1], cos_io[2], 0.0f}, sn{sin_io[0], sin_io[1], sin_io[2], 0.0f};
    const v4f rc{rot_cos[0], rot_cos[1], rot_cos[2], 0.0f}, rs{rot_sin[0], rot_sin[1], rot_sin[2], 0.0f};
    const float depth0 = geo_l.depth[0], depth1 = geo_l.depth[1];
    constexpr auto mk = static_cast<std::int32_t>(kMask);
    auto index = static_cast<std::int32_t>(index_io);
    float gain = gain_io;
    float swing0[kPairPiece], swing1[kPairPiece], gains[kPairPiece];
    PairPiece piece{ring_l, ring_r, 0, {geo_l.centre[0], geo_r.centre[0], geo_l.centre[1], geo_r.centre[1]},
                    swing0, swing1, gains, nullptr, nullptr};
    for (std::size_t p0 = 0; p0 < n; p0 += kPairPiece) {
        const std::size_t m = std::min(kPairPiece, n - p0);
        piece.index = index;
        piece.wet_l = wet_l + p0;
        piece.wet_r = wet_r + p0;
        for (std::size_t k = 0; k < m; ++k) {
            // Takes wet before this piece's taps are added to it, as the frame-by-frame version
            // does; running the taps first would put the copies into the ring.
            ring_l[index] = lead[p0 + k] + wet_l[p0 + k];
            ring_r[index] = lead[p0 + k] + wet_r[p0 + k];
            // The swing is stored before the phasor turns and the gain after it steps, matching
            // the order in run_pair_steps. Changing either would shift the values by one frame.
            swing0[k] = depth0 * sn[0];
            swing1[k] = depth1 * sn[1];
            gain += step;
            gains[k] = gain;
            index = (index + 1) & mk;
            const v4f c = cs * rc - sn * rs;
            const v4f s = cs * rs + sn * rc;
            cs = c;
            sn = s;
        }
        // Delays are at least 1, so a tap reads slots written by earlier frames, including earlier
        // ones of this same piece. That is why the writes of the whole piece must be finished
        // first.
        if (kWideTaps) pair_taps_wide(piece, m);
        else pair_taps_narrow(piece, 0, m);
    }
    for (std::size_t k = 0; k < Doubler::kCopies; ++k) {
        cos_io[k] = cs[k];
        sin_io[k] = sn[k];
    }
    index_io = static_cast<std::size_t>(index);
    gain_io = gain;
}

}  // namespace

void Doubler::normalise_phasors() {
    for (std::size_t k = 0; k < kCopies; ++k) {
        // Repeated rotation in float lets the length drift, which would slowly change the swing's
        // depth. The floor avoids dividing by zero; a phasor of exactly zero stays zero.
        const float len = std::max(std::sqrt(cos_[k] * cos_[k] + sin_[k] * sin_[k]), 1e-6f);
        cos_[k] /= len;
        sin_[k] /= len;
    }
}

void Doubler::process(const float* lead, float* wet, std::size_t n) {
    const Geometry geo = geometry();
    const float target = std::clamp(params_.mix, 0.0f, 1.0f) * kMixScale;
    // Spreads a mix change evenly over the block instead of jumping: from 0 to full mix in 256
    // samples is about 0.00276 a sample. The max keeps an empty block from dividing by zero.
    const float step = (target - gain_) / static_cast<float>(std::max<std::size_t>(n, 1));
    // Anything below 3 runs two copies, including 0 and 1.
    if (params_.copies >= 3) {
        run_copies<3>(ring_.data(), index_, cos_.data(), sin_.data(), rot_cos_.data(), rot_sin_.data(), gain_, geo,
                      step, lead, wet, n);
    } else {
        run_copies<2>(ring_.data(), index_, cos_.data(), sin_.data(), rot_cos_.data(), rot_sin_.data(), gain_, geo,
                      step, lead, wet, n);
    }
    normalise_phasors();
}

// Compares exactly, since sharing one swing is meant to give the same bits as two separate runs.
// Delay and width may differ because they move just the centres; a detune difference shows up in
// the depths. Mix is compared after clamping, so 1.0 and 1.2 count as equal.
bool Doubler::in_step_with(const Doubler& o) const {
    const float mix = std::clamp(params_.mix, 0.0f, 1.0f), other_mix = std::clamp(o.params_.mix, 0.0f, 1.0f);
    return (params_.copies >= 3) == (o.params_.copies >= 3) && index_ == o.index_ && cos_ == o.cos_ &&
           sin_ == o.sin_ && rot_cos_ == o.rot_cos_ && rot_sin_ == o.rot_sin_ && gain_ == o.gain_ &&
           mix == other_mix && geometry().depth == o.geometry().depth;
}

void Doubler::process_pair(Doubler& left, Doubler& right, const float* lead, float* wet_left, float* wet_right,
                           std::size_t n) {
    // Three copies are not paired: each side runs alone.
    if (left.params_.copies >= 3 || !left.in_step_with(right)) {
        left.process(lead, wet_left, n);
        right.process(lead, wet_right, n);
        return;
    }
    const Geometry geo_l = left.geometry(), geo_r = right.geometry();
    const float target = std::clamp(left.params_.mix, 0.0f, 1.0f) * kMixScale;
    const float step = (target - left.gain_) / static_cast<float>(std::max<std::size_t>(n, 1));
    // Each ring gets its own writes, but the index, phasors and gain advance in the left doubler
    // alone.
    run_pair(left.ring_.data(), right.ring_.data(), left.index_, left.cos_.data(), left.sin_.data(),
             left.rot_cos_.data(), left.rot_sin_.data(), left.gain_, geo_l, geo_r, step, lead, wet_left, wet_right, n);
    // Must come before the copies below, so that the right side receives the normalised phasors,
    // as its own process() would have left them. Handing over the whole shared state also keeps
    // the two in step for the next call.
    left.normalise_phasors();
    right.index_ = left.index_;
    right.cos_ = left.cos_;
    right.sin_ = left.sin_;
    right.gain_ = left.gain_;
}

}  // namespace bnk::engine::dsp
