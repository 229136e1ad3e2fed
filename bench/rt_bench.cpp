// Hand-over costs on the audio path: ring push/pop (single items and 480-sample
// blocks, same thread and across threads) and triple-buffer publish/read.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "rt/spsc_ring.hpp"
#include "rt/triple_buffer.hpp"

namespace {

using bnk::rt::SampleRing;
using bnk::rt::SpscRing;
using bnk::rt::TripleBuffer;

void BM_RingPushPop(benchmark::State& state) {
    SpscRing<std::uint64_t> ring(static_cast<std::size_t>(state.range(0)));
    std::uint64_t v = 0, out = 0;
    for (auto _ : state) {
        // Each push is followed by its pop, so the ring holds at most one item and neither call
        // meets a full or an empty ring.
        ring.try_push(v++);
        ring.try_pop(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
// 1000 is the one capacity here that is not a power of two; next to 1024 it shows what that costs.
BENCHMARK(BM_RingPushPop)->Arg(32)->Arg(1000)->Arg(1024);

void BM_SampleRingBlock(benchmark::State& state) {
    // Room for 16 blocks of 480 samples, though only one is in the ring at a time.
    SampleRing ring(7'680);
    std::vector<float> block(480, 0.25f);
    for (auto _ : state) {
        ring.push(block);
        ring.pop(block);
        benchmark::DoNotOptimize(block.data());
    }
    state.SetItemsProcessed(state.iterations() * 480);
}
BENCHMARK(BM_SampleRingBlock);

// Items per second from a producer thread to the timed consumer thread.
void BM_RingAcrossThreads(benchmark::State& state) {
    SpscRing<std::uint64_t> ring(1'000);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        std::uint64_t v = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            // A full ring refuses the value and v stays, so the same number is tried again and
            // none is skipped.
            if (ring.try_push(v)) ++v;
        }
    });
    std::uint64_t out = 0, got = 0;
    for (auto _ : state) {
        // Waiting for the producer is part of the timed work, so the rate is that of the whole
        // hand-over.
        while (!ring.try_pop(out)) {
        }
        ++got;
        benchmark::DoNotOptimize(out);
    }
    // The producer may be facing a full ring by now. Its try_push returns instead of blocking, so
    // it still gets to see the flag and join() ends.
    stop = true;
    producer.join();
    state.SetItemsProcessed(static_cast<std::int64_t>(got));
}
BENCHMARK(BM_RingAcrossThreads)->UseRealTime();

struct Block {
    std::array<float, 512> values;
};

void BM_TripleBufferPublishRead(benchmark::State& state) {
    TripleBuffer<Block> tb(Block{});
    float x = 0;
    for (auto _ : state) {
        // Each turn writes what the last one read plus one (0, 1, 2, ...), so every publish
        // depends on the read before it. One float of the 512 is touched, which leaves mostly the
        // cost of the exchange.
        tb.back().values[0] = x;
        tb.publish();
        tb.update();
        x = tb.front().values[0] + 1.0f;
    }
    benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_TripleBufferPublishRead);

void BM_TripleBufferWriteWholeBlock(benchmark::State& state) {
    TripleBuffer<Block> tb(Block{});
    Block b{};
    for (auto _ : state) {
        b.values[0] += 1.0f;
        // Here the whole block of 512 floats (2,048 bytes) is handed over, unlike the in-place
        // change of one value above.
        tb.write(b);
        benchmark::DoNotOptimize(tb.read().values[0]);
    }
}
BENCHMARK(BM_TripleBufferWriteWholeBlock);

// The reader's per-block check when nothing new was published: the audio thread's
// usual case.
void BM_TripleBufferIdleRead(benchmark::State& state) {
    // Nothing is published after this, so no update() in the loop has a new block to find.
    TripleBuffer<Block> tb(Block{});
    for (auto _ : state) {
        benchmark::DoNotOptimize(tb.update());
    }
}
BENCHMARK(BM_TripleBufferIdleRead);

}  // namespace

BENCHMARK_MAIN();
