#include "takes/limiter.hpp"

#include <algorithm>
#include <cmath>

#include "takes/true_peak.hpp"

namespace bnk::takes {

namespace {
constexpr std::int64_t kTapFirst = kInterpFirst;
constexpr std::size_t kTaps = kInterpTaps;
constexpr std::int64_t kAverage = 193;  // held values averaged per output frame
}  // namespace

MasterLimiter::MasterLimiter(std::size_t channels, float ceiling)
    : channels_(std::max<std::size_t>(channels, 1)),
      ceiling_(ceiling),
      release_(1.0f - std::exp(-1.0f / 2880.0f)) {
    held_.reserve(512);
    minq_.reserve(512);
}

void MasterLimiter::add_input(std::span<const float> interleaved) {
    const std::size_t frames = interleaved.size() / channels_;
    x_.insert(x_.end(), interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(frames * channels_));
    received_ += frames;
}

void MasterLimiter::finish() { ended_ = true; }

// The peaks of frames j .. are worked out a stretch at a time, each channel's frames in
// a lane of its own with silence outside what was received.
float MasterLimiter::peak_at(std::int64_t j) {
    const auto have = static_cast<std::int64_t>(peaks_.size());
    if (j < peaks_base_ || j >= peaks_base_ + have) {
        constexpr std::int64_t kStretch = 4096;
        // Before the end, only frames whose every neighbour has arrived.
        constexpr std::int64_t kLastTap = kTapFirst + static_cast<std::int64_t>(kTaps) - 1;
        const std::int64_t to =
            ended_ ? j + kStretch
                   : std::clamp<std::int64_t>(static_cast<std::int64_t>(received_) - kLastTap, j + 1, j + kStretch);
        const std::int64_t n = to - j;
        const std::int64_t from = j + kTapFirst;
        const std::int64_t width = n + static_cast<std::int64_t>(kTaps) - 1;
        peaks_.assign(static_cast<std::size_t>(n), 0.0f);
        lane_.resize(static_cast<std::size_t>(width));
        scratch_.resize(static_cast<std::size_t>(n));
        for (std::size_t c = 0; c < channels_; ++c) {
            for (std::int64_t i = 0; i < width; ++i) {
                const std::int64_t frame = from + i;
                lane_[static_cast<std::size_t>(i)] =
                    frame < x_base_ || frame >= static_cast<std::int64_t>(received_)
                        ? 0.0f
                        : x_[static_cast<std::size_t>(frame - x_base_) * channels_ + c];
            }
            interpolated_peaks(lane_.data() - kTapFirst, static_cast<std::size_t>(n), scratch_.data());
            for (std::int64_t i = 0; i < n; ++i)
                peaks_[static_cast<std::size_t>(i)] = std::max(peaks_[static_cast<std::size_t>(i)], scratch_[static_cast<std::size_t>(i)]);
        }
        peaks_base_ = j;
    }
    return peaks_[static_cast<std::size_t>(j - peaks_base_)];
}

void MasterLimiter::advance_held(std::int64_t last) {
    while (held_next_ <= last) {
        const std::int64_t v = held_next_;
        // need[u] for every u <= v is in the sliding minimum once peak[u + 1] is known.
        while (next_peak_ <= v) {
            const std::int64_t u = next_peak_;
            const float p1 = peak_at(u + 1);
            const float m = std::max(last_peak_, p1);
            const float need = m <= ceiling_ ? 1.0f : ceiling_ / m;
            while (minq_.size() > minq_head_ && minq_.back().second >= need) minq_.pop_back();
            minq_.emplace_back(u, need);
            last_peak_ = p1;
            ++next_peak_;
        }
        while (minq_[minq_head_].first < v - (kLookAhead - 1)) ++minq_head_;
        const float held = minq_[minq_head_].second;
        held_.push_back(held);
        held_sum_ += held;
        ++held_next_;
        if (minq_head_ > 4096) {
            minq_.erase(minq_.begin(), minq_.begin() + static_cast<std::ptrdiff_t>(minq_head_));
            minq_head_ = 0;
        }
    }
}

void MasterLimiter::compact() {
    if (held_head_ > 4096) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_head_));
        held_head_ = 0;
    }
    // Output reads frames from done_, peaks from next_peak_ + 1 - 5.
    const std::int64_t keep = std::min<std::int64_t>(static_cast<std::int64_t>(done_), next_peak_ + 1 + kTapFirst);
    const std::int64_t drop = keep - x_base_;
    if (drop > 65536 && static_cast<std::size_t>(drop) * channels_ * 2 > x_.size()) {
        x_.erase(x_.begin(), x_.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(drop) * channels_));
        x_base_ = keep;
    }
}

void MasterLimiter::process(std::uint64_t end, std::vector<float>& out) {
    const std::uint64_t ready = ended_ ? received_ : (received_ > kLatency ? received_ - kLatency : 0);
    end = std::min(end, ready);
    if (end <= done_) return;
    out.reserve(out.size() + static_cast<std::size_t>(end - done_) * channels_);
    for (std::uint64_t e = done_; e < end; ++e) {
        const auto ei = static_cast<std::int64_t>(e);
        advance_held(ei + kAverage - 2);  // held[e - 1 .. e + 191]
        const float target = static_cast<float>(held_sum_ / static_cast<double>(kAverage));
        gain_ = std::min(gain_ + (1.0f - gain_) * release_, target);
        const std::size_t at = static_cast<std::size_t>(ei - x_base_) * channels_;
        for (std::size_t c = 0; c < channels_; ++c) out.push_back(x_[at + c] * gain_);
        min_gain_ = std::min(min_gain_, gain_);
        // held[e - 1] leaves the window.
        held_sum_ -= held_[held_head_++];
        ++held_first_;
    }
    done_ = end;
    compact();
}

}  // namespace bnk::takes
