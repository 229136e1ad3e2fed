// Start and quit. From exec to the browser link, target under 100 ms (the desktop
// window's libraries and the audio decoder's are not loaded for it); from exec to the
// desktop window on screen, target under 150 ms (needs a display: under xvfb-run, or a
// desktop session); from the tray's Quit to the end of the shutdown with every module
// idle, target under 500 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "lib/startup.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"
#include "program_run.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using bench::Home;

void exec_until_shown(benchmark::State& state, bool desktop) {
    if (desktop && !std::getenv("DISPLAY")) return state.SkipWithError("no display (run under xvfb-run)");
    for (auto _ : state) {
        Home home("start-bench");
        const auto t0 = Clock::now();
        bench::ProgramRun run(BNK_BRANNOCK_BIN, home, desktop);
        if (run.pid() <= 0) return state.SkipWithError("spawn");
        const bool shown = run.wait_for_window(std::chrono::seconds(20));
        const auto t1 = Clock::now();
        run.stop();
        if (!shown) return state.SkipWithError("the program did not show its window");
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}

void BM_ExecToBrowserLink(benchmark::State& state) { exec_until_shown(state, false); }
BENCHMARK(BM_ExecToBrowserLink)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ExecToDesktopWindowShown(benchmark::State& state) { exec_until_shown(state, true); }
BENCHMARK(BM_ExecToDesktopWindowShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_QuitWithEveryModuleIdle(benchmark::State& state) {
    for (auto _ : state) {
        Home home("start-bench");
        ::setenv("HOME", home.path.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.path / ".config").c_str(), 1);
        bnk::lib::StartOptions o;
        o.platform = bnk::platform::make_platform(bnk::platform::Kind::Sim);
        auto b = bnk::lib::start_backend(o);
        b.app->run_setup_hook();
        const auto t0 = Clock::now();
        b.app->tray_menu_event("main", "quit");
        bnk::lib::stop_backend(b);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}
BENCHMARK(BM_QuitWithEveryModuleIdle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
