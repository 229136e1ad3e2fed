// Engine overhead per 480-frame block on the simulated machine with a pass-through
// chain: wall time of each 10 ms step of device time (capture, block cycle, output),
// p50 and p99 over 60 simulated seconds, and the heap allocations made on the audio
// thread while its block cycle ran (target 0; p99 target under 200 us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine/capture_loop.hpp"
#include "engine/engine.hpp"
#include "platform/clock.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "alloc_counter.hpp"

static void BM_EngineBlock(benchmark::State& state) {
    using namespace std::chrono_literals;
    auto clock = std::make_shared<bnk::platform::sim::SimClock>();
    auto audio = std::make_shared<bnk::platform::sim::SimAudio>(clock);
    bnk::platform::sim::add_standard_endpoints(*audio);
    audio->set_source("{0.0.1.00000000}.{sim-usb-mic}", bnk::platform::sim::sine_source(440.0, 0.3f));

    bnk::engine::EngineParams params;
    params.bypass = true;
    bnk::engine::EngineCore core;
    core.params = params;
    auto block = bnk::engine::compose_dsp_block(core);
    bnk::engine::EngineDevicePlan setup{"Microphone (USB Audio Device)",
                                       "Brannock Microphone (Input) (Brannock Virtual Audio)", std::nullopt, 0, 1};
    auto run = bnk::engine::start_device_threads(*audio, setup, block);
    if (!run) {
        state.SkipWithError(run.error().c_str());
        return;
    }
    std::vector<double> us;
    us.reserve(6000);
    bnk::alloc_count::start_counting(&bnk::engine::on_audio_thread);
    for (auto _ : state) {
        us.clear();
        for (int i = 0; i < 6000; ++i) {  // 60 s of device time
            const auto t0 = std::chrono::steady_clock::now();
            audio->advance(10ms);
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
    }
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
    state.counters["audio_thread_allocs"] = static_cast<double>(bnk::alloc_count::allocations());
    (*run)->fault.stop->store(true);
    auto& threads = (*run)->threads;
    for (int i = 0; i < 100; ++i) audio->advance(10ms);
    for (auto& t : threads) {
        while (t.joinable()) {
            audio->advance(10ms);
            t.join();
        }
    }
}
BENCHMARK(BM_EngineBlock)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
