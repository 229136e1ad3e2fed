/*
 * Computes pitch estimates and pitch-shifted audio with plain, self-contained code.
 * reference_detect removes the mean from a window, stops early on low level, and otherwise picks a
 * peak from a normalised autocorrelation. ReferencePsola takes voicing and period from such an
 * estimate: each block is written to an input ring, marked, overlap-added as grains into an output
 * ring and read back. Both rings are indexed by absolute sample position, and grain timing carries
 * over between blocks, so blocks must arrive in order.
 */
#pragma once
// Reference copies of the pitch tracker's estimate and the shifter as they were before
// their loops went into vector lanes, for the equivalence tests: the new forms must give
// the same numbers to the bit.
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/dsp/fft.hpp"
#include "engine/dsp/pitch_tracker.hpp"
#include "engine/dsp/psola.hpp"

namespace bnk::engine::dsp::reference {

inline constexpr std::size_t kWindow = PitchTracker::kWindow;
inline constexpr std::size_t kFftSize = PitchTracker::kFftSize;
inline constexpr std::size_t kBins = PitchTracker::kBins;
inline constexpr std::size_t kNsdfLen = PitchTracker::kNsdfLen;
inline constexpr std::size_t kMinLag = PitchTracker::kMinLag;
inline constexpr std::size_t kMaxLag = PitchTracker::kMaxLag;
inline constexpr std::size_t kMaxKeyMaxima = PitchTracker::kMaxKeyMaxima;
inline constexpr float kSampleRate = PitchTracker::kSampleRate;

// Scratch space for reference_detect, which writes everything it reads from here within the same
// call. One instance can serve many windows in turn, but not two calls at once.
struct ReferenceTrackerBuffers {
    RealFft fft{static_cast<int>(kFftSize)};
    std::vector<float> window = std::vector<float>(kWindow, 0.0f);
    float nsdf[kNsdfLen] = {};
    float den[kNsdfLen] = {};
};

// The tracker's estimate of a window (kWindow samples, oldest first).
inline PitchEstimate reference_detect(ReferenceTrackerBuffers& b, const float* window) {
    float* x = b.window.data();
    std::copy_n(window, kWindow, x);

    // Sums in double so that a constant input leaves exactly nothing after the mean; four
    // partial sums keep the additions independent.
    double part[4] = {0.0, 0.0, 0.0, 0.0};
    // The step of four requires kWindow to be a multiple of 4; otherwise the inner loop would read
    // past the end.
    for (std::size_t i = 0; i < kWindow; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) part[j] += x[i + j];
    }
    const auto mean = static_cast<float>((part[0] + part[1] + part[2] + part[3]) / static_cast<double>(kWindow));
    double sq[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < kWindow; i += 4) {
        for (std::size_t j = 0; j < 4; ++j) {
            const float v = x[i + j] - mean;
            x[i + j] = v;
            sq[j] += static_cast<double>(v) * v;
        }
    }
    const auto energy = static_cast<float>(sq[0] + sq[1] + sq[2] + sq[3]);

    PitchEstimate est;
    // The lower bound keeps the logarithm finite: zero energy gives 10 * log10(1e-20) = -200 dB.
    est.level_db = 10.0f * std::log10(std::max(energy / static_cast<float>(kWindow), 1e-20f));
    // Below -55 dB only level_db is filled in and the other fields keep their defaults. A mean
    // power of 1e-6 is -60 dB and stops here; 1e-5 is -50 dB and goes on.
    if (est.level_db < -55.0f) {
        return est;
    }

    // Autocorrelation: power spectrum of the zero-padded window, transformed back.
    float* t = b.fft.time();
    std::copy_n(x, kWindow, t);
    // The product of spectra is a circular correlation. The zeros keep the window's end from
    // wrapping onto its start for lags up to kFftSize - kWindow.
    std::fill_n(t + kWindow, kFftSize - kWindow, 0.0f);
    b.fft.forward();
    std::complex<float>* power = b.fft.freq();
    for (std::size_t k = 0; k < kBins; ++k) power[k] = std::complex<float>(std::norm(power[k]), 0.0f);
    b.fft.inverse();
    const float* acf = t;
    // Applied wherever acf is read, to cancel the factor kFftSize left by an unscaled inverse
    // transform.
    const float inv_n = 1.0f / static_cast<float>(kFftSize);

