// One headset detection pass on the simulated machine with 20 endpoints and 30 audio
// sessions (the worker repeats it every 3 s; target under 10 ms).
#include <benchmark/benchmark.h>

#include "engine/engine_shared.hpp"
#include "engine/params/params.hpp"
#include "headset/mod.hpp"
#include "platform/sim/sim_platform.hpp"
#include "routing/mod.hpp"

namespace {

namespace sim = bnk::platform::sim;
using bnk::platform::Flow;

// Setup builds the machine, the engine and the routing once, outside the timed loop, so the figure
// covers detection alone. The engine is created but not started here.
void BM_HeadsetDetectSim(benchmark::State& state) {
    auto plat = std::make_shared<sim::SimPlatform>(true);
    auto& audio = plat->sim_audio();
    sim::add_standard_endpoints(audio);  // 13 endpoints
    const auto a = sim::add_bluetooth_headset(audio, "Model X", "0000A1B2-C3D4-E5F6-0718-293A4B5C6D7E");
    const auto b = sim::add_bluetooth_headset(audio, "Model Y", "0000A1B2-C3D4-E5F6-0718-293A4B5C6D7F");
    const auto le = sim::add_le_audio_headset(audio, "Model L", "0000A1B2-C3D4-E5F6-0718-293A4B5C6D80");
    plat->sim_desktop().set_windows_version("10.0.26100");
    // Three headset microphones and one that belongs to no headset. The recording sessions below
    // spread over them as 5, 6, 5 and 4.
    const std::string mics[] = {a.mic, b.mic, le.mic, "{0.0.1.00000000}.{sim-usb-mic}"};
    for (int i = 0; i < 30; ++i) {
        const auto pid = static_cast<std::uint32_t>(3000 + i);
        // Process ids i and i + 15 share one executable path: 3001 and 3016 both run app1.exe. As
        // 15 is a multiple of 3, both also take the same branch below, giving 10 playing and 20
        // recording sessions.
        audio.add_process(pid, "C:\\Apps\\app" + std::to_string(i % 15) + ".exe");
        if (i % 3 == 0) audio.play(pid, sim::silence_source(), "{0.0.0.00000000}.{sim-speakers}");
        else audio.record(pid, mics[i % 4], {}, i % 2 == 0);
    }
    bnk::engine::EngineParams params;
    params.inputDevice = "Microphone (USB Audio Device)";
    auto engine = bnk::engine::EngineShared::create(plat, params);
    auto routing = std::make_shared<bnk::routing::RoutingState>(plat, std::nullopt, std::vector<bnk::routing::AppRule>{});
    auto shared = std::make_shared<bnk::headset::HeadsetShared>(plat, engine, routing);
    // Passes share one HeadsetShared, so later ones run on state that earlier ones have already
    // used.
    for (auto _ : state) benchmark::DoNotOptimize(bnk::headset::headset_detect(*shared));
    state.counters["headsets"] = static_cast<double>(shared->latest()->headsets.size());
}
BENCHMARK(BM_HeadsetDetectSim)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
