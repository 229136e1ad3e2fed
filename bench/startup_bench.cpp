// Start and quit: from exec to the main window shown (the browser host's link, printed
// once the setup hook has shown the window), target under 1.5 s; and from the tray's
// Quit to the end of the shutdown, target under 1 s.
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

void BM_ExecToWindowShown(benchmark::State& state) {
    for (auto _ : state) {
        Home home("start-bench");
        const auto t0 = Clock::now();
        bench::ProgramRun run(BNK_BRANNOCK_BIN, home);
        if (run.pid() <= 0) return state.SkipWithError("spawn");
        const bool shown = run.wait_for_window(std::chrono::seconds(20));
        const auto t1 = Clock::now();
        run.stop();
        if (!shown) return state.SkipWithError("the program did not show its window");
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}
BENCHMARK(BM_ExecToWindowShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_QuitFromTray(benchmark::State& state) {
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
BENCHMARK(BM_QuitFromTray)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
