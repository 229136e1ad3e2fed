/*
 * Checks a bounded first-in first-out ring that hands items from one producer to one consumer.
 * Single-threaded cases fill and drain it, compare random operations with a deque, and follow who
 * owns an item through refused pushes, pops and destruction. The stress cases number their items,
 * so the receiver finds loss, duplicates and reordering by comparing each item with the next
 * number due. There the producer reports its total after its last push, and the receiving loop
 * ends once that total is known and a take finds nothing.
 */
#include "rt/spsc_ring.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "rt/stress.hpp"

namespace bnk::rt {
namespace {

class RingCapacity : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RingCapacity, FillsToCapacityThenDrainsInOrder) {
    const std::size_t cap = GetParam();
    SpscRing<int> ring(cap);
    // The capacity is exactly what was asked for, not rounded up to a power of two; the tests
    // below count on it for sizes such as 3, 5 and 1000.
    ASSERT_EQ(ring.capacity(), cap);
    EXPECT_TRUE(ring.empty());
    EXPECT_FALSE(ring.full());

    // Two rounds: the second starts in the middle of the two-lap range.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(ring.try_push(static_cast<int>(i)));
        EXPECT_TRUE(ring.full());
        EXPECT_EQ(ring.size(), cap);
        EXPECT_EQ(ring.free_space(), 0u);
        // The refused -1 must leave no trace: the drain below expects exactly cap items and then
        // an empty ring.
        EXPECT_FALSE(ring.try_push(-1));

        for (std::size_t i = 0; i < cap; ++i) {
            auto v = ring.try_pop();
            ASSERT_TRUE(v.has_value());
            ASSERT_EQ(*v, static_cast<int>(i));
        }
        EXPECT_TRUE(ring.empty());
        EXPECT_FALSE(ring.try_pop().has_value());
        // A failed pop leaves the caller's variable as it was, so the 42 has to survive.
        int out = 42;
        EXPECT_FALSE(ring.try_pop(out));
        EXPECT_EQ(out, 42);
    }
}

// Random single-item and bulk operations against a plain queue, many laps around rings
// of awkward sizes, so every wrap of the slot index and of the two-lap position is hit.
TEST_P(RingCapacity, MatchesAQueueOverManyLaps) {
    const std::size_t cap = GetParam();
    SpscRing<float> ring(cap);
    std::deque<float> model;
    // Seeding with the capacity gives each ring size its own sequence, the same on each run, so a
    // failure can be repeated.
    std::mt19937 rng(static_cast<unsigned>(cap));
    float next = 0;
    std::vector<float> chunk;

    for (int op = 0; op < 20'000; ++op) {
        // Lengths run from 0 to cap + 2, which covers empty chunks as well as chunks longer than
        // the whole ring.
        std::uniform_int_distribution<std::size_t> len(0, cap + 2);
        switch (rng() % 4) {
            case 0: {  // one item in
                const bool ok = ring.try_push(next);
                ASSERT_EQ(ok, model.size() < cap);
                if (ok) model.push_back(next++);
                break;
            }
            case 1: {  // one item out
                float out = -1;
                const bool ok = ring.try_pop(out);
                ASSERT_EQ(ok, !model.empty());
                if (ok) {
                    ASSERT_EQ(out, model.front());
                    model.pop_front();
                }
                break;
            }
            case 2: {  // as many as fit
                chunk.resize(len(rng));
                for (float& x : chunk) x = next++;
                const std::size_t n = ring.push(chunk);
                ASSERT_EQ(n, std::min(chunk.size(), cap - model.size()));
                model.insert(model.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
                // Takes back the numbers of the items that did not fit, so the accepted ones stay
                // consecutive. With a capacity of 5 and 3 items queued, a chunk of 4 gets 2 in and
                // next steps back by 2.
                next -= static_cast<float>(chunk.size() - n);
                break;
            }
            case 3: {  // up to n
                chunk.assign(len(rng), -1.0f);
                const std::size_t n = ring.pop(chunk);
                ASSERT_EQ(n, std::min(chunk.size(), model.size()));
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_EQ(chunk[i], model.front());
                    model.pop_front();
                }
                break;
            }
        }
        ASSERT_EQ(ring.size(), model.size());
        ASSERT_EQ(ring.full(), model.size() == cap);
    }
    // next counts the accepted items, so next divided by cap is the number of laps.
    EXPECT_GT(next, static_cast<float>(10 * cap));  // went round many times
}

