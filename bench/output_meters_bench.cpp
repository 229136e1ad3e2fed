// The speakers chain's control-side costs: the metering thread's two stereo pushes per
// 480-frame block into the meter bank (target under 3 % of a core at 100 blocks a
// second, reported as budget_pct), and building the real-time block with a 16-filter
// headphone profile (target under 1 ms per build).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "block_measure.hpp"
#include "engine/output/metering.hpp"
#include "engine/output/rt_params.hpp"

namespace {

using namespace bnk::engine::output;

void BM_SpeakersMeteringPerBlock(benchmark::State& state) {
    auto& bank = bnk::engine::MeterBank::instance();
    std::vector<float> in(960), out(960);
    for (std::size_t i = 0; i < 480; ++i) {
        in[2 * i] = in[2 * i + 1] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 48000.0));
        out[2 * i] = out[2 * i + 1] = 0.8f * in[2 * i];
    }
    // Warm up past the short-term window, as a running chain is.
    for (int b = 0; b < 400; ++b) {
        bank.push_block(kMeterRowOutput, out);
        bank.push_block(kMeterRowInput, in);
    }
    bnk::bench::measure(state, [&] {
        bank.push_block(kMeterRowOutput, out);
        bank.push_block(kMeterRowInput, in);
    });
}

void BM_BuildRtBlockWith16HeadphoneFilters(benchmark::State& state) {
    OutputParams p;
    p.outputDevice = "Headphones";
    p.hpcal.enabled = true;
    HpProfile profile{"Headphones", "bench", -3.0f, {}};
    for (int i = 0; i < 16; ++i)
        profile.filters.push_back({i % 3 == 0 ? "lowShelf" : "peak", 40.0f * static_cast<float>(i + 1), 2.0f, 1.0f});
    p.hpcal.profiles.push_back(profile);
    for (auto _ : state) benchmark::DoNotOptimize(build_output_rt_params(p, true, 0.0f));
}

}  // namespace

BENCHMARK(BM_SpeakersMeteringPerBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BuildRtBlockWith16HeadphoneFilters)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
