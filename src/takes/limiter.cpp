#include "takes/limiter.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace bnk::takes {

namespace {
constexpr std::int64_t kTapFirst = -5;  // taps m = -5 .. 6
constexpr std::size_t kTaps = 12;
constexpr std::int64_t kAverage = 193;  // held values averaged per output frame
}  // namespace

MasterLimiter::MasterLimiter(std::size_t channels, float ceiling)
    : channels_(std::max<std::size_t>(channels, 1)),
      ceiling_(ceiling),
      release_(1.0f - std::exp(-1.0f / 2880.0f)) {
    for (std::size_t fi = 0; fi < 3; ++fi) {
        const double f = static_cast<double>(fi + 1) / 4.0;
        float sum = 0.0f;
        std::array<float, kTaps> h{};
        for (std::size_t t = 0; t < kTaps; ++t) {
            const double d = f - static_cast<double>(kTapFirst + static_cast<std::int64_t>(t));
            const double sinc = std::abs(d) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * d) / (std::numbers::pi * d);
            const double window = 0.5 + 0.5 * std::cos(std::numbers::pi * d / 6.5);
            h[t] = static_cast<float>(sinc * window);
            sum += h[t];
        }
        for (std::size_t t = 0; t < kTaps; ++t) k_[fi][t] = h[t] / sum;
    }
    held_.reserve(512);
    minq_.reserve(512);
}

void MasterLimiter::add_input(std::span<const float> interleaved) {
    const std::size_t frames = interleaved.size() / channels_;
    x_.insert(x_.end(), interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(frames * channels_));
    received_ += frames;
}

void MasterLimiter::finish() { ended_ = true; }

float MasterLimiter::sample(std::size_t c, std::int64_t frame) const {
    if (frame < x_base_ || frame >= static_cast<std::int64_t>(received_)) return 0.0f;
    return x_[static_cast<std::size_t>(frame - x_base_) * channels_ + c];
}

float MasterLimiter::peak_at(std::int64_t j) const {
    float p = 0.0f;
    const bool inside = j + kTapFirst >= x_base_ && j + kTapFirst + static_cast<std::int64_t>(kTaps) <= static_cast<std::int64_t>(received_);
    for (std::size_t c = 0; c < channels_; ++c) {
        std::array<float, kTaps> w{};
        if (inside) {
            const float* base = x_.data() + static_cast<std::size_t>(j + kTapFirst - x_base_) * channels_ + c;
            for (std::size_t t = 0; t < kTaps; ++t) w[t] = base[t * channels_];
        } else {
            for (std::size_t t = 0; t < kTaps; ++t) w[t] = sample(c, j + kTapFirst + static_cast<std::int64_t>(t));
        }
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f;
        for (std::size_t t = 0; t < kTaps; ++t) {
            s0 += w[t] * k_[0][t];
            s1 += w[t] * k_[1][t];
            s2 += w[t] * k_[2][t];
        }
        p = std::max({p, std::abs(w[static_cast<std::size_t>(-kTapFirst)]), std::abs(s0), std::abs(s1), std::abs(s2)});
    }
    return p;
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
