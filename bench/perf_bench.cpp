// The performance module: one pass of the thread "perf" with a game in front and a
// loaded, unwanted neural voice (target under 1 ms), one cost reading on the simulated
// machine and from /proc (target under 5 ms), and game mode switched 100 times while
// the mic chain runs (target: no dropout, no allocation on the audio thread).
#include <benchmark/benchmark.h>

#include <future>

#include "alloc_counter.hpp"
#include "engine/audio_thread.hpp"
#include "engine/engine.hpp"
#include "engine/status.hpp"
#include "harness.hpp"
#include "perf/costs.hpp"
#include "perf/gamemode.hpp"
#include "platform/costs.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/app.hpp"

namespace {

using namespace std::chrono_literals;
namespace perf = bnk::perf;

// Runs `f` on another thread while device time moves (the engine's threads need device
// periods to start and stop).
template <class F>
auto while_time_moves(bnk::platform::sim::SimAudio& audio, F&& f) {
    auto done = std::async(std::launch::async, std::forward<F>(f));
    while (done.wait_for(1ms) != std::future_status::ready) audio.advance(10ms);
    return done.get();
}

void BM_PerfPass(benchmark::State& state) {
    auto platform = std::make_shared<bnk::platform::sim::SimPlatform>(true);
    platform->sim_audio().add_process(4242, "/games/quake.exe");
    platform->sim_foreground().set_window(4242, true);
    perf::PerfLinks links;
    links.engine = bnk::engine::EngineShared::create(platform, bnk::engine::EngineParams{});
    auto s = std::make_shared<perf::PerfState>(platform, std::nullopt, perf::PerfSettings{}, links);
    perf::perf_apply_game_mode(*s);
    for (auto _ : state) {
        platform->sim_clock()->advance(1s);
        perf::perf_pass(*s);
    }
    state.counters["gameMode"] = perf::perf_game_mode_active(*s) ? 1 : 0;
}
BENCHMARK(BM_PerfPass)->Unit(benchmark::kMicrosecond);

void BM_PerfCostsSim(benchmark::State& state) {
    auto platform = std::make_shared<bnk::platform::sim::SimPlatform>(true);
    platform->sim_costs().set_gpu_missing("");
    platform->sim_costs().set_gpu({true, {{"pid_1_engtype_3D", 3.0}}, 1e6, 2e6});
    perf::PerfLinks links;
    links.engine = bnk::engine::EngineShared::create(platform, bnk::engine::EngineParams{});
    perf::PerfState s(platform, std::nullopt, perf::PerfSettings{}, links);
    for (auto _ : state) {
        platform->sim_clock()->advance(100ms);
        benchmark::DoNotOptimize(perf::perf_costs_sample(s));
    }
}
BENCHMARK(BM_PerfCostsSim)->Unit(benchmark::kMicrosecond);

// The readers perf_costs calls on Linux: /proc/self/stat, /proc/self/status and the
// DRM clients' fdinfo.
void BM_PerfCostsProc(benchmark::State& state) {
    auto costs = bnk::platform::make_proc_costs();
    const bool gpu = costs->open_gpu().has_value();
    for (auto _ : state) {
        benchmark::DoNotOptimize(costs->cpu_time_100ns());
        benchmark::DoNotOptimize(costs->memory());
        if (gpu) benchmark::DoNotOptimize(costs->collect_gpu());
    }
    state.counters["gpu"] = gpu ? 1 : 0;
}
BENCHMARK(BM_PerfCostsProc)->Unit(benchmark::kMicrosecond);

void BM_GameModeSwitchedWhileTheChainRuns(benchmark::State& state) {
    bnk::test::Backend backend;
    auto& audio = backend.sim_audio();
    bnk::platform::sim::add_standard_endpoints(audio);
    audio.set_source("{0.0.1.00000000}.{sim-usb-mic}", bnk::platform::sim::sine_source(440.0, 0.3f));
    auto engine = backend.app().try_state<bnk::engine::EngineShared>();
    auto s = backend.app().try_state<perf::PerfState>();
    auto started = while_time_moves(audio, [&] { return backend.call("engine_start"); });
    if (!started.ok || !s) {
        state.SkipWithError("the chain did not start");
        return;
    }
    for (int i = 0; i < 20; ++i) audio.advance(10ms);
    std::uint64_t allocations = 0, switches = 0;
    const auto xruns_before = bnk::engine::engine_build_status(*engine).xruns;
    for (auto _ : state) {
        bnk::alloc_count::start_counting(&bnk::engine::on_audio_thread);
        for (int i = 0; i < 100; ++i) {
            (void)perf::perf_toggle_game_mode(*s);
            ++switches;
            audio.advance(10ms);
        }
        bnk::alloc_count::stop_counting();
        allocations += bnk::alloc_count::allocations();
    }
    state.counters["switches"] = static_cast<double>(switches);
    state.counters["audioThreadAllocations"] = static_cast<double>(allocations);
    state.counters["dropouts"] = static_cast<double>(bnk::engine::engine_build_status(*engine).xruns - xruns_before);
    while_time_moves(audio, [&] { return backend.call("engine_stop"); });
}
BENCHMARK(BM_GameModeSwitchedWhileTheChainRuns)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
