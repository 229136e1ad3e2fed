#include "engine/dsp/limiter.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/dsp/clones.hpp"
#include "engine/dsp/common.hpp"
#include "engine/dsp/lanes.hpp"

namespace bnk::engine::dsp {

namespace {

using namespace lanes;

inline __attribute__((always_inline)) F8 load8(const float* p) {
    F8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The least of eight lanes (min and max are exact: any order gives the same).
inline float least_lane(F8 v) {
    float m = v[0];
    for (int i = 1; i < 8; ++i) m = std::min(m, v[i]);
    return m;
}

inline float largest_lane(F8 v) {
    float m = v[0];
    for (int i = 1; i < 8; ++i) m = std::max(m, v[i]);
    return m;
}

struct Targets {
    float least_target = 1.0f;
    float largest_peak = 0.0f;
};

// The gain each peak calls for (instant attack to the ceiling), the least of them and the
// largest peak.
BNK_CLONES Targets peak_targets(const float* peaks, float* targets, float ceiling, std::size_t n) {
    F8 least = splat<F8>(1.0f), largest = splat<F8>(0.0f);
    const F8 c = splat<F8>(ceiling);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const F8 p = load8(peaks + k);
        const F8 t = p > c ? c / p : splat<F8>(1.0f);
        std::memcpy(targets + k, &t, sizeof t);
        least = t < least ? t : least;
        largest = max_lanes(largest, p);
    }
    Targets r{least_lane(least), largest_lane(largest)};
    for (; k < n; ++k) {
        const float p = peaks[k];
        targets[k] = p > ceiling ? ceiling / p : 1.0f;
        r.least_target = std::min(r.least_target, targets[k]);
        r.largest_peak = std::max(r.largest_peak, p);
    }
    return r;
}

// 6-7: the moving average of the held minima (running sums given), clamped, times the
// delayed input; returns the least gain applied.
BNK_CLONES float apply_average(const double* sums, double length, const float* delayed, float* out, float* gains,
                               std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) gains[k] = std::clamp(static_cast<float>(sums[k] / length), 0.0f, 1.0f);
    for (std::size_t k = 0; k < n; ++k) out[k] = delayed[k] * gains[k];
    F8 least = splat<F8>(1.0f);
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const F8 a = load8(gains + k);
        least = a < least ? a : least;
    }
    float m = least_lane(least);
    for (; k < n; ++k) m = std::min(m, gains[k]);
    return m;
}

#define BNK_INLINE_GUARD inline __attribute__((always_inline))

// The guard's taps from the centre out: a Kaiser-windowed sinc (beta 8) cut at 21.75 kHz,
// summing to 1.
struct GuardKernel {
    std::array<float, kGuardReach + 1> tap;
    std::array<F8, kGuardReach + 1> tap8;
};

const GuardKernel& guard_kernel() {
    static const GuardKernel g = [] {
        constexpr double kCut = 21750.0 / 24000.0, kBeta = 8.0;
        std::array<double, kGuardReach + 1> h{};
        double sum = 0.0;
        for (std::size_t k = 0; k <= kGuardReach; ++k) {
            const double d = static_cast<double>(k);
            const double sinc = k == 0 ? kCut : std::sin(M_PI * kCut * d) / (M_PI * d);
            const double u = d / static_cast<double>(kGuardReach);
            h[k] = sinc * bessel_i0(kBeta * std::sqrt(std::max(0.0, 1.0 - u * u))) / bessel_i0(kBeta);
            sum += k == 0 ? h[k] : 2.0 * h[k];
        }
        GuardKernel out{};
        for (std::size_t k = 0; k <= kGuardReach; ++k) {
            out.tap[k] = static_cast<float>(h[k] / sum);
            out.tap8[k] = splat<F8>(out.tap[k]);
        }
        return out;
    }();
    return g;
}

