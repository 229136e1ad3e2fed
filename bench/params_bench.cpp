// Time per call of a dotted-path change and of the compact writer on the default record.
#include "engine/params/params.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

namespace {

using bnk::engine::EngineParams;

void BM_SetPath(benchmark::State& state) {
    EngineParams p = EngineParams::defaults();
    // Alternating two values makes each call after the first replace a different number, so the
    // loop never measures writing back what is already there.
    const nlohmann::json values[] = {nlohmann::json(-3.5), nlohmann::json(2.0)};
    std::size_t i = 0;
    for (auto _ : state) {
        auto r = p.set_path("eq.2.gain", values[i++ & 1]);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_SetPath);

void BM_ToJsonCompact(benchmark::State& state) {
    const EngineParams p = EngineParams::defaults();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = p.to_json_compact();
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    // The library expects the total over all iterations and divides it by the elapsed time, hence
    // the running sum of text sizes.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ToJsonCompact);

}  // namespace

BENCHMARK_MAIN();
