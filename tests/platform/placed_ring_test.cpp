// The ring between a program thread and a stream node of the graph: each frame played at
// its place plus the delay, whatever comes late or not at all; a change of the delay a
// frame at a time at the quietest frame; frames without a place in order.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "platform/linux/pipewire/placed_ring.hpp"

namespace bnk::platform::pipewire {
namespace {

constexpr std::uint32_t kCycle = 256;
constexpr std::int64_t kDelay = 736;

// A block of mono frames each carrying its own position, which float holds exactly here.
std::vector<float> block_at(std::int64_t at, std::size_t frames = 480) {
    std::vector<float> b(frames);
    std::iota(b.begin(), b.end(), static_cast<float>(at));
    return b;
}

// Plays one cycle at clock position `pos`; the frames it played.
std::vector<float> cycle(PlacedRing& r, std::int64_t pos, CycleTake& take, int slip = 0) {
    std::vector<float> out(kCycle);
    take = r.play(pos - kDelay, out, slip);
    return out;
}

TEST(PlacedRing, EveryFramePlaysAtItsPlacePlusTheDelayWhateverComesLateOrNotAtAll) {
    struct Case {
        const char* what;
        std::int64_t late_block;   // a block written only after its time (-1: none)
        std::int64_t missing;      // a block never written (-1: none)
        bool dry;                  // a cycle finds audio due that has not come (yet, or ever)
    } cases[] = {
        {"every block in time", -1, -1, false},
        {"a block after its time", 2, -1, true},
        {"a block that never comes", -1, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PlacedRing r(48000, 1);
        std::int64_t next_block = 0;  // blocks are written as the capture completes them
        std::uint64_t dry = 0, silent = 0, late = 0;
        std::vector<std::pair<std::int64_t, float>> heard;  // (clock position, frame)
        for (std::int64_t pos = 1000; pos < 1000 + 60 * kCycle; pos += kCycle) {
            // Blocks complete as the capture's cycles bring them; a block comes the cycle
            // after its last frame, or, the late one, four cycles later.
            while (1000 + (next_block + 1) * 480 <= pos) {
                const bool late_one = next_block == c.late_block;
                if (late_one && 1000 + (next_block + 1) * 480 + 4 * kCycle > pos) break;
                if (next_block != c.missing) {
                    const auto b = block_at(1000 + next_block * 480);
                    r.write(b, 1000 + next_block * 480);
                }
                ++next_block;
            }
            CycleTake take;
            const auto out = cycle(r, pos, take);
            dry += take.dry;
            silent += take.silent;
            late += take.late;
            for (std::uint32_t i = 0; i < kCycle; ++i) heard.emplace_back(pos + i, out[i]);
        }
        std::size_t wrong = 0, quiet = 0;
        for (const auto& [at, v] : heard) {
            const std::int64_t source = at - kDelay;
            if (source < 1000) continue;  // before the first block: the lead
            if (v == 0.0f) ++quiet;
            else if (v != static_cast<float>(source)) ++wrong;
        }
        EXPECT_EQ(wrong, 0u) << "a frame played away from its place";
        EXPECT_EQ(quiet, silent);
        EXPECT_EQ(dry > 0, c.dry);
        if (c.late_block < 0 && c.missing < 0) {
            EXPECT_EQ(silent, 0u);
        } else {
            EXPECT_GE(silent, 480u - kCycle);
        }
        // What came after its time was left out, not played late.
        if (c.late_block >= 0) {
            EXPECT_GT(late, 0u);
        }
    }
}

TEST(PlacedRing, ASlipAddsOrLeavesOutOneFrameAtTheQuietestAndNothingElseMoves) {
    for (int slip : {1, -1}) {
        SCOPED_TRACE(slip);
        PlacedRing r(48000, 1);
        // A rising ramp with one quiet frame in the second cycle, where the slip goes.
        auto b = block_at(1, 2048);
        b[kCycle + 50] = 0.0f;
        r.write(b, 1000);
        std::vector<float> out(kCycle);
        (void)r.play(1000, out, 0);  // begun: frames 1000..1255
        std::vector<float> next(kCycle);
        const auto take = r.play(1000 + kCycle, next, slip);
        EXPECT_EQ(take.silent, 0u);
        std::vector<float> expect(b.begin() + kCycle, b.begin() + 2 * kCycle + 1);
        if (slip > 0) expect.insert(expect.begin() + 51, 0.5f * (expect[50] + expect[51]));
        else expect.erase(expect.begin() + 50);
        expect.resize(kCycle);
        EXPECT_EQ(next, expect);
        // The next cycle goes on from where that one ended, the delay one more or less.
        std::vector<float> after(kCycle);
        (void)r.play(1000 + 2 * kCycle - slip, after, 0);
        EXPECT_EQ(after.front(), b[2 * kCycle - (slip > 0 ? 1 : -1)]);
    }
}

TEST(PlacedRing, FramesWithoutAPlacePlayInOrderAndAShortCycleCountsOnlyOnceBegun) {
    PlacedRing r(4800, 2);
    std::vector<float> out(2 * kCycle);
    auto take = r.play(0, out, 0);
    EXPECT_FALSE(take.dry) << "nothing had come yet";
    std::vector<float> frames(2 * 300, 0.25f);
    r.write(frames, std::nullopt);
    take = r.play(123456, out, 0);  // the position is not looked at
    EXPECT_EQ(take.played, kCycle);
    take = r.play(0, out, 0);
    EXPECT_EQ(take.played, 300 - kCycle);
    EXPECT_TRUE(take.dry);
    EXPECT_EQ(take.silent, kCycle - (300 - kCycle));
    // A restart throws away what waits and counts nothing until audio comes again.
    r.write(frames, std::nullopt);
    r.restart();
    EXPECT_EQ(r.queued(), 0u);
    take = r.play(0, out, 0);
    EXPECT_FALSE(take.dry);
}

}  // namespace
}  // namespace bnk::platform::pipewire
