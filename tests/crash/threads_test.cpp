// The thread starter: names that fit the system's limit, the crash stack on every thread,
// the big-stack runner, the fatal exit of the start, and no thread started any other way.
#include "log/threads.hpp"
#include "crash/crash_report.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "test_support.hpp"

namespace fs = std::filesystem;
namespace t = bnk::crash::test;
using bnk::crash::ThreadName;

namespace {

std::string this_thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

bool has_crash_stack() {
    stack_t st{};
    return sigaltstack(nullptr, &st) == 0 && !(st.ss_flags & SS_DISABLE);
}

TEST(ThreadNames, NamesMadeAtRunTimeAreCutToFit) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"bnk-loop-game", "bnk-loop-game"},
        {"bnk-loop-discord.exe", "bnk-loop-discor"},
        {"", ""},
        // Never half a character: "é" is two bytes.
        {"bnk-loop-\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", "bnk-loop-\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"bnk-loop-a\xc3\xa9\xc3\xa9\xc3\xa9", "bnk-loop-a\xc3\xa9\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(ThreadName::fit(c.in).view(), c.out) << c.in;
    // A literal that fits is taken as it is (one that does not fit does not compile).
    constexpr ThreadName fixed("bnk-snd-preload");
    EXPECT_EQ(fixed.view(), "bnk-snd-preload");
}

TEST(ThreadStarter, EveryStartedThreadIsNamedAndHasItsCrashStack) {
    std::string name;
    bool armed = false;
    bnk::crash::start_thread("bnk-replay-act", [&] {
        name = this_thread_name();
        armed = has_crash_stack();
    }).join();
    EXPECT_EQ(name, "bnk-replay-act");
    EXPECT_TRUE(armed);
    // A name made at run time reaches the system whole, cut to fit.
    bnk::crash::start_thread(ThreadName::fit("bnk-loop-discord.exe"), [&] { name = this_thread_name(); }).join();
    EXPECT_EQ(name, "bnk-loop-discor");
}

TEST(ThreadStarter, BigStackRunnerWaitsForItsBodyOrRefuses) {
    constexpr std::size_t kEight = 8u << 20;
    std::size_t stack = 0;
    std::string name;
    bool armed = false;
    ASSERT_TRUE(bnk::crash::run_on_thread_with_stack("bnk-manifest", kEight, [&]() noexcept {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
        name = this_thread_name();
        armed = has_crash_stack();
    }));
    EXPECT_GE(stack, kEight);
    EXPECT_EQ(name, "bnk-manifest");
    EXPECT_TRUE(armed);

    // No machine gives a thread a stack the size of the whole address space: refused, body not run.
    bool ran = false;
    EXPECT_FALSE(bnk::crash::run_on_thread_with_stack("bnk-huge", std::size_t{1} << 47, [&]() noexcept { ran = true; }));
    EXPECT_FALSE(ran);
}

TEST(FatalExit, EndsWithCode101AfterItsReport) {
    const fs::path home = t::fresh_dir("fatal-exit");
    const auto r = t::run_child(home, []() -> int {
        bnk::crash::install_crash_handler("1.2.3-test");
        bnk::crash::fatal_exit("unable to create thread with 8MiB stack");
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), bnk::crash::kFatalExitCode);
    EXPECT_NE(r.err.find(": unable to create thread with 8MiB stack\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("fatal error at "), std::string::npos) << r.err;
    int reports = 0;
    std::string message;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "Brannock" / "logs", ec)) {
        if (!e.path().filename().string().starts_with("crash-")) continue;
        ++reports;
        for (const auto& line : t::read_lines(e.path()))
            if (line.starts_with("message:  ")) message = line;
    }
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(message, "message:  unable to create thread with 8MiB stack");
}

// A thread made any other way has no crash stack (a stack overflow on it dies without a
// report) and may carry a name the system refuses. Only the starters make threads.
TEST(ThreadStarter, NoOtherWayOfStartingThreadsInTheProgram) {
    const fs::path root = BNK_SOURCE_ROOT;
    const std::regex starts(
        R"(\bstd::thread\s*[({]|\bstd::thread\s+\w+\s*[({]|\bstd::jthread\b|\bstd::async\s*\(|\bpthread_create\s*\(|\bpthread_setname_np\s*\(|\bg_thread_(try_)?new\s*\()");
    const std::vector<fs::path> allowed = {root / "src/log/threads.hpp", root / "src/log/threads.cpp",
                                           root / "beacn/threads.hpp", root / "beacn/threads.cpp"};
    std::vector<std::string> found;
    for (const fs::path& top : {root / "src", root / "beacn"}) {
        for (const auto& e : fs::recursive_directory_iterator(top)) {
            const fs::path& p = e.path();
            const std::string ext = p.extension().string();
            if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
            if (p.string().find("/beacn/tests/") != std::string::npos) continue;
            if (std::find(allowed.begin(), allowed.end(), p) != allowed.end()) continue;
            std::ifstream in(p);
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                const auto comment = line.find("//");
                if (comment != std::string::npos) line.resize(comment);
                // Every start the pattern knows names "thread" or "async": the pattern itself,
                // slow in a test built without optimisation, reads only such lines.
                if (line.find("thread") == std::string::npos && line.find("async") == std::string::npos) continue;
                if (std::regex_search(line, starts))
                    found.push_back(fs::relative(p, root).string() + ":" + std::to_string(n) + ": " + line);
            }
        }
    }
    std::ostringstream all;
    for (const auto& f : found) all << f << "\n";
    EXPECT_TRUE(found.empty()) << all.str();
}

}  // namespace
