// The render level keeper against a model of a sound server: a block of 480 frames comes
// every 10 ms, the thread wakes late now and then (often, on a loaded machine), the device
// plays at its own rate, and the servers' timing tells the hold between the capture and
// the device, which the wakes do not move. A start settles to its target in one
// correction; on the capture's clock nothing is slipped after, however late the wakes or
// however the seen level sways; a device on another clock is followed at its rate, the
// slips spread evenly; a margin lost is put back, a gap a dry device left and the margin
// it added are given back after a minute without, at the keeper's own rate, never cut or
// padded in one go.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <vector>

#include "engine/stream/render_level.hpp"

namespace bnk::test {
namespace {

using engine::RenderLevel;
using namespace std::chrono_literals;

// How the level is seen at second `t`, beside what is queued: a bias (the wakes' phase
// against the server's cycles).
using Sway = std::function<double(double t)>;

// A phase creeping over a block and a quarter in |period| seconds and wrapping.
Sway creeping(double period) {
    return [period](double t) {
        const double x = t / std::abs(period);
        const double frac = x - std::floor(x);
        return 300.0 - 600.0 * (period > 0 ? frac : 1.0 - frac);
    };
}

struct Device {
    double ppm = 0.0;            // its clock against the capture's
    double start_level = 672.0;  // frames queued when the first block comes
    double plays_from = 0.0;     // s: until then it holds what it is given (up to a buffer)
    Sway sway;
    bool loaded = false;         // a wake in four late, by up to 15 ms
    bool timed = true;           // the servers tell the hold
    double timed_from = 0.0;     //    from this second on
    double jump_at = -1.0;       // s: the server takes this much of what it holds (below
    double jump = -256.0;        //    zero), or holds it longer (above)
    double dry_at = -1.0;        // s: the device ran dry, and its gap added this much
    double gap = 1440.0;
    bool emptied = false;        //    or it played out all it held, the gap adding nothing
    int dries = 1;               //    so many times, two seconds apart, told only once it
                                 //    played on again (a few frames short each)
    double lost_at = -1.0;       // s: the capture lost a block the hold still counts
    bool remeasure = true;       //    (and the caller said so)
    double cushion_at = -1.0;    // s: the cushion becomes `cushion`
    std::uint32_t cushion = 720;
    double told_badly_at = -1.0; // s: for a second the hold is told 300 frames short
};

struct Run {
    std::uint64_t corrections = 0, dropped = 0, repeated = 0;
    std::uint32_t raised_at_end = 0, target_at_end = 0, held_at_end = 0;
    double lowest = 1e9, highest = -1e9;  // the queue before each block, once settled
    double late_lowest = 1e9, late_highest = -1e9;  // the same over the run's second half
    double queued_at_end = 0.0;
    std::uint32_t most_slips_in_a_second = 0;
    std::uint64_t slips_before = 0;  // slips before `count_from`
    std::uint32_t silence_after_start = 0;  // once settled
    std::uint64_t missed = 0;
    double settled_at = -1.0;  // s
};

Run run(const Device& d, std::chrono::seconds length, double count_from = 1e9) {
    RenderLevel level(480);
    platform::SteadyTime now{};
    level.settle(now);
    double queued = d.start_level;
    // The hold, from its own origin: it moves only with the device's clock and the
    // keeper's own steps.
    double hold = -5000.0 + queued;
    std::uint64_t seed = 12345;
    Run r;
    std::uint32_t slips_this_second = 0;
    bool settled = false;
    const auto blocks = length.count() * 100;
    for (std::int64_t block = 1; block <= blocks; ++block) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const bool is_late = d.loaded ? (seed >> 62) == 0 : (seed >> 60) == 0;
        const double late = is_late ? static_cast<double>((seed >> 40) % (d.loaded ? 720 : 192)) : 0.0;
        now += 10ms;
        const double t = static_cast<double>(block) * 0.01;
        const bool playing = t >= d.plays_from;
        if (d.cushion_at > 0 && t >= d.cushion_at && t < d.cushion_at + 0.005) level.set_cushion(d.cushion);
        // Played since the last block, at the device's rate; a late wake finds less.
        double played = playing ? 480.0 * (1.0 + d.ppm * 1e-6) : 0.0;
        if (d.jump_at > 0 && t >= d.jump_at && t < d.jump_at + 0.005) played -= d.jump;
        bool dry = false;
        for (int k = 0; k < d.dries && d.dry_at > 0; ++k) {
            const double at = d.dry_at + 2.0 * k;
            dry = dry || (t >= at && t < at + 0.005);
        }
        if (dry && !d.emptied && d.dries == 1) played -= d.gap;
        if (dry && d.emptied) played = queued;
        queued -= played;
        hold -= played;
        if (dry) level.ran_dry(now);
        if (d.lost_at > 0 && t >= d.lost_at && t < d.lost_at + 0.005) {
            hold += 480.0;
            if (d.remeasure) level.remeasure(now);
        }
        queued = std::max(queued, 0.0);
        const double seen = std::max(queued - late + (d.sway ? d.sway(t) : 0.0), 0.0);
        if (!settled && !level.settling()) r.settled_at = t;
        settled = settled || !level.settling();
        const bool told_badly = d.told_badly_at > 0 && t >= d.told_badly_at && t < d.told_badly_at + 1.0;
        const double told = hold - (told_badly ? 300.0 : 0.0);
        const auto step = level.observe(static_cast<std::uint64_t>(seen), d.timed && t >= d.timed_from ? std::optional<double>(told) : std::nullopt,
                                        now, playing);
        const double discard = std::min<double>(step.discard, 480.0);
        const double slip = step.slip > 0 ? 1.0 : step.slip < 0 ? -1.0 : 0.0;
        queued += step.silence + 480.0 - discard + slip;
        hold += step.silence + 480.0 - discard + slip;
        if (settled) r.silence_after_start += step.silence;
        if (!playing) {
            const double kept = std::min(queued, 2160.0);
            hold -= queued - kept;
            queued = kept;
        }
        level.applied(static_cast<std::uint32_t>(discard), step.silence, step.slip);
        slips_this_second += step.slip != 0;
        if (t < count_from) r.slips_before += step.slip != 0;
        if (block % 100 == 0) {
            r.most_slips_in_a_second = std::max(r.most_slips_in_a_second, slips_this_second);
            slips_this_second = 0;
        }
        if (!level.settling() && t > 8.0) {
            r.lowest = std::min(r.lowest, queued - 480.0);
            r.highest = std::max(r.highest, queued - 480.0);
        }
        if (2 * block > blocks) {
            r.late_lowest = std::min(r.late_lowest, queued - 480.0);
            r.late_highest = std::max(r.late_highest, queued - 480.0);
        }
    }
    r.corrections = level.corrections();
    r.missed = level.missed();
    r.dropped = level.dropped();
    r.repeated = level.repeated();
    r.raised_at_end = level.raised();
    r.target_at_end = level.target();
    r.held_at_end = level.held();
    r.queued_at_end = queued - 480.0;
    return r;
}

TEST(RenderLevelKeeper, SettlesOnceAndSlipsOnlyForAClockThatDiffersOrAMarginLost) {
    struct Case {
        const char* what;
        Device device;
        std::uint64_t corrections_at_most;
        std::uint64_t slips_at_least, slips_at_most;
        std::uint64_t missed = 0;  // the server's silent misses it tells
    } cases[] = {
        {"one clock", {}, 1, 0, 0},
        {"one clock, loaded", {.loaded = true}, 1, 0, 0},
        {"one clock, started far off", {.start_level = 2400.0}, 1, 0, 0},
        {"one clock, started far below", {.start_level = 0.0}, 1, 0, 0},
        // A server that holds what it is given for its first 1.5 s: the level then is its
        // buffer, not what it plays at.
        {"one clock, a server that starts late", {.start_level = 0.0, .plays_from = 1.5}, 1, 0, 0},
        {"one clock, seen through a creeping phase", {.sway = creeping(11.0)}, 1, 0, 0},
        {"one clock, a phase creeping the other way, loaded", {.sway = creeping(-7.0), .loaded = true}, 1, 0, 0},
        // Without the servers' timing the level is taken as it is seen.
        {"one clock, untimed", {.timed = false}, 1, 0, 0},
        // The margin it took is put back a frame repeated at a time (to the return band).
        {"one clock, a cycle the server took", {.jump_at = 40.0}, 1, 150, 256, 1},
        {"one clock, a cycle the server took, loaded", {.loaded = true, .jump_at = 40.0}, 1, 150, 256, 1},
        // A cycle held longer is delay, given back a minute later.
        {"one clock, a cycle the server held longer", {.jump_at = 40.0, .jump = 256.0}, 1, 150, 256, 1},
        // A second the servers' timing told badly moves nothing.
        {"one clock, a second told badly", {.told_badly_at = 40.0}, 1, 0, 0},
        // A block the capture lost that the hold still counts moves nothing.
        {"one clock, a block the capture lost", {.lost_at = 40.0}, 1, 0, 0},
        // 2880 frames over the ten minutes at 100 ppm, less the settling's share.
        {"a slow device", {.ppm = -100.0}, 1, 2500, 3000},
        {"a fast device", {.ppm = 100.0}, 1, 2500, 3000},
        // Under what is followed at once: followed from when the level crept out of its
        // band (1152 and 576 frames over the ten minutes).
        {"a device 40 ppm fast", {.ppm = 40.0}, 1, 900, 1200},
        {"a device 40 ppm fast, loaded", {.ppm = 40.0, .loaded = true}, 1, 900, 1200},
        {"a device 20 ppm slow", {.ppm = -20.0}, 1, 400, 600},
        {"a fast device, loaded", {.ppm = 300.0, .loaded = true}, 1, 7800, 8800},
        {"a slow device seen through a creeping phase", {.ppm = -100.0, .sway = creeping(11.0)}, 1, 2500, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run(c.device, 600s);
        EXPECT_LE(r.corrections, c.corrections_at_most);
        // Settled within its limit of playing (the stream plays silence until then), the
        // window it ends in included.
        const double limit = std::chrono::duration<double>(RenderLevel::kSettleLimit + RenderLevel::kSettleWindow).count();
        EXPECT_GE(r.settled_at, 0.0);
        EXPECT_LE(r.settled_at, c.device.plays_from + limit);
        EXPECT_EQ(r.missed, c.missed);
        EXPECT_GE(r.dropped + r.repeated, c.slips_at_least);
        EXPECT_LE(r.dropped + r.repeated, c.slips_at_most);
        // Only one way: a drift is never followed back and forth.
        EXPECT_TRUE(r.dropped == 0 || r.repeated == 0) << r.dropped << " dropped, " << r.repeated << " repeated";
        // Spread evenly: never more in a second than the drift's rate and the keeper's own.
        EXPECT_LE(r.most_slips_in_a_second,
                  static_cast<std::uint32_t>(std::abs(c.device.ppm) * 0.048 * 1.5) + RenderLevel::kFastRate + 1);
        EXPECT_EQ(r.silence_after_start, 0u);
        // The queue before each block stays near the target (4 ms above the cushion), as a
        // prompt wake sees it.
        EXPECT_GT(r.lowest, r.target_at_end - 3.0 * RenderLevel::kBand);
        EXPECT_LT(r.highest, r.target_at_end + 3.0 * RenderLevel::kBand);
        // Once the drift is known the level stands still: it does not climb out of its
        // band and get brought back over and over.
        EXPECT_LE(r.late_highest - r.late_lowest, static_cast<double>(RenderLevel::kReturnBand));
    }
}

// A device that ran dry: the gap it left and the margin it added are kept for a minute,
// then given back a frame at a time at the keeper's own rate (no cut, no settling again);
// what the keeper says it holds follows.
TEST(RenderLevelKeeper, GivesTheMarginBackAfterAMinuteWithoutRunningDry) {
    for (const bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "loaded" : "quiet");
        const auto before = run({.loaded = loaded, .dry_at = 30.0}, 85s);
        EXPECT_EQ(before.raised_at_end, RenderLevel::kRaise);
        EXPECT_LE(before.corrections, 1u);
        EXPECT_EQ(before.dropped + before.repeated, 0u);

        const auto after = run({.loaded = loaded, .dry_at = 30.0}, 300s, 90.0);
        EXPECT_EQ(after.raised_at_end, 0u);
        EXPECT_EQ(after.missed, 0u);  // the dry run was told
        EXPECT_LE(after.corrections, 1u);
        EXPECT_EQ(after.slips_before, 0u);
        EXPECT_EQ(after.repeated, 0u);
        // The gap goes; the raised margin only ever raised the target over a level above it.
        EXPECT_NEAR(static_cast<double>(after.dropped), 1440.0, RenderLevel::kBand);
        EXPECT_LE(after.most_slips_in_a_second, RenderLevel::kMoveRate + 1);
        EXPECT_EQ(after.silence_after_start, 0u);
        EXPECT_EQ(after.target_at_end, before.target_at_end - RenderLevel::kRaise);
        EXPECT_NEAR(static_cast<double>(after.held_at_end), after.target_at_end, RenderLevel::kBand);
    }
}

// A device that played out all it held is short of its level: it gets it back a frame
// repeated at a time at the fast rate, never a stretch of silence written in one go.
TEST(RenderLevelKeeper, PutsBackWhatADryDeviceLacksAFrameAtATime) {
    for (const bool loaded : {false, true}) {
        SCOPED_TRACE(loaded ? "loaded" : "quiet");
        const auto r = run({.loaded = loaded, .dry_at = 30.0, .emptied = true}, 120s);
        EXPECT_EQ(r.corrections, 1u);
        EXPECT_EQ(r.silence_after_start, 0u);
        EXPECT_EQ(r.dropped, 0u);
        EXPECT_GT(r.repeated, 0u);
        EXPECT_LE(r.most_slips_in_a_second, RenderLevel::kFastRate + 1);
        EXPECT_EQ(r.missed, 0u);
        EXPECT_NEAR(r.queued_at_end, r.target_at_end, RenderLevel::kBand);
    }
}

// A device that runs a few frames short again and again under load, told each time only
// once it played on: each time adds margin, and the level follows it at the fast rate, a
// frame at a time, until it no longer runs short; a minute later the margin goes back.
TEST(RenderLevelKeeper, PutsBackAMarginShortAtItsFastRate) {
    const auto during = run({.dry_at = 20.0, .dries = 8}, 40s);
    EXPECT_EQ(during.raised_at_end, 8 * RenderLevel::kRaise);
    EXPECT_GT(during.queued_at_end, during.target_at_end - RenderLevel::kBand);
    EXPECT_EQ(during.dropped, 0u);
    EXPECT_LE(during.repeated, 8 * RenderLevel::kRaise);
    EXPECT_LE(during.most_slips_in_a_second, RenderLevel::kFastRate + 1);
    EXPECT_EQ(during.silence_after_start, 0u);
    const auto after = run({.dry_at = 20.0, .dries = 8}, 240s);
    EXPECT_EQ(after.raised_at_end, 0u);
    EXPECT_NEAR(after.queued_at_end, after.target_at_end, RenderLevel::kBand);
}

// The hold counts a block the capture lost as if it came: told of the dropout, the keeper
// measures the capture's share anew and moves nothing; untold, it would cut the level
// by that block a minute later.
TEST(RenderLevelKeeper, MeasuresTheCapturesShareAnewAfterItsDropout) {
    const auto told = run({.lost_at = 40.0}, 200s);
    EXPECT_EQ(told.dropped + told.repeated, 0u);
    const auto untold = run({.lost_at = 40.0, .remeasure = false}, 200s);
    EXPECT_GT(untold.dropped, 300u);
}

// Servers slow to tell their timing (a loaded machine): the hold comes only partway into
// the settling or after it. Its origin is its own, so the capture side's share is measured
// from held windows: the level read is what is queued, and nothing is slipped for it.
TEST(RenderLevelKeeper, MeasuresTheCapturesShareFromTheFirstHoldToldWhenItComes) {
    for (const double from : {0.05, 0.3, 5.0, 30.0}) {
        SCOPED_TRACE(from);
        const auto r = run({.timed_from = from}, 120s);
        EXPECT_EQ(r.corrections, 1u);
        EXPECT_EQ(r.dropped + r.repeated, 0u);
        EXPECT_NEAR(static_cast<double>(r.held_at_end), r.queued_at_end, 100.0);
    }
}

// A cushion that grows (a safety buffer raised) is followed a frame at a time, never padded
// with a block of silence.
TEST(RenderLevelKeeper, FollowsANewCushionAFrameAtATime) {
    for (const bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "timed" : "untimed");
        const auto r = run({.timed = timed, .cushion_at = 20.0}, 60s);
        EXPECT_EQ(r.silence_after_start, 0u);
        EXPECT_NEAR(static_cast<double>(r.repeated), 240.0, RenderLevel::kReturnBand);
        EXPECT_EQ(r.dropped, 0u);
        EXPECT_LE(r.most_slips_in_a_second, RenderLevel::kFastRate + 1);
        EXPECT_EQ(r.corrections, 1u);
        EXPECT_NEAR(r.held_at_end, r.target_at_end, RenderLevel::kReturnBand);
    }
}

// A cushion that shrinks (a safety buffer lowered to none) is followed at once, also within
// the minute after a dry run: the margin that run added stays in the target, the cushion's
// frames go, a frame at a time.
TEST(RenderLevelKeeper, FollowsALowerCushionAlsoAfterADryRun) {
    for (const double dry_at : {-1.0, 20.0}) {
        SCOPED_TRACE(dry_at > 0 ? "after a dry run" : "no dry run");
        const auto r = run({.dry_at = dry_at, .gap = 0.0, .cushion_at = 25.0, .cushion = 0}, 40s);
        EXPECT_EQ(r.silence_after_start, 0u);
        EXPECT_EQ(r.raised_at_end, dry_at > 0 ? RenderLevel::kRaise : 0u);
        EXPECT_GE(r.dropped, 480u - RenderLevel::kRaise - RenderLevel::kReturnBand);
        EXPECT_EQ(r.repeated, 0u);
        EXPECT_LE(r.most_slips_in_a_second, RenderLevel::kFastRate + 1);
        EXPECT_NEAR(r.held_at_end, r.target_at_end, RenderLevel::kReturnBand);
    }
}

}  // namespace
}  // namespace bnk::test
