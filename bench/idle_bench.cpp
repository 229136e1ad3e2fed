// Idle cost of the running program on the simulated machine with the engine stopped
// and no page open: CPU time and resident memory over 60 s. Targets: under 0.1 % of a
// core, resident memory flat within 1 MB. BNK_IDLE_SECONDS shortens the window. The
// second run turns the replay buffer off, whose desktop capture is a stream that runs
// whenever the program does.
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
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Home {
    Home() {
        std::random_device rd;
        path = fs::temp_directory_path() / ("bnk-idle-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(path / "run");
        ::chmod((path / "run").c_str(), 0700);
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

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
        Home home;
        if (replay_off) {
            fs::create_directories(home.path / ".config" / "Brannock");
            std::ofstream(home.path / ".config" / "Brannock" / "replay.json") << R"({"enabled": false})";
        }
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
        if (posix_spawn(&pid, prog, &fa, nullptr, argv, envp.data()) != 0) return state.SkipWithError("spawn");
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string text;
        const auto t0 = Clock::now();
        while (text.find("Open http") == std::string::npos && Clock::now() - t0 < std::chrono::seconds(20)) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        // Let the start-up's own work settle before measuring.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const Usage a = usage_of(pid);
        const auto m0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const Usage b = usage_of(pid);
        const double wall = std::chrono::duration<double>(Clock::now() - m0).count();
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ::close(out[0]);
        state.counters["cpu_percent_of_core"] = 100.0 * (b.cpu_s - a.cpu_s) / wall;
        state.counters["rss_growth_MB"] = (b.rss_bytes - a.rss_bytes) / (1024.0 * 1024.0);
        state.counters["rss_MB"] = b.rss_bytes / (1024.0 * 1024.0);
        state.SetIterationTime(wall);
    }
}
BENCHMARK(BM_IdleWithEngineStopped)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
