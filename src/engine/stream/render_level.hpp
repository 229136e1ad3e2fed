#pragma once
// How full a render device thread keeps the way to its device. The level is what is
// queued toward the device (the ring's unread frames plus what the device still holds)
// at the moment fresh audio joins it: its low point, which has to stay above zero for
// the device never to run dry, and above which every frame is delay.
//
// The keeper averages the level over windows and steers it to a target. While a stream
// settles (its start, and again after the device ran dry) it corrects in one go: it
// throws away the excess from the ring or writes the shortfall as silence. It measures
// only while the device plays (a server that has not started yet holds whatever it was
// given, which is no level), and corrects only once three windows in a row agree: at the
// start a server still filling its own buffer moves the level for a while, and a
// correction made then was followed as drift for a minute after. The settling ends at
// the first windows that agree on the target.
//
// After that the level moves for three reasons, told apart over the last kHistory
// windows' means:
// - a server that takes its audio in cycles of its own shows the level through a phase
//   that creeps against the capture's and wraps, a sway of up to a block every few
//   seconds with nothing under it (PulseAudio's null sinks, all on one clock): the mean
//   is held where it sat against the target when the history first filled;
// - a step, where a server on the capture's clock lost or gained a cycle of what it held
//   (PipeWire's graph under load, telling nothing): a jump between two windows larger than
//   any clock moves the level in one; a step up stays where it left the level (no cut), a
//   step down is margin lost and is put back as a drift is;
// - a drift, where the device's clock and the capture's differ: what is left once steps
//   are taken out, and it is followed a frame at a time, one frame dropped or repeated at
//   the quietest point of what is being written, never a block cut or padded.
// The margin a dry device added goes back after kGiveBack without running dry, and a
// cushion that changed is followed, both a frame at a time as a drift is. Nothing here
// allocates.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/clock.hpp"

namespace bnk::engine {

class RenderLevel {
public:
    // Margin above the cushion the level aims at (4 ms; 3 ms where the device plays on the
    // recording's own clock, a cycle at a time, so a block reaches it in step with what it
    // takes); the band around the held level within which it is left alone once settled
    // (5 ms: only a drift leaves it), and while settling (1 ms); how much a dry device adds
    // to the margin (2 ms) and the most it adds (20 ms).
    static constexpr std::uint32_t kMargin = 192;
    static constexpr std::uint32_t kOneClockMargin = 144;
    static constexpr std::uint32_t kBand = 240;
    static constexpr std::uint32_t kSettleBand = 48;
    static constexpr std::uint32_t kRaise = 96;
    static constexpr std::uint32_t kMaxRaise = 960;
    // The window while settling, how many in a row must agree and how far apart they may
    // be (the sway within 600 ms, and a late block), and how long a settling may wait for
    // them before it takes the last second as it is.
    static constexpr std::chrono::milliseconds kSettleWindow{200};
    static constexpr std::size_t kAgreeing = 3;
    static constexpr std::uint32_t kAgree = 96;
    static constexpr std::chrono::milliseconds kSettleLimit{5000};
    // The most corrections one settling makes: one, and one more where the device took a
    // correction only in part (a server that started playing under it) and the level is
    // still out of kBand.
    static constexpr std::uint32_t kSettleCorrections = 2;
    // The window once settled.
    static constexpr std::chrono::milliseconds kWindow{1000};
    // The most frames dropped or repeated in one window (1 ms a second), and how many
    // windows in a row must show the same drift before it is followed.
    static constexpr std::uint32_t kMaxSlips = 48;
    static constexpr std::size_t kPersist = 3;
    // Windows whose mean is judged (longer than the sway's cycle), and how close a
    // followed drift is brought back (the sway leaves that much in the mean).
    static constexpr std::size_t kHistory = 16;
    static constexpr std::uint32_t kReturnBand = 96;
    // The most the mean may sit off the target once settled and still be held there (a
    // block: the sway, and the settling's view through one phase of it); further off, the
    // stream settles again.
    static constexpr std::uint32_t kMaxOffset = 480;
    // A change of the window mean larger than this from one window to the next is a step
    // (a clock 1000 ppm off moves it by 48 frames a window; the sway by a block at most
    // where it wraps, and back).
    static constexpr std::uint32_t kStep = 128;
    // How many windows the level must stay where a step took it before it is held there
    // (longer than a sway's swing, which goes back).
    static constexpr std::size_t kStepHold = 4;
    // How long the device must play without running dry before a margin it added goes back
    // (a step, kRaise, at a time).
    static constexpr std::chrono::seconds kGiveBack{60};