INSTANTIATE_TEST_SUITE_P(Capacities, RingCapacity, ::testing::Values(1, 2, 3, 5, 8, 480, 1000));

TEST(SpscRing, ZeroCapacityIsTakenAsOne) {
    SpscRing<int> ring(0);
    EXPECT_EQ(ring.capacity(), 1u);
    EXPECT_TRUE(ring.try_push(1));
    EXPECT_FALSE(ring.try_push(2));
}

TEST(SpscRing, FullRingLeavesTheItemWithTheCaller) {
    SpscRing<std::unique_ptr<int>> ring(1);
    ASSERT_TRUE(ring.try_push(std::make_unique<int>(1)));
    auto second = std::make_unique<int>(2);
    // std::move is only a cast, so a refused push must not have moved from the pointer. The retry
    // loop of the last stress test relies on this to offer the same item again.
    EXPECT_FALSE(ring.try_push(std::move(second)));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, 2);
    auto first = ring.try_pop();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, 1);
}

TEST(SpscRing, ItemsNeedNoDefaultConstructorAndAreDestroyedWithTheRing) {
    // The only constructor here takes arguments, so the ring cannot fill its free slots with
    // default items in advance.
    struct Item {
        explicit Item(std::shared_ptr<int> p, int k) : held(std::move(p)), kind(k) {}
        std::shared_ptr<int> held;
        int kind;
    };
    auto tracked = std::make_shared<int>(0);
    {
        SpscRing<Item> ring(3);
        ASSERT_TRUE(ring.try_emplace(tracked, 1));
        ASSERT_TRUE(ring.try_emplace(tracked, 2));
        ASSERT_TRUE(ring.try_emplace(tracked, 3));
        auto popped = ring.try_pop();  // the popped item's slot is destroyed at once
        ASSERT_TRUE(popped);
        EXPECT_EQ(popped->kind, 1);
        // Four owners: tracked itself, the two items still queued and the popped one. Resetting
        // popped leaves 3, and the ring's destructor releases the queued two, which leaves 1.
        EXPECT_EQ(tracked.use_count(), 4);
        popped.reset();
        EXPECT_EQ(tracked.use_count(), 3);
    }
    EXPECT_EQ(tracked.use_count(), 1);
}

TEST(SpscRing, SplitEndsShareOneRingAndSeeTheirPeerGo) {
    auto [producer, consumer] = make_spsc_ring<int>(4);
    EXPECT_TRUE(producer.try_push(9));
    EXPECT_EQ(consumer.size(), 1u);
    EXPECT_EQ(consumer.try_pop(), 9);
    EXPECT_FALSE(producer.sole_owner());
    // Assigning an empty consumer gives up its share of the ring, which the producer sees through
    // sole_owner.
    consumer = SpscConsumer<int>();
    EXPECT_TRUE(producer.sole_owner());

    auto samples = make_sample_ring(5);
    const float in[7] = {1, 2, 3, 4, 5, 6, 7};
    // Only 5 of the 7 samples fit. Popping 3 then leaves 2 queued, so the producer sees 5 - 2 = 3
    // free slots.
    EXPECT_EQ(samples.producer.push(in), 5u);
    float out[3];
    EXPECT_EQ(samples.consumer.pop(out), 3u);
    EXPECT_EQ(out[2], 3.0f);
    EXPECT_EQ(samples.producer.free_space(), 3u);
}