    // NSDF with the denominator updated lag by lag.
    float* nsdf = b.nsdf;
    nsdf[0] = 1.0f;
    // The denominators in order (a running difference), then the ratios, which vectorise;
    // a denominator too small for a ratio divides by 1 and its result is dropped.
    float* den = b.den;
    // Lag 0 counts each square twice; every further lag drops one sample from each end. For the
    // samples -1.5, -0.5, 0.5, 1.5 the energy is 5, so m starts at 10 and lag 1 gives 10 - 2.25 -
    // 2.25 = 5.5, the sum of squares of both overlapping parts.
    float m = 2.0f * energy;
    for (std::size_t tau = 1; tau < kNsdfLen; ++tau) {
        const float a = x[tau - 1];
        const float c = x[kWindow - tau];
        // Subtract in this order: regrouping the terms would change the rounding, and the error
        // carries into all later lags.
        m = m - a * a - c * c;
        den[tau] = m;
    }
    // First lag without a ratio yet. The vector loop advances it in fours and the scalar loop
    // finishes from there, or does all lags when SSE2 is absent.
    std::size_t tau0 = 1;
#if defined(__SSE2__)
    {
        // Lane by lane the scalar steps below: std::clamp(v, lo, hi) is max(lo, min(hi, v)).
        const __m128 tiny = _mm_set1_ps(1e-12f), one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f);
        const __m128 lo = _mm_set1_ps(-1.0f), hi = _mm_set1_ps(1.0f), scale = _mm_set1_ps(inv_n);
        for (; tau0 + 4 <= kNsdfLen; tau0 += 4) {
            const __m128 md = _mm_loadu_ps(den + tau0);
            const __m128 usable = _mm_cmpgt_ps(md, tiny);
            const __m128 d = _mm_or_ps(_mm_and_ps(usable, md), _mm_andnot_ps(usable, one));
            const __m128 r = _mm_mul_ps(_mm_loadu_ps(acf + tau0), scale);
            const __m128 v = _mm_max_ps(lo, _mm_min_ps(hi, _mm_div_ps(_mm_mul_ps(two, r), d)));
            _mm_storeu_ps(nsdf + tau0, _mm_and_ps(usable, v));
        }
    }
#endif
    for (std::size_t tau = tau0; tau < kNsdfLen; ++tau) {
        const float md = den[tau];
        const bool usable = md > 1e-12f;
        const float r = acf[tau] * inv_n;
        const float v = std::clamp(2.0f * r / (usable ? md : 1.0f), -1.0f, 1.0f);
        nsdf[tau] = usable ? v : 0.0f;
    }

    // Skip the lobe around lag 0.
    std::size_t tau = 1;
    while (tau <= kMaxLag && nsdf[tau] > 0.0f) ++tau;

    std::size_t key_lag[kMaxKeyMaxima];
    float key_val[kMaxKeyMaxima];
    std::size_t keys = 0;
    float highest = 0.0f;
    // If the curve stays positive through kMaxLag, there is no lobe to scan and the estimate keeps
    // only its level.
    if (tau <= kMaxLag) {
        bool in_run = false;
        std::size_t run_lag = 0;
        float run_max = 0.0f;
        // Keeps a run's maximum unless its lag is under kMinLag or the list is full. Dropped
        // maxima do not raise `highest`, so they cannot affect the threshold below.
        auto record = [&](std::size_t lag, float value) {
            if (lag >= kMinLag && keys < kMaxKeyMaxima) {
                key_lag[keys] = lag;
                key_val[keys] = value;
                ++keys;
                highest = keys == 1 ? value : std::max(highest, value);
            }
        };
        for (; tau <= kMaxLag; ++tau) {
            const float v = nsdf[tau];
            if (v > 0.0f) {
                if (!in_run) {
                    in_run = true;
                    run_lag = tau;
                    run_max = v;
                } else if (v > run_max) {
                    run_lag = tau;
                    run_max = v;
                }
            } else if (in_run) {
                record(run_lag, run_max);
                in_run = false;
            }
        }
        // A run still rising at the end of the range has no known maximum.
        if (in_run && run_lag < kMaxLag) record(run_lag, run_max);
    }

    std::size_t chosen = 0;
    bool found = false;
    // Multiples of the period score about as high as the period itself, so the earliest maximum
    // within 12% of the highest wins. With 0.90 at lag 200 and 0.95 at lag 400 the threshold is
    // 0.836 and 200 is chosen; with 0.80 at lag 200 it would be 400.
    for (std::size_t k = 0; k < keys; ++k) {
        if (key_val[k] >= 0.88f * highest) {
            chosen = key_lag[k];
            found = true;
            break;
        }
    }
    // Only an empty list gets here, since the highest maximum always meets its own threshold.
    if (!found) {
        return est;
    }

    // Both neighbours exist: scanning starts at lag 1 or later, and a recorded maximum lies below
    // kMaxLag.
    const float a = nsdf[chosen - 1];
    const float bb = nsdf[chosen];
    const float c = nsdf[chosen + 1];
    // Fits a parabola through the three points. For 0.80, 0.90, 0.86 at lags 199 to 201, d is
    // -0.14, the offset about 0.214 and the peak about 0.903, so the period is 200.214. A nearly
    // flat top skips the division and keeps the whole lag.
    const float d = a - 2.0f * bb + c;
    float offset = 0.0f;
    float peak = bb;
    if (std::fabs(d) > 1e-9f) {
        offset = std::clamp((a - c) * 0.5f / d, -0.5f, 0.5f);
        peak = bb - 0.25f * (a - c) * offset;
    }
    est.period = static_cast<float>(chosen) + offset;
    est.hz = kSampleRate / est.period;
    est.clarity = std::clamp(peak, 0.0f, 1.0f);
    // Period and hz are already set at this point, so an unvoiced estimate can still carry a
    // frequency; callers have to test `voiced`.
    est.voiced = est.clarity >= 0.75f;
    return est;
}


