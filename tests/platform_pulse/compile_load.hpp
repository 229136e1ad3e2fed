#pragma once
// A loaded machine as a build loads it: `g++ -O2` compiling a template-heavy source over
// and over on every core (processes of the test's own at normal priority, each in a shell
// loop of its own group), ended with their groups. Unlike a busy loop, a compiler reads,
// writes and allocates: it takes the caches and the memory bus as well as the cores.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bnk::test {

class CompileLoad {
public:
    // Compiles in `folder` (a file of its own there); `count` at once, 0: one a core. Empty
    // (size() 0) where no g++ is found.
    explicit CompileLoad(const std::string& folder, unsigned count = 0) {
        if (::access("/usr/bin/g++", X_OK) != 0) return;
        if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
        const std::string source = folder + "/load.cpp";
        std::ofstream(source) << "#include <map>\n#include <regex>\n#include <string>\n#include <vector>\n"
                                 "#include <algorithm>\n#include <functional>\n"
                                 "int work(const std::string& s) {\n"
                                 "  std::map<std::string, std::vector<std::regex>> m;\n"
                                 "  m[s].emplace_back(s);\n"
                                 "  std::vector<std::function<int(int)>> f{[](int x) { return x + 1; }};\n"
                                 "  std::sort(m[s].begin(), m[s].end(), [](auto&, auto&) { return false; });\n"
                                 "  return static_cast<int>(m.size() + f.size());\n}\n";
        const pid_t parent = ::getpid();
        for (unsigned i = 0; i < count; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::setpgid(0, 0);
                // Gone with the test, should it die first.
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent) ::_exit(0);
                const std::string loop = "while :; do /usr/bin/g++ -O2 -c -o /dev/null '" + source + "'; done";
                ::execl("/bin/sh", "sh", "-c", loop.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            if (pid > 0) {
                ::setpgid(pid, pid);
                pids_.push_back(pid);
            }
        }
    }
    CompileLoad(const CompileLoad&) = delete;
    CompileLoad& operator=(const CompileLoad&) = delete;
    ~CompileLoad() {
        for (pid_t pid : pids_) ::kill(-pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    std::size_t size() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

}  // namespace bnk::test
