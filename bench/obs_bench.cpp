// The OBS client: one FX glide step with a target over the whole chain (its budget is
// 5 ms of the step's 20 ms), an "obs.scene.set" round trip to a stand-in OBS on
// 127.0.0.1 (under 100 ms), and the client thread's CPU while connected and idle.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "automation/obs/fake_obs.hpp"
#include "automation/obs/fx.hpp"
#include "automation/obs/mod.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/output/compare.hpp"
#include "platform/credentials.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/mod.hpp"

namespace {

namespace obs = bnk::automation::obs;
using nlohmann::json;
using namespace std::chrono_literals;

// Every float of the FX sections, each moved a little: what one step sets, as one change.
void BM_GlideStepFullChain(benchmark::State& state) {
    auto platform = std::make_shared<bnk::platform::sim::SimPlatform>(true);
    auto engine = bnk::engine::EngineShared::create(platform, bnk::engine::EngineParams{});
    std::vector<std::pair<std::string, json>> leaves;
    bnk::engine::output::flatten_json_paths("", obs::read_fx_chain(*engine), leaves);
    std::vector<std::pair<std::string, double>> floats;
    for (auto& [path, v] : leaves)
        if (v.is_number_float()) floats.emplace_back(path, v.get<double>());
    bnk::engine::ChangeList step;
    double t = 0.0;
    for (auto _ : state) {
        t = t > 0.5 ? 0.0 : t + 0.01;
        step.clear();
        for (const auto& [path, v] : floats) step.emplace_back(path, json(v * (1.0 - t * 0.01)));
        bnk::engine::set_engine_params_deferred(*engine, step);
    }
    state.counters["values"] = static_cast<double>(floats.size());
    state.counters["budget_ms"] = 5.0;
}
BENCHMARK(BM_GlideStepFullChain)->Unit(benchmark::kMillisecond);

struct Connected {
    Connected() {
        bnk::settings::Settings st;
        st.obsEnabled = true;
        st.obsPort = server.port();
        state = obs::obs_load_state(std::make_shared<bnk::settings::SettingsState>(std::nullopt, st), std::nullopt,
                                    nullptr, std::make_shared<bnk::platform::SystemClock>());
        obs::obs_start(state, obs::ObsHooks{});
        for (int i = 0; i < 500 && !obs::obs_status_snapshot(*state).connected; ++i) std::this_thread::sleep_for(10ms);
    }
    ~Connected() { obs::obs_stop(*state); }
    bnk::test::FakeObs server;
    std::shared_ptr<obs::ObsClientState> state;
};

void BM_SceneSetRoundTrip(benchmark::State& state) {
    Connected c;
    for (auto _ : state) {
        auto r = obs::obs_request_set_scene(*c.state, "Game");
        if (!r) state.SkipWithError(r.error().c_str());
    }
    state.counters["budget_ms"] = 100.0;
}
BENCHMARK(BM_SceneSetRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// CPU the client thread spends per second of wall time while connected and idle.
void BM_IdleConnectedCpu(benchmark::State& state) {
    Connected c;
    clockid_t cid;
    pthread_getcpuclockid(c.state->thread.native_handle(), &cid);
    auto cpu = [&] {
        timespec ts{};
        clock_gettime(cid, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    };
    double used = 0.0;
    for (auto _ : state) {
        const double before = cpu();
        std::this_thread::sleep_for(1s);
        used = cpu() - before;
    }
    state.counters["cpu_percent"] = used * 100.0;
}
BENCHMARK(BM_IdleConnectedCpu)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