// Four running sums (taps 4j + r + 1 into sum r, outermost first; the centre last into
// sum 0), so the adds do not wait on each other, summed as (0 + 1) + (2 + 3); each pair of
// mirrored samples summed before its multiply. The same order in every lane and in the
// scalar tail.
static_assert(kGuardReach % 4 == 0);

template <class V>
BNK_INLINE_GUARD V guard_point(const float* at, std::ptrdiff_t s, const GuardKernel& g) {
    V sum[4] = {};
    for (std::size_t k = kGuardReach; k > 0; k -= 4) {
        for (std::size_t r = 0; r < 4; ++r) {
            const std::size_t t = k - r;
            const auto o = static_cast<std::ptrdiff_t>(t) * s;
            if constexpr (sizeof(V) == sizeof(float)) sum[(t - 1) % 4] += g.tap[t] * (at[o] + at[-o]);
            else sum[(t - 1) % 4] += g.tap8[t] * (load8(at + o) + load8(at - o));
        }
    }
    if constexpr (sizeof(V) == sizeof(float)) sum[0] += g.tap[0] * at[0];
    else sum[0] += g.tap8[0] * load8(at);
    return (sum[0] + sum[1]) + (sum[2] + sum[3]);
}

BNK_CLONES void guard_kernel_loop(const float* x, std::size_t count, std::size_t stride, float* out,
                                  const GuardKernel& g) {
    const auto s = static_cast<std::ptrdiff_t>(stride);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const F8 v = guard_point<F8>(x + i, s, g);
        std::memcpy(out + i, &v, sizeof v);
    }
    for (; i < count; ++i) out[i] = guard_point<float>(x + i, s, g);
}

}  // namespace

void guard_band(const float* x, std::size_t count, std::size_t stride, float* out) {
    guard_kernel_loop(x, count, stride, out, guard_kernel());
}

void GuardBand::process(const float* x, std::size_t n, std::size_t stride, float* out) {
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(kPiece, n - done);
        const float* from = x + done * stride;
        for (std::size_t j = 0; j < m; ++j) lane_[kKeep + j] = from[j * stride];
        guard_band(lane_.data() + kGuardReach, m, 1, out + done);
        std::memmove(lane_.data(), lane_.data() + m, kKeep * sizeof(float));
        done += m;
    }
}

ChainLimiter::ChainLimiter(float ceiling_db, float release_ms) { set(ceiling_db, release_ms); }

void ChainLimiter::set(float ceiling_db, float release_ms) {
    ceiling_ = std::pow(10.0f, std::min(ceiling_db, 0.0f) / 20.0f) * 0.995f;
    release_coeff_ = time_coeff(std::max(release_ms, 1.0f), sample_rate_);
    const auto l = static_cast<std::uint64_t>(
        std::clamp(std::lround(static_cast<double>(sample_rate_) * 0.0015), 8L, static_cast<long>(kMaxLookahead)));
    if (l != lookahead_) {
        lookahead_ = l;
        delay_length_ = l + kTruePeakLag - 1;
        reset_rings();
    }
}

void ChainLimiter::reset_rings() {
    // Before the first sample the window holds unity gains and the delay silence.
    held_.fill(1.0f);
    guard_.reset();
    history_.fill(0.0f);
    delayed_.fill(0.0f);
    queue_value_[0] = 1.0f;
    queue_at_[0] = 0;
    queue_head_ = 0;
    queue_size_ = 1;
    sample_ = 0;
    avg_sum_ = static_cast<double>(lookahead_);
    gain_ = 1.0f;
    block_peak_ = 0.0f;
}

// peaks_[k]: the stretch that starts kTruePeakLag samples before the chunk's sample k.
void ChainLimiter::estimate_peaks(std::size_t n) { true_peaks(history_.data() + kTruePeakReach, n, peaks_.data()); }

