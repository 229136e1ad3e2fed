#include "engine/dsp/psola.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bnk::engine::dsp {

namespace {
constexpr std::size_t kRingMask = Psola::kRing - 1;
constexpr std::uint64_t kMarkMask = Psola::kMarks - 1;
constexpr double kUnvoicedStep = 240.0;

// cos of an angle that grows by a fixed step, advanced by complex rotation.
struct Rotor {
    double c = 1.0, s = 0.0, dc = 1.0, ds = 0.0;
    Rotor() = default;
    Rotor(double angle, double step)
        : c(std::cos(angle)), s(std::sin(angle)), dc(std::cos(step)), ds(std::sin(step)) {}
    void advance() {
        const double nc = c * dc - s * ds;
        s = s * dc + c * ds;
        c = nc;
    }
};
}  // namespace

Psola::Psola() : input_(kRing, 0.0f), output_(kRing, 0.0f), marks_(kMarks) { reset(); }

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

void Psola::append_mark(const PitchMark& m) {
    if (mark_head_ - mark_tail_ >= kMarks) ++mark_tail_;
    marks_[mark_head_ & kMarkMask] = m;
    ++mark_head_;
}

float Psola::input_at(std::int64_t p) const {
    if (p < 0 || p >= write_pos_ || write_pos_ - p >= static_cast<std::int64_t>(kRing)) return 0.0f;
    return input_[static_cast<std::size_t>(p) & kRingMask];
}

void Psola::place_marks(bool voiced, float period) {
    std::int64_t last = marks_[(mark_head_ - 1) & kMarkMask].position;
    if (voiced) {
        const auto hi = static_cast<std::int64_t>(std::lround(1.15 * static_cast<double>(period)));
        const auto lo = static_cast<std::int64_t>(
            std::lround(std::max(0.85 * static_cast<double>(period), 1.0)));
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
        while (last + 240 < write_pos_) {
            last += 240;
            append_mark({last, 0.0f, false});
        }
    }
}

float Psola::read_at(double x) const { return read_inline(x); }

float Psola::read_inline(double x) const {
    // Truncation is the floor for non-negative positions, and far cheaper than a rounding call.
    const double fi = x >= 0.0 && x < 9.0e18 ? static_cast<double>(static_cast<std::int64_t>(x)) : std::floor(x);
    const auto i = static_cast<std::int64_t>(fi);
    const auto t = static_cast<float>(x - fi);
    float y0, y1, y2, y3;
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
    const float a = 1.5f * y1 - 0.5f * y0 - 1.5f * y2 + 0.5f * y3;
    const float b = y0 - 2.5f * y1 + 2.0f * y2 - 0.5f * y3;
    const float c = 0.5f * (y2 - y0);
    return ((a * t + b) * t + c) * t + y1;
}

float Psola::read_inside(double x) const {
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
void Psola::run(float* samples, std::size_t n, bool voiced, float period, const Ratios& ratios) {
    // 1. Input.
    for (std::size_t k = 0; k < n; ++k) {
        input_[static_cast<std::size_t>(write_pos_ + static_cast<std::int64_t>(k)) & kRingMask] = samples[k];
    }
    write_pos_ += static_cast<std::int64_t>(n);

    // 2. Marks.
    const bool marks_voiced = voiced && std::isfinite(period) && period >= 32.0f &&
                              period <= static_cast<float>(latency_ - 4);
    place_marks(marks_voiced, period);

    // 3.-4. Grains.
    const std::int64_t block_start = write_pos_ - static_cast<std::int64_t>(n);
    const double latency = static_cast<double>(latency_);
    const double max_half = static_cast<double>(max_half_);
    double reach = std::max(prev_half_, prev_step_ / 2.0);
    while (synth_time_ - reach <= static_cast<double>(write_pos_ - 1)) {
        // Analysis mark nearest to the input time of this grain whose grain is fully written.
        const double target = synth_time_ - latency;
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
                break;
            }
        }
        if (!have) break;
        const PitchMark& mark = marks_[chosen & kMarkMask];

        double R = 1.0;
        double F = 1.0;
        if (mark.voiced) {
            const GrainRatios gr = ratios(mark.position);
            if (std::isfinite(gr.pitch)) R = std::clamp(static_cast<double>(gr.pitch), 0.25, 4.0);
            if (std::isfinite(gr.formant)) F = std::clamp(static_cast<double>(gr.formant), 0.5, 2.0);
        }

        const double t = max_half / std::max(F, 1.0);
        double T;
        if (chosen + 1 < mark_head_) {
            T = static_cast<double>(marks_[(chosen + 1) & kMarkMask].position - mark.position);
        } else if (mark.voiced) {
            T = static_cast<double>(mark.period);
        } else {
            T = kUnvoicedStep;
        }
        const double step = std::clamp(T / R, 1.0, 2.0 * t);

        const bool symmetric = mark.voiced && R < 0.9;
        double half;
        double gain = 1.0;
        if (symmetric) {
            half = std::max(1.0, std::min({T, t, reach}));
            gain = std::clamp(step / half, 1.0, 2.0);
        } else {
            half = std::min(step, t);
        }
        const double fade_out = 2.0 * half - step;
        const double fade_in = 2.0 * reach - prev_step_;
        // The raised-cosine window, its cosines advanced by rotation rather than computed
        // per sample: `in` runs the fade-in (or nothing), `out` the fade-out or the
        // symmetric grain.
        const auto first = std::max(static_cast<std::int64_t>(std::ceil(synth_time_ - reach)), block_start);
        const auto last = static_cast<std::int64_t>(std::floor(synth_time_ + half));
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
            if (i != first) {
                if (turning_in) in_rot.advance();
                if (has_out) out_rot.advance();
            }
            const double d = static_cast<double>(i) - synth_time_;
            if (d >= 0.0) turning_in = false;
            double w;
            if (symmetric) {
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
        slot = 0.0f;
    }
}

void Psola::process(float* samples, std::size_t n, bool voiced, float period, float pitch_ratio,
                    float formant_ratio) {
    const GrainRatios fixed{pitch_ratio, formant_ratio};
    run(samples, n, voiced, period, [&](std::int64_t) { return fixed; });
}

void Psola::process(float* samples, std::size_t n, bool voiced, float period, RatioFn ratios,
                    const void* context) {
    run(samples, n, voiced, period, [&](std::int64_t pos) { return ratios(context, pos); });
}

}  // namespace bnk::engine::dsp
