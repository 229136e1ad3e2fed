// One anti-cheat pass on the simulated Windows machine with 500 processes and 40
// endpoints: the scan (cached probe, services, process names, findings, safe-mode
// update) followed by the state's evaluation. Target: under 15 ms a pass.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "anticheat/module.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/system_facts.hpp"

namespace {

void BM_ScanAndEvaluate(benchmark::State& state) {
    auto platform = std::make_shared<bnk::platform::sim::SimPlatform>(false);
    auto& audio = platform->sim_audio();
    for (int i = 0; i < 40; ++i) {
        bnk::platform::sim::SimEndpointSetup e;
        e.id = fmt::format("ep{}", i);
        e.flow = i % 2 ? bnk::platform::Flow::Capture : bnk::platform::Flow::Render;
        e.name = fmt::format("Endpoint {} (Device {})", i, i);
        audio.add_endpoint(std::move(e));
    }
    for (std::uint32_t pid = 1000; pid < 1500; ++pid) audio.add_process(pid, fmt::format("C:\\Apps\\app{}.exe", pid));
    audio.add_process(2000, "C:\\Riot Games\\VALORANT\\live\\VALORANT-Win64-Shipping.exe");
    bnk::platform::sim::SimSystemFacts::Script s;
    s.services = {{"vgc", true}, {"vgk", true}, {"BEService", false}};
    s.startOptions = "TESTSIGNING";
    s.installed = {"VALORANT", "Fortnite"};
    bnk::platform::sim::sim_system_facts()->set_script(s);

    bnk::anticheat::AntiCheatModule m;
    m.platform = platform;
    bnk::anticheat::anticheat_probe(m, true);
    for (auto _ : state) {
        bnk::anticheat::anticheat_scan(m);
        benchmark::DoNotOptimize(bnk::anticheat::anticheat_evaluate(m));
    }
    bnk::platform::sim::sim_system_facts()->set_script({});
}
BENCHMARK(BM_ScanAndEvaluate)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
