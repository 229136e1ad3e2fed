// One mixer tick with 50 applications playing, on the simulated machine and on a
// private PulseAudio daemon (50 pacat clients): the plain tick (level reads, ducking,
// state) and the tick that also re-enumerates endpoints and sessions (once a second).
// Target: under 5 ms per tick.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include <sys/wait.h>

#include "mixer/apps/app_list.hpp"
#include "mixer/audio.hpp"
#include "mixer/mod.hpp"
#include "mixer/state.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform_pulse/daemon.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mixer = bnk::mixer;
namespace sim = bnk::platform::sim;

constexpr int kApps = 50;

// mkdtemp writes the unique name over the six X's in place, so the template has to be a writable
// array and not a pointer to a literal.
fs::path temp_folder() {
    char tmpl[] = "/tmp/bnk-mixer-bench-XXXXXX";
    return ::mkdtemp(tmpl) ? fs::path(tmpl) : fs::temp_directory_path();
}

// The paths are matched to the fields by position, and two swapped ones would still compile.
mixer::MixerPaths paths_in(const fs::path& d) {
    return {d / "mixer.json", d / "ducking.json", d / "scenes", d / "ducking-restore.json", d / "channels.json"};
}

// A rule that keeps every application under a duck, so the step has work each tick.
void add_rule(mixer::MixerState& st) {
    // The trigger is the first simulated application, whose 0.3 sine peaks near -10 dB, far above
    // the -60 dB threshold.
    mixer::DuckRule r;
    r.trigger = mixer::DuckTrigger::App;
    r.priorityExe = "app0.exe";
    r.amountDb = 6;
    r.thresholdDb = -60;
    r.attackMs = 500;
    r.releaseMs = 500;
    mixer::handle_request(st, mixer::req::SetDuckRule{r}, {});
}

void BM_MixerTickSim(benchmark::State& state) {
    const bool refresh = state.range(0) != 0;
    auto plat = std::make_shared<sim::SimPlatform>(true);
    auto& audio = plat->sim_audio();
    audio.add_endpoint(sim::SimEndpointSetup::speakers("{0.0.0.00000000}.{a}", "Speakers"));
    audio.add_endpoint(sim::SimEndpointSetup::headphones("{0.0.0.00000000}.{b}", "Headset"));
    audio.set_default(bnk::platform::Flow::Render, "{0.0.0.00000000}.{a}");
    for (int i = 0; i < kApps; ++i) {
        // Process ids run from 1000 to 1049, and each plays its own pitch, 440 Hz to 489 Hz.
        audio.add_process(1000 + i, "C:\\Apps\\app" + std::to_string(i) + ".exe");
        audio.play(1000 + i, sim::sine_source(440.0 + i, 0.3f));
    }
    const fs::path dir = temp_folder();
    // The clock pointer shares ownership of the whole platform while pointing at the clock inside
    // it, so the clock is never deleted on its own and can't outlive its owner.
    auto st = mixer::load_mixer_state(plat->audio_ptr(), std::shared_ptr<bnk::platform::Clock>(plat, &plat->clock()),
                                      paths_in(dir), nullptr);
    // Lists the sessions once before timing starts, so the first measured tick isn't the one that
    // discovers them.
    mixer::mixer_refresh(*st);
    add_rule(*st);
    for (auto _ : state) {
        // Producing the simulated sound is kept out of the measurement, which covers mixer_tick
        // alone.
        state.PauseTiming();
        audio.advance(50ms);
        // Moving the last refresh back by a second makes one due in this very tick; with argument
        // 0 the tick keeps to its own schedule.
        if (refresh) st->last_refresh = st->now() - 1s;
        state.ResumeTiming();
        mixer::mixer_tick(*st);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_MixerTickSim)->Arg(0)->Arg(1)->ArgName("refresh")->Unit(benchmark::kMillisecond);

void BM_MixerTickPulse(benchmark::State& state) {
    const bool refresh = state.range(0) != 0;
    bnk::test::Daemon daemon;
    // start returns an empty text on success, otherwise the reason, which becomes the benchmark's
    // error.
    if (auto why = daemon.start(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return;
    }
    const fs::path dir = temp_folder();
    // Declared after the daemon, so the players are destroyed before the server they are connected
    // to.
    bnk::test::TonePlayers players(daemon, "bnk_test_out", kApps);
    bnk::platform::pulse::PulseOptions o;
    o.server = daemon.server;
    o.virtual_endpoints = false;
    o.connect_timeout = 10s;
    auto audio = std::make_shared<bnk::platform::pulse::PulseAudioSystem>(o);
    auto st = mixer::load_mixer_state(audio, std::make_shared<bnk::platform::SystemClock>(), paths_in(dir), nullptr);
    // Clients connect at their own pace, so the session list is refreshed until all 50 are there
    // or 60 s have passed.
    const bool seen = bnk::test::eventually(
        [&] {
            players.keep();
            mixer::mixer_refresh(*st);
            return mixer::running_apps(*st).size() >= 1 && st->sessions.size() >= kApps;
        },
        60s);
    add_rule(*st);
    // There is no return here: after an error the timed loop runs zero times, and control still
    // reaches the clean-up below.
    if (!seen) state.SkipWithError("the players did not all show up");
    for (auto _ : state) {
        if (refresh) st->last_refresh = st->now() - 1s;
        mixer::mixer_tick(*st);
    }
    // The mixer state is released before the folder that holds its files is removed.
    st.reset();
    fs::remove_all(dir);
}
// A fixed count spares the trial runs that would otherwise choose one, each of which would start
// the daemon and its 50 clients again.
BENCHMARK(BM_MixerTickPulse)->Arg(0)->Arg(1)->ArgName("refresh")->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace

BENCHMARK_MAIN();
