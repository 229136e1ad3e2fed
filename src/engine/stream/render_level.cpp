#include "engine/stream/render_level.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace bnk::engine {

namespace {

std::int64_t signed_of(std::uint32_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

void RenderLevel::start_settling(platform::SteadyTime now) {
    settling_ = true;
    settle_start_ = now;
    window_start_ = now;
    window_sum_ = window_count_ = 0;
    discard_ = silence_ = 0;
    slips_ = 0;
    move_ = 0;
    correcting_ = false;
    agree_n_ = 0;
    settle_corrections_ = 0;
    recent_n_ = 0;
    seen_ = 0;
    side_ = 0;
    returning_ = false;
    history_at_ = history_n_ = 0;
    offset_.reset();
    step_.reset();
    swing_from_.reset();
}

void RenderLevel::settle(platform::SteadyTime now) {
    started_ = true;
    last_dry_ = now;
    start_settling(now);
}

void RenderLevel::ran_dry(platform::SteadyTime now) {
    raise_ = std::min(raise_ + kRaise, kMaxRaise);
    last_dry_ = now;
    // Settling again, unless it still settles: its windows go on.
    if (!settling_) start_settling(now);
}

std::uint32_t RenderLevel::held() const {
    if (settling_ || history_n_ == 0) return target();
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < history_n_; ++i) sum += history_[i];
    return static_cast<std::uint32_t>(std::max<std::int64_t>(sum / static_cast<std::int64_t>(history_n_), 0));
}

void RenderLevel::settle_window(std::int64_t mean, platform::SteadyTime now) {
    recent_[recent_n_ % recent_.size()] = mean;
    ++recent_n_;
    const std::int64_t target_now = signed_of(target());
    // kAgreeing windows in a row that agree say where the level is; a level still moving
    // (a server filling its buffer, a stall) says nothing yet.
    if (agree_n_ == kAgreeing) std::copy(agree_.begin() + 1, agree_.end(), agree_.begin());
    agree_n_ = std::min(agree_n_ + 1, kAgreeing);
    agree_[agree_n_ - 1] = mean;
    std::optional<std::int64_t> steady;
    if (agree_n_ == kAgreeing) {
        const auto [lo, hi] = std::minmax_element(agree_.begin(), agree_.end());
        std::int64_t sum = 0;
        for (auto m : agree_) sum += m;
        if (*hi - *lo <= signed_of(kAgree)) steady = sum / static_cast<std::int64_t>(kAgreeing);
    }
    // None in the limit: the last second as it is.
    const bool late = now - settle_start_ >= kSettleLimit;
    if (!steady && late && recent_n_ >= recent_.size()) {
        std::int64_t sum = 0;
        for (auto m : recent_) sum += m;
        steady = sum / static_cast<std::int64_t>(recent_.size());
    }
    if (!steady) return;
    const std::int64_t e = *steady - target_now;
    if (std::abs(e) <= signed_of(kSettleBand) || settle_corrections_ >= kSettleCorrections || late) {
        if (std::abs(e) > signed_of(kSettleBand) && settle_corrections_ < kSettleCorrections) {
            // The limit: one correction more, and the level is held from there.
            (e > 0 ? discard_ : silence_) = static_cast<std::uint32_t>(std::abs(e));
            ++corrections_;
        }
        settling_ = false;
        held_target_ = target();
        window_start_ = now;
        return;
    }
    (e > 0 ? discard_ : silence_) = static_cast<std::uint32_t>(std::abs(e));
    ++settle_corrections_;
    ++corrections_;
    // The next window measures the correction half done; the ones after it anew.
    agree_n_ = 0;
}

void RenderLevel::held_window(std::int64_t mean, platform::SteadyTime now) {
    // A cushion that changed, or a margin given back: the level follows a frame at a time.
    if (target() != held_target_) {
        move_ += signed_of(held_target_) - signed_of(target());
        held_target_ = target();
    }
    // The margin a dry device added goes back once it played long enough without.
    if (raise_ > 0 && now - last_dry_ >= kGiveBack) {
        const std::uint32_t back = std::min(raise_, kRaise);
        raise_ -= back;
        move_ += signed_of(back);
        held_target_ = target();
        last_dry_ = now;
    }
    const std::int64_t previous2 = history_n_ >= 2 ? history_[(history_at_ + kHistory - 2) % kHistory] : mean;
    history_[history_at_] = mean;
    history_at_ = (history_at_ + 1) % kHistory;
    history_n_ = std::min(history_n_ + 1, kHistory);

    // A step up: the level jumped within two windows and stayed. The level is held where
    // the step left it: the windows before it are moved with it, and so is where it is held.
    if (step_) {
        if (std::abs(mean - step_->level) > signed_of(kStep) / 2) {
            step_.reset();  // it moved on: the sway's wrap, or a late block
        } else if (++step_->seen >= kStepHold && step_->level < step_->base) {
            // A step down took margin away: it is put back a frame at a time, as a drift
            // is (held, the next lost cycle under load would run the device dry).
            step_.reset();
            swing_from_.reset();
        } else if (step_->seen >= kStepHold) {
            const std::int64_t jump = step_->level - step_->base;
            const std::size_t after = step_->seen + 1;  // windows since it
            for (std::size_t k = after; k < history_n_; ++k) history_[(history_at_ + kHistory - 1 - k) % kHistory] += jump;
            step_.reset();
            swing_from_.reset();
            if (offset_) {
                *offset_ += jump;
                // So far off that the margin is gone, or a block of delay added: settling
                // again costs less.
                if (std::abs(*offset_) > signed_of(kMaxOffset)) return start_settling(now);
            }
        }
    }
    if (swing_from_ && ++swing_age_ > kStepHold + 2) swing_from_.reset();  // a swing ends sooner
    if (!step_ && history_n_ >= 3 && std::abs(mean - previous2) > signed_of(kStep)) {
        // A jump back to where the level was before the last one ends a sway's swing (seen
        // over two windows, and so twice); one from a swing is measured from where the
        // swing left.
        if (!swing_from_) step_ = Jump{previous2, mean, 0}, swing_from_ = previous2, swing_age_ = 0;
        else if (std::abs(mean - *swing_from_) > signed_of(kStep)) step_ = Jump{*swing_from_, mean, 0};
    }
    if (history_n_ < kHistory) return;

    std::int64_t sum = 0;
    for (const auto m : history_) sum += m;
    const std::int64_t off = sum / static_cast<std::int64_t>(kHistory) - signed_of(target());
    // Where the level sits through the sway, when the history first fills; a settling
    // that left it further off than the sway explains settles again.
    if (!offset_) {
        // (A move still to come is not yet in the level.)
        if (std::abs(off - move_) > signed_of(kMaxOffset)) {
            start_settling(now);
            return;
        }
        offset_ = off - move_;
    }
    if (move_ != 0) {
        slips_ = std::clamp<std::int64_t>(move_, -signed_of(kMaxSlips), kMaxSlips);
        move_ -= slips_;
        return;
    }
    // A step not yet told from a drift: wait.
    if (step_) return;
    // Out of the band for kPersist windows in a row, one way: a drift, followed a frame at
    // a time back (a window at a time once under way).
    const std::int64_t d = off - *offset_;
    const std::int64_t edge = returning_ ? signed_of(kReturnBand) : signed_of(kBand);
    const int side = d > edge ? 1 : d < -edge ? -1 : 0;
    seen_ = side != 0 && side == side_ ? seen_ + 1 : side != 0 ? 1 : 0;
    side_ = side;
    if (side != 0 && (returning_ || seen_ >= kPersist)) {
        slips_ = std::clamp<std::int64_t>(d, -signed_of(kMaxSlips), kMaxSlips);
        returning_ = true;
        seen_ = 0;
    } else if (side == 0) {
        returning_ = false;
    }
}

RenderLevel::Step RenderLevel::observe(std::uint64_t level, platform::SteadyTime now, bool playing) {
    if (!started_) return {};
    if (!playing) {
        // Nothing measured while the device holds still; a settling waits for it.
        window_sum_ = window_count_ = 0;
        window_start_ = now;
        if (settling_) {
            settle_start_ = now;
            agree_n_ = 0;
        }
    } else {
        window_sum_ += level;
        ++window_count_;
    }
    const auto window = settling_ ? kSettleWindow : kWindow;
    if (window_count_ > 0 && now - window_start_ >= window) {
        // A window in which a correction still ran measured it half done: it only ends.
        const bool corrected = discard_ != 0 || silence_ != 0 || slips_ != 0 || correcting_;
        correcting_ = false;
        if (!corrected) {
            const auto mean = static_cast<std::int64_t>(window_sum_ / window_count_);
            if (settling_) settle_window(mean, now);
            else held_window(mean, now);
            correcting_ = discard_ != 0 || silence_ != 0 || slips_ != 0;
        } else if (settling_) {
            agree_n_ = 0;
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
        if (step_) --step_->base, --step_->level;
        if (swing_from_) --*swing_from_;
    } else if (slip > 0 && slips_ < 0) {
        ++slips_;
        ++repeated_;
        for (auto& m : history_) ++m;
        if (step_) ++step_->base, ++step_->level;
        if (swing_from_) ++*swing_from_;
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
