// Idle cost of the running program on the simulated machine with the engine stopped
// and no page open: CPU time and resident memory over 60 s. Targets: under 0.1 % of a
// core, resident memory flat within 1 MB. BNK_IDLE_SECONDS shortens the window. The
// second run turns the replay buffer off, whose desktop capture is a stream that runs
// whenever the program does.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "program_run.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Home;
using Clock = std::chrono::steady_clock;

// User plus system CPU time of the process in seconds, and its resident set in bytes.
struct Usage {
    double cpu_s = 0;
    double rss_bytes = 0;
};

Usage usage_of(pid_t pid) {
    Usage u;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return u;
    std::istringstream rest(text.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
    // After the name: state is field 3; utime 14 and stime 15 (1-based in proc(5)).
    if (f.size() > 13) {
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        u.cpu_s = (std::stod(f[11]) + std::stod(f[12])) / tick;
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) u.rss_bytes = std::stod(line.substr(6)) * 1024.0;
    return u;
}

void BM_IdleWithEngineStopped(benchmark::State& state) {
    int seconds = 60;
    if (const char* e = std::getenv("BNK_IDLE_SECONDS")) seconds = std::max(5, std::atoi(e));
    const bool replay_off = state.range(0) != 0;
    state.SetLabel(replay_off ? "replay buffer off" : "defaults");
    for (auto _ : state) {
        Home home("idle-bench");
        if (replay_off) {
            fs::create_directories(home.path / ".config" / "Brannock");
            std::ofstream(home.path / ".config" / "Brannock" / "replay.json") << R"({"enabled": false})";
        }
        bench::ProgramRun run(BNK_BRANNOCK_BIN, home);
        if (run.pid() <= 0) return state.SkipWithError("spawn");
        if (!run.wait_for_window(std::chrono::seconds(20))) return state.SkipWithError("the program did not show its window");
        const pid_t pid = run.pid();
        // Let the start-up's own work settle before measuring.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const Usage a = usage_of(pid);
        const auto m0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const Usage b = usage_of(pid);
        const double wall = std::chrono::duration<double>(Clock::now() - m0).count();
        run.stop();
        state.counters["cpu_percent_of_core"] = 100.0 * (b.cpu_s - a.cpu_s) / wall;
        state.counters["rss_growth_MB"] = (b.rss_bytes - a.rss_bytes) / (1024.0 * 1024.0);
        state.counters["rss_MB"] = b.rss_bytes / (1024.0 * 1024.0);
        state.SetIterationTime(wall);
    }
}
BENCHMARK(BM_IdleWithEngineStopped)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
