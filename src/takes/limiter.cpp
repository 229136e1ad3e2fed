#include "takes/limiter.hpp"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "engine/dsp/limiter.hpp"
#include "takes/true_peak.hpp"

namespace bnk::takes {

namespace {
// A frame's peak reads the frames this far either side.
constexpr std::int64_t kReach = static_cast<std::int64_t>(engine::dsp::kTruePeakReach);
constexpr std::int64_t kAverage = 193;  // held values averaged per output frame
constexpr auto kGuard = static_cast<std::int64_t>(engine::dsp::kGuardReach);

// How many of a[0 .. n - 1] from the start are at most `limit`, four at a time.
std::size_t count_at_most(const float* a, std::size_t n, float limit) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 top = _mm_set1_ps(limit);
    while (i + 4 <= n && _mm_movemask_ps(_mm_cmple_ps(_mm_loadu_ps(a + i), top)) == 0xf) i += 4;
#endif
    while (i < n && a[i] <= limit) ++i;
    return i;
}

// How many frames from the start have both a[i] and b[i] equal to 1.
std::size_t count_ones(const float* a, const float* b, std::size_t n) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128 one = _mm_set1_ps(1.0f);
    while (i + 4 <= n &&
           _mm_movemask_ps(_mm_and_ps(_mm_cmpeq_ps(_mm_loadu_ps(a + i), one), _mm_cmpeq_ps(_mm_loadu_ps(b + i), one))) == 0xf)
        i += 4;
#endif
    while (i < n && a[i] == 1.0f && b[i] == 1.0f) ++i;
    return i;
}
}  // namespace

MasterLimiter::MasterLimiter(std::size_t channels, float ceiling)
    : channels_(std::max<std::size_t>(channels, 1)),
      ceiling_(ceiling),
      release_(1.0f - std::exp(-1.0f / 2880.0f)) {
    held_.reserve(16384);
    // The silence before the first frame that the first guarded frames read.
    raw_.assign(static_cast<std::size_t>(kGuard) * channels_, 0.0f);
    raw_base_ = -kGuard;
}

void MasterLimiter::add_input(std::span<const float> interleaved) {
    const std::size_t frames = interleaved.size() / channels_;
    raw_.insert(raw_.end(), interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(frames * channels_));
    received_ += frames;
    guard_input();
}

void MasterLimiter::add_input(std::span<const float> interleaved, float gain) {
    const std::size_t frames = interleaved.size() / channels_;
    const std::size_t at = raw_.size();
    raw_.resize(at + frames * channels_);
    float* to = raw_.data() + at;
    for (std::size_t i = 0; i < frames * channels_; ++i) to[i] = interleaved[i] * gain;
    received_ += frames;
    guard_input();
}

void MasterLimiter::finish() {
    if (ended_) return;
    ended_ = true;
    // The silence after the last frame that the last guarded frames read.
    raw_.resize(raw_.size() + static_cast<std::size_t>(kGuard) * channels_, 0.0f);
    guard_input();
}

void MasterLimiter::guard_input() {
    const std::uint64_t upto = ended_ ? received_ : (received_ > static_cast<std::uint64_t>(kGuard) ? received_ - kGuard : 0);
    if (upto <= guarded_) return;
    const std::size_t count = static_cast<std::size_t>(upto - guarded_) * channels_;
    const std::size_t at = x_.size();
    x_.resize(at + count);
    const float* from = raw_.data() + static_cast<std::size_t>(static_cast<std::int64_t>(guarded_) - raw_base_) * channels_;
    engine::dsp::guard_band(from, count, channels_, x_.data() + at);
    guarded_ = upto;
    // The next guarded frame reads from kGuard frames before it.
    const std::int64_t drop = static_cast<std::int64_t>(guarded_) - kGuard - raw_base_;
    if (drop > 16384) {
        raw_.erase(raw_.begin(), raw_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(drop) * channels_));
        raw_base_ += drop;
    }
}

// Each channel into a lane of its own, silence outside [lo, hi); the largest of the
// channels' values into peaks_.
void MasterLimiter::peaks_one_by_one(std::int64_t first, std::int64_t lo, std::int64_t hi) {
    const std::size_t n = peaks_.size();
    for (std::size_t c = 0; c < channels_; ++c) {
        std::fill(lane_.begin(), lane_.begin() + lo, 0.0f);
        if (hi > lo) {
            const float* src = x_.data() + static_cast<std::size_t>(first + lo - x_base_) * channels_ + c;
            for (std::int64_t i = lo; i < hi; ++i, src += channels_) lane_[static_cast<std::size_t>(i)] = *src;
        }
        std::fill(lane_.begin() + hi, lane_.end(), 0.0f);
        float* into = c == 0 ? peaks_.data() : scratch_.data();
        engine::dsp::true_peaks(lane_.data() + kReach, n, into);
        if (c > 0)
            for (std::size_t i = 0; i < n; ++i) peaks_[i] = std::max(peaks_[i], scratch_[i]);
    }
}

