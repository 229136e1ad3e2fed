// The hot paths of the ring and the triple buffer must not allocate once built. This
// executable replaces the global operator new (alloc_counter.cpp) and counts the calls
// made by the current thread while counting is switched on.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "support/alloc_counter.hpp"
#include "rt/spsc_ring.hpp"
#include "rt/triple_buffer.hpp"

namespace bnk::rt {
namespace {

class CountAllocations {
public:
    CountAllocations() { alloc_count::start_counting_this_thread(); }
    ~CountAllocations() { alloc_count::stop_counting(); }
    std::size_t count() const { return alloc_count::allocations(); }
};

TEST(NoAllocation, CounterSeesAllocations) {
    CountAllocations c;
    auto v = std::make_unique<std::vector<int>>(100);
    EXPECT_EQ(c.count(), 2u);
}

struct Params {
    std::array<float, 256> values;
};

TEST(NoAllocation, HotPathsAfterConstruction) {
    SpscRing<std::unique_ptr<int>> objects(32);
    auto payload = std::make_unique<int>(1);
    auto samples = make_sample_ring(7'680);
    auto params = make_triple_buffer<Params>(Params{});
    TripleBuffer<std::unique_ptr<int>> owned;
    std::vector<float> block(480, 0.5f);
    Params p{};

    CountAllocations c;
    for (int round = 0; round < 100; ++round) {
        // Objects out and back, including the full and empty answers.
        for (std::size_t i = 0; i < objects.capacity(); ++i) objects.try_emplace(nullptr);
        EXPECT_FALSE(objects.try_push(std::move(payload)));
        while (auto item = objects.try_pop()) {
        }
        std::unique_ptr<int> back;
        EXPECT_FALSE(objects.try_pop(back));
        EXPECT_TRUE(objects.try_push(std::move(payload)));
        EXPECT_TRUE(objects.try_pop(payload));

        // Sample blocks in and out, wrapping round the ring.
        samples.producer.push(block);
        samples.consumer.pop(block);
        (void)samples.consumer.size();

        // Parameter blocks published and taken.
        p.values[0] = static_cast<float>(round);
        params.writer.write(p);
        params.writer.back().values[1] = 2.0f;
        params.writer.publish();
        (void)params.reader.update();
        (void)params.reader.read();
        (void)params.reader.has_new();
        owned.publish();
        (void)owned.update();
    }
    EXPECT_EQ(c.count(), 0u);
}

}  // namespace
}  // namespace bnk::rt
