#include "engine/stream/render_level.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bnk::engine {

void RenderLevel::settle(platform::SteadyTime now) {
    started_ = true;
    settling_ = true;
    settle_start_ = now;
    window_start_ = now;
    window_sum_ = window_count_ = 0;
    discard_ = silence_ = 0;
    slips_ = 0;
    seen_ = 0;
    side_ = 0;
    returning_ = false;
    correcting_ = false;
    history_at_ = history_n_ = 0;
    offset_.reset();
}

void RenderLevel::ran_dry(platform::SteadyTime now) {
    raise_ = std::min(raise_ + kRaise, kMaxRaise);
    // Settling again, unless it still settles: its windows go on.
    if (!settling_) settle(now);
}

RenderLevel::Step RenderLevel::observe(std::uint64_t level, platform::SteadyTime now) {
    if (!started_) return {};
    window_sum_ += level;
    ++window_count_;
    const auto window = settling_ ? kSettleWindow : kWindow;
    if (now - window_start_ >= window) {
        // A window in which a correction still ran measured it half done: it only ends.
        const bool corrected = discard_ != 0 || silence_ != 0 || slips_ != 0 || correcting_;
        correcting_ = false;
        if (!corrected) {
            const auto mean = static_cast<std::int64_t>(window_sum_ / window_count_);
            const std::int64_t e = mean - static_cast<std::int64_t>(target());
            const std::int64_t band = kBand;
            if (settling_) {
                if (e > kSettleBand) discard_ = static_cast<std::uint32_t>(e);
                else if (e < -static_cast<std::int64_t>(kSettleBand)) silence_ = static_cast<std::uint32_t>(-e);
            } else {
                history_[history_at_] = mean;
                history_at_ = (history_at_ + 1) % kHistory;
                history_n_ = std::min(history_n_ + 1, kHistory);
                if (history_n_ == kHistory) {
                    std::int64_t sum = 0;
                    for (const auto m : history_) sum += m;
                    const std::int64_t longer = sum / static_cast<std::int64_t>(kHistory);
                    // How far from the target the level sits through the sway, unless the
                    // settling left it further off: then it is followed to the target.
                    const std::int64_t off = longer - static_cast<std::int64_t>(target());
                    if (!offset_) offset_ = std::abs(off) <= static_cast<std::int64_t>(kMaxOffset) ? off : 0;
                    // Out of the band for kPersist windows in a row, one way: a drift,
                    // followed a frame at a time back (a window at a time once under way).
                    const std::int64_t d = off - *offset_;
                    const std::int64_t edge = returning_ ? static_cast<std::int64_t>(kReturnBand) : band;
                    const int side = d > edge ? 1 : d < -edge ? -1 : 0;
                    seen_ = side != 0 && side == side_ ? seen_ + 1 : side != 0 ? 1 : 0;
                    side_ = side;
                    if (side != 0 && (returning_ || seen_ >= kPersist)) {
                        slips_ = std::clamp<std::int64_t>(d, -static_cast<std::int64_t>(kMaxSlips), kMaxSlips);
                        returning_ = true;
                        seen_ = 0;
                    } else if (side == 0) {
                        returning_ = false;
                    }
                }
            }
            correcting_ = discard_ != 0 || silence_ != 0 || slips_ != 0;
        }
        if (settling_ && now - settle_start_ >= kSettle) {
            settling_ = false;
            seen_ = 0;
        }
        window_sum_ = window_count_ = 0;
        window_start_ = now;
    }
    Step s;
    s.discard = discard_;
    s.silence = silence_;
    s.slip = discard_ || silence_ ? 0 : slips_ > 0 ? -1 : slips_ < 0 ? 1 : 0;
    return s;
}

void RenderLevel::applied(std::uint32_t discarded, std::uint32_t silence, int slip) {
    discard_ -= std::min(discard_, discarded);
    silence_ -= std::min(silence_, silence);
    // A slip moves the level for good: the windows before it are moved with it.
    if (slip < 0 && slips_ > 0) {
        --slips_;
        ++dropped_;
        for (auto& m : history_) --m;
    } else if (slip > 0 && slips_ < 0) {
        ++slips_;
        ++repeated_;
        for (auto& m : history_) ++m;
    }
}

namespace {

std::size_t quietest(std::span<const float> samples, std::size_t frames, std::uint32_t ch) {
    std::size_t best = 1;
    float best_level = INFINITY;
    for (std::size_t i = 1; i + 1 < frames; ++i) {
        float level = 0.0f;
        for (std::uint32_t c = 0; c < ch; ++c) level += std::fabs(samples[i * ch + c]);
        if (level < best_level) {
            best_level = level;
            best = i;
        }
    }
    return best;
}

}  // namespace

std::size_t drop_quietest_frame(std::span<float> samples, std::size_t frames, std::uint32_t ch) {
    if (frames < 3) return frames;
    const std::size_t j = quietest(samples, frames, ch);
    std::memmove(samples.data() + j * ch, samples.data() + (j + 1) * ch, (frames - j - 1) * ch * sizeof(float));
    return frames - 1;
}

std::size_t repeat_quietest_frame(std::span<float> samples, std::size_t frames, std::uint32_t ch) {
    if (frames < 3 || samples.size() < (frames + 1) * ch) return frames;
    const std::size_t j = quietest(samples, frames, ch);
    std::memmove(samples.data() + (j + 2) * ch, samples.data() + (j + 1) * ch, (frames - j - 1) * ch * sizeof(float));
    // The new frame lies halfway between its neighbours.
    for (std::uint32_t c = 0; c < ch; ++c)
        samples[(j + 1) * ch + c] = 0.5f * (samples[j * ch + c] + samples[(j + 2) * ch + c]);
    return frames + 1;
}

}  // namespace bnk::engine
