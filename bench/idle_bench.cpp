// Idle cost of the running program on the simulated machine with the engine stopped
// and no page open: CPU time and resident memory over 60 s. Targets with the defaults
// (the replay buffer on, its worker waiting for the next packet while nothing plays):
// under 0.1 % of a core, resident memory flat within 1 MB. BNK_IDLE_SECONDS shortens
// the window. The second run turns the replay buffer off. The busiest threads of the
// window are named in the label, to show where idle time goes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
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

// Clock ticks of each thread of the process, by thread id, with its name.
std::map<std::string, std::pair<std::string, long>> thread_ticks(pid_t pid) {
    std::map<std::string, std::pair<std::string, long>> out;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream stat(t.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(rest), {}};
        if (f.size() > 13) out[t.path().filename().string()] = {name, std::stol(f[11]) + std::stol(f[12])};
    }
    return out;
}

// The threads that used the most time between two readings, "name ticks" each.
std::string busiest(const std::map<std::string, std::pair<std::string, long>>& a,
                    const std::map<std::string, std::pair<std::string, long>>& b) {
    std::vector<std::pair<long, std::string>> d;
    for (const auto& [tid, v] : b) {
        const auto it = a.find(tid);
        const long used = v.second - (it == a.end() ? 0 : it->second.second);
        if (used > 0) d.emplace_back(used, v.first);
    }
    std::sort(d.rbegin(), d.rend());
    std::string out;
    for (std::size_t i = 0; i < d.size() && i < 4; ++i) out += (out.empty() ? "" : ", ") + d[i].second + " " + std::to_string(d[i].first);
    return out;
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
        const auto threads_a = thread_ticks(pid);
        const auto m0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const Usage b = usage_of(pid);
        const auto threads_b = thread_ticks(pid);
        const double wall = std::chrono::duration<double>(Clock::now() - m0).count();
        run.stop();
        state.SetLabel(std::string(replay_off ? "replay buffer off" : "defaults") + "; busiest: " +
                       busiest(threads_a, threads_b));
        state.counters["cpu_percent_of_core"] = 100.0 * (b.cpu_s - a.cpu_s) / wall;
        state.counters["rss_growth_MB"] = (b.rss_bytes - a.rss_bytes) / (1024.0 * 1024.0);
        state.counters["rss_MB"] = b.rss_bytes / (1024.0 * 1024.0);
        state.SetIterationTime(wall);
    }
}
BENCHMARK(BM_IdleWithEngineStopped)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