void ChainLimiter::hold_gains(std::size_t n) {
    const std::size_t L = lookahead_;
    const std::uint64_t window = L + 1;
    float* held = held_.data() + L;
    const Targets t = peak_targets(peaks_.data(), targets_.data(), ceiling_, n);
    const float least_target = t.least_target;
    chunk_peak_ = t.largest_peak;
    const float released = gain_ + (1.0f - gain_) * release_coeff_;
    if (released == gain_ && least_target >= gain_ && queue_size_ == 1 && queue_value_[queue_head_] == gain_) {
        // The release has come to rest (at unity or a step under it), no peak calls for
        // less and the window holds nothing lower: the same gain throughout.
        std::fill_n(held, n, gain_);
        sample_ += n;
        queue_at_[queue_head_] = sample_ - 1;
        return;
    }
    // Minimum over the last L + 1 gains: the queue keeps each gain until a later one at or
    // below it arrives or it leaves the window, so its front is the minimum.
    std::size_t head = queue_head_, size = queue_size_;
    std::uint64_t at = sample_;
    float g = gain_;
    for (std::size_t k = 0; k < n; ++k, ++at) {
        // 3-4: instant attack, exponential release.
        g = std::min(targets_[k], g + (1.0f - g) * release_coeff_);
        // 5.
        while (size > 0 && queue_at_[head] + window <= at) {
            head = (head + 1) & 255;
            --size;
        }
        while (size > 0 && queue_value_[(head + size - 1) & 255] >= g) --size;
        queue_value_[(head + size) & 255] = g;
        queue_at_[(head + size) & 255] = at;
        ++size;
        held[k] = queue_value_[head];
    }
    queue_head_ = head;
    queue_size_ = size;
    sample_ = at;
    gain_ = g;
}

float ChainLimiter::process(std::span<float> block) {
    const std::size_t L = lookahead_;
    const std::size_t D = delay_length_;
    float min_a = 1.0f;
    float peak_max = 0.0f;
    for (std::size_t start = 0; start < block.size(); start += kChunk) {
        const std::size_t n = std::min(kChunk, block.size() - start);
        float* samples = block.data() + start;
        // Guarded straight into the detector's history, and from there into the delay line.
        guard_.process(samples, n, 1, history_.data() + kKeep);
        std::copy_n(history_.data() + kKeep, n, delayed_.data() + D);
        estimate_peaks(n);
        hold_gains(n);
        peak_max = std::max(peak_max, chunk_peak_);
        // 6: the running sum of the last L held minima: what enters less what leaves,
        // added four at a time (exact: the gains are floats and the sum a double).
        double sum = avg_sum_;
        std::size_t k = 0;
        for (; k + 4 <= n; k += 4) {
            const double d0 = double(held_[L + k]) - double(held_[k]);
            const double d1 = d0 + (double(held_[L + k + 1]) - double(held_[k + 1]));
            const double d2 = d1 + (double(held_[L + k + 2]) - double(held_[k + 2]));
            const double d3 = d2 + (double(held_[L + k + 3]) - double(held_[k + 3]));
            sums_[k] = sum + d0;
            sums_[k + 1] = sum + d1;
            sums_[k + 2] = sum + d2;
            sum += d3;
            sums_[k + 3] = sum;
        }
        for (; k < n; ++k) {
            sum += double(held_[L + k]) - double(held_[k]);
            sums_[k] = sum;
        }
        avg_sum_ = sum;
        // 7-9.
        min_a = std::min(min_a, apply_average(sums_.data(), static_cast<double>(L), delayed_.data(), samples, targets_.data(), n));
        std::copy_n(history_.data() + n, kKeep, history_.data());
        std::copy_n(held_.data() + n, L, held_.data());
        std::copy_n(delayed_.data() + n, D, delayed_.data());
    }
    block_peak_ = peak_max;
    if (!(min_a < 1.0f)) return 0.0f;
    return std::max(0.0f, min_a <= 1e-10f ? 200.0f : -20.0f * std::log10(min_a));
}

}  // namespace bnk::engine::dsp