// Overlap-add pitch shifter with a fixed delay. Input, output and mark positions are absolute
// sample counts that are masked only when a ring is accessed, so comparing them needs no wrap
// handling.
class ReferencePsola {
public:
    // Both ring sizes must stay powers of two and agree with kRingMask and kMarkMask, which are
    // written out separately.
    static constexpr std::size_t kRing = 8192;
    static constexpr std::size_t kMarks = 128;
    static constexpr std::uint64_t kLatency = 720;
    static constexpr float kMaxHalf = 358.0f;

    ReferencePsola();

    // Shifts n samples in place. voiced and period come from the tracker's estimate for
    // this block; pitch_ratio is a frequency ratio, formant_ratio the grain read speed.
    void process(float* samples, std::size_t n, bool voiced, float period, float pitch_ratio,
                 float formant_ratio);

    // As process(), with the ratios chosen per grain from the analysis mark's absolute
    // input position.
    using RatioFn = GrainRatios (*)(const void* context, std::int64_t mark_position);
    // The callback is asked once per grain and only for voiced marks; `context` is handed through
    // untouched.
    void process(float* samples, std::size_t n, bool voiced, float period, RatioFn ratios,
                 const void* context);

    void reset();

    // Extends the analysis marks up to the written input.
    void place_marks(bool voiced, float period);
    // Input at a fractional absolute position, Catmull-Rom interpolated; 0 outside the ring.
    float read_at(double position) const;

    std::int64_t write_pos() const { return write_pos_; }
    std::uint64_t mark_count() const { return mark_head_ - mark_tail_; }
    // Mark k counted from the oldest held (0 .. mark_count() - 1).
    const PitchMark& mark(std::uint64_t k) const { return marks_[(mark_tail_ + k) % kMarks]; }

private:
    template <class Ratios>
    void run(float* samples, std::size_t n, bool voiced, float period, const Ratios& ratios);
    void append_mark(const PitchMark& m);
    [[gnu::always_inline]] inline float read_inline(double position) const;
    // read_inline for a position of at least 1 whose neighbours are all in the ring.
    [[gnu::always_inline]] inline float read_inside(double position) const;
    float input_at(std::int64_t p) const;

    std::vector<float> input_;
    std::vector<float> output_;
    std::vector<PitchMark> marks_;
    std::uint64_t latency_ = kLatency;
    // Number of samples received so far, and thus the first position not yet written.
    std::int64_t write_pos_ = 0;
    std::uint64_t mark_tail_ = 0;
    std::uint64_t mark_head_ = 1;
    // Centre of the next grain in output positions. It is fractional, so grain spacing is not
    // rounded to whole samples.
    double synth_time_ = static_cast<double>(kLatency);
    // Spacing and right half-width of the last grain; the next grain's fade-in is built from them
    // to match the fade-out already written.
    double prev_step_ = 240.0;
    double prev_half_ = 240.0;
    float max_half_ = kMaxHalf;
};

