// Scenes and the mixer's state read on the simulated machine with 50 applications:
// applying a scene whose 50 steps all change something (target: under 200 ms), and
// answering mixer_state (a copy of the published state, written as text) while the
// mixer thread is kept busy with requests (target: under 1 ms).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "mixer/audio.hpp"
#include "mixer/mod.hpp"
#include "mixer/scenes/scenes.hpp"
#include "mixer/state.hpp"
#include "mixer/state_json.hpp"
#include "platform/sim/sim_platform.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mixer = bnk::mixer;
namespace sim = bnk::platform::sim;

constexpr int kApps = 50;

// The simulated machine and the scratch folder a bench runs on. Mixer states are declared after it
// in the benches, so they are released before the destructor deletes the folder with their files.
struct Machine {
    std::shared_ptr<sim::SimPlatform> plat = std::make_shared<sim::SimPlatform>(true);
    fs::path dir;
    Machine() {
        char tmpl[] = "/tmp/bnk-scene-bench-XXXXXX";
        dir = ::mkdtemp(tmpl) ? fs::path(tmpl) : fs::temp_directory_path() / "bnk-scene-bench";
        auto& audio = plat->sim_audio();
        audio.add_endpoint(sim::SimEndpointSetup::speakers("{0.0.0.00000000}.{a}", "Speakers"));
        audio.set_default(bnk::platform::Flow::Render, "{0.0.0.00000000}.{a}");
        for (int i = 0; i < kApps; ++i) {
            // One process per program, each with its own tone: i = 7 is pid 1007, app7.exe, at 447
            // Hz.
            audio.add_process(1000 + i, "C:\\Apps\\app" + std::to_string(i) + ".exe");
            audio.play(1000 + i, sim::sine_source(440.0 + i, 0.3f));
        }
    }
    ~Machine() { fs::remove_all(dir); }
    mixer::MixerPaths paths() const {
        return {dir / "mixer.json", dir / "ducking.json", dir / "scenes", dir / "ducking-restore.json", dir / "channels.json"};
    }
    // The pointer shares ownership of the platform while pointing at the clock inside it, so
    // whoever holds the clock keeps the whole platform alive.
    std::shared_ptr<bnk::platform::Clock> clock() { return {plat, &plat->clock()}; }
};

// Builds a scene that sets all kApps programs to the volume v. The names have to match those
// Machine gives its processes.
mixer::Scene volumes(float v) {
    mixer::Scene s;
    s.name = "bench";
    s.savedAt = "2026-01-01T00:00:00Z";
    for (int i = 0; i < kApps; ++i) s.apps["app" + std::to_string(i) + ".exe"].volume = v;
    return s;
}

void BM_SceneApply50Steps(benchmark::State& state) {
    Machine m;
    auto st = mixer::load_mixer_state(m.plat->audio_ptr(), m.clock(), m.paths(), nullptr);
    // Refreshed once outside the timing, so the loop measures the scene's steps alone.
    mixer::mixer_refresh(*st);
    const mixer::Scene a = volumes(0.3f), b = volumes(0.6f);
    bool flip = false;
    for (auto _ : state) {
        // The two scenes take turns, 0.6 first and then 0.3, so all 50 volumes change on every
        // pass. The same scene twice running would leave nothing to change.
        const auto r = mixer::apply_scene_steps(*st, flip ? a : b);
        // Exactly 50 steps must count as applied; one fewer fails the run, as its time would cover
        // less work.
        if (r.applied != kApps) state.SkipWithError("a step did not apply");
        flip = !flip;
    }
}
BENCHMARK(BM_SceneApply50Steps)->Unit(benchmark::kMillisecond);

void BM_MixerStateWhileBusy(benchmark::State& state) {
    Machine m;
    auto shared = std::make_shared<mixer::MixerShared>(m.plat->audio_ptr(), m.clock(), m.paths());
    mixer::start_mixer_thread(shared, nullptr);
    (void)mixer::mixer_request(*shared, mixer::req::Refresh{});
    std::atomic<bool> stop{false};
    std::thread busy([&] {
        while (!stop.load()) (void)mixer::mixer_request(*shared, mixer::req::Refresh{});
    });
    for (auto _ : state) {
        // The timed side sends no request of its own: it takes the published state and writes it
        // as text while the other thread keeps asking for refreshes.
        auto snap = shared->published_state();
        benchmark::DoNotOptimize(mixer::write_mixer_state(*snap));
    }
    // The requesting thread is joined before the mixer is stopped, so no request is made after
    // stop().
    stop = true;
    busy.join();
    shared->stop();
}
BENCHMARK(BM_MixerStateWhileBusy)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
