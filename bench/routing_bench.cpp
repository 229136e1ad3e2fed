// Per-app routing and the music guard with 50 streams: listing the sessions on a private
// PulseAudio daemon (50 pacat clients; target under 20 ms), one routing watcher pass and
// one music guard pass on the simulated machine (targets under 5 ms each).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <thread>

#include <sys/wait.h>

#include "dmca/guard.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform_pulse/daemon.hpp"
#include "routing/mod.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace routing = bnk::routing;
namespace sim = bnk::platform::sim;

constexpr int kStreams = 50;

fs::path temp_folder() {
    // mkdtemp writes the generated name over the X's, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/bnk-routing-bench-XXXXXX";
    return ::mkdtemp(tmpl) ? fs::path(tmpl) : fs::temp_directory_path();
}

// Half the streams record, half play; a rule for every fifth program.
void BM_RoutingWatchPassSim(benchmark::State& state) {
    // Arg 1 empties the set of routed process ids before each timed pass; arg 0 leaves it as the
    // pass before left it.
    const bool fresh = state.range(0) != 0;
    auto plat = std::make_shared<sim::SimPlatform>(true);
    auto& audio = plat->sim_audio();
    sim::add_standard_endpoints(audio);
    for (int i = 0; i < kStreams; ++i) {
        const auto pid = static_cast<std::uint32_t>(2000 + i);
        // 50 streams share 25 program names, two processes each. As 25 is odd, the two differ in
        // direction: i = 3 (pid 2003) records as app3.exe and i = 28 (pid 2028) plays as app3.exe.
        audio.add_process(pid, "C:\\Apps\\app" + std::to_string(i % 25) + ".exe");
        audio.play(pid, sim::sine_source(300.0 + i, 0.2f), std::nullopt, {},
                   i % 2 ? bnk::platform::Flow::Capture : bnk::platform::Flow::Render);
    }
    const fs::path dir = temp_folder();
    auto rs = std::make_shared<routing::RoutingState>(plat, dir / "routing.json", std::vector<routing::AppRule>{});
    // Rules for app0, app5, app10, app15 and app20, so ten of the 50 streams belong to a program
    // with a rule.
    for (int i = 0; i < 25; i += 5) routing::remember_routing_rule(*rs, "app" + std::to_string(i) + ".exe", "brannock");
    // One pass before the timing, so arg 0 measures repeat passes and not the first one.
    routing::routing_watch_pass(*rs);
    for (auto _ : state) {
        if (fresh) {
            state.PauseTiming();
            // The guard lives to the end of this if block, so pids_m is free again before the pass
            // below starts.
            std::lock_guard g(rs->pids_m);
            rs->routed_pids.clear();
            state.ResumeTiming();
        }
        routing::routing_watch_pass(*rs);
    }
    // The bench gives up its state before the folder holding its routing.json is deleted.
    rs.reset();
    fs::remove_all(dir);
}
BENCHMARK(BM_RoutingWatchPassSim)->Arg(0)->Arg(1)->ArgName("unmarked")->Unit(benchmark::kMillisecond);

void BM_DmcaGuardPassSim(benchmark::State& state) {
    const fs::path dir = temp_folder();
    auto guard = bnk::dmca::dmca_load_state(dir / "dmca.json");
    std::vector<bnk::dmca::MixerAppFacts> apps;
    for (int i = 0; i < kStreams; ++i)
        apps.push_back({i % 5 ? "app" + std::to_string(i) + ".exe" : "spotify.exe", "active", -20.0f});
    std::vector<bnk::dmca::VmicOutputFacts> outputs;
    for (const char* id : {"main", "stream", "chat"}) {
        bnk::dmca::VmicOutputFacts o{id, true, {}};
        // Each output lists eight programs: spotify.exe four times, for odd i, between app0, app2,
        // app4 and app6.
        for (int i = 0; i < 8; ++i) o.apps.push_back(i % 2 ? "spotify.exe" : "app" + std::to_string(i) + ".exe");
        outputs.push_back(std::move(o));
    }
    bnk::dmca::DmcaSources sources;
    // Both sources return a copy of a captured list, so a pass that calls them pays for the copy
    // within its time.
    sources.mixer_apps = [apps] { return std::optional<std::vector<bnk::dmca::MixerAppFacts>>(apps); };
    sources.vmics = [outputs] { return std::optional<std::vector<bnk::dmca::VmicOutputFacts>>(outputs); };
    guard->set_sources(std::move(sources));
    (void)bnk::dmca::dmca_set_setting(*guard, "outputs", nlohmann::json::array({"main"}));
    for (auto _ : state) bnk::dmca::dmca_guard_pass(*guard);
    guard.reset();
    fs::remove_all(dir);
}
BENCHMARK(BM_DmcaGuardPassSim)->Unit(benchmark::kMillisecond);

void BM_RoutingSessionsPulse(benchmark::State& state) {
    // Declared before the players and the audio system, so it is destroyed after them and they
    // never outlive their server.
    bnk::test::Daemon daemon;
    // start() answers with the reason it failed; an empty text means the daemon runs.
    if (auto why = daemon.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    bnk::test::TonePlayers players(daemon, "bnk_test_out", kStreams);
    bnk::platform::pulse::PulseOptions o;
    o.server = daemon.server;
    o.virtual_endpoints = false;
    o.connect_timeout = 10s;
    bnk::platform::pulse::PulseAudioSystem audio(o);
    const bool seen = bnk::test::eventually(
        [&] {
            players.keep();
            auto list = routing::enumerate_audio_sessions(audio, {});
            // A listing that fails counts as not there yet, like one with fewer than 50 sessions.
            return list && list->size() >= kStreams;
        },
        60s);
    // No return is needed: after SkipWithError the loop below ends before its first pass.
    if (!seen) state.SkipWithError("the players did not all show up");
    for (auto _ : state) {
        // The endpoint names are read again in every pass, so the time covers both calls. If that
        // read fails, the sessions are listed with an empty name table.
        auto names = routing::map_endpoint_ids_to_names(audio);
        auto list = routing::enumerate_audio_sessions(audio, names ? *names : routing::EndpointNames{});
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_RoutingSessionsPulse)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

BENCHMARK_MAIN();
