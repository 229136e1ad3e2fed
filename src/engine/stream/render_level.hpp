#pragma once
// How full a render device thread keeps the way to its device. The level is what is
// queued toward the device (the ring's unread frames plus what the device still holds)
// at the moment fresh audio joins it: its low point, which has to stay above zero for
// the device never to run dry, and above which every frame is delay.
//
// The keeper averages the level over a window and steers it to a target. While a stream
// settles (its first second, and again after the device ran dry) it corrects in one go:
// it throws away the excess from the ring or writes the shortfall as silence. After that
// the level moves only when the device's clock and the capture's drift apart, and is
// followed a frame at a time: one frame dropped or repeated at the quietest point of
// what is being written, never a block cut or padded.
//
// Once settled it judges the mean of the last kHistory windows, not one window: a sound
// server that takes its audio in cycles of its own shows the level through a phase that
// creeps against the capture's and wraps, a sway of up to a block every few seconds with
// no drift under it (seen on PulseAudio's null sinks, all on one clock), which a single
// window would follow and then follow back. The mean is held where it sat against the
// target when the history first filled (the settling measured through one phase of that
// sway); a late block or a slow wake moves it by less than the band, and only a drift or
// a new target takes it out. Nothing here allocates.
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
    // takes); the band around the target within which it is left alone once settled (5 ms:
    // a level that moved once, when a device or the capture changed its pace, is still safe
    // and costs little; only a drift leaves it), and while settling (1 ms); how much a dry
    // device adds to the margin (2 ms) and the most it adds (20 ms).
    static constexpr std::uint32_t kMargin = 192;
    static constexpr std::uint32_t kOneClockMargin = 144;
    static constexpr std::uint32_t kBand = 240;
    static constexpr std::uint32_t kSettleBand = 48;
    static constexpr std::uint32_t kRaise = 96;
    static constexpr std::uint32_t kMaxRaise = 960;
    // The settling time, the window while settling and the window after.
    static constexpr std::chrono::milliseconds kSettle{1000};
    static constexpr std::chrono::milliseconds kSettleWindow{200};
    static constexpr std::chrono::milliseconds kWindow{1000};
    // The most frames dropped or repeated in one window (1 ms a second), and how many
    // windows in a row must show the same drift before it is followed.
    static constexpr std::uint32_t kMaxSlips = 48;
    static constexpr std::size_t kPersist = 3;
    // Windows whose mean is judged (longer than the sway's cycle), and how close a
    // followed drift is brought back (the sway leaves that much in the mean).
    static constexpr std::size_t kHistory = 16;
    static constexpr std::uint32_t kReturnBand = 96;
    // The most the mean may sit off the target once settled and still be left there (a
    // block: the sway, and the settling's view through one phase of it).
    static constexpr std::uint32_t kMaxOffset = 480;

    // `cushion`: frames the caller wants kept beyond the margin (what the device takes at
    // a time, or the safety buffer when that is larger).
    explicit RenderLevel(std::uint32_t cushion = 0, std::uint32_t margin = kMargin) : cushion_(cushion), margin_(margin) {}

    std::uint32_t target() const { return cushion_ + margin_ + raise_; }
    void set_cushion(std::uint32_t cushion) { cushion_ = cushion; }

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
    // One observation of the level; returns what to do before writing.
    Step observe(std::uint64_t level, platform::SteadyTime now);
    // The caller applied this many of the frames the last step asked for (discards and
    // silence) or this slip; what is left stays asked for.
    void applied(std::uint32_t discarded, std::uint32_t silence, int slip);

    bool settling() const { return settling_; }
    // Frames dropped and repeated since the stream settled.
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t repeated() const { return repeated_; }

private:
    std::uint32_t cushion_;
    std::uint32_t margin_;
    std::uint32_t raise_ = 0;
    bool started_ = false;
    bool settling_ = false;
    platform::SteadyTime settle_start_{};
    platform::SteadyTime window_start_{};
    std::uint64_t window_sum_ = 0;
    std::uint64_t window_count_ = 0;
    std::uint32_t discard_ = 0;
    std::uint32_t silence_ = 0;
    std::int64_t slips_ = 0;    // positive: frames to drop
    bool correcting_ = false;  // a correction was asked for in this window
    std::size_t seen_ = 0;   // windows in a row out of the band on one side
    int side_ = 0;           // that side: 1 above, -1 below
    bool returning_ = false;  // following a drift back to the target
    // The last windows' means (frames, each moved by the slips applied since), the next
    // slot and how many are held; how far from the target their mean sat when they first
    // filled.
    std::array<std::int64_t, kHistory> history_{};
    std::size_t history_at_ = 0;
    std::size_t history_n_ = 0;
    std::optional<std::int64_t> offset_;
    std::uint64_t dropped_ = 0;
    std::uint64_t repeated_ = 0;
};

// Drops the quietest frame of `frames` interleaved frames of `ch` channels in place
// (never the first or the last); returns the frames left.
std::size_t drop_quietest_frame(std::span<float> samples, std::size_t frames, std::uint32_t ch);
// Repeats the quietest frame of `frames` in place (the new frame lies halfway between it
// and the next); `samples` has room for one frame more. Returns the frames now held.
std::size_t repeat_quietest_frame(std::span<float> samples, std::size_t frames, std::uint32_t ch);

}  // namespace bnk::engine
