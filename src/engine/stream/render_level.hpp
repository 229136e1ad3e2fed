#pragma once
// How full a render device thread keeps the way to its device. The level is what is
// queued toward the device (the ring's unread frames plus what the device still holds)
// at the moment fresh audio joins it: its low point, which has to stay above zero for
// the device never to run dry, and above which every frame is delay.
//
// What the thread sees of the level at its wake moves with when it and the capture run:
// a late wake finds less queued, a late capture hands its block over late. Where both
// the capture's server and the device's tell where their streams are on their own clocks,
// the keeper reads the level through the hold, which does not move with wakes: the frames
// between the frame the capture takes in now and the frame the device plays now, less
// what the keeper took out itself. The level is the hold less what the capture side keeps
// of it, as the most prompt wakes saw it while settling; on one clock the hold moves only when the server
// misses (a dry device adds its gap), on two it moves at their rate difference.
//
// The stream settles once, at its first audio: the level is corrected in one go (the
// excess thrown away from the ring, a shortfall written as silence) once three windows in
// a row agree, as a server still filling its own buffer moves the level for a while, or
// within kSettleLimit as the windows are; the caller plays silence in the audio's place
// until then. After that nothing is cut or padded again. Every move of the level is a
// frame dropped or repeated at the quietest point of what is being written, spread evenly:
// - a drift, the rate difference of the two clocks measured over up to a minute of
//   windows, is followed at that rate (one too small to tell from the servers' wander at
//   once, from when the level crept out of its band by it);
// - a level off the target by more than kBand for kPersist windows is brought back at the
//   keeper's own rates: below it (a margin a server's miss took, a margin a dry device
//   added) at kFastRate; above it (a gap a dry device left) at kMoveRate, once the device
//   played kGiveBack without running dry; a changed cushion is followed at once.
// A dry device adds kRaise to the margin, which goes back after kGiveBack without. Nothing
// here allocates.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "platform/clock.hpp"

namespace bnk::engine {

class RenderLevel {
public:
    // Margin above the cushion the level aims at (4 ms; 5 ms where the device plays on the
    // recording's own clock, a cycle at a time: the level there counts the graph's cycle,
    // taken from the stream before its sink plays it, which keeps nothing from running dry;
    // at 3 ms the stream ran dry within seconds of the settling, most often at its own
    // correction, whose gap left the level above its band); how much a dry device adds to
    // the margin (2 ms) and the most it adds (20 ms).
    static constexpr std::uint32_t kMargin = 192;
    static constexpr std::uint32_t kOneClockMargin = 240;
    // How much later than the most prompt a block of a recording handed over in pieces can
    // come whole: a block.
    static constexpr std::uint32_t kHandOverSwing = 480;
    static constexpr std::uint32_t kRaise = 96;
    static constexpr std::uint32_t kMaxRaise = 960;
    // The window while settling, how many in a row must agree and how far apart they may
    // be, how close to the target a settling leaves the level, and how long a settling may
    // wait for agreeing windows before it takes the windows since its last correction as
    // they are (the stream plays silence while it settles: it ends within seconds).
    static constexpr std::chrono::milliseconds kSettleWindow{200};
    static constexpr std::size_t kAgreeing = 3;
    static constexpr std::uint32_t kAgree = 96;
    static constexpr std::uint32_t kSettleBand = 48;
    static constexpr std::chrono::milliseconds kSettleLimit{1500};
    // The most corrections one settling makes.
    static constexpr std::uint32_t kSettleCorrections = 1;
    // The window once settled.
    static constexpr std::chrono::milliseconds kWindow{1000};
    // The band around the target the level is left in (3 ms), and how near a move brings
    // it back.
    static constexpr std::uint32_t kBand = 144;
    static constexpr std::uint32_t kReturnBand = 48;
    // How many windows in a row the level must be out of the band before it is moved.
    static constexpr std::size_t kPersist = 3;
    // The keeper's own rates (frames a second): a level above its band given back (20 ms
    // in under two minutes), and a level short of its margin put back or a changed cushion
    // followed (1 ms a second: a margin short runs dry again under load).
    static constexpr std::uint32_t kMoveRate = 12;
    static constexpr std::uint32_t kFastRate = 48;
    // Drift: the windows it is measured over, the fewest it is judged from, the least
    // followed (50 ppm: on one clock the servers' timing wanders by half a millisecond over
    // a minute, which reads as up to 1 frame a second over this many windows) and the most
    // (1000 ppm).
    static constexpr std::size_t kHistory = 60;
    static constexpr std::size_t kDriftWindows = 30;
    static constexpr double kMinDrift = 2.4;
    static constexpr double kMaxDrift = 48.0;
    // The least drift followed once the level crept out of its band by it (10 ppm), and
    // the share of the way out the drift must make up to be taken for its cause.
    static constexpr double kLeastDrift = 0.48;
    static constexpr double kCreptShare = 0.25;
    // A change of the level over two windows larger than this is a step (a miss of the
    // server, a gap), not a drift (1000 ppm moves it by 96 frames in two): the drift is
    // measured anew from it.
    static constexpr std::uint32_t kStep = 128;
    // The most frames dropped or repeated in one window.
    static constexpr std::uint32_t kMaxSlips = static_cast<std::uint32_t>(kMaxDrift) + kFastRate;
    // How long the device must play without running dry before a margin it added, or a gap
    // it left, goes back.
    static constexpr std::chrono::seconds kGiveBack{60};
    static constexpr std::chrono::seconds kRemeasure{2};

    // `cushion`: frames the caller wants kept beyond the margin (what the device takes at
    // a time, or the safety buffer when that is larger).
    explicit RenderLevel(std::uint32_t cushion = 0, std::uint32_t margin = kMargin) : cushion_(cushion), margin_(margin) {}

