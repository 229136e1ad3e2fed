// The benchmarks that time the program itself start it on the simulated machine in a
// fresh home folder, with the browser host (or the desktop window), and read its output
// until the window's link appears (or the window is on screen).
#pragma once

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

namespace bench {

namespace fs = std::filesystem;

// A temporary home, removed with everything in it.
struct Home {
    explicit Home(const std::string& tag) {
        std::random_device rd;
        path = fs::temp_directory_path() / ("bnk-" + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(path / "run");
        ::chmod((path / "run").c_str(), 0700);
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;
    fs::path path;
};

// One run of the program; ended with SIGTERM and reaped when it goes out of scope.
class ProgramRun {
public:
    // `desktop`: the desktop window on this session's display (DISPLAY), which reports
    // on its log when the main window is on screen; else the browser host.
    // `env`: more of the environment, ahead of (and so instead of) the defaults.
    // `wrapper`: a command that runs the program in its own process (setpriv, say).
    ProgramRun(const char* program, const Home& home, bool desktop = false, std::vector<std::string> env = {},
               std::vector<std::string> wrapper = {}) {
        for (auto e : {"HOME=" + home.path.string(), "XDG_CONFIG_HOME=" + (home.path / ".config").string(),
                       "XDG_RUNTIME_DIR=" + (home.path / "run").string(), std::string("BRANNOCK_PLATFORM=sim")})
            env.push_back(std::move(e));
        if (desktop) {
            env.push_back("BRANNOCK_FRONTEND=webview");
            env.push_back("BRANNOCK_LOG=warn,brannock_lib::shell=info");
            for (const char* v : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE"})
                if (const char* d = std::getenv(v)) env.push_back(std::string(v) + "=" + d);
        } else {
            env.push_back("BRANNOCK_FRONTEND=browser");
            env.push_back("BRANNOCK_LOG=warn");
        }
        if (const char* p = std::getenv("PATH")) env.push_back(std::string("PATH=") + p);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        if (desktop) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        wrapper.emplace_back(program);
        std::vector<char*> argv;
        for (auto& a : wrapper) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        out_ = out[0];
        marker_ = desktop ? "shell: the main window is on screen" : "Open http";
    }
    ~ProgramRun() { stop(); }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    pid_t pid() const { return pid_; }
    // What the program printed while `wait_for_window` read it (the window's link among it).
    const std::string& output() const { return text_; }

    // Reads the output until the window's link is printed (or the desktop window is on
    // screen); false after `limit`.
    bool wait_for_window(std::chrono::steady_clock::duration limit) {
        const auto t0 = std::chrono::steady_clock::now();
        while (pid_ > 0 && std::chrono::steady_clock::now() - t0 < limit) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return false;
            text_.append(buf, static_cast<std::size_t>(n));
            if (text_.find(marker_) != std::string::npos) {
                // The rest of the line (the link ends it).
                for (int i = 0; i < 20 && text_.find('\n', text_.find(marker_)) == std::string::npos; ++i) {
                    pollfd q{out_, POLLIN, 0};
                    if (::poll(&q, 1, 50) <= 0) continue;
                    const ssize_t m = ::read(out_, buf, sizeof buf);
                    if (m <= 0) break;
                    text_.append(buf, static_cast<std::size_t>(m));
                }
                return true;
            }
        }
        return false;
    }

    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
        if (out_ >= 0) ::close(out_);
        out_ = -1;
    }

private:
    pid_t pid_ = 0;
    int out_ = -1;
    std::string marker_;
    std::string text_;
};

}  // namespace bench
