#pragma once
// A loaded machine for the tests against real sound servers: a busy loop on every core
// (processes of the test's own, at normal priority, as a game or a compile beside the
// program), ended by their ids.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bnk::test {

class BusyLoops {
public:
    // `count` loops; 0: one a core.
    explicit BusyLoops(unsigned count = 0) {
        if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
        const pid_t parent = ::getpid();
        for (unsigned i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                // Gone with the test, should it die first.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(0);
                volatile unsigned long n = 0;
                for (;;) n = n + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;
    ~BusyLoops() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

// How many loops BNK_BUSY_LOOPS asks for: none when unset, 0 (one a core) for "all".
inline std::optional<unsigned> busy_loops_wanted() {
    const char* v = std::getenv("BNK_BUSY_LOOPS");
    if (!v || !*v) return std::nullopt;
    if (std::string(v) == "all") return 0u;
    return static_cast<unsigned>(std::strtoul(v, nullptr, 10));
}

}  // namespace bnk::test