namespace psola_detail {
constexpr std::size_t kRingMask = 8191;
constexpr std::uint64_t kMarkMask = 127;
constexpr double kUnvoicedStep = 240.0;

// cos of an angle that grows by a fixed step, advanced by complex rotation.
struct Rotor {
    double c = 1.0, s = 0.0, dc = 1.0, ds = 0.0;
    Rotor() = default;
    Rotor(double angle, double step)
        : c(std::cos(angle)), s(std::sin(angle)), dc(std::cos(step)), ds(std::sin(step)) {}
    // Complex multiplication of (c, s) by (dc, ds). The new cosine goes to a temporary because the
    // sine still needs the old one.
    void advance() {
        const double nc = c * dc - s * ds;
        s = s * dc + c * ds;
        c = nc;
    }
};
}  // namespace psola_detail
using namespace psola_detail;

inline ReferencePsola::ReferencePsola() : input_(kRing, 0.0f), output_(kRing, 0.0f), marks_(kMarks) { reset(); }

inline void ReferencePsola::reset() {
    std::fill(input_.begin(), input_.end(), 0.0f);
    std::fill(output_.begin(), output_.end(), 0.0f);
    std::fill(marks_.begin(), marks_.end(), PitchMark{});
    // One mark must always exist, as place_marks() continues from the newest. This one sits at
    // position 0 and is unvoiced.
    marks_[0] = PitchMark{0, 0.0f, false};
    mark_tail_ = 0;
    mark_head_ = 1;
    write_pos_ = 0;
    synth_time_ = static_cast<double>(latency_);
    prev_step_ = 240.0;
    prev_half_ = std::min(static_cast<double>(max_half_), 240.0);
}

inline void ReferencePsola::append_mark(const PitchMark& m) {
    // When 128 marks are held, the new one lands in the oldest one's slot, so the tail has to move
    // on first.
    if (mark_head_ - mark_tail_ >= kMarks) ++mark_tail_;
    marks_[mark_head_ & kMarkMask] = m;
    ++mark_head_;
}

inline float ReferencePsola::input_at(std::int64_t p) const {
    // Positions before the start, not yet written or already overwritten read as 0. With
    // write_pos_ at 10000, 1809 to 9999 are readable.
    if (p < 0 || p >= write_pos_ || write_pos_ - p >= static_cast<std::int64_t>(kRing)) return 0.0f;
    return input_[static_cast<std::size_t>(p) & kRingMask];
}

inline void ReferencePsola::place_marks(bool voiced, float period) {
    std::int64_t last = marks_[(mark_head_ - 1) & kMarkMask].position;
    if (voiced) {
        const auto hi = static_cast<std::int64_t>(std::lround(1.15 * static_cast<double>(period)));
        // At least 1, so that each mark moves forward and the loop ends.
        const auto lo = static_cast<std::int64_t>(
            std::lround(std::max(0.85 * static_cast<double>(period), 1.0)));
        // Each mark goes on the largest sample between 0.85 and 1.15 periods after the previous
        // one; for period 100 and a mark at 1000, that is 1085 to 1115. The loop waits until the
        // whole range is written, and equal samples keep the earliest.
        while (last + hi < write_pos_) {
            std::int64_t best = last + lo;
            float best_v = input_at(best);
            for (std::int64_t p = last + lo + 1; p <= last + hi; ++p) {
                const float v = input_at(p);
                if (v > best_v) {
                    best_v = v;
                    best = p;
                }
            }
            append_mark({best, period, true});
            last = best;
        }
    } else {
        // Fixed spacing without a search: from a mark at 1000 with 1500 samples written, marks go
        // to 1240 and 1480.
        while (last + 240 < write_pos_) {
            last += 240;
            append_mark({last, 0.0f, false});
        }
    }
}

inline float ReferencePsola::read_at(double x) const { return read_inline(x); }

inline float ReferencePsola::read_inline(double x) const {
    // Truncation is the floor for non-negative positions, and far cheaper than a rounding call.
    const double fi = x >= 0.0 && x < 9.0e18 ? static_cast<double>(static_cast<std::int64_t>(x)) : std::floor(x);
    const auto i = static_cast<std::int64_t>(fi);
    const auto t = static_cast<float>(x - fi);
    float y0, y1, y2, y3;
    // The direct path needs all four neighbours in the ring. Near an edge, input_at() replaces
    // each one outside with 0.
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
    if (t == 0.0f) return y1;
    // A cubic that passes through y1 at t = 0 and y2 at t = 1. For 9, 10, 11, 12 the coefficients
    // are a = 0, b = 0, c = 1, so t = 0.5 gives 10.5.
    const float a = 1.5f * y1 - 0.5f * y0 - 1.5f * y2 + 0.5f * y3;
    const float b = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c = 0.5f * (y2 - y0);
    return ((a * t + b) * t + c) * t + y1;
}