// One producer, one consumer, items numbered in order: nothing lost, duplicated or
// reordered, on a ring that keeps filling and emptying.
class RingStress : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RingStress, WholeItemsArriveInOrder) {
    const std::size_t cap = GetParam();
    // Small rings hand over at nearly every item, and a yield on a busy machine can cost
    // a whole time slice: fewer items there still make hundreds of thousands of laps.
    const std::uint64_t count = test::stress_count(cap < 1000 ? 500'000 : 4'000'000);
    SpscRing<std::uint64_t> ring(cap);
    test::StressRun run;

    std::thread producer([&] {
        test::Backoff wait;
        std::uint64_t i = 0;
        // A refused push leaves i alone, so the same number is tried again after the pause and no
        // number is skipped.
        while (run.more(i, count)) {
            if (ring.try_push(i)) {
                ++i;
                wait.reset();
            } else {
                wait.idle();
            }
        }
        // Must follow the last push: the receiver takes an empty ring as the end once it has seen
        // this total.
        run.finish(i);
    });

    std::uint64_t expected = 0, wrong = 0;
    const std::size_t sent = run.receive([&] {
        std::uint64_t v;
        if (!ring.try_pop(v)) return false;
        wrong += (v != expected);
        // Picks up from the value received, so one gap counts once and does not make every later
        // item wrong. If 5 was due and 7 came, wrong grows by 1 and 8 is due next.
        expected = v + 1;
        return true;
    });
    EXPECT_EQ(expected, sent);
    producer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(ring.empty());
}

INSTANTIATE_TEST_SUITE_P(Capacities, RingStress, ::testing::Values(1, 7, 1000));

TEST(SampleRingStress, BulkSamplesArriveInOrder) {
    const std::size_t count = test::stress_count(8'000'000);
    SampleRing ring(7'680);
    test::StressRun run;
    // Samples carry their index (exact in float below 2^24).
    auto sample = [](std::size_t i) { return static_cast<float>(i & 0xFFFFFF); };

    std::thread producer([&] {
        std::vector<float> block(480 + 13);
        std::size_t sent = 0, step = 0;
        test::Backoff wait;
        while (run.more(sent, count)) {
            // Block lengths step by 37 through 1 to 493; the two numbers share no factor, so each
            // length comes up before any repeats. The cap at count - sent keeps the last block
            // from overshooting, and it is at least 1 because more() has checked sent < count.
            const std::size_t want = std::min<std::size_t>(1 + (step++ * 37) % block.size(), count - sent);
            for (std::size_t k = 0; k < want; ++k) block[k] = sample(sent + k);
            const std::size_t n = ring.push(std::span<const float>(block.data(), want));
            // Only the accepted part counts. The rest is built again in the next pass, as a sample
            // depends on nothing but its index.
            sent += n;
            if (n == 0) wait.idle();
            else wait.reset();
        }
        run.finish(sent);
    });

    std::vector<float> block(512);
    std::size_t got = 0, step = 0, wrong = 0;
    const std::size_t sent = run.receive([&] {
        // A different stride and block size keep the reads from lining up with the pushed blocks,
        // so both partial pushes and partial pops occur.
        const std::size_t want = 1 + (step++ * 53) % block.size();
        const std::size_t n = ring.pop(std::span<float>(block.data(), want));
        for (std::size_t k = 0; k < n; ++k) wrong += (block[k] != sample(got + k));
        got += n;
        return n > 0;
    });
    EXPECT_EQ(got, sent);
    producer.join();
    EXPECT_EQ(wrong, 0u);
    EXPECT_TRUE(ring.empty());
}

TEST(SpscRingStress, OwnedObjectsChangeThreadsWithoutLeaksOrLoss) {
    const std::size_t count = test::stress_count(200'000);
    SpscRing<std::unique_ptr<std::size_t>> ring(32);
    test::StressRun run;
    std::thread producer([&] {
        test::Backoff wait;
        std::size_t i = 0;
        for (; run.more(i, count); ++i) {
            // The item is made once for each number, outside the retry loop, because a refused
            // push leaves it here to be offered again.
            auto item = std::make_unique<std::size_t>(i);
            while (!ring.try_push(std::move(item))) wait.idle();
            wait.reset();
        }
        run.finish(i);
    });
    std::size_t expected = 0, wrong = 0;
    const std::size_t sent = run.receive([&] {
        auto item = ring.try_pop();
        if (!item) return false;
        // The optional says whether a slot was taken, the pointer inside whether its object
        // survived. A null pointer counts as wrong and is not dereferenced.
        wrong += (!*item || **item != expected);
        ++expected;
        return true;
    });
    EXPECT_EQ(expected, sent);
    producer.join();
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace bnk::rt
