/*
 * Changes the pitch and formants of a mono signal in place by pitch-synchronous overlap-add. Both
 * process forms hand run a way to get the ratios; run writes the block into the input ring, lets
 * place_marks mark it, adds windowed grains read around those marks into the output ring, then
 * copies the block's part back out. Input, output and marks share one sample timeline that starts
 * at reset, and output position i carries sound from about latency_ samples earlier. The marks,
 * the synthesis time and the previous grain's shape carry over between blocks, so blocks must
 * arrive in order.
 */
#include "engine/dsp/psola.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace bnk::engine::dsp {

namespace {
// Masking with size - 1 is a modulo only for a power of two, so both ring sizes must be one.
constexpr std::size_t kRingMask = Psola::kRing - 1;
constexpr std::uint64_t kMarkMask = Psola::kMarks - 1;
// The step after the newest unvoiced mark, which has no successor to measure to. place_marks
// spaces unvoiced marks by its own literal 240, so the two change together.
constexpr double kUnvoicedStep = 240.0;

// cos of an angle that grows by a fixed step, advanced by complex rotation.
struct Rotor {
    // Cosine and sine of the present angle, then of the step. The default is angle 0 with step 0,
    // which stays at 1 however often it advances.
    double c = 1.0, s = 0.0, dc = 1.0, ds = 0.0;
    Rotor() = default;
    Rotor(double angle, double step)
        : c(std::cos(angle)), s(std::sin(angle)), dc(std::cos(step)), ds(std::sin(step)) {}
    void advance() {
        // Angle-sum formulas; the new cosine waits in nc because the sine still needs the old one.
        const double nc = c * dc - s * ds;
        s = s * dc + c * ds;
        c = nc;
    }
};

// Catmull-Rom between y1 and y2 at t in [0, 1); y1 itself at t = 0.
inline float cubic(float y0, float y1, float y2, float y3, float t) {
    if (t == 0.0f) return y1;
    // Horner coefficients. For 0, 1, 2, 3 at t = 0.5: a = 0, b = 0, c = 1, giving 1.5, so a
    // straight line is kept exactly.
    const float a = 1.5f * y1 - 0.5f * y0 - 1.5f * y2 + 0.5f * y3;
    const float b = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c = 0.5f * (y2 - y0);
    return ((a * t + b) * t + c) * t + y1;
}

// A grain whose read positions all have their four neighbours in the input ring, eight
// output samples a step: the scalar steps lane by lane (the same operations in the same
// order, so the same sums). Returns how many of the n samples it added; the caller adds
// the rest (the tail, and everything from a step that would cross the output ring's end).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target("arch=x86-64-v3"), optimize("fp-contract=off"))) std::size_t add_grain_wide(const float* in, float* out, const float* w,
                                                                     std::int64_t first, std::size_t n, double time,
                                                                     double centre, double formant) {
    // Ring indices go through 32-bit lanes.
    const double x_end = centre + (static_cast<double>(first + static_cast<std::int64_t>(n)) - time) * formant;
    // Positions of 2e9 and up would near the limit of the 32-bit conversion below. The negated
    // tests also refuse NaN, and returning 0 leaves the whole grain to the scalar loop.
    if (!(x_end < 2.0e9) || !(centre + (static_cast<double>(first) - time) * formant < 2.0e9)) return 0;
    const __m256d lo4 = _mm256_set_pd(3.0, 2.0, 1.0, 0.0), hi4 = _mm256_set_pd(7.0, 6.0, 5.0, 4.0);
    const __m256d tv = _mm256_set1_pd(time), cv = _mm256_set1_pd(centre), fv = _mm256_set1_pd(formant);
    const __m256i mask = _mm256_set1_epi32(static_cast<int>(kRingMask)), one = _mm256_set1_epi32(1);
    const __m256i iota = _mm256_set_epi32(7, 6, 5, 4, 3, 2, 1, 0);
    const __m256 c05 = _mm256_set1_ps(0.5f), c15 = _mm256_set1_ps(1.5f), c2 = _mm256_set1_ps(2.0f),
                 c25 = _mm256_set1_ps(2.5f), zero = _mm256_setzero_ps();
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        const __m256 wv = _mm256_loadu_ps(w + j);
        // Lanes of weight 0 must leave the output as it was, as the scalar loop's continue does;
        // the blend at the store uses this mask.
        const __m256 live = _mm256_cmp_ps(wv, zero, _CMP_NEQ_OQ);
        if (_mm256_movemask_ps(live) == 0) continue;
        const std::int64_t i0 = first + static_cast<std::int64_t>(j);
        const std::size_t o = static_cast<std::size_t>(i0) & kRingMask;
        if (o + 8 > Psola::kRing) break;
        const __m256d base = _mm256_set1_pd(static_cast<double>(i0));
        // Every position comes from its own sample index, not from its neighbour's, so no error
        // builds up and the result equals the scalar one. A fused multiply-add would round
        // differently, hence fp-contract=off on a target that has it.
        const __m256d x_lo = _mm256_add_pd(cv, _mm256_mul_pd(_mm256_sub_pd(_mm256_add_pd(base, lo4), tv), fv));
        const __m256d x_hi = _mm256_add_pd(cv, _mm256_mul_pd(_mm256_sub_pd(_mm256_add_pd(base, hi4), tv), fv));
        // Rounding to zero serves as the floor because the caller's `inside` check puts every
        // position at 1 or above.
        const __m256d f_lo = _mm256_round_pd(x_lo, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256d f_hi = _mm256_round_pd(x_hi, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        const __m256 t =
            _mm256_set_m128(_mm256_cvtpd_ps(_mm256_sub_pd(x_hi, f_hi)), _mm256_cvtpd_ps(_mm256_sub_pd(x_lo, f_lo)));
        const __m256i idx = _mm256_set_m128i(_mm256_cvttpd_epi32(x_hi), _mm256_cvttpd_epi32(x_lo));
        __m256 y0, y1, y2, y3;
        // Read at the formant ratio 1 the lanes' positions are consecutive: plain loads.
        const int i_first = _mm256_cvtsi256_si32(idx);
        const auto r0 = static_cast<std::size_t>(i_first - 1) & kRingMask;
        // The load for y3 starts at r0 + 3 and ends at r0 + 10, so r0 + 11 must fit in the ring.
        // The compare gives -1 only when all eight indices are consecutive.
        if (r0 + 11 <= Psola::kRing &&
            _mm256_movemask_epi8(_mm256_cmpeq_epi32(idx, _mm256_add_epi32(_mm256_set1_epi32(i_first), iota))) == -1) {
            y0 = _mm256_loadu_ps(in + r0);
            y1 = _mm256_loadu_ps(in + r0 + 1);
            y2 = _mm256_loadu_ps(in + r0 + 2);
            y3 = _mm256_loadu_ps(in + r0 + 3);
        } else {
            // Each lane's index is masked by itself, so these reads may straddle the ring's end.
            y0 = _mm256_i32gather_ps(in, _mm256_and_si256(_mm256_sub_epi32(idx, one), mask), 4);
            y1 = _mm256_i32gather_ps(in, _mm256_and_si256(idx, mask), 4);
            y2 = _mm256_i32gather_ps(in, _mm256_and_si256(_mm256_add_epi32(idx, one), mask), 4);
            y3 = _mm256_i32gather_ps(in, _mm256_and_si256(_mm256_add_epi32(idx, _mm256_add_epi32(one, one)), mask), 4);
        }
        const __m256 a = _mm256_add_ps(
            _mm256_sub_ps(_mm256_sub_ps(_mm256_mul_ps(c15, y1), _mm256_mul_ps(c05, y0)), _mm256_mul_ps(c15, y2)),
            _mm256_mul_ps(c05, y3));
        const __m256 b = _mm256_sub_ps(_mm256_add_ps(_mm256_sub_ps(y0, _mm256_mul_ps(c25, y1)), _mm256_mul_ps(c2, y2)),
                                       _mm256_mul_ps(c05, y3));
        const __m256 c = _mm256_mul_ps(c05, _mm256_sub_ps(y2, y0));
        __m256 v = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(a, t), b), t), c), t), y1);
        // Matches the early return in cubic for whole positions.
        v = _mm256_blendv_ps(v, y1, _mm256_cmp_ps(t, zero, _CMP_EQ_OQ));
        const __m256 before = _mm256_loadu_ps(out + o);
        _mm256_storeu_ps(out + o, _mm256_blendv_ps(before, _mm256_add_ps(before, _mm256_mul_ps(wv, v)), live));
    }
    return j;
}
// The wide function uses AVX2 whatever the other code is built for, so the processor is asked once
// at start-up; on false, add_grain stays scalar.
const bool kWide = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"));
#else
// Adds nothing and says so, which lets add_grain keep one form for every build.
std::size_t add_grain_wide(const float*, float*, const float*, std::int64_t, std::size_t, double, double, double) {
    return 0;
}
constexpr bool kWide = false;
#endif
}  // namespace

