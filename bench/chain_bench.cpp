// The microphone chain per 480-frame block (10 ms at 48 kHz): at the engine's default
// settings and with every stage on, then each stage alone with the every-stage settings,
// so that each one's cost shows on its own. Reports the share of the block's real-time budget and
// the heap allocations made while processing (there must be none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <random>
#include <time.h>
#include <algorithm>
#include <vector>

#include "engine/dsp/mod.hpp"
#include "alloc_counter.hpp"
#include "block_measure.hpp"
#include "chain_setup.hpp"

namespace {
using namespace bnk::engine::dsp;
using bnk::bench::defaults;
using bnk::bench::every_stage_on;
using bnk::bench::voice_like;

void run_chain(benchmark::State& state, const bnk::engine::DspParams& params) {
    MicChain chain(params);
    chain.set_tap(true);
    const std::vector<float> in = voice_like();
    std::vector<float> out(480);
    ChainReport report;
    std::size_t pos = 0;
    bnk::alloc_count::start_counting();
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (auto _ : state) {
        chain.process(report, std::span<const float>(in.data() + pos, 480), out);
        benchmark::DoNotOptimize(out.data());
        pos = (pos + 480) % in.size();
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    bnk::alloc_count::stop_counting();
    const std::size_t allocs = bnk::alloc_count::allocations();
    state.counters["allocations"] = static_cast<double>(allocs);
    // Share of the 10 ms block budget, in percent (wall time per block).
    const double secs = static_cast<double>(t1.tv_sec - t0.tv_sec) + 1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
    state.counters["budget_pct"] = secs / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) / 0.01 * 100.0;
    if (allocs != 0) state.SkipWithError("the chain allocated while processing");
}

void BM_ChainDefaults(benchmark::State& state) { run_chain(state, defaults()); }
// The defaults over the two seconds of voice exactly once (200 blocks, registered with a
// fixed count): the same work in every run, for instruction counts that compare builds
// (valgrind --tool=callgrind --toggle-collect='*MicChain::process*').
void BM_ChainDefaultsOnce(benchmark::State& state) { run_chain(state, defaults()); }
void BM_ChainEveryStageOn(benchmark::State& state) { run_chain(state, every_stage_on()); }

// The defaults as the capture thread meets them on a busy machine: one block every 10 ms,
// with other work in between that leaves nothing of the chain in any cache, so the
// denoiser's model and every stage's state come back from memory instead of the caches
// the back-to-back figure above keeps warm. Before each block (outside the timing) 64 MB,
// twice a large last-level cache, are written over; the figure is the block's own time.
void BM_ChainDefaultsCold(benchmark::State& state) {
    MicChain chain(defaults());
    chain.set_tap(true);
    const std::vector<float> in = voice_like();
    std::vector<float> out(480);
    std::vector<char> other(64u << 20);
    ChainReport report;
    std::size_t pos = 0;
    double total = 0.0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < other.size(); i += 64) ++other[i];
        benchmark::ClobberMemory();
        timespec t0{}, t1{};
        clock_gettime(CLOCK_MONOTONIC, &t0);
        chain.process(report, std::span<const float>(in.data() + pos, 480), out);
        benchmark::DoNotOptimize(out.data());
        clock_gettime(CLOCK_MONOTONIC, &t1);
        const double secs = static_cast<double>(t1.tv_sec - t0.tv_sec) + 1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
        state.SetIterationTime(secs);
        total += secs;
        pos = (pos + 480) % in.size();
    }
    state.counters["budget_pct"] = total / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1)) / 0.01 * 100.0;
}

// One stage over the voice, block after block, a fresh copy of the input each time (the
// copy of 480 floats is part of every figure).
template <class Stage>
void run_stage(benchmark::State& state, Stage&& stage) {
    static const std::vector<float> in = voice_like();
    std::vector<float> block(480);
    std::size_t pos = 0;
    bnk::bench::measure(state, [&] {
        std::copy_n(in.data() + pos, 480, block.data());
        stage(std::span<float>(block));
        benchmark::DoNotOptimize(block.data());
        pos = (pos + 480) % in.size();
    });
}

void BM_StageHighPass(benchmark::State& state) {
    const auto p = every_stage_on();
    std::array<Biquad, 2> hp;
    const auto c = design_highpass(p.chain.hpf_frequency, kSampleRate);
    hp[0].set(c[0]);
    hp[1].set(c[1]);
    run_stage(state, [&](std::span<float> b) { process_series(hp.data(), hp.size(), b); });
}

void BM_StageGate(benchmark::State& state) {
    const auto p = every_stage_on();
    GateState gate;
    gate.set(p.chain.gate_threshold, p.chain.gate_attack, p.chain.gate_release, p.chain.gate_range);
    run_stage(state, [&](std::span<float> b) { benchmark::DoNotOptimize(gate.process(b)); });
}

void BM_StageDenoise(benchmark::State& state) {
    const auto p = every_stage_on();
    Denoiser d;
    run_stage(state, [&](std::span<float> b) { benchmark::DoNotOptimize(d.process(b, p.chain.denoise_strength, p.chain.voice_protect)); });
}

void BM_StageEq(benchmark::State& state) {
    const auto p = every_stage_on();
    // Every band is on in these settings: the four in series.
    std::array<Biquad, 4> eq;
    for (std::size_t i = 0; i < eq.size(); ++i)
        eq[i].set(design_biquad(p.eq[i].kind, p.eq[i].frequency, p.eq[i].gain, p.eq[i].q, kSampleRate));
    run_stage(state, [&](std::span<float> b) { process_series(eq.data(), eq.size(), b); });
}

void BM_StageTone(benchmark::State& state) {
    ChainStrip tone(tone_settings(every_stage_on().tone));
    run_stage(state, [&](std::span<float> b) { tone.process(b); });
}

void BM_StageEnhancer(benchmark::State& state) {
    Enhancer e(enhance_settings(every_stage_on().enhance));
    run_stage(state, [&](std::span<float> b) { e.process(b); });
}

void BM_StageCompressor(benchmark::State& state) {
    Compressor c(compressor_settings(every_stage_on().chain));
    run_stage(state, [&](std::span<float> b) { benchmark::DoNotOptimize(c.process(b)); });
}

void BM_StageDeEsser(benchmark::State& state) {
    DeEsser d(deesser_settings(every_stage_on().chain));
    run_stage(state, [&](std::span<float> b) { benchmark::DoNotOptimize(d.process(b)); });
}

void BM_StageLimiter(benchmark::State& state) {
    const auto p = every_stage_on();
    ChainLimiter l(p.chain.limiter_ceiling, p.chain.limiter_release);
    run_stage(state, [&](std::span<float> b) { benchmark::DoNotOptimize(l.process(b)); });
}

// Driven 12 dB hot, so the limiter holds and releases all the time.
void BM_StageLimiterHot(benchmark::State& state) {
    const auto p = every_stage_on();
    ChainLimiter l(p.chain.limiter_ceiling, p.chain.limiter_release);
    run_stage(state, [&](std::span<float> b) {
        for (float& v : b) v *= 4.0f;
        benchmark::DoNotOptimize(l.process(b));
    });
}

}  // namespace

BENCHMARK(BM_ChainDefaults)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChainDefaultsOnce)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChainEveryStageOn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChainDefaultsCold)->UseManualTime()->Iterations(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageHighPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageGate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageDenoise)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageEq)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageTone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageEnhancer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageCompressor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageDeEsser)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageLimiter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StageLimiterHot)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