// Frames outside what was guarded count as silence; the caller asks only for peaks whose every neighbour has been guarded (or the end is set).
void MasterLimiter::compute_peaks(std::int64_t from, std::int64_t to) {
    const auto n = static_cast<std::size_t>(to - from);
    const std::int64_t first = from - kReach;
    const std::size_t width = n + 2 * static_cast<std::size_t>(kReach);
    lane_.resize(width);
    peaks_.resize(n);
    const std::int64_t lo = std::clamp(x_base_ - first, std::int64_t{0}, static_cast<std::int64_t>(width));
    const std::int64_t hi =
        std::clamp(static_cast<std::int64_t>(guarded_) - first, lo, static_cast<std::int64_t>(width));
    if (channels_ == 2 && lo == 0 && hi == static_cast<std::int64_t>(width)) {
        // Every neighbour is received: both channels' values straight from the frames.
        scratch_.resize(2 * n);
        engine::dsp::true_peaks_stereo(x_.data() + static_cast<std::size_t>(from - x_base_) * 2, n, scratch_.data());
        for (std::size_t i = 0; i < n; ++i) peaks_[i] = std::max(scratch_[2 * i], scratch_[2 * i + 1]);
    } else {
        scratch_.resize(n);
        peaks_one_by_one(first, lo, hi);
    }
    input_peak_ = std::max(input_peak_, sample_peak(peaks_));
    if (min_gain_ < 1.0f) return;  // the output is no longer the input
    if (pending_taken_ == pending_.size()) {
        pending_.clear();
        pending_taken_ = 0;
        pending_base_ = from;
    }
    pending_.insert(pending_.end(), peaks_.begin(), peaks_.end());
}

float MasterLimiter::peak_before(std::int64_t frame) {
    const std::int64_t have = pending_base_ + static_cast<std::int64_t>(pending_.size());
    const std::int64_t upto = std::min(frame, have);
    const std::int64_t at = pending_base_ + static_cast<std::int64_t>(pending_taken_);
    if (upto > at) {
        const auto n = static_cast<std::size_t>(upto - at);
        taken_peak_ = std::max(taken_peak_, sample_peak(std::span<const float>(pending_.data() + pending_taken_, n)));
        pending_taken_ += n;
    }
    if (pending_taken_ > 16384 && pending_taken_ * 2 > pending_.size()) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_taken_));
        pending_base_ += static_cast<std::int64_t>(pending_taken_);
        pending_taken_ = 0;
    }
    return taken_peak_;
}

void MasterLimiter::advance_held(std::int64_t last) {
    constexpr std::size_t kMask = kQueue - 1;
    while (next_need_ <= last) {
        const std::int64_t u0 = next_need_;
        const std::int64_t u1 = std::min(last + 1, u0 + 4096);
        // need[u] looks at peak[u] and peak[u + 1].
        compute_peaks(u0 + 1, u1 + 1);
        const auto count = static_cast<std::size_t>(u1 - u0);
        for (std::int64_t u = u0; u < u1; ++u) {
            // A stretch whose needs are all 1 while the window holds only ones: each
            // would empty the queue and take its place, and hold 1.
            if (q_tail_ != q_head_ && q_value_[q_head_ & kMask] == 1.0f && last_peak_ <= ceiling_) {
                const auto i = static_cast<std::size_t>(u - u0);
                const std::size_t e = i + count_at_most(peaks_.data() + i, count - i, ceiling_);
                if (e > i) {
                    const std::int64_t end = u0 + static_cast<std::int64_t>(e);
                    q_head_ = q_tail_;
                    q_index_[q_tail_ & kMask] = end - 1;
                    q_value_[q_tail_ & kMask] = 1.0f;
                    ++q_tail_;
                    last_peak_ = peaks_[e - 1];
                    const std::int64_t from = std::max<std::int64_t>(u, -1);
                    if (end > from) held_.insert(held_.end(), static_cast<std::size_t>(end - from), 1.0f);
                    u = end - 1;
                    continue;
                }
            }
            const float p1 = peaks_[static_cast<std::size_t>(u - u0)];
            const float m = std::max(last_peak_, p1);
            const float need = m <= ceiling_ ? 1.0f : ceiling_ / m;
            while (q_tail_ != q_head_ && q_value_[(q_tail_ - 1) & kMask] >= need) --q_tail_;
            q_index_[q_tail_ & kMask] = u;
            q_value_[q_tail_ & kMask] = need;
            ++q_tail_;
            last_peak_ = p1;
            if (u < -1) continue;  // held[v] starts at v = -1
            while (q_index_[q_head_ & kMask] < u - (kLookAhead - 1)) ++q_head_;
            held_.push_back(q_value_[q_head_ & kMask]);
        }
        next_need_ = u1;
    }
}

