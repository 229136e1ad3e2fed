#include "engine/stream/render_level.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "rt/quietest_frame.hpp"

namespace bnk::engine {

namespace {

std::int64_t signed_of(std::uint32_t v) { return static_cast<std::int64_t>(v); }

}  // namespace

void RenderLevel::start_settling(platform::SteadyTime now) {
    settling_ = true;
    settle_start_ = now;
    window_start_ = now;
    last_seen_ = now;
    window_sum_ = 0.0;
    window_count_ = 0;
    discard_ = silence_ = 0;
    correcting_ = false;
    offset_sum_ = 0.0;
    offset_count_ = 0;
    remeasure_until_.reset();
    agree_n_ = 0;
    recent_n_ = 0;
    have_mean_ = false;
    history_at_ = history_n_ = 0;
    drift_ = 0.0;
    move_rate_ = 0.0;
    fast_ = false;
    out_ = 0;
    out_side_ = 0;
    since_step_ = kHistory;
    due_ = 0.0;
}

void RenderLevel::settle(platform::SteadyTime now) {
    started_ = true;
    last_dry_ = now;
    start_settling(now);
}

void RenderLevel::ran_dry(platform::SteadyTime now) {
    raise_ = std::min(raise_ + kRaise, kMaxRaise);
    last_dry_ = now;
    dried_ = true;
    // The gap is a step of the level, not a drift. (The capture side's share is what it
    // was: the gap is in the level and the hold alike.)
    history_n_ = 0;
}

void RenderLevel::remeasure(platform::SteadyTime now) {
    // The gap is a step of the level, not a drift.
    history_n_ = 0;
    if (settling_) return;  // its own measure goes on
    offset_sum_ = 0.0;
    offset_count_ = 0;
    remeasure_until_ = now + kRemeasure;
    window_sum_ = 0.0;
    window_count_ = 0;
    window_max_.reset();
    window_start_ = now;
    move_rate_ = 0.0;
    due_ = 0.0;
}

std::uint32_t RenderLevel::held() const {
    if (settling_ || !have_mean_) return target();
    return static_cast<std::uint32_t>(std::max(std::lround(last_mean_), 0l));
}

void RenderLevel::settle_window(std::int64_t mean, double offset, platform::SteadyTime now) {
    recent_[recent_n_ % recent_.size()] = {mean, offset};
    ++recent_n_;
    // kAgreeing windows in a row that agree say where the level is; a level still moving
    // (a server filling its buffer, a stall, its timing not told yet) says nothing yet.
    if (agree_n_ == kAgreeing) std::copy(agree_.begin() + 1, agree_.end(), agree_.begin());
    agree_n_ = std::min(agree_n_ + 1, kAgreeing);
    agree_[agree_n_ - 1] = {mean, offset};
    const auto average = [](auto first, auto last) {
        std::int64_t sum = 0;
        double share = 0.0;
        for (auto it = first; it != last; ++it) sum += it->first, share += it->second;
        const auto n = static_cast<std::int64_t>(last - first);
        return std::pair{sum / n, share / static_cast<double>(n)};
    };
    std::optional<std::pair<std::int64_t, double>> steady;
    if (agree_n_ == kAgreeing) {
        const auto [lo, hi] = std::minmax_element(agree_.begin(), agree_.end());
        if (hi->first - lo->first <= signed_of(kAgree)) steady = average(agree_.begin(), agree_.end());
    }
    // None in the limit: the windows as they are (up to a second of them).
    if (!steady && now - settle_start_ >= kSettleLimit && recent_n_ >= kAgreeing)
        steady = average(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(std::min(recent_n_, recent_.size())));
    if (!steady) return;
    // One correction, and the level is held from there: the stream plays silence while it
    // settles, so the correction is exact in what goes to the device; what is left of it
    // (a server that started playing under it) is moved like any later change.
    const std::int64_t e = steady->first - signed_of(target());
    if (std::abs(e) > signed_of(kSettleBand)) {
        (e > 0 ? discard_ : silence_) = static_cast<std::uint32_t>(std::abs(e));
        ++corrections_;
    }
    settling_ = false;
    // The capture side's share of the hold, from the windows that told the level.
    offset_ = steady->second;
    held_cushion_ = cushion_;
    last_event_ = now;
    window_start_ = now;
}

void RenderLevel::held_window(double mean, platform::SteadyTime now) {
    last_mean_ = mean;
    have_mean_ = true;
    // The margin a dry device added goes back once it played long enough without.
    if (dried_ && now - last_dry_ >= kGiveBack) {
        raise_ = 0;
        dried_ = false;
    }
    // A changed cushion is followed faster than a level brought back.
    if (cushion_ != held_cushion_) {
        fast_ = true;
        move_rate_ = 0.0;
        held_cushion_ = cushion_;
    }

    // The drift: the slope of the level as the clocks alone moved it (the keeper's slips put
    // back), from the last step on.
    const double unslipped = mean + static_cast<double>(dropped_) - static_cast<double>(repeated_);
    ++since_step_;
    if (history_n_ >= 2 &&
        std::abs(unslipped - history_[(history_at_ + kHistory - 2) % kHistory]) > static_cast<double>(kStep)) {
        history_n_ = 0;
        last_event_ = now;
        since_step_ = 0;
    }
    history_[history_at_] = unslipped;
    history_at_ = (history_at_ + 1) % kHistory;
    history_n_ = std::min(history_n_ + 1, kHistory);

    // The level off the target: below it the margin is short and goes back at once, above
    // it only after the device played kGiveBack without a dry run or a step.
    // Out of the band for kPersist windows in a row: a window the servers' timing told
    // badly comes back by itself.
    const double e = mean - static_cast<double>(target());
    const double rate = fast_ || e < 0.0 ? kFastRate : kMoveRate;
    const int side = e > static_cast<double>(kBand) ? 1 : e < -static_cast<double>(kBand) ? -1 : 0;
    out_ = side != 0 && side == out_side_ ? out_ + 1 : side != 0 ? 1 : 0;
    out_side_ = side;

    if (history_n_ >= kDriftWindows) {
        // Least squares over the windows, oldest first.
        const double n = static_cast<double>(history_n_);
        double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
        for (std::size_t k = 0; k < history_n_; ++k) {
            const double x = static_cast<double>(k);
            const double y = history_[(history_at_ + kHistory - history_n_ + k) % kHistory];
            sx += x, sy += y, sxx += x * x, sxy += x * y;
        }
        const double per_window = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        const double slope = per_window * 1000.0 / static_cast<double>(kWindow.count());
        // A drift is taken up at kMinDrift, or at kLeastDrift once the level crept out of
        // its band by it: out on the slope's side, no dry run since, and the slope over the
        // windows since the last step makes up a good part of how far off it is (a step
        // left it there otherwise; the servers' wander on one clock goes nowhere near the
        // band). Two clocks a few tens of ppm apart would otherwise have the level climb
        // out of its band and be brought back over and over, the figure with it. Once
        // followed, a drift is let go only well below where it was taken up.
        const double seconds = n * std::chrono::duration<double>(kWindow).count();
        const bool crept = out_ >= kPersist && !dried_ && (slope > 0.0) == (side > 0) &&
                           std::abs(slope) * seconds >= kCreptShare * std::abs(e);
        if (drift_ == 0.0)
            drift_taken_ = std::abs(slope) >= kMinDrift ? kMinDrift : crept ? kLeastDrift : 0.0;
        const double least = drift_ != 0.0 ? 0.5 * drift_taken_ : drift_taken_;
        drift_ = drift_taken_ > 0.0 && std::abs(slope) >= least ? std::clamp(slope, -kMaxDrift, kMaxDrift) : 0.0;
    }

    // Out by a step with no dry run told: the server missed (took what it held, or held it
    // longer) without a word. (A drift leaves the band too, but by no step.)
    if (out_ == kPersist && since_step_ <= kPersist + 1 && !dried_ && !fast_) ++missed_;
    if (move_rate_ == 0.0) {
        if (side < 0 && (fast_ || out_ >= kPersist)) move_rate_ = -rate;
        // A lowered cushion is followed at once, also within the minute after a dry run
        // (the margin it added stays in the target); only a gap left waits for it.
        else if (side > 0 && (fast_ || (!dried_ && out_ >= kPersist && now - last_event_ >= kGiveBack)))
            move_rate_ = rate;
    } else if (std::abs(e) <= static_cast<double>(kReturnBand) || (move_rate_ > 0.0) != (e > 0.0)) {
        move_rate_ = 0.0;
        fast_ = false;
    }
}

RenderLevel::Step RenderLevel::observe(std::uint64_t level, std::optional<double> hold, platform::SteadyTime now,
                                       bool playing) {
    if (!started_) return {};
    if (hold && !timed_) {
        // From here on the hold is the measure: the window starts anew with it. The capture
        // side's share is measured from held windows only: windows of a settling before
        // them had none, and a hold first told once settled (a server slow to tell under
        // load) is measured as after a loss, or the level would read the whole way.
        timed_ = true;
        window_sum_ = 0.0;
        window_count_ = 0;
        window_max_.reset();
        window_start_ = now;
        agree_n_ = 0;
        recent_n_ = 0;
        if (!settling_) remeasure(now);
    }
    // A stream whose hold was read is measured by it only: without it (a server that
    // stopped telling) nothing is measured.
    if (timed_ && !hold) playing = false;
    const double since = std::chrono::duration<double>(now - last_seen_).count();
    last_seen_ = now;
    if (remeasure_until_ && now >= *remeasure_until_) {
        if (offset_count_ > 0) offset_ = offset_sum_ / static_cast<double>(offset_count_);
        remeasure_until_.reset();
    }
    const bool measuring = settling_ || remeasure_until_.has_value();
    if (!playing) {
        // Nothing measured while the device holds still; a settling waits for it.
        window_sum_ = 0.0;
        window_count_ = 0;
        window_max_.reset();
        window_start_ = now;
        if (settling_) {
            settle_start_ = now;
            agree_n_ = 0;
        }
    } else {
        window_sum_ += hold ? *hold : static_cast<double>(level);
        ++window_count_;
        // The capture side's share as the most prompt wake of the window saw it: a late
        // wake sees less queued, with the same hold.
        if (hold) window_max_ = std::max(window_max_.value_or(-1e18), static_cast<double>(level) - *hold);
        // The slips due, spread evenly at the rate followed (a late wake owes no burst).
        if (!measuring) due_ = std::clamp(due_ + (drift_ + move_rate_) * std::min(since, 0.1), -2.0, 2.0);
    }
    const auto window = settling_ ? kSettleWindow : kWindow;
    if (window_count_ > 0 && now - window_start_ >= window) {
        // A window in which a correction still ran measured it half done: it only ends.
        const bool corrected = discard_ != 0 || silence_ != 0 || correcting_;
        correcting_ = false;
        if (!corrected) {
            double mean = window_sum_ / static_cast<double>(window_count_);
            if (timed_) {
                if (measuring && window_max_) {
                    offset_sum_ += *window_max_;
                    ++offset_count_;
                }
                mean += measuring && offset_count_ ? offset_sum_ / static_cast<double>(offset_count_) : offset_;
            }
            if (settling_) {
                // While settling each window is the level as its own most prompt wake saw it.
                const double own = timed_ && window_max_ ? *window_max_ : 0.0;
                settle_window(std::llround(window_sum_ / static_cast<double>(window_count_) + own), own, now);
            } else if (!remeasure_until_) {
                held_window(mean, now);
            }
            correcting_ = discard_ != 0 || silence_ != 0;
        } else if (settling_) {
            agree_n_ = 0;
        }
        window_sum_ = 0.0;
        window_count_ = 0;
        window_max_.reset();
        window_start_ = now;
    }
    Step s;
    s.discard = discard_;
    s.silence = silence_;
    s.slip = discard_ || silence_ ? 0 : due_ >= 1.0 ? -1 : due_ <= -1.0 ? 1 : 0;
    return s;
}

void RenderLevel::applied(std::uint32_t discarded, std::uint32_t silence, int slip) {
    discard_ -= std::min(discard_, discarded);
    silence_ -= std::min(silence_, silence);
    if (slip < 0 && due_ >= 1.0) {
        due_ -= 1.0;
        ++dropped_;
    } else if (slip > 0 && due_ <= -1.0) {
        due_ += 1.0;
        ++repeated_;
    }
}

std::size_t drop_quietest_frame(std::span<float> samples, std::size_t frames, std::uint32_t ch) {
    if (frames < 3) return frames;
    const std::size_t j = rt::quietest_frame(samples.data(), frames, ch);
    std::memmove(samples.data() + j * ch, samples.data() + (j + 1) * ch, (frames - j - 1) * ch * sizeof(float));
    return frames - 1;
}

std::size_t repeat_quietest_frame(std::span<float> samples, std::size_t frames, std::uint32_t ch) {
    if (frames < 3 || samples.size() < (frames + 1) * ch) return frames;
    const std::size_t j = rt::quietest_frame(samples.data(), frames, ch);
    std::memmove(samples.data() + (j + 2) * ch, samples.data() + (j + 1) * ch, (frames - j - 1) * ch * sizeof(float));
    // The new frame lies halfway between its neighbours.
    for (std::uint32_t c = 0; c < ch; ++c)
        samples[(j + 1) * ch + c] = 0.5f * (samples[j * ch + c] + samples[(j + 2) * ch + c]);
    return frames + 1;
}

}  // namespace bnk::engine