Psola::Psola() : input_(kRing, 0.0f), output_(kRing, 0.0f), marks_(kMarks), weights_(kGrainScratch) { reset(); }

// Leaves one unvoiced mark at position 0, since place_marks reads the newest mark without checking
// that there is one. The first grain is centred at latency_, which corresponds to input position
// 0.
void Psola::reset() {
    std::fill(input_.begin(), input_.end(), 0.0f);
    std::fill(output_.begin(), output_.end(), 0.0f);
    std::fill(marks_.begin(), marks_.end(), PitchMark{});
    marks_[0] = PitchMark{0, 0.0f, false};
    mark_tail_ = 0;
    mark_head_ = 1;
    write_pos_ = 0;
    synth_time_ = static_cast<double>(latency_);
    prev_step_ = 240.0;
    prev_half_ = std::min(static_cast<double>(max_half_), 240.0);
}

// Head and tail only count up and are masked on access, so their difference is the number of marks
// held. A full ring gives up its oldest mark.
void Psola::append_mark(const PitchMark& m) {
    if (mark_head_ - mark_tail_ >= kMarks) ++mark_tail_;
    marks_[mark_head_ & kMarkMask] = m;
    ++mark_head_;
}

// Positions before the start, not yet written or too old read as silence; the mask alone would
// return some other sample.
float Psola::input_at(std::int64_t p) const {
    if (p < 0 || p >= write_pos_ || write_pos_ - p >= static_cast<std::int64_t>(kRing)) return 0.0f;
    return input_[static_cast<std::size_t>(p) & kRingMask];
}