void MasterLimiter::compact() {
    // The running sum still has to take out held[done_ - 1].
    const std::int64_t held_drop = static_cast<std::int64_t>(done_) - 1 - held_base_;
    if (held_drop > 8192) {
        held_.erase(held_.begin(), held_.begin() + held_drop);
        held_base_ += held_drop;
    }
    // Output reads frames from done_, peaks from next_need_ + 1 - kReach.
    const std::int64_t keep = std::min<std::int64_t>(static_cast<std::int64_t>(done_), next_need_ + 1 - kReach);
    const std::int64_t drop = keep - x_base_;
    if (drop > 65536 && static_cast<std::size_t>(drop) * channels_ * 2 > x_.size()) {
        x_.erase(x_.begin(), x_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(drop) * channels_));
        x_base_ = keep;
    }
}

void MasterLimiter::process(std::uint64_t end, std::vector<float>& out) {
    const std::span<const float> frames = process(end);
    out.insert(out.end(), frames.begin(), frames.end());
}

std::span<const float> MasterLimiter::process(std::uint64_t end) {
    const std::uint64_t ready = ended_ ? received_ : (received_ > kLatency ? received_ - kLatency : 0);
    end = std::min(end, ready);
    if (end <= done_) return {};
    constexpr std::int64_t kStretch = 4096;
    out_.resize(static_cast<std::size_t>(end - done_) * channels_);
    float* o = out_.data();
    gains_.resize(kStretch);
    for (auto e0 = static_cast<std::int64_t>(done_); e0 < static_cast<std::int64_t>(end); e0 += kStretch) {
        const std::int64_t e1 = std::min(static_cast<std::int64_t>(end), e0 + kStretch);
        advance_held(e1 - 1 + kAverage - 2);  // held[e - 1 .. e + 191] for every e
        // The target is the average of held[e - 1 .. e + 191]; the sum takes in the
        // newest value before and lets go of the oldest after each frame.
        // While every held value is 1 the sum stays exactly 192 (193 with the newest) and
        // the target 1: a gain that the release no longer moves stays as it is, with no
        // division to do.
        bool settled = gain_ + (1.0f - gain_) * release_ == gain_;
        float lowest = min_gain_;
        for (std::int64_t e = e0; e < e1; ++e) {
            if (settled && summed_ == e + kAverage - 2 && held_sum_ == static_cast<double>(kAverage - 1)) {
                // The frames while the newest and the oldest held values stay 1.
                const float* newest = held_.data() + (summed_ - held_base_);
                const float* oldest = held_.data() + (e - 1 - held_base_);
                const auto most = static_cast<std::size_t>(e1 - e);
                const std::size_t run = count_ones(newest, oldest, most);
                if (run > 0) {
                    std::fill_n(gains_.data() + (e - e0), run, gain_);
                    lowest = std::min(lowest, gain_);
                    summed_ += static_cast<std::int64_t>(run);
                    e += static_cast<std::int64_t>(run) - 1;
                    continue;
                }
            }
            while (summed_ <= e + kAverage - 2) held_sum_ += held_at(summed_++);
            const float target = static_cast<float>(held_sum_ / static_cast<double>(kAverage));
            const float before = gain_;
            gain_ = std::min(gain_ + (1.0f - gain_) * release_, target);
            if (gain_ != before) settled = gain_ + (1.0f - gain_) * release_ == gain_;
            gains_[static_cast<std::size_t>(e - e0)] = gain_;
            lowest = std::min(lowest, gain_);
            held_sum_ -= held_at(e - 1);
        }
        min_gain_ = lowest;
        const float* x = x_.data() + static_cast<std::size_t>(e0 - x_base_) * channels_;
        const auto frames = static_cast<std::size_t>(e1 - e0);
        if (lowest == 1.0f) {
            // Every gain of the stretch is 1: the frames as they are (x · 1 is x).
            std::copy_n(x, frames * channels_, o);
        } else if (channels_ == 2) {
            for (std::size_t i = 0; i < frames; ++i) {
                o[2 * i] = x[2 * i] * gains_[i];
                o[2 * i + 1] = x[2 * i + 1] * gains_[i];
            }
        } else if (channels_ == 1) {
            for (std::size_t i = 0; i < frames; ++i) o[i] = x[i] * gains_[i];
        } else {
            for (std::size_t i = 0; i < frames; ++i)
                for (std::size_t c = 0; c < channels_; ++c) o[i * channels_ + c] = x[i * channels_ + c] * gains_[i];
        }
        o += frames * channels_;
    }
    done_ = end;
    compact();
    return out_;
}

}  // namespace bnk::takes
