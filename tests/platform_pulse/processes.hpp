#pragma once
// Other programs for the tests that run real system services: found on PATH, started
// without a shell, stopped and reaped.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace bnk::test {

// Pieces joined into one text.
inline std::string cat(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (auto p : parts) out.append(p);
    return out;
}

inline std::string find_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const std::filesystem::path p = std::filesystem::path(dirs.substr(start, end - start)) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
        start = end + 1;
    }
    return {};
}

// Runs a program without a shell; returns its pid (or -1).
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& log = {}) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (!log.empty()) {
        if (FILE* f = std::fopen(log.c_str(), "w")) {
            ::dup2(fileno(f), 1);
            ::dup2(fileno(f), 2);
        }
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

inline void stop(pid_t& pid, int sig = SIGTERM) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// Stops these processes as the scope ends (a test that fails early leaves none running);
// each is read then, so one started again meanwhile is the one stopped.
class StopAtEnd {
public:
    StopAtEnd(std::initializer_list<pid_t*> pids) : pids_(pids) {}
    StopAtEnd(const StopAtEnd&) = delete;
    StopAtEnd& operator=(const StopAtEnd&) = delete;
    ~StopAtEnd() {
        for (pid_t* p : pids_) stop(*p);
    }

private:
    std::vector<pid_t*> pids_;
};

// Runs `body` in a child process with a pipe as its output (`fd`) and returns what it
// wrote there; `status` gets how the child ended. A child still running after `limit` is
// killed (a tool of the servers can hang on a graph that changes under it): its status
// then tells SIGKILL.
inline std::string run_child(const std::function<void(int fd)>& body, int* status = nullptr,
                             std::chrono::milliseconds limit = std::chrono::minutes(10)) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        body(fds[1]);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[512];
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            if (pid > 0) ::kill(pid, SIGKILL);
            break;
        }
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int st = 0;
    if (pid > 0) ::waitpid(pid, &st, 0);
    if (status) *status = pid > 0 ? st : -1;
    return out;
}

// Runs a program without a shell and returns what it printed (both streams); `status` as
// for run_child. The servers' tools each do one short thing: 30 s is a hang.
inline std::string run_argv(const std::vector<std::string>& argv, int* status = nullptr) {
    return run_child(
        [&](int fd) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(fd);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        },
        status, std::chrono::seconds(30));
}

// A file's whole text (empty when it cannot be read).
inline std::string file_text(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

// True once `pred` holds, asked every 5 ms; false after `limit`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace bnk::test
