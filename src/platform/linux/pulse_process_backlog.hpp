#pragma once
// How much of one recording the desktop capture's mixer takes for each block it mixes:
// the recording starts once a tick would leave a little over, is kept near what a tick
// leaves by a frame more or less a block (its device's clock drifts against ours), and
// what lies too far behind the clock goes. Apart from the mixer so that its rule can be
// run against a server's pieces and clock without a server.
#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace bnk::platform::pulse {

class ProcessBacklog {
public:
    // `piece`: frames the server is asked to send at a time. A tick is to leave a piece
    // and half a block over at the least (the server may hand the last piece on late, and
    // its clock may be slow: then the backlog sits at that edge), and a piece more at
    // the most (the leftover swings by a piece between ticks: that is no drift).
    ProcessBacklog(std::size_t period, std::size_t piece)
        : period_(period), piece_(piece), low_(piece + period / 2), rest_(low_ + piece / 2), max_lag_(30 * period) {}

    struct Take {
        std::size_t skip = 0;    // the oldest frames to drop first
        std::size_t frames = 0;  // then the block's: a block, one more or one less; 0 before the start
    };

    // `avail`: frames waiting; `due`: the blocks the tick still mixes, this one among them.
    Take next(std::size_t avail, std::uint64_t due) {
        // What the tick leaves over: the backlog itself swings by a tick's blocks within a
        // tick, this is the same whatever its length.
        const auto left = [&] { return static_cast<float>(avail) - static_cast<float>(due * period_); };
        Take t;
        if (!primed_) {
            // The middle of the band is gathered first, so the server's bursts do not leave
            // gaps and its late pieces do not read as a drift (started at the band's low
            // edge, a clock that ran with ours was followed a frame a block under load);
            // what a long tick gathered beyond the middle goes before anything of it is heard.
            // Nothing is taken before the start, so what came since the tick before is what
            // the server sent in this one: beyond the tick's share it is a piece held back and
            // sent late with the next, which the ticks after it will not have. Counted in, a
            // start on such a tick left the backlog a piece under the middle, at the band's
            // low edge, and the first seconds were stretched a frame a block to fill it.
            if (avail != seen_) {
                const std::size_t came = seen_ < avail ? avail - seen_ : 0;
                burst_ = came > due * period_ ? came - due * period_ : 0;
                seen_ = avail;
            }
            const float typical = left() - static_cast<float>(burst_);
            if (typical < static_cast<float>(rest_)) return {};
            primed_ = true;
            fill_ = static_cast<float>(rest_);
            t.skip = static_cast<std::size_t>(typical - static_cast<float>(rest_));
            avail -= t.skip;
        }
        if (avail > max_lag_) {
            // Too far behind the clock: whole blocks go, the freshest stretch stays.
            const std::size_t n = (avail - max_lag_ + period_ - 1) / period_ * period_;
            t.skip += n;
            avail -= n;
            fill_ = static_cast<float>(rest_);
        }
        // Smoothed over about a second.
        fill_ += (left() - fill_) * (1.0f / 64.0f);
        t.frames = period_;
        if (fill_ > static_cast<float>(low_ + piece_) && avail > period_) ++t.frames;
        else if (fill_ < static_cast<float>(low_)) --t.frames;
        return t;
    }

    // What the block got of the `asked` frames: one that ran short starts over, and is a
    // gap in the recording (true).
    bool took(std::size_t got, std::size_t asked) {
        if (got < period_ - 1 || (got == period_ - 1 && asked == period_)) restart();
        return !primed_;
    }
    void restart() {
        primed_ = false;
        seen_ = kNothingSeen;
        burst_ = 0;
    }

    // The most a recording's ring is to hold.
    std::size_t capacity() const { return max_lag_ + 4 * period_; }

private:
    std::size_t period_, piece_, low_, rest_, max_lag_;
    bool primed_ = false;
    // Before the start: what was waiting at the last look, and what of the last tick's
    // pieces came beyond its share (none known at the first look).
    static constexpr std::size_t kNothingSeen = static_cast<std::size_t>(-1);
    std::size_t seen_ = kNothingSeen;
    std::size_t burst_ = 0;
    float fill_ = 0.0f;  // what ticks leave over, smoothed
};

}  // namespace bnk::platform::pulse