// Continues from the newest mark. A voiced mark goes on the highest sample 0.85 to 1.15 periods
// further on: with the last at 1000 and a period of 100, that is the highest of 1085..1115. The
// period must be finite and positive, which run checks.
void Psola::place_marks(bool voiced, float period) {
    std::int64_t last = marks_[(mark_head_ - 1) & kMarkMask].position;
    if (voiced) {
        const auto hi = static_cast<std::int64_t>(std::lround(1.15 * static_cast<double>(period)));
        const auto lo = static_cast<std::int64_t>(
            std::lround(std::max(0.85 * static_cast<double>(period), 1.0)));
        // Waits until the whole search range is written; a later block picks up from the same
        // mark. As lo is at least 1, each turn moves forward.
        while (last + hi < write_pos_) {
            std::int64_t best = last + lo;
            float best_v = input_at(best);
            for (std::int64_t p = last + lo + 1; p <= last + hi; ++p) {
                const float v = input_at(p);
                // A strict comparison keeps the earliest of equal peaks.
                if (v > best_v) {
                    best_v = v;
                    best = p;
                }
            }
            append_mark({best, period, true});
            last = best;
        }
    } else {
        while (last + 240 < write_pos_) {
            last += 240;
            append_mark({last, 0.0f, false});
        }
    }
}

float Psola::read_at(double x) const { return read_inline(x); }

void Psola::add_grain(std::int64_t first, std::size_t n, double centre, double formant, bool inside) {
    const float* w = weights_.data();
    std::size_t j = 0;
    // The wide path does no range checks, so it needs `inside`. It may stop early, and the loop
    // below carries on from the j it returns.
    if (inside && kWide) j = add_grain_wide(input_.data(), output_.data(), w, first, n, synth_time_, centre, formant);
    for (; j < n; ++j) {
        if (w[j] == 0.0f) continue;
        const std::int64_t i = first + static_cast<std::int64_t>(j);
        // The formant ratio sets how fast the input is read around the mark: at 1.25, the sample
        // 40 after the grain's centre reads 50 after the mark.
        const double x = centre + (static_cast<double>(i) - synth_time_) * formant;
        output_[static_cast<std::size_t>(i) & kRingMask] += w[j] * (inside ? read_inside(x) : read_inline(x));
    }
}

