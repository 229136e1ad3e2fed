// Live tune, harmony, doubler and monitor effects per 480-frame block (10 ms at 48 kHz),
// alone and inside the whole microphone chain. Reports the share of the block's real-time
// budget and the heap allocations made while processing (there must be none).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <numbers>
#include <random>
#include <span>
#include <time.h>
#include <vector>

#include "engine/dsp/mod.hpp"
#include "engine/dsp/monitor_fx.hpp"
#include "engine/dsp/tune.hpp"
#include "alloc_counter.hpp"
#include "block_measure.hpp"
#include "chain_setup.hpp"
#include "singing.hpp"

namespace {
using namespace bnk::engine::dsp;
using bnk::engine::DspParams;

// The second chain part's stages as asked, over `p` (the engine's defaults unless given).
DspParams part2(bool tune, int harmony_voices, bool doubler, bool monitor, DspParams p = bnk::bench::defaults()) {
    // p is taken by value, so these writes stay in this function's copy.
    p.tune.enabled = tune;
    p.tune.formant = false;
    p.tune.pattern_enabled = false;
    p.tune.harmony_active = harmony_voices > 0;
    const int intervals[4] = {2, 4, -3, 7};
    // All four voices are written, including the disabled ones, so nothing is left over from the
    // settings passed in. With harmony_voices = 2, the voices at intervals 2 and 4 are on and
    // those at -3 and 7 are off.
    for (int i = 0; i < 4; ++i) {
        p.tune.voices[static_cast<std::size_t>(i)].enabled = i < harmony_voices;
        p.tune.voices[static_cast<std::size_t>(i)].interval = intervals[i];
        p.tune.voices[static_cast<std::size_t>(i)].humanize = 0.5f;
    }
    p.tune.doubler.enabled = doubler;
    p.tune.doubler.copies = 3;
    p.monitor.enabled = monitor;
    p.monitor.reverb_on = monitor;
    p.monitor.delay_on = monitor;
    p.monitor.wet_to = 2;
    return p;
}

// Every stage of both chain parts on (the tone match off).
DspParams whole(int harmony_voices) {
    DspParams p = bnk::bench::every_stage_on();
    p.tone.match_on = false;
    // part2 runs last and overwrites the tune and monitor switches; the other stages stay as set
    // above.
    return part2(true, harmony_voices, true, true, p);
}

using bnk::bench::measure;

// Tune block (with its harmony voices and doubler) and the monitor effects, per block.
void run_part2(benchmark::State& state, const DspParams& p) {
    // The processors and buffers are made before measure starts counting, so their own allocations
    // do not fail the run. Their state carries over from block to block.
    TuneBlock tune(p.tune);
    MonitorFxBlock monitor(p.monitor);
    const std::vector<float> in = bnk::bench::singing();
    std::vector<float> block(480), wet(480);
    std::size_t pos = 0;
    measure(state, [&] {
        // The block is changed in place below, so each iteration starts from a fresh copy of the
        // input. That copy is part of the figure.
        std::copy_n(in.data() + pos, 480, block.data());
        const TuneStatus s = tune.process(block.data(), 480);
        // Read after process, for the same block. The added voices are mixed on top of the tuned
        // signal, and an empty result leaves the block as it is.
        const auto added = tune.wet();
        for (std::size_t k = 0; k < added.size(); ++k) block[k] += added[k];
        // Runs after the mix, so the monitor effects get the tuned block with its added voices.
        const bool produced = monitor.process(block.data(), 480, true, wet.data(), 480);
        benchmark::DoNotOptimize(s);
        benchmark::DoNotOptimize(produced);
        benchmark::DoNotOptimize(block.data());
        // The input has to be a whole number of 480-sample blocks long. With 1000 samples, pos
        // would reach 960 and the next copy would read past the end.
        pos = (pos + 480) % in.size();
    });
}

void run_tracker(benchmark::State& state) {
    // Tune, harmony and doubler are all off here, because track_block is called directly and
    // process is not used.
    TuneBlock tune(part2(false, 0, false, false).tune);
    const std::vector<float> in = bnk::bench::singing();
    std::size_t pos = 0;
    measure(state, [&] {
        // Reads straight from the input without copying, so the figure holds the tracking alone.
        benchmark::DoNotOptimize(tune.track_block(in.data() + pos, 480));
        pos = (pos + 480) % in.size();
    });
}

void run_whole(benchmark::State& state, const DspParams& p) {
    MicChain chain(p);
    const std::vector<float> in = bnk::bench::singing();
    std::vector<float> out(480);
    ChainReport report;
    std::size_t pos = 0;
    measure(state, [&] {
        // Input and output are separate buffers, so no fresh copy is needed before each block.
        chain.process(report, std::span<const float>(in.data() + pos, 480), out);
        benchmark::DoNotOptimize(out.data());
        pos = (pos + 480) % in.size();
    });
}

void BM_Tracker(benchmark::State& s) { run_tracker(s); }
void BM_Tune(benchmark::State& s) { run_part2(s, part2(true, 0, false, false)); }
void BM_TuneHarmony4(benchmark::State& s) { run_part2(s, part2(true, 4, false, false)); }
// With tune and harmony off, the difference from BM_MonitorFx is which of the two effects is
// enabled; both still call the tune block and the monitor block.
void BM_Doubler(benchmark::State& s) { run_part2(s, part2(false, 0, true, false)); }
void BM_MonitorFx(benchmark::State& s) { run_part2(s, part2(false, 0, false, true)); }
void BM_TuneHarmony4DoublerMonitor(benchmark::State& s) { run_part2(s, part2(true, 4, true, true)); }
// Differs from the next benchmark only in the number of harmony voices, so the gap between the two
// figures is the cost of four voices within the whole chain.
void BM_WholeChainHarmonyOff(benchmark::State& s) { run_whole(s, whole(0)); }
void BM_WholeChainHarmony4(benchmark::State& s) { run_whole(s, whole(4)); }

}  // namespace

BENCHMARK(BM_Tracker)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Tune)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TuneHarmony4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Doubler)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MonitorFx)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TuneHarmony4DoublerMonitor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeChainHarmonyOff)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeChainHarmony4)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
