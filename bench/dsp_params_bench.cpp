// Building the real-time parameter block: the time per build, and proof that it
// allocates nothing (operator new is replaced and counted).
// The replaced allocation functions below pair malloc with free; the compiler's pairing
// check cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "engine/dsp_params.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The library's array forms forward to these.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace bnk::engine;

EngineParams busy_record() {
    EngineParams p = EngineParams::defaults();
    p.voice.enabled = true;
    p.voice.neural.enabled = true;
    p.voice.neural.model = "a voice model with a long name beyond the small buffer";
    p.modulators.slots[0].target = "voice.pitch.semitones";
    p.modulators.slots[3].target = "monitorFx.delay.mix";
    p.modulators.slots[5].steps.assign(20, 0.5f);
    p.tone.match.enabled = true;
    return p;
}

void BM_BuildDspParams(benchmark::State& state) {
    const EngineParams p = busy_record();
    DspParams out;
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = g_allocations.load(std::memory_order_relaxed);
        build_dsp_params(p, out);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(out);
    }
    state.counters["allocations"] = static_cast<double>(allocations);
    if (allocations != 0) state.SkipWithError("build_dsp_params allocated");
}
BENCHMARK(BM_BuildDspParams);

}  // namespace

BENCHMARK_MAIN();