float Psola::read_inline(double x) const {
    // Truncation is the floor for non-negative positions, and far cheaper than a rounding call.
    const double fi = x >= 0.0 && x < 9.0e18 ? static_cast<double>(static_cast<std::int64_t>(x)) : std::floor(x);
    const auto i = static_cast<std::int64_t>(fi);
    const auto t = static_cast<float>(x - fi);
    float y0, y1, y2, y3;
    // True when all four neighbours are written and still held, so input_at's checks can be
    // skipped.
    if (i >= 1 && i + 2 < write_pos_ && write_pos_ - (i - 1) < static_cast<std::int64_t>(kRing)) {
        const auto u = static_cast<std::size_t>(i);
        y0 = input_[(u - 1) & kRingMask];
        y1 = input_[u & kRingMask];
        y2 = input_[(u + 1) & kRingMask];
        y3 = input_[(u + 2) & kRingMask];
    } else {
        y0 = input_at(i - 1);
        y1 = input_at(i);
        y2 = input_at(i + 1);
        y3 = input_at(i + 2);
    }
    return cubic(y0, y1, y2, y3, t);
}

// The caller must have shown that x is at least 1 and that its four neighbours are in the ring;
// nothing is checked here.
float Psola::read_inside(double x) const {
    const auto i = static_cast<std::int64_t>(x);
    const auto t = static_cast<float>(x - static_cast<double>(i));
    const auto u = static_cast<std::size_t>(i);
    const float y0 = input_[(u - 1) & kRingMask];
    const float y1 = input_[u & kRingMask];
    const float y2 = input_[(u + 1) & kRingMask];
    const float y3 = input_[(u + 2) & kRingMask];
    return cubic(y0, y1, y2, y3, t);
}

