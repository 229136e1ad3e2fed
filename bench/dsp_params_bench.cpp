// Building the real-time parameter block: the time per build, and proof that it
// allocates nothing (operator new is replaced and counted).
#include "engine/params/dsp_params.hpp"

#include "alloc_counter.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>


namespace {

using namespace bnk::engine;

EngineParams busy_record() {
    EngineParams p = EngineParams::defaults();
    p.voice.enabled = true;
    p.voice.neural.enabled = true;
    // At 54 characters this exceeds the inline buffer of std::string, so copying it during a build
    // would allocate and be counted.
    p.voice.neural.model = "a voice model with a long name beyond the small buffer";
    p.modulators.slots[0].target = "voice.pitch.semitones";
    p.modulators.slots[3].target = "monitorFx.delay.mix";
    p.modulators.slots[5].steps.assign(20, 0.5f);
    p.tone.match.enabled = true;
    return p;
}

void BM_BuildDspParams(benchmark::State& state) {
    const EngineParams p = busy_record();
    // One block is reused by every iteration, so its construction is neither timed nor counted.
    DspParams out;
    std::size_t allocations = 0;
    bnk::alloc_count::start_counting();
    for (auto _ : state) {
        // The counter is read just before and after the build, so only the build's own allocations
        // add up: 7 before and 7 after adds 0.
        const std::size_t before = bnk::alloc_count::allocations();
        build_dsp_params(p, out);
        allocations += bnk::alloc_count::allocations() - before;
        benchmark::DoNotOptimize(out);
    }
    bnk::alloc_count::stop_counting();
    state.counters["allocations"] = static_cast<double>(allocations);
    // The sum covers all iterations, so a single allocation in any build fails the benchmark.
    if (allocations != 0) state.SkipWithError("build_dsp_params allocated");
}
BENCHMARK(BM_BuildDspParams);

}  // namespace

BENCHMARK_MAIN();
