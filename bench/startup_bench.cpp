// Start and quit: from exec to the main window shown (the browser host's link, printed
// once the setup hook has shown the window), target under 1.5 s; and from the tray's
// Quit to the end of the shutdown, target under 1 s.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "lib/startup.hpp"
#include "platform/platform.hpp"
#include "shell/app.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Home {
    Home() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("bnk-start-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(path / "run");
        ::chmod((path / "run").c_str(), 0700);
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

void BM_ExecToWindowShown(benchmark::State& state) {
    for (auto _ : state) {
        Home home;
        std::vector<std::string> env = {"HOME=" + home.path.string(), "XDG_CONFIG_HOME=" + (home.path / ".config").string(),
                                        "XDG_RUNTIME_DIR=" + (home.path / "run").string(), "BRANNOCK_PLATFORM=sim",
                                        "BRANNOCK_FRONTEND=browser", "BRANNOCK_LOG=warn"};
        if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) return state.SkipWithError("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        char prog[] = BNK_BRANNOCK_BIN;
        char* argv[] = {prog, nullptr};
        pid_t pid = 0;
        const auto t0 = Clock::now();
        if (posix_spawn(&pid, prog, &fa, nullptr, argv, envp.data()) != 0) return state.SkipWithError("spawn");
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string text;
        bool shown = false;
        while (!shown && Clock::now() - t0 < std::chrono::seconds(20)) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            shown = text.find("Open http") != std::string::npos;
        }
        const auto t1 = Clock::now();
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ::close(out[0]);
        if (!shown) return state.SkipWithError("the program did not show its window");
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
}
BENCHMARK(BM_ExecToWindowShown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_QuitFromTray(benchmark::State& state) {
    for (auto _ : state) {
        Home home;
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
