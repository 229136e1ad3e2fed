// The producer's hot spots: the status built and written (what every "producer:state"
// costs; target well under 1 ms) and a slow-loop tick that makes no call (target under
// 1 ms), both over a full telemetry window and action list; and the analysis of a whole
// calibration run (target under 50 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "engine/params/params.hpp"
#include "producer/calibration/calibration.hpp"
#include "producer/producer.hpp"
#include "producer/slow_loop.hpp"

namespace {

namespace producer = bnk::producer;

std::shared_ptr<producer::Producer> full_producer() {
    ::unsetenv("ANTHROPIC_API_KEY");
    auto p = std::make_shared<producer::Producer>(producer::ProducerDeps{});
    std::lock_guard g(p->lock);
    for (std::uint64_t t = 1; t <= 180; ++t) {
        producer::TelemetrySample s;
        s.t = t;
        s.speechFraction = 0.5f;
        s.lufsShort = -18.0f;
        p->telemetry.push_back(s);
    }
    for (std::uint64_t i = 1; i <= 500; ++i) {
        producer::ProducerAction a;
        a.id = i;
        a.param = "gate.threshold";
        a.from = -50.0;
        a.to = -52.0;
        p->actions.push_back(a);
    }
    return p;
}

void BM_StatusBuildAndWrite(benchmark::State& state) {
    auto p = full_producer();
    for (auto _ : state) benchmark::DoNotOptimize(p->build_status().dump());
    state.counters["budget_ms"] = 1.0;
}
BENCHMARK(BM_StatusBuildAndWrite)->Unit(benchmark::kMicrosecond);

void BM_SlowTickWithoutCall(benchmark::State& state) {
    auto p = full_producer();
    producer::SlowLoopMemory mem;
    for (auto _ : state) producer::slow_tick(*p, mem);
    state.counters["budget_ms"] = 1.0;
}
BENCHMARK(BM_SlowTickWithoutCall)->Unit(benchmark::kMicrosecond);

// A full run: 6 s of silence, 21 s of passage and 20 s after the clap, at 20 snapshots a second.
void BM_CalibrationAnalysis(benchmark::State& state) {
    auto make = [](std::size_t n, float rms, bool speech) {
        std::vector<producer::CalibrationFrame> out(n);
        for (std::size_t i = 0; i < n; ++i) {
            out[i].rmsIn = rms - static_cast<float>(i % 17);
            out[i].peakIn = out[i].rmsIn + 10.0f;
            out[i].speechActive = speech;
            out[i].bandLevels.bands.assign(producer::kBands, -50.0f - static_cast<float>(i % 7));
        }
        return out;
    };
    const auto silence = make(120, -70.0f, false), passage = make(420, -22.0f, true), clap = make(400, -15.0f, false);
    const bnk::engine::EngineParams params;
    const producer::ProducerSettings settings;
    for (auto _ : state)
        benchmark::DoNotOptimize(producer::analyse_calibration(silence, passage, clap, params, {true, 10}, settings));
    state.counters["budget_ms"] = 50.0;
}
BENCHMARK(BM_CalibrationAnalysis)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