// Nothing is checked here; run() establishes the range first. The formula has to match
// read_inline() operation for operation, or results would depend on which path a grain takes.
inline float ReferencePsola::read_inside(double x) const {
    const auto i = static_cast<std::int64_t>(x);
    const auto t = static_cast<float>(x - static_cast<double>(i));
    const auto u = static_cast<std::size_t>(i);
    const float y0 = input_[(u - 1) & kRingMask];
    const float y1 = input_[u & kRingMask];
    const float y2 = input_[(u + 1) & kRingMask];
    const float y3 = input_[(u + 2) & kRingMask];
    if (t == 0.0f) return y1;
    const float a = 1.5f * y1 - 0.5f * y0 - 1.5f * y2 + 0.5f * y3;
    const float b = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c = 0.5f * (y2 - y0);
    return ((a * t + b) * t + c) * t + y1;
}

template <class Ratios>
inline void ReferencePsola::run(float* samples, std::size_t n, bool voiced, float period, const Ratios& ratios) {
    // 1. Input.
    for (std::size_t k = 0; k < n; ++k) {
        // Input is stored before anything is written back, because `samples` also receives the
        // output. A block longer than the ring would overwrite its own beginning.
        input_[static_cast<std::size_t>(write_pos_ + static_cast<std::int64_t>(k)) & kRingMask] = samples[k];
    }
    write_pos_ += static_cast<std::int64_t>(n);

    // 2. Marks.
    const bool marks_voiced = voiced && std::isfinite(period) && period >= 32.0f &&
                              period <= static_cast<float>(latency_ - 4);
    // Periods from 32 to 716 are accepted; 20, 800 or NaN gives marks 240 apart instead.
    place_marks(marks_voiced, period);

    // 3.-4. Grains.
    const std::int64_t block_start = write_pos_ - static_cast<std::int64_t>(n);
    const double latency = static_cast<double>(latency_);
    const double max_half = static_cast<double>(max_half_);
    // How far the next grain extends to the left of its centre. At least half the previous spacing
    // is used, so that neighbours meet.
    double reach = std::max(prev_half_, prev_step_ / 2.0);
    while (synth_time_ - reach <= static_cast<double>(write_pos_ - 1)) {
        // Analysis mark nearest to the input time of this grain whose grain is fully written.
        const double target = synth_time_ - latency;
        // The furthest read is max_half input samples past the mark, and interpolation needs a few
        // more; marks beyond this limit wait for a later block.
        const double limit = static_cast<double>(write_pos_) - 3.0 - max_half;
        bool have = false;
        std::uint64_t chosen = 0;
        double chosen_dist = 0.0;
        // Runs from newest to oldest and stops once marks lie before the target and get no closer.
        // For target 500 and marks 240, 480, 720 it takes 720, then 480, and stops at 240.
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
                break;
            }
        }
        // synth_time_ stays put, so the same grain is tried again with the next block.
        if (!have) break;
        const PitchMark& mark = marks_[chosen & kMarkMask];

        // Unvoiced marks keep both ratios at 1, as does a ratio that is not finite.
        double R = 1.0;
        double F = 1.0;
        if (mark.voiced) {
            const GrainRatios gr = ratios(mark.position);
            if (std::isfinite(gr.pitch)) R = std::clamp(static_cast<double>(gr.pitch), 0.25, 4.0);
            if (std::isfinite(gr.formant)) F = std::clamp(static_cast<double>(gr.formant), 0.5, 2.0);
        }

        // Largest half-width in output samples. Reading at speed F covers F times as much input,
        // so for F = 2 it is 179, which still spans 358 input samples.
        const double t = max_half / std::max(F, 1.0);
        double T;
        if (chosen + 1 < mark_head_) {
            T = static_cast<double>(marks_[(chosen + 1) & kMarkMask].position - mark.position);
        } else if (mark.voiced) {
            T = static_cast<double>(mark.period);
        } else {
            T = kUnvoicedStep;
        }
        // A spacing of 240 becomes 120 for R = 2 and 480 for R = 0.5. The lower limit guarantees
        // that synth_time_ advances; the upper one lets two half-widths of t still meet.
        const double step = std::clamp(T / R, 1.0, 2.0 * t);

        const bool symmetric = mark.voiced && R < 0.9;
        double half;
        double gain = 1.0;
        if (symmetric) {
            // Lowering the pitch spreads grains apart, so each gets a full symmetric window about
            // one period to either side. The gain makes up for the thinner overlap: step 480 over
            // half 240 gives 2.
            half = std::max(1.0, std::min({T, t, reach}));
            gain = std::clamp(step / half, 1.0, 2.0);
        } else {
            half = std::min(step, t);
        }
        // Length of the overlap with each neighbour. For step 400 and half 358 it is 316: this
        // grain is flat up to 42 samples past its centre and gone at 358, exactly where the next
        // one, starting at 42, reaches full weight.
        const double fade_out = 2.0 * half - step;
        const double fade_in = 2.0 * reach - prev_step_;
        // The raised-cosine window, its cosines advanced by rotation rather than computed
        // per sample: `in` runs the fade-in (or nothing), `out` the fade-out or the
        // symmetric grain.
        const auto first = std::max(static_cast<std::int64_t>(std::ceil(synth_time_ - reach)), block_start);
        const auto last = static_cast<std::int64_t>(std::floor(synth_time_ + half));
        // The whole grain lies before this block, in output already handed out. Only the timing
        // advances.
        if (first > last) {
            prev_step_ = step;
            prev_half_ = half;
            synth_time_ += step;
            reach = std::max(half, step / 2.0);
            continue;
        }
        const bool has_in = !symmetric && fade_in > 1e-9;
        const bool has_out = symmetric || fade_out > 1e-9;
        const double out_len = symmetric ? half : fade_out;
        const double out_shift = symmetric ? 0.0 : half - step;
        // Window angles start at the first sample written, which may be inside the grain when its
        // left edge was cut off at the block start.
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
        // before the grain's centre.
        bool turning_in = has_in;
        for (std::int64_t i = first; i <= last; ++i) {
            // The rotors advance before any `continue` below, so skipped samples cannot leave the
            // window out of step with i.
            if (i != first) {
                if (turning_in) in_rot.advance();
                if (has_out) out_rot.advance();
            }
            const double d = static_cast<double>(i) - synth_time_;
            if (d >= 0.0) turning_in = false;
            double w;
            if (symmetric) {
                // The loop begins at -reach, which can lie further out than the symmetric window's
                // edge.
                if (std::fabs(d) >= half) continue;
                w = gain * (0.5 + 0.5 * out_rot.c);
            } else if (d >= 0.0) {
                const double u = d + out_shift;
                if (has_out && u > 0.0) {
                    w = u >= fade_out ? 0.0 : 0.5 + 0.5 * out_rot.c;
                } else {
                    w = 1.0;
                }
            } else if (has_in && reach + d < fade_in) {
                w = 0.5 - 0.5 * in_rot.c;
            } else {
                w = 1.0;
            }
            if (w == 0.0) continue;
            const double x = centre + d * F;
            // Adds to what earlier grains left here. Samples past the block's end stay in the ring
            // for later blocks.
            output_[static_cast<std::size_t>(i) & kRingMask] += static_cast<float>(w) * (inside ? read_inside(x) : read_inline(x));
        }

        prev_step_ = step;
        prev_half_ = half;
        synth_time_ += step;
        reach = std::max(half, step / 2.0);
    }

    // 5. Output, clearing what is read.
    for (std::size_t k = 0; k < n; ++k) {
        float& slot = output_[static_cast<std::size_t>(block_start + static_cast<std::int64_t>(k)) & kRingMask];
        samples[k] = slot;
        // Grains are added, not stored, so an old value left here would sound again when the ring
        // comes round 8192 samples later.
        slot = 0.0f;
    }
}

inline void ReferencePsola::process(float* samples, std::size_t n, bool voiced, float period, float pitch_ratio,
                    float formant_ratio) {
    const GrainRatios fixed{pitch_ratio, formant_ratio};
    run(samples, n, voiced, period, [&](std::int64_t) { return fixed; });
}

inline void ReferencePsola::process(float* samples, std::size_t n, bool voiced, float period, RatioFn ratios,
                    const void* context) {
    run(samples, n, voiced, period, [&](std::int64_t pos) { return ratios(context, pos); });
}


}  // namespace bnk::engine::dsp::reference