    std::uint32_t target() const { return cushion_ + margin_ + raise_; }
    void set_cushion(std::uint32_t cushion) { cushion_ = cushion; }
    // What the level keeps a fresh block behind: the target while settling, then the
    // last windows' mean.
    std::uint32_t held() const;

    // What to do with the audio about to be written.
    struct Step {
        std::uint32_t discard = 0;  // frames to throw away from the ring first
        std::uint32_t silence = 0;  // frames of silence to write first
        int slip = 0;               // -1 drop one frame, +1 repeat one, 0 neither
    };

    // Starts settling (the first audio of a stream).
    void settle(platform::SteadyTime now);
    // The device ran dry: a little more margin, given back after kGiveBack without. What
    // the gap left the level short of, or above, is moved back at the keeper's rates like
    // any other change, never in one go.
    void ran_dry(platform::SteadyTime now);
    // A dropout elsewhere on the way (the capture lost audio): the hold then counts frames
    // that never came, and the capture side's share is measured anew over kRemeasure,
    // nothing moved meanwhile.
    void remeasure(platform::SteadyTime now);
    // One observation; returns what to do before writing. `level`: what the thread sees
    // queued ahead of the fresh audio. `hold`: the hold from the servers' timing (frames,
    // any origin, less what the keeper took out), where both streams tell it; without it
    // the level is taken as it is seen. `playing`: the device plays what it holds (false:
    // nothing is measured now).
    Step observe(std::uint64_t level, std::optional<double> hold, platform::SteadyTime now, bool playing = true);
    Step observe(std::uint64_t level, platform::SteadyTime now, bool playing = true) {
        return observe(level, std::nullopt, now, playing);
    }
    // The caller applied this many of the frames the last step asked for (discards and
    // silence) or this slip; what is left stays asked for.
    void applied(std::uint32_t discarded, std::uint32_t silence, int slip);

    bool settling() const { return settling_; }
    // Frames dropped and repeated since the stream started, and the corrections made in
    // one go (while settling).
    std::uint64_t dropped() const { return dropped_; }
    std::uint64_t repeated() const { return repeated_; }
    std::uint64_t corrections() const { return corrections_; }
    // The margin a dry device added (frames), and the drift followed (frames a second the
    // device takes fewer than the capture gives; negative: more).
    std::uint32_t raised() const { return raise_; }
    // Times the level left its band with no dry run told (a server's silent miss).
    std::uint64_t missed() const { return missed_; }
    double drift() const { return drift_; }

private:
    void start_settling(platform::SteadyTime now);
    void settle_window(std::int64_t mean, double offset, platform::SteadyTime now);
    void held_window(double mean, platform::SteadyTime now);

    std::uint32_t cushion_;
    std::uint32_t margin_;
    std::uint32_t raise_ = 0;
    bool started_ = false;
    bool settling_ = false;
    platform::SteadyTime settle_start_{};
    platform::SteadyTime window_start_{};
    platform::SteadyTime last_dry_{};
    platform::SteadyTime last_seen_{};
    bool dried_ = false;  // ran dry since the margin last went back
    double window_sum_ = 0.0;
    std::uint64_t window_count_ = 0;
    std::optional<double> window_max_;
    std::uint32_t discard_ = 0;
    std::uint32_t silence_ = 0;
    bool correcting_ = false;  // a correction was asked for in this window
    // The capture side's share of the hold, (level - hold) summed while settling, and
    // fixed when it ends; whether the hold is read.
    double offset_sum_ = 0.0;
    std::uint64_t offset_count_ = 0;
    double offset_ = 0.0;
    bool timed_ = false;
    std::optional<platform::SteadyTime> remeasure_until_;
    // Settling: the last windows' levels with the capture side's share each saw, and the
    // last second's windows (for a settling that finds none to agree).
    std::array<std::pair<std::int64_t, double>, kAgreeing> agree_{};
    std::size_t agree_n_ = 0;
    std::array<std::pair<std::int64_t, double>, 5> recent_{};
    std::size_t recent_n_ = 0;
    // Settled: the last window's mean, the windows of the level with the keeper's own
    // slips put back (what the clocks alone did), the drift followed, whether a move back
    // to the target runs and how fast, and the slips due (positive: to drop) and asked.
    double last_mean_ = 0.0;
    bool have_mean_ = false;
    std::array<double, kHistory> history_{};
    std::size_t history_at_ = 0;
    std::size_t history_n_ = 0;
    double drift_ = 0.0;
    double drift_taken_ = 0.0;  // the least it was taken up at
    double move_rate_ = 0.0;
    bool fast_ = false;
    std::size_t out_ = 0;  // windows in a row out of the band, on side `out_side_`
    int out_side_ = 0;
    std::uint32_t held_cushion_ = 0;
    // The last dry run, step or end of settling: a level above the target waits kGiveBack
    // from it.
    platform::SteadyTime last_event_{};
    double due_ = 0.0;
    std::uint64_t dropped_ = 0;
    std::uint64_t repeated_ = 0;
    std::uint64_t corrections_ = 0;
    std::uint64_t missed_ = 0;
    std::size_t since_step_ = kHistory;  // windows since the last step
};

// Drops the quietest frame of `frames` interleaved frames of `ch` channels in place
// (never the first or the last); returns the frames left.
std::size_t drop_quietest_frame(std::span<float> samples, std::size_t frames, std::uint32_t ch);
// Repeats the quietest frame of `frames` in place (the new frame lies halfway between it
// and the next); `samples` has room for one frame more. Returns the frames now held.
std::size_t repeat_quietest_frame(std::span<float> samples, std::size_t frames, std::uint32_t ch);

}  // namespace bnk::engine