// Shared body of both process forms. `ratios` is called once per grain on a voiced mark, with the
// mark's input position. A block longer than kRing would overwrite its own start.
template <class Ratios>
void Psola::run(float* samples, std::size_t n, bool voiced, float period, const Ratios& ratios) {
    // 1. Input.
    for (std::size_t k = 0; k < n; ++k) {
        input_[static_cast<std::size_t>(write_pos_ + static_cast<std::int64_t>(k)) & kRingMask] = samples[k];
    }
    write_pos_ += static_cast<std::int64_t>(n);

    // 2. Marks.
    const bool marks_voiced = voiced && std::isfinite(period) && period >= 32.0f &&
                              period <= static_cast<float>(latency_ - 4);
    // A voiced block whose period is not finite or out of range gets evenly spaced unvoiced marks,
    // so the rounding in place_marks never meets NaN.
    place_marks(marks_voiced, period);

    // 3.-4. Grains.
    const std::int64_t block_start = write_pos_ - static_cast<std::int64_t>(n);
    const double latency = static_cast<double>(latency_);
    const double max_half = static_cast<double>(max_half_);
    double reach = std::max(prev_half_, prev_step_ / 2.0);
    // Adds every grain whose left edge falls before the block's end, since this block's output is
    // read and cleared below.
    while (synth_time_ - reach <= static_cast<double>(write_pos_ - 1)) {
        // Analysis mark nearest to the input time of this grain whose grain is fully written.
        const double target = synth_time_ - latency;
        // A grain reads at most max_half past its mark and the interpolation two samples more, so
        // the last whole position allowed is write_pos_ - 3.
        const double limit = static_cast<double>(write_pos_) - 3.0 - max_half;
        bool have = false;
        std::uint64_t chosen = 0;
        double chosen_dist = 0.0;
        for (std::uint64_t k = mark_head_; k-- > mark_tail_;) {
            const PitchMark& m = marks_[k & kMarkMask];
            const auto pos = static_cast<double>(m.position);
            if (pos > limit) continue;
            const double dist = std::fabs(pos - target);
            if (!have) {
                have = true;
                chosen = k;
                chosen_dist = dist;
            } else if (dist < chosen_dist) {
                chosen = k;
                chosen_dist = dist;
            } else if (pos < target) {
                // Marks are visited newest first with falling positions; once below the target and
                // no nearer, older ones are only further away.
                break;
            }
        }
        // No mark is usable yet, as just after a reset. synth_time_ stays put and the next block
        // tries again.
        if (!have) break;
        const PitchMark& mark = marks_[chosen & kMarkMask];

        double R = 1.0;
        double F = 1.0;
        if (mark.voiced) {
            const GrainRatios gr = ratios(mark.position);
            if (std::isfinite(gr.pitch)) R = std::clamp(static_cast<double>(gr.pitch), 0.25, 4.0);
            if (std::isfinite(gr.formant)) F = std::clamp(static_cast<double>(gr.formant), 0.5, 2.0);
        }

        // Limits the half-length in output samples so that half * F stays within max_half: with
        // max_half 600 and F 1.5, 400 output samples read 600 of input.
        const double t = max_half / std::max(F, 1.0);
        double T;
        if (chosen + 1 < mark_head_) {
            T = static_cast<double>(marks_[(chosen + 1) & kMarkMask].position - mark.position);
        } else if (mark.voiced) {
            T = static_cast<double>(mark.period);
        } else {
            T = kUnvoicedStep;
        }
        // Spacing of grains in the output: T = 200 at R = 2 gives 100. At least 1 keeps the loop
        // moving; at most 2t lets neighbouring grains still meet.
        const double step = std::clamp(T / R, 1.0, 2.0 * t);

        const bool symmetric = mark.voiced && R < 0.9;
        double half;
        double gain = 1.0;
        if (symmetric) {
            half = std::max(1.0, std::min({T, t, reach}));
            // Lowered pitch spaces the grains wider than their windows, so the gain restores the
            // mean level: T = 200 and R = 0.5 give step 400, half 200 if the limits allow, and
            // gain 2.
            gain = std::clamp(step / half, 1.0, 2.0);
        } else {
            half = std::min(step, t);
        }
        // This fade-out and the next grain's fade-in cover the same stretch and sum to 1. With
        // step 100 and half 80 it lasts 60 samples, from 20 to 80 after this centre; the next
        // grain has reach 80 and fade_in 60, from 80 to 20 before its own.
        const double fade_out = 2.0 * half - step;
        const double fade_in = 2.0 * reach - prev_step_;
        // The raised-cosine window, its cosines advanced by rotation rather than computed
        // per sample: `in` runs the fade-in (or nothing), `out` the fade-out or the
        // symmetric grain.
        const auto first = std::max(static_cast<std::int64_t>(std::ceil(synth_time_ - reach)), block_start);
        const auto last = static_cast<std::int64_t>(std::floor(synth_time_ + half));
        // The grain lies wholly before this block, whose earlier output has already been handed
        // over. Nothing is added, but the state moves on as it does after a full grain.
        if (first > last) {
            prev_step_ = step;
            prev_half_ = half;
            synth_time_ += step;
            reach = std::max(half, step / 2.0);
            continue;
        }
        // Fades of practically no length are left out, which also keeps the rotors from dividing
        // by zero.
        const bool has_in = !symmetric && fade_in > 1e-9;
        const bool has_out = symmetric || fade_out > 1e-9;
        const double out_len = symmetric ? half : fade_out;
        const double out_shift = symmetric ? 0.0 : half - step;
        const double d0 = static_cast<double>(first) - synth_time_;
        Rotor in_rot = has_in ? Rotor(std::numbers::pi * (reach + d0) / fade_in, std::numbers::pi / fade_in) : Rotor();
        Rotor out_rot = has_out ? Rotor(std::numbers::pi * (d0 + out_shift) / out_len, std::numbers::pi / out_len)
                                : Rotor();
        const auto centre = static_cast<double>(mark.position);
        // Read positions grow with i: when both ends of the grain have their four neighbours
        // in the ring, every position between does too, and the checks go per grain.
        bool inside = false;
        {
            const double x_lo = centre + (static_cast<double>(first) - synth_time_) * F;
            const double x_hi = centre + (static_cast<double>(last) - synth_time_) * F;
            if (x_lo >= 1.0 && x_hi < 9.0e18) {
                const auto i_lo = static_cast<std::int64_t>(x_lo);
                const auto i_hi = static_cast<std::int64_t>(x_hi);
                inside = i_lo >= 1 && i_hi + 2 < write_pos_ && write_pos_ - (i_lo - 1) < static_cast<std::int64_t>(kRing);
            }
        }
        // Only the windows in use turn; the others are never read. The fade-in is read only
        // before the grain's centre. The weights go to a scratch first, as the rotations are
        // a chain of dependent steps, then the grain is read and added (in vector lanes
        // where it can be); a weight of 0 adds nothing.
        const auto len = static_cast<std::size_t>(last - first + 1);
        float* const w = weights_.data();
        // Samples before the grain's centre (d < 0) come first: the fade-in's stretch.
        const double before_centre = std::ceil(synth_time_) - static_cast<double>(first);
        // For a centre at 1000.25 and first at 900 this is 101 samples, 900..1000. The clamp
        // covers a grain whose start was cut to a point past its centre.
        const std::size_t split =
            symmetric ? 0 : static_cast<std::size_t>(std::clamp(before_centre, 0.0, static_cast<double>(len)));
        // Weights of samples j0 .. j1 - 1 of the grain into w[j - c0], the rotations that are
        // read turning before each sample but the first.
        const auto fill = [&](std::size_t c0, std::size_t j0, std::size_t j1, bool turn_in, bool turn_out,
                              auto weight) {
            for (std::size_t j = j0; j < j1; ++j) {
                // Tests the index in the grain, not in the scratch, so a grain longer than the
                // scratch keeps its phase from piece to piece. The fill calls must therefore cover
                // the samples in order, without gaps.
                if (j != 0) {
                    if (turn_in) in_rot.advance();
                    if (turn_out) out_rot.advance();
                }
                const double d = static_cast<double>(first + static_cast<std::int64_t>(j)) - synth_time_;
                // A weight that is not 0 stays so as a float: the smallest is above 1e-17.
                w[j - c0] = static_cast<float>(weight(d));
            }
        };
        for (std::size_t c0 = 0; c0 < len; c0 += weights_.size()) {
            const std::size_t m = std::min(weights_.size(), len - c0);
            if (symmetric) {
                // The grain's range starts at reach, which may exceed half; the cut to 0 keeps the
                // cosine from rising again out there.
                fill(c0, c0, c0 + m, false, true,
                     [&](double d) { return std::fabs(d) >= half ? 0.0 : gain * (0.5 + 0.5 * out_rot.c); });
            } else {
                const std::size_t mid = std::clamp(split, c0, c0 + m);
                // The fade-out's rotor turns here without being read, so that its angle is right
                // once the centre is passed.
                fill(c0, c0, mid, has_in, has_out, [&](double d) {
                    return has_in && reach + d < fade_in ? 0.5 - 0.5 * in_rot.c : 1.0;
                });
                // From the centre on the fade-in is never read again.
                fill(c0, mid, c0 + m, false, has_out, [&](double d) {
                    const double u = d + out_shift;
                    return has_out && u > 0.0 ? (u >= fade_out ? 0.0 : 0.5 + 0.5 * out_rot.c) : 1.0;
                });
            }
            add_grain(first + static_cast<std::int64_t>(c0), m, centre, F, inside);
        }

        // The next grain's fade-in is built from these, so they must describe the grain just
        // added.
        prev_step_ = step;
        prev_half_ = half;
        synth_time_ += step;
        reach = std::max(half, step / 2.0);
    }

    // 5. Output, clearing what is read.
    for (std::size_t k = 0; k < n; ++k) {
        // Grains are added with +=, so a slot must be 0 before the ring comes round to it. Slots
        // past the block keep the grain tails that later blocks will read.
        float& slot = output_[static_cast<std::size_t>(block_start + static_cast<std::int64_t>(k)) & kRingMask];
        samples[k] = slot;
        slot = 0.0f;
    }
}

void Psola::process(float* samples, std::size_t n, bool voiced, float period, float pitch_ratio,
                    float formant_ratio) {
    const GrainRatios fixed{pitch_ratio, formant_ratio};
    run(samples, n, voiced, period, [&](std::int64_t) { return fixed; });
}

// The context goes to the callback untouched, and the callback runs inside this call, so it has to
// meet the same timing limits as the caller.
void Psola::process(float* samples, std::size_t n, bool voiced, float period, RatioFn ratios,
                    const void* context) {
    run(samples, n, voiced, period, [&](std::int64_t pos) { return ratios(context, pos); });
}

}  // namespace bnk::engine::dsp