    // `cushion`: frames the caller wants kept beyond the margin (what the device takes at
    // a time, or the safety buffer when that is larger).
    explicit RenderLevel(std::uint32_t cushion = 0, std::uint32_t margin = kMargin) : cushion_(cushion), margin_(margin) {}

    std::uint32_t target() const { return cushion_ + margin_ + raise_; }
    void set_cushion(std::uint32_t cushion) { cushion_ = cushion; }
    // What the level keeps a fresh block behind: the target while settling, then the
    // mean of the last windows.
    std::uint32_t held() const;

    // What to do with the audio about to be written.
    struct Step {
        std::uint32_t discard = 0;  // frames to throw away from the ring first
        std::uint32_t silence = 0;  // frames of silence to write first
        int slip = 0;               // -1 drop one frame, +1 repeat one, 0 neither
    };

    // Starts settling (the first audio of a stream).
    void settle(platform::SteadyTime now);
    // The device ran dry: a little more margin, and settling again.
    void ran_dry(platform::SteadyTime now);
    // One observation of the level; returns what to do before writing. `playing`: the
    // device plays what it holds (false: the level is not measured now).
    Step observe(std::uint64_t level, platform::SteadyTime now, bool playing = true);
    // The caller applied this many of the frames the last step asked for (discards and
    // silence) or this slip; what is left stays asked for.
    void applied(std::uint32_t discarded, std::uint32_t silence, int slip);

    bool settling() const { return settling_; }
    // Frames dropped and repeated since the stream started, and the corrections made in
    // one go (while settling).
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t repeated() const { return repeated_; }
    std::uint64_t corrections() const { return corrections_; }
    // The margin a dry device added (frames).
    std::uint32_t raised() const { return raise_; }

private:
    void start_settling(platform::SteadyTime now);
    void settle_window(std::int64_t mean, platform::SteadyTime now);
    void held_window(std::int64_t mean, platform::SteadyTime now);

    std::uint32_t cushion_;
    std::uint32_t margin_;
    std::uint32_t raise_ = 0;
    bool started_ = false;
    bool settling_ = false;
    platform::SteadyTime settle_start_{};
    platform::SteadyTime window_start_{};
    platform::SteadyTime last_dry_{};
    std::uint64_t window_sum_ = 0;
    std::uint64_t window_count_ = 0;
    std::uint32_t discard_ = 0;
    std::uint32_t silence_ = 0;
    std::int64_t slips_ = 0;    // positive: frames to drop
    bool correcting_ = false;  // a correction was asked for in this window
    // Settling: the last windows' means since a correction, the corrections made and the
    // last second's windows (for a settling that finds none to agree).
    std::array<std::int64_t, kAgreeing> agree_{};
    std::size_t agree_n_ = 0;
    std::uint32_t settle_corrections_ = 0;
    std::array<std::int64_t, 5> recent_{};
    std::size_t recent_n_ = 0;
    // Settled: the target the level was held against, frames still to move for a change
    // of it (positive: to drop), windows in a row out of the band on one side, that side
    // (1 above, -1 below), and whether a drift is being followed back.
    std::uint32_t held_target_ = 0;
    std::int64_t move_ = 0;
    std::size_t seen_ = 0;
    int side_ = 0;
    bool returning_ = false;
    // The last windows' means (frames, each moved by the slips applied since), the next
    // slot and how many are held; how far from the target their mean is held (set when
    // they first filled), and the steps taken into it since.
    std::array<std::int64_t, kHistory> history_{};
    std::size_t history_at_ = 0;
    std::size_t history_n_ = 0;
    std::optional<std::int64_t> offset_;
    // A jump of the window mean not yet told from the sway: the mean before it, after it,
    // and the windows since that stayed there.
    struct Jump {
        std::int64_t base = 0;
        std::int64_t level = 0;
        std::size_t seen = 0;
    };
    std::optional<Jump> step_;
    // The mean before the last jump, and the windows since: a jump back to it soon ends a
    // swing of the sway.
    std::optional<std::int64_t> swing_from_;
    std::size_t swing_age_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t repeated_ = 0;
    std::uint64_t corrections_ = 0;
};

// Drops the quietest frame of `frames` interleaved frames of `ch` channels in place
// (never the first or the last); returns the frames left.
std::size_t drop_quietest_frame(std::span<float> samples, std::size_t frames, std::uint32_t ch);
// Repeats the quietest frame of `frames` in place (the new frame lies halfway between it
// and the next); `samples` has room for one frame more. Returns the frames now held.
std::size_t repeat_quietest_frame(std::span<float> samples, std::size_t frames, std::uint32_t ch);

}  // namespace bnk::engine
