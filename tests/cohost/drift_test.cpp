/*
 * Runs DriftCorrector on a CaptureFifo that is filled by a simulated guest or by hand, through
 * wrong clocks, an empty or starved FIFO and a burst. Audio goes in at fifo.producer, correct
 * takes it from fifo.consumer and fills one output block, and stats() and target() show the
 * effect. The last two tests cover whole-packet pushes and the fill term from a packet's age by
 * themselves.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/cohost/drift.hpp"
#include "fixtures.hpp"

namespace bnk::engine::cohost {
namespace {

using cohost_test::GuestDevice;

struct DriftCase {
    double ppm;
    std::uint32_t jitter;
};

class DriftSettles : public ::testing::TestWithParam<DriftCase> {};

// A guest at its own clock: after settling the FIFO neither runs dry nor floods, the
// ratio follows the device and the fill sits near the target.
TEST_P(DriftSettles, NoUnderrunAfterSettling) {
    const DriftCase c = GetParam();
    auto fifo = CaptureFifo::make();
    DriftCorrector d;
    // At 1000 ppm the device makes 480.48 samples per 10 ms tick, about 14400 more over the 30000
    // ticks than a 48 kHz clock would. Without correction that surplus would pile up or be
    // dropped.
    GuestDevice dev(c.ppm, 480, c.jitter, 7);
    const std::vector<float> sig = cohost_test::noise(48000, -20.0, 3);
    std::vector<float> out(kBlock);
    const int settle = 100 * 120;  // two minutes
    const int total = settle + 100 * 180;
    std::uint64_t underruns_at_settle = 0, overflows_at_settle = 0;
    double fill_sum = 0.0;
    int fill_n = 0;
    for (int b = 0; b < total; ++b) {
        dev.tick(fifo.producer, sig);
        d.correct(fifo.consumer, out, 0.0);
        if (b >= total - 1000) {
            fill_sum += d.stats().fill;
            ++fill_n;
        }
        // Underruns and overflows while settling are allowed, so the counts are noted here and
        // must not grow afterwards.
        if (b == settle) {
            underruns_at_settle = d.stats().underruns;
            overflows_at_settle = d.stats().overflows;
        }
    }
    EXPECT_EQ(d.stats().underruns, underruns_at_settle) << "underrun after settling at " << c.ppm << " ppm";
    EXPECT_EQ(d.stats().overflows, overflows_at_settle);
    EXPECT_TRUE(d.stats().locked);
    // The estimate follows the device slowly (the integral builds over minutes): right
    // sign and order of magnitude after five minutes.
    if (c.ppm != 0.0) {
        // Dividing by the true drift checks sign and size together: at -100 ppm an estimate of -50
        // gives 0.5 and passes, +50 gives -0.5 and fails.
        EXPECT_GT(d.stats().drift_ppm / c.ppm, 0.25);
        EXPECT_LT(d.stats().drift_ppm / c.ppm, 1.5);
    }
    EXPECT_NEAR(fill_sum / fill_n, static_cast<double>(d.target()), 60.0);
    if (c.jitter == 0 && c.ppm == 0.0) {
        EXPECT_EQ(d.target(), DriftCorrector::kInitialTarget);
        EXPECT_NEAR(d.stats().drift_ppm, 0.0f, 2.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(Clocks, DriftSettles,
                         ::testing::Values(DriftCase{0, 0}, DriftCase{100, 0}, DriftCase{-100, 0}, DriftCase{1000, 0},
                                           DriftCase{-1000, 0}, DriftCase{100, 2}, DriftCase{-1000, 2}));

TEST(DriftCorrector, EmptyFifoPrimesSilentlyWithoutUnderrun) {
    auto fifo = CaptureFifo::make();
    DriftCorrector d;
    // Filled with ones, so the zeros below prove that correct wrote silence and did not just leave
    // the buffer alone.
    std::vector<float> out(kBlock, 1.0f);
    for (int b = 0; b < 50; ++b) EXPECT_FALSE(d.correct(fifo.consumer, out, 0.0));
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(d.stats().underruns, 0u);
    EXPECT_FALSE(d.stats().locked);
}

TEST(DriftCorrector, StarvedMidBlockCountsOneUnderrunAndRaisesTheTarget) {
    auto fifo = CaptureFifo::make();
    DriftCorrector d;
    std::vector<float> chunk(800, 0.5f);
    ASSERT_TRUE(fifo.producer.push_whole(chunk));
    std::vector<float> out(kBlock);
    EXPECT_TRUE(d.correct(fifo.consumer, out, 0.0));  // primed, plays 480
    // About 320 of the 800 samples are left for a block of 480. The call still returns true, but
    // the end of the block is silent.
    EXPECT_TRUE(d.correct(fifo.consumer, out, 0.0));  // runs dry inside the block
    EXPECT_EQ(d.stats().underruns, 1u);
    EXPECT_EQ(d.target(), 960u);
    EXPECT_EQ(out.back(), 0.0f);
    EXPECT_FALSE(d.stats().locked);
    // Repeated starvation stops raising the target at 40 ms.
    for (int i = 0; i < 10; ++i) {
        // The wait loop below pushes nothing, so this chunk alone must be enough to prime at the
        // current target.
        std::vector<float> more(d.target() + 10, 0.5f);
        ASSERT_TRUE(fifo.producer.push_whole(more));
        while (!d.correct(fifo.consumer, out, 0.0)) {
        }
        // With the block from the wait loop that makes five, about 2400 samples, more than the
        // largest chunk of 1920 + 10, so each round runs dry.
        for (int k = 0; k < 4; ++k) d.correct(fifo.consumer, out, 0.0);
    }
    EXPECT_EQ(d.target(), DriftCorrector::kMaxTarget);
}

TEST(DriftCorrector, BurstOverflowsOnceAndReturnsToTarget) {
    auto fifo = CaptureFifo::make();
    DriftCorrector d;
    std::vector<float> out(kBlock);
    std::vector<float> block(480, 0.1f);
    for (int b = 0; b < 20; ++b) {
        fifo.producer.push_whole(block);
        d.correct(fifo.consumer, out, 0.0);
    }
    std::vector<float> burst(8000, 0.1f);
    ASSERT_TRUE(fifo.producer.push_whole(burst));
    fifo.producer.push_whole(block);
    d.correct(fifo.consumer, out, 0.0);
    // The burst counts as one event, not per sample or packet.
    EXPECT_EQ(d.stats().overflows, 1u);
    EXPECT_LE(d.stats().fill, static_cast<float>(d.target()) + 1.0f);
    EXPECT_EQ(d.stats().underruns, 0u);
}

TEST(CaptureFifo, PacketLargerThanFreeRoomIsDroppedWhole) {
    auto fifo = CaptureFifo::make();
    std::vector<float> big(CaptureFifo::kCapacity - 100, 1.0f);
    ASSERT_TRUE(fifo.producer.push_whole(big));
    std::vector<float> packet(480, 2.0f);
    // Only 100 samples are free for 480, and the unchanged fill below shows that no part of the
    // packet got in.
    EXPECT_FALSE(fifo.producer.push_whole(packet));
    EXPECT_EQ(fifo.consumer.available(), CaptureFifo::kCapacity - 100);
}

TEST(PacketClock, ExtraFillFollowsThePacketAge) {
    PacketClock pc;
    EXPECT_EQ(packet_extra_fill(&pc, 1000), 0.0);
    pc.store(1000, 480);
    // Times are in microseconds, and the term is the age in samples minus half the packet: age 0
    // gives -240, and 50 ms is 2400 samples, capped at 480, which gives 240.
    EXPECT_DOUBLE_EQ(packet_extra_fill(&pc, 1000), -240.0);
    EXPECT_DOUBLE_EQ(packet_extra_fill(&pc, 1000 + 5000), 0.0);        // 5 ms = 240 samples
    EXPECT_DOUBLE_EQ(packet_extra_fill(&pc, 1000 + 50000), 240.0);     // capped at F
}

}  // namespace
}  // namespace bnk::engine::cohost
