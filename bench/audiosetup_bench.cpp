// The audio set-up's checks on the simulated machine with 20 endpoints: one gathering of
// every source and the derivation of the page's record (target under 50 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "audiosetup/mod.hpp"
#include "platform/sim/sim_platform.hpp"

namespace {

namespace fs = std::filesystem;
namespace sim = bnk::platform::sim;

void BM_AudioSetupRunChecks(benchmark::State& state) {
    // A writable array, because mkdtemp replaces the X characters in place and the path is read
    // back from it.
    char tmpl[] = "/tmp/bnk-audiosetup-bench-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl) ? fs::path(tmpl) : fs::temp_directory_path();
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    auto plat = std::make_shared<sim::SimPlatform>(true);
    auto& audio = plat->sim_audio();
    sim::add_standard_endpoints(audio);
    int n = 0;
    // Each pass counts the active endpoints again and adds one while there are fewer than 20. If
    // the standard set counted 6, passes 0 to 13 would add 14 and pass 14 would stop.
    for (int i = 0; n < 20; ++i) {
        auto en = audio.create_enumerator();
        std::size_t have = 0;
        // Playback and recording endpoints are listed separately, so the total needs both
        // directions.
        for (auto flow : {bnk::platform::Flow::Render, bnk::platform::Flow::Capture})
            if (auto l = (*en)->endpoints(flow, bnk::platform::kStateActive)) have += l->size();
        n = static_cast<int>(have);
        if (n >= 20) break;
        // Odd passes add speakers and even ones a microphone. The pass number goes into the id and
        // the name, which keeps the added endpoints distinct.
        audio.add_endpoint(i % 2 ? sim::SimEndpointSetup::speakers("{0.0.0.00000000}.{bench-" + std::to_string(i) + "}",
                                                                   "Speakers " + std::to_string(i) + " (Bench Audio)")
                                 : sim::SimEndpointSetup::microphone("{0.0.1.00000000}.{bench-" + std::to_string(i) + "}",
                                                                     "Microphone " + std::to_string(i) + " (Bench Audio)"));
    }
    auto shared = std::make_shared<bnk::audiosetup::AudioSetupShared>();
    shared->platform = plat;
    // The platform and its endpoints are set up once, outside the loop, so only the checks are
    // timed.
    for (auto _ : state) benchmark::DoNotOptimize(bnk::audiosetup::audiosetup_run_checks(*shared));
    // Reports the count actually found, which is above 20 if the standard set alone exceeds it.
    state.counters["endpoints"] = n;
    fs::remove_all(dir);
}
BENCHMARK(BM_AudioSetupRunChecks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
