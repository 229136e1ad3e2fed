// The co-host stage per 480-frame block with one and with four guests on their default
// strips (target: four guests well under 1 ms, no allocations). The guests' FIFOs are
// refilled with one block each per iteration, as their capture threads would.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "block_measure.hpp"
#include "engine/cohost/automix.hpp"
#include "engine/cohost/params.hpp"

namespace {
using namespace bnk::engine::cohost;

std::vector<float> voice(unsigned seed) {
    std::vector<float> x(48000);
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 0.05f);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double env = std::max(0.0, std::sin(2 * M_PI * 2.1 * static_cast<double>(i) / 48000.0 + seed));
        x[i] = static_cast<float>(n(rng) * env);
    }
    return x;
}

void run_stage(benchmark::State& state) {
    const auto guests = static_cast<std::size_t>(state.range(0));
    auto meters = std::make_shared<CohostMeters>();
    CohostMixer stage(meters);
    CohostBlock block{};
    std::vector<CaptureFifo::Producer> feeds;
    std::vector<std::vector<float>> signals;
    for (std::size_t g = 0; g < guests; ++g) {
        bnk::engine::CohostMic mic;
        block.mics[g].strip = strip_dsp_params(mic);
        auto fifo = CaptureFifo::make();
        auto strip = std::make_unique<CohostStrip>(block.mics[g].strip);
        strip->fifo = std::move(fifo.consumer);
        feeds.push_back(std::move(fifo.producer));
        stage.install(g, std::move(strip));
        signals.push_back(voice(static_cast<unsigned>(g + 2)));
    }
    block.mics[0].voice = true;
    stage.set_block(&block);
    const auto host = voice(1);
    std::vector<float> main(kBlock), side(kBlock);
    std::size_t pos = 0;
    auto one = [&] {
        for (std::size_t g = 0; g < guests; ++g)
            feeds[g].push_whole(std::span<const float>(signals[g].data() + pos, kBlock));
        std::copy_n(host.data() + pos, kBlock, main.data());
        stage.set_host_input(main, false);
        benchmark::DoNotOptimize(stage.process(main, side));
        pos = (pos + kBlock) % (host.size() - kBlock);
    };
    for (int i = 0; i < 200; ++i) one();  // prime and lock every guest
    bnk::bench::measure(state, one);
    state.counters["cost_us"] = meters->costUs.get();
}

}  // namespace

BENCHMARK(run_stage)->Name("BM_CohostStage")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
