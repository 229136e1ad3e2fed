/*
 * Checks a handover in which a writer publishes values and a reader picks up the newest, skipping
 * those it was too slow for. The writer fills back() and publishes it, or passes a value to
 * write(). The reader calls update() to take the newest value and then looks at front(), which
 * stays the same until the next update. The stress case runs both sides at once and looks for
 * mixed, older or repeated values.
 */
#include "rt/triple_buffer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <thread>

#include "rt/stress.hpp"

namespace bnk::rt {
namespace {

TEST(TripleBuffer, ReaderSeesInitialValueUntilFirstPublish) {
    TripleBuffer<int> tb(7);
    EXPECT_FALSE(tb.has_new());
    EXPECT_FALSE(tb.update());
    EXPECT_EQ(tb.front(), 7);
    EXPECT_EQ(tb.read(), 7);
}

TEST(TripleBuffer, LatestWinsAndNewnessIsReportedOnce) {
    TripleBuffer<int> tb(0);
    tb.write(1);
    tb.write(2);
    // Filling the slot in place and publishing it replaces the unread 1 and 2, just as another
    // write would.
    tb.back() = 3;
    tb.publish();
    EXPECT_TRUE(tb.has_new());
    EXPECT_TRUE(tb.update());
    EXPECT_EQ(tb.front(), 3);
    EXPECT_FALSE(tb.has_new());
    EXPECT_FALSE(tb.update());
    EXPECT_EQ(tb.front(), 3);

    // Alternating publish and read hands over every value, each once.
    for (int v = 10; v < 20; ++v) {
        tb.write(v);
        ASSERT_TRUE(tb.update());
        ASSERT_EQ(tb.front(), v);
        ASSERT_FALSE(tb.update());
    }
}

TEST(TripleBuffer, WriterNeverWritesTheSlotTheReaderHolds) {
    // Whatever the interleaving, the writer's slot differs from the reader's: the reader
    // holding a value keeps it intact while the writer publishes over and over.
    TripleBuffer<int> tb(0);
    tb.write(1);
    ASSERT_TRUE(tb.update());
    const int* held = &tb.front();
    // Ten publishes are more than the three slots, so the writer has to reuse its own while the
    // reader, which does not call update here, keeps the value 1.
    for (int i = 0; i < 10; ++i) {
        ASSERT_NE(&tb.back(), held);
        tb.write(100 + i);
        EXPECT_EQ(*held, 1);
    }
    EXPECT_TRUE(tb.update());
    EXPECT_EQ(tb.front(), 109);
}

TEST(TripleBuffer, MoveOnlyValuesThroughSplitEnds) {
    auto [writer, reader] = make_triple_buffer<std::unique_ptr<int>>();
    EXPECT_EQ(reader.front(), nullptr);
    writer.write(std::make_unique<int>(5));
    writer.write(std::make_unique<int>(6));
    ASSERT_TRUE(reader.update());
    ASSERT_NE(reader.front(), nullptr);
    EXPECT_EQ(*reader.front(), 6);

    auto built = make_triple_buffer<std::array<int, 3>>(std::in_place, std::array<int, 3>{4, 4, 4});
    EXPECT_EQ(built.reader.read()[2], 4);
}

// A parameter-block sized value whose fields must always agree.
struct Block {
    std::array<std::uint64_t, 64> f;
};

TEST(TripleBufferStress, NoTornReadsAndValuesOnlyMoveForward) {
    const std::uint64_t last = test::stress_count(1'000'000);
    TripleBuffer<Block> tb(Block{});

    std::thread writer([&] {
        for (std::uint64_t n = 1; n <= last; ++n) {
            // Fetched anew in each round, since publish gives the filled slot away.
            Block& b = tb.back();
            b.f.fill(n);
            tb.publish();
        }
    });

    std::uint64_t torn = 0, backwards = 0, stale_as_new = 0, takes = 0, prev = 0;
    for (;;) {
        const bool fresh = tb.update();
        const Block& b = tb.front();
        const std::uint64_t v = b.f[0];
        for (std::uint64_t x : b.f) torn += (x != v);
        backwards += (v < prev);
        if (fresh) {
            ++takes;
            // Values start at 1 and prev at 0, so each value reported as new must be larger than
            // the one before; an equal one would be an old value announced twice.
            stale_as_new += (v <= prev);
        }
        prev = v;
        // Values in between may be skipped, but the last one is never overwritten, so the loop is
        // sure to meet it.
        if (v == last) break;
    }
    writer.join();

    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(backwards, 0u);
    EXPECT_EQ(stale_as_new, 0u);
    EXPECT_GT(takes, 0u);
    EXPECT_FALSE(tb.update());
    EXPECT_EQ(tb.front().f[63], last);
}

}  // namespace
}  // namespace bnk::rt
