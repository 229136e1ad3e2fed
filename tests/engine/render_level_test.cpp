// The render level keeper against a model of a sound server: a block of 480 frames comes
// every 10 ms (late by up to 4 ms now and then), the device plays at its own rate, and
// what the keeper sees of the level sways as a server's cycles make it. A start settles to
// its target in one correction, a stream on the capture's clock is never slipped after,
// whatever the sway, a slow start or a cycle the server gained, but for the margin a cycle
// the server lost took (put back a frame at a time); a device on another clock is followed
// a frame at a time; a device that ran dry gets more margin, and gets it back, a frame at
// a time, after a minute without.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "engine/stream/render_level.hpp"

namespace bnk::test {
namespace {

using engine::RenderLevel;
using namespace std::chrono_literals;

// How the level is seen at second `t`, beside what is queued: a bias.
using Sway = std::function<double(double t)>;

// A phase creeping over a block and a quarter in |period| seconds and wrapping (the
// server's timing against the capture's), around the level queued.
Sway creeping(double period) {
    return [period](double t) {
        const double x = t / std::abs(period);
        const double frac = x - std::floor(x);
        return 300.0 - 600.0 * (period > 0 ? frac : 1.0 - frac);
    };
}
// A block more seen for three seconds every ten (PulseAudio's reckoning of its null sink
// against the capture's phase).
Sway episodes() {
    return [](double t) { return std::fmod(t, 10.0) >= 6.0 && std::fmod(t, 10.0) < 9.0 ? 240.0 : 0.0; };
}

struct Device {
    double ppm = 0.0;            // its clock against the capture's
    double start_level = 672.0;  // frames queued when the first block comes
    double plays_from = 0.0;     // s: until then it holds what it is given (up to a buffer)
    Sway sway;
    double lost_at = -1.0;       // s: the server loses a cycle of what it holds then
    double lost = 256.0;         // frames it loses (below zero: gains)
    double dry_at = -1.0;        // s: a stall takes this much more than the level holds
};

struct Run {
    std::uint64_t corrections = 0, dropped = 0, repeated = 0;
    std::uint32_t raised_at_end = 0, target_at_end = 0, held_at_end = 0;
    double lowest = 1e9, highest = -1e9;  // the queue before each block, once settled
    double queued_at_end = 0.0;
};

Run run(const Device& d, std::chrono::seconds length) {
    RenderLevel level(480);
    platform::SteadyTime now{};
    level.settle(now);
    double queued = d.start_level;
    std::uint64_t seed = 12345;
    Run r;
    const auto blocks = length.count() * 100;
    for (std::int64_t block = 1; block <= blocks; ++block) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const double late = (seed >> 60) == 0 ? static_cast<double>((seed >> 40) % 192) : 0.0;
        now += 10ms;
        const double t = static_cast<double>(block) * 0.01;
        const bool playing = t >= d.plays_from;
        // Played since the last block, at the device's rate; a late block finds less.
        if (playing) queued -= 480.0 * (1.0 + d.ppm * 1e-6);
        if (d.lost_at > 0 && t >= d.lost_at && t < d.lost_at + 0.005) queued -= d.lost;
        if (d.dry_at > 0 && t >= d.dry_at && t < d.dry_at + 0.005) {
            queued = 0.0;
            level.ran_dry(now);
        }
        queued = std::max(queued, 0.0);
        const double seen = std::max(queued - late + (d.sway ? d.sway(t) : 0.0), 0.0);
        const auto step = level.observe(static_cast<std::uint64_t>(seen), now, playing);
        queued -= std::min<double>(step.discard, 480.0);
        queued += step.silence + 480.0 + (step.slip > 0 ? 1.0 : step.slip < 0 ? -1.0 : 0.0);
        if (!playing) queued = std::min(queued, 2160.0);
        level.applied(std::min<std::uint32_t>(step.discard, 480), step.silence, step.slip);
        if (!level.settling() && t > 8.0) {
            r.lowest = std::min(r.lowest, queued - 480.0);
            r.highest = std::max(r.highest, queued - 480.0);
        }
    }
    r.corrections = level.corrections();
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
    } cases[] = {
        {"one clock", {}, 1, 0, 0},
        {"one clock, started far off", {.start_level = 2400.0}, 1, 0, 0},
        {"one clock, started far below", {.start_level = 0.0}, 1, 0, 0},
        // A server that holds what it is given for its first 1.5 s: the level then is its
        // buffer, not what it plays at.
        {"one clock, a server that starts late", {.start_level = 0.0, .plays_from = 1.5}, 1, 0, 0},
        {"one clock, seen through a creeping phase", {.sway = creeping(11.0)}, 1, 0, 0},
        {"one clock, a phase creeping the other way", {.sway = creeping(-7.0)}, 1, 0, 0},
        {"one clock, a block more seen now and then", {.sway = episodes()}, 1, 0, 0},
        // The margin it took is put back a frame repeated at a time (to the return band).
        {"one clock, a cycle the server lost", {.lost_at = 40.0}, 1, 128, 256},
        {"one clock, a cycle lost, a block more seen now and then", {.sway = episodes(), .lost_at = 40.0}, 1, 128, 256},
        {"one clock, a cycle the server gained", {.lost_at = 40.0, .lost = -256.0}, 1, 0, 0},
        // 2880 frames over the ten minutes at 100 ppm, less what is within the band.
        {"a slow device", {.ppm = -100.0}, 1, 2500, 3000},
        {"a fast device", {.ppm = 100.0}, 1, 2500, 3000},
        {"a slow device seen through a creeping phase", {.ppm = -100.0, .sway = creeping(11.0)}, 1, 2400, 3000},
        {"a fast device, a block more seen now and then", {.ppm = 100.0, .sway = episodes()}, 1, 2200, 3000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto r = run(c.device, 600s);
        EXPECT_LE(r.corrections, c.corrections_at_most);
        EXPECT_GE(r.dropped + r.repeated, c.slips_at_least);
        EXPECT_LE(r.dropped + r.repeated, c.slips_at_most);
        // Only one way: a drift is never followed back and forth.
        EXPECT_TRUE(r.dropped == 0 || r.repeated == 0) << r.dropped << " dropped, " << r.repeated << " repeated";
        // The queue before each block stays near the target (4 ms above the cushion).
        EXPECT_GT(r.lowest, r.target_at_end - 3.0 * RenderLevel::kBand);
        EXPECT_LT(r.highest, r.target_at_end + 3.0 * RenderLevel::kBand);
    }
}

// A device that ran dry: the gap, one correction to the raised target and, after a minute
// of playing without running dry, the margin back, dropped a frame at a time (no cut);
// what the keeper says it holds follows.
TEST(RenderLevelKeeper, GivesTheMarginBackAfterAMinuteWithoutRunningDry) {
    for (const auto& sway : {Sway{}, creeping(11.0)}) {
        SCOPED_TRACE(sway ? "through a creeping phase" : "plain");
        const auto before = run({.sway = sway, .dry_at = 30.0}, 50s);
        EXPECT_EQ(before.raised_at_end, RenderLevel::kRaise);
        EXPECT_LE(before.corrections, 1 + RenderLevel::kSettleCorrections);
        EXPECT_EQ(before.dropped + before.repeated, 0u);
        EXPECT_NEAR(before.held_at_end, before.target_at_end, RenderLevel::kMaxOffset);

        const auto after = run({.sway = sway, .dry_at = 30.0}, 120s);
        EXPECT_EQ(after.raised_at_end, 0u);
        EXPECT_LE(after.corrections, 1 + RenderLevel::kSettleCorrections);
        EXPECT_EQ(after.dropped, RenderLevel::kRaise);
        EXPECT_EQ(after.repeated, 0u);
        EXPECT_EQ(after.target_at_end, before.target_at_end - RenderLevel::kRaise);
        // (Through the sway the mean of the last windows moves with its phase.)
        EXPECT_NEAR(static_cast<double>(after.held_at_end), before.held_at_end - static_cast<double>(RenderLevel::kRaise),
                    sway ? RenderLevel::kBand : RenderLevel::kSettleBand);
        EXPECT_NEAR(after.queued_at_end, before.queued_at_end - RenderLevel::kRaise, RenderLevel::kBand);
    }
}

// A cushion that grows (a safety buffer raised) is followed a frame at a time, never padded
// with a block of silence; the keeper says where the level is on the way.
TEST(RenderLevelKeeper, FollowsANewCushionAFrameAtATime) {
    RenderLevel level(240);
    platform::SteadyTime now{};
    level.settle(now);
    double queued = 0.0;
    std::uint32_t silence_after = 0;
    for (int block = 1; block <= 60 * 100; ++block) {
        now += 10ms;
        if (block == 20 * 100) level.set_cushion(720);
        queued -= 480.0;
        queued = std::max(queued, 0.0);
        const auto step = level.observe(static_cast<std::uint64_t>(queued), now);
        if (block > 20 * 100) silence_after += step.silence;
        queued -= std::min<double>(step.discard, 480.0);
        queued += step.silence + 480.0 + (step.slip > 0 ? 1.0 : step.slip < 0 ? -1.0 : 0.0);
        level.applied(std::min<std::uint32_t>(step.discard, 480), step.silence, step.slip);
    }
    EXPECT_EQ(silence_after, 0u);
    EXPECT_EQ(level.repeated(), 480u);
    EXPECT_EQ(level.corrections(), 1u);
    EXPECT_NEAR(level.held(), level.target(), RenderLevel::kSettleBand);
}

}  // namespace
}  // namespace bnk::test
