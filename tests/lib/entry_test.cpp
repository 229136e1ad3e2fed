#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <spawn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/entry.hpp"
#include "lib/version.hpp"
#include "support/idle_wait.hpp"

using bnk::lib::choose_mode;
using bnk::lib::Mode;

TEST(EntryMode, PriorityAndExactMatch) {
    struct Case {
        std::vector<std::string_view> args;
        Mode mode;
        bool bad;
    };
    const std::string_view bad_utf8("\xff\xfe", 2);
    const Case cases[] = {
        {{"brannock"}, Mode::Normal, false},
        {{"brannock", "--minimized"}, Mode::Normal, false},
        {{"brannock", "--name-devices", "--repair-mic"}, Mode::RepairMic, false},
        {{"brannock", "--name-devices", "--uninstall-cleanup"}, Mode::UninstallCleanup, false},
        {{"brannock", "--name-devices", "in.json", "out.json"}, Mode::NameDevices, false},
        // A switch in other letters, with a value or cut short is no switch: an unknown
        // option, which ends the start with the usage before any mode runs.
        {{"brannock", "--Repair-Mic"}, Mode::Usage, false},
        {{"brannock", "--repair-mic=1"}, Mode::Usage, false},
        {{"brannock", "--repair"}, Mode::Usage, false},
        {{"brannock", "--repair-mic", "--bogus"}, Mode::Usage, false},
        {{"brannock", "-x", "--uninstall-cleanup"}, Mode::Usage, false},
        {{"brannock", "--bogus", "--help"}, Mode::Help, false},
        // Words and "-" are not options; the naming mode's two list files are its values.
        {{"brannock", "word", "-"}, Mode::Normal, false},
        {{"brannock", "--name-devices", "-in.json", "-out.json"}, Mode::NameDevices, false},
        {{"brannock", "--uninstall-cleanup"}, Mode::UninstallCleanup, false},
        // An argument that is not text ends the start as soon as a pass reaches it...
        {{"brannock", bad_utf8, "--repair-mic"}, Mode::Normal, true},
        {{"brannock", bad_utf8}, Mode::Normal, true},
        // ...but a pass that matches earlier never reaches it.
        {{"brannock", "--repair-mic", bad_utf8}, Mode::RepairMic, false},
        {{"brannock", "--name-devices", bad_utf8}, Mode::Normal, true},
        {{"brannock", "caf\xc3\xa9"}, Mode::Normal, false},
        {{"brannock", "--help"}, Mode::Help, false},
        {{"brannock", "-h"}, Mode::Help, false},
        {{"brannock", "--version"}, Mode::Version, false},
        {{"brannock", "--repair-mic", "--help"}, Mode::Help, false},
        {{"brannock", "--version", "--help"}, Mode::Help, false},
        {{"brannock", "--help=1"}, Mode::Usage, false},
        {{"brannock", std::string_view("-\xff", 2)}, Mode::Normal, true},
        {{"brannock", bad_utf8, "--version"}, Mode::Version, false},
        {{"--help"}, Mode::Normal, false},
    };
    for (const auto& c : cases) {
        auto choice = choose_mode(c.args);
        EXPECT_EQ(choice.bad_argument, c.bad) << c.args.size();
        if (!c.bad) {
            EXPECT_EQ(choice.mode, c.mode) << c.args.back();
        }
    }
}

namespace {
// A private runtime folder, so the child's single-instance socket is its own.
void private_runtime(const std::string& home) {
    const std::string run = home + "/run";
    mkdir(run.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
}

// Runs the entry in a child with a private home and returns its exit status.
int run_child(std::vector<std::string> args) {
    pid_t pid = fork();
    if (pid == 0) {
        char tmpl[] = "/tmp/bnk-entry-XXXXXX";
        const char* home = mkdtemp(tmpl);
        setenv("HOME", home, 1);
        setenv("XDG_CONFIG_HOME", (std::string(home) + "/.config").c_str(), 1);
        setenv("BRANNOCK_LOG", "off", 1);
        private_runtime(home);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        bnk::lib::run(static_cast<int>(args.size()), argv.data());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST(EntryMode, ExitCodesOfTheModes) {
    EXPECT_EQ(run_child({"brannock", "--uninstall-cleanup"}), 0);
    // On Linux the driver repair does not apply: nothing to repair.
    EXPECT_EQ(run_child({"brannock", "--repair-mic"}), 3);
    // The naming helper without its two paths is a usage error.
    EXPECT_EQ(run_child({"brannock", "--name-devices"}), 3);
    EXPECT_EQ(run_child({"brannock", std::string("\xff")}), 101);
}

// --help and --version answer on standard output and end at once, an unknown option
// answers the usage on standard error with exit code 2: no settings folder, no
// single-instance socket.
TEST(EntryMode, HelpVersionAndUsageAnswerAndExitBeforeAnyStart) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> out_wanted, err_wanted, nowhere;
    };
    const std::vector<Case> cases = {
        {{"--help"},
         0,
         {"--help", "--version", "--minimized",
          "BRANNOCK_PLATFORM", "BRANNOCK_FRONTEND", "BRANNOCK_UI_PORT", "BRANNOCK_LOG", "BRANNOCK_LOG_STYLE",
          "BRANNOCK_UPDATE_SITE", "BRANNOCK_ALLOW_HW_WRITES", "ORT_DYLIB_PATH"},
         {},
         // What only tests, the program's own restart and its helper modes use is not the
         // user's business.
         {"BRANNOCK_SIM_SCENARIO", "BRANNOCK_SIM_BEACN", "BRANNOCK_UI_TOKEN_FD", "(tests)", "--repair-mic",
          "--name-devices", "--uninstall-cleanup"}},
        {{"--version"}, 0, {"brannock " + std::string(bnk::lib::kVersion) + "\n"}, {}, {}},
        {{"--minimised", "--repair-mic"},
         2,
         {},
         {"brannock: unknown option --minimised\n", "Usage: brannock", "--minimized"},
         // The repair never ran: its answer is not printed.
         {"Environment", "does not apply"}},
    };
    for (const auto& c : cases) {
        char tmpl[] = "/tmp/bnk-entry-XXXXXX";
        const std::string home = mkdtemp(tmpl);
        int out[2], err[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            close(out[0]);
            close(err[0]);
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
            setenv("BRANNOCK_PLATFORM", "sim", 1);
            private_runtime(home);
            std::vector<std::string> args{"brannock"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            bnk::lib::run(static_cast<int>(args.size()), argv.data());
        }
        close(out[1]);
        close(err[1]);
        auto drain = [](int fd) {
            std::string text;
            char buf[4096];
            for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
            close(fd);
            return text;
        };
        const std::string text = drain(out[0]);
        const std::string errors = drain(err[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        const std::string what = c.args.front();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.code) << what;
        for (const auto& w : c.out_wanted) EXPECT_NE(text.find(w), std::string::npos) << what << " lacks " << w;
        for (const auto& w : c.err_wanted) EXPECT_NE(errors.find(w), std::string::npos) << what << " lacks " << w;
        for (const auto& w : c.nowhere) {
            EXPECT_EQ(text.find(w), std::string::npos) << what << " prints " << w;
            EXPECT_EQ(errors.find(w), std::string::npos) << what << " prints " << w;
        }
        if (c.err_wanted.empty()) {
            EXPECT_EQ(errors, "") << what;
        }
        EXPECT_FALSE(std::filesystem::exists(home + "/.config/Brannock")) << what;
        EXPECT_FALSE(std::filesystem::exists(home + "/run/brannock-instance.sock")) << what;
        std::filesystem::remove_all(home);
    }
}

// The microphone repair on this system, on the simulated machine and on the Linux one:
// it says where it looked (the mic on USB) and points at the udev rule as --help does,
// never at a registry.
TEST(EntryMode, TheMicRepairSpeaksOfUsbAndTheUdevRule) {
    for (const char* platform : {"sim", "linux"}) {
        char tmpl[] = "/tmp/bnk-entry-XXXXXX";
        const std::string home = mkdtemp(tmpl);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            setenv("HOME", home.c_str(), 1);
            setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
            setenv("BRANNOCK_PLATFORM", platform, 1);
            setenv("BRANNOCK_LOG", "off", 1);
            private_runtime(home);
            std::vector<std::string> args{"brannock", "--repair-mic"};
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            bnk::lib::run(static_cast<int>(args.size()), argv.data());
        }
        close(out[1]);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << platform;
        for (const char* wanted : {"the udev rule for BEACN devices (vendor 0x33AE)", "UDEV.md", "70-beacn.rules"})
            EXPECT_NE(text.find(wanted), std::string::npos) << platform << " lacks " << wanted << ": " << text;
        for (const char* windows : {"registry", "HKLM", "GUID", "administrator"})
            EXPECT_EQ(text.find(windows), std::string::npos) << platform << " speaks of " << windows << ": " << text;
        std::filesystem::remove_all(home);
    }
}

TEST(EntryMode, NormalStartStopsCleanlyOnSigterm) {
    char tmpl[] = "/tmp/bnk-entry-XXXXXX";
    const std::string home = mkdtemp(tmpl);
    pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        setenv("BRANNOCK_PLATFORM", "sim", 1);
        setenv("BRANNOCK_LOG", "off", 1);
        private_runtime(home);
        char prog[] = "brannock";
        char* argv[] = {prog, nullptr};
        bnk::lib::run(1, argv);
    }
    // Up and running: it answers as the one instance and holds the session.
    const std::filesystem::path sock = home + "/run/brannock-instance.sock";
    const std::filesystem::path lock = home + "/.config/Brannock/session.lock";
    EXPECT_TRUE(bnk::test::eventually(
        [&] { return std::filesystem::exists(sock) && std::filesystem::exists(lock); }, std::chrono::seconds(30)));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(std::filesystem::exists(lock));
    std::filesystem::remove_all(home);
}

namespace {
[[noreturn]] void run_normal_child(const std::string& home, std::vector<std::string> args) {
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    setenv("BRANNOCK_PLATFORM", "sim", 1);
    setenv("BRANNOCK_FRONTEND", "browser", 1);
    setenv("BRANNOCK_LOG", "off", 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    bnk::lib::run(static_cast<int>(args.size()), argv.data());
}

// The exit status within `limit`, or -1 when the child still runs.
int wait_for(pid_t pid, std::chrono::milliseconds limit) {
    int code = -1;
    (void)bnk::test::eventually(
        [&] {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) != pid) return false;
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            return true;
        },
        limit);
    return code;
}
}  // namespace

TEST(EntryMode, ASecondStartHandsOverWithoutTouchingTheFiles) {
    char tmpl[] = "/tmp/bnk-entry-XXXXXX";
    const std::string home = mkdtemp(tmpl);
    mkdir((home + "/run").c_str(), 0700);
    const pid_t first = fork();
    if (first == 0) run_normal_child(home, {"brannock"});
    const std::filesystem::path sock = home + "/run/brannock-instance.sock";
    // The session lock comes after the first start's own configuration check, which must
    // not be the one that meets the damaged file below.
    const std::filesystem::path lock = home + "/.config/Brannock/session.lock";
    (void)bnk::test::eventually(
        [&] { return std::filesystem::exists(sock) && std::filesystem::exists(lock); }, std::chrono::seconds(30));
    ASSERT_TRUE(std::filesystem::exists(sock));
    ASSERT_TRUE(std::filesystem::exists(lock));

    // A file that a check would move aside: the second start must not reach the check.
    const std::filesystem::path settings = home + "/.config/Brannock/settings.json";
    std::filesystem::create_directories(settings.parent_path());
    std::ofstream(settings) << "{";
    const pid_t second = fork();
    if (second == 0) run_normal_child(home, {"brannock", "--minimized"});
    EXPECT_EQ(wait_for(second, std::chrono::seconds(10)), 0);
    int moved = 0;
    for (const auto& e : std::filesystem::directory_iterator(settings.parent_path()))
        if (e.path().filename().string().starts_with("settings.json.corrupt-")) ++moved;
    EXPECT_EQ(moved, 0);
    EXPECT_TRUE(std::filesystem::exists(settings));

    kill(first, SIGTERM);
    if (wait_for(first, std::chrono::seconds(10)) == -1) {
        kill(first, SIGKILL);
        waitpid(first, nullptr, 0);
    }
    std::filesystem::remove_all(home);
}

TEST(EntryMode, AShellThatCannotBeBuiltEndsTheStartWith101) {
    // The browser host's port is taken: no front-end host can be built.
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof a;
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);

    char tmpl[] = "/tmp/bnk-entry-XXXXXX";
    const std::string home = mkdtemp(tmpl);
    mkdir((home + "/run").c_str(), 0700);
    const std::string err = home + "/stderr.txt";
    const pid_t child = fork();
    if (child == 0) {
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 2);
        setenv("BRANNOCK_UI_PORT", std::to_string(ntohs(a.sin_port)).c_str(), 1);
        run_normal_child(home, {"brannock"});
    }
    EXPECT_EQ(wait_for(child, std::chrono::seconds(20)), 101);
    std::ifstream in(err);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("error while running Brannock: "), std::string::npos) << text;
    int reports = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home + "/.config/Brannock/logs", ec))
        if (e.path().filename().string().starts_with("crash-")) ++reports;
    EXPECT_EQ(reports, 1);
    close(taken);
    std::filesystem::remove_all(home);
}

// SIGTERM and SIGINT at any moment of a run, the first steps of the start included,
// end it through its shutdown with code 0: never by the signal, never a left-over
// session lock that the next start would take for a crash.
TEST(EntryMode, StopSignalsAtAnyMomentEndTheRunCleanly) {
    struct Case {
        int sig;
        int delay_us;
    };
    const Case cases[] = {{SIGTERM, 0},      {SIGINT, 0},      {SIGTERM, 500},   {SIGTERM, 3000},
                          {SIGINT, 15000},   {SIGTERM, 60000}, {SIGTERM, 250000}, {SIGINT, 800000}};
    for (const auto& c : cases) {
        char tmpl[] = "/tmp/bnk-entry-XXXXXX";
        const std::string home = mkdtemp(tmpl);
        mkdir((home + "/run").c_str(), 0700);
        // Held back until the run's own handler is in place: a signal that comes before
        // the program's code runs at all is not the program's to handle.
        sigset_t stop, old;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        pthread_sigmask(SIG_BLOCK, &stop, &old);
        const pid_t pid = fork();
        if (pid == 0) run_normal_child(home, {"brannock"});
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (c.delay_us > 0) usleep(static_cast<useconds_t>(c.delay_us));  // the moment of the run to stop
        kill(pid, c.sig);
        const int code = wait_for(pid, std::chrono::seconds(20));
        if (code == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        EXPECT_EQ(code, 0) << "signal " << c.sig << " after " << c.delay_us << " us";
        EXPECT_FALSE(std::filesystem::exists(home + "/.config/Brannock/session.lock")) << c.delay_us;
        std::filesystem::remove_all(home);
    }
}

// The program as a user starts it, through its launcher and with nothing held back: a
// stop signal at any moment of its run ends it through the shutdown with code 0 and the
// steps in its log. The program's libraries take tens of milliseconds to load before any
// code of its own runs; the moments are counted from when the process runs the program's
// own file, so the first ones fall in that loading. (Before the launcher's first
// instruction only the kernel runs: no program can act on a signal there.) A windowless
// mode keeps the signals' default action, also for a signal that came that early.
TEST(ProgramBinary, StopSignalsAtAnyMomentOfItsRunEndItThroughTheShutdown) {
    enum class End { Shutdown, BySignal };
    struct Case {
        int sig;
        int delay_ms;  // -1: once it is up and answers as the one instance
        const char* arg;
        End end;
    };
    const Case cases[] = {
        {SIGTERM, 0, nullptr, End::Shutdown},        {SIGINT, 0, nullptr, End::Shutdown},
        {SIGTERM, 3, nullptr, End::Shutdown},        {SIGINT, 20, nullptr, End::Shutdown},
        {SIGTERM, 50, nullptr, End::Shutdown},       {SIGINT, 3, "--minimized", End::Shutdown},
        {SIGTERM, -1, nullptr, End::Shutdown},       {SIGINT, -1, nullptr, End::Shutdown},
        {SIGTERM, 0, "--version", End::BySignal},
    };
    const std::filesystem::path program = std::filesystem::canonical(BNK_BRANNOCK_BIN);
    for (const auto& c : cases) {
        SCOPED_TRACE("signal " + std::to_string(c.sig) + " after " + std::to_string(c.delay_ms) + " ms" +
                     (c.arg ? std::string(" with ") + c.arg : std::string()));
        char tmpl[] = "/tmp/bnk-entry-XXXXXX";
        const std::string home = mkdtemp(tmpl);
        mkdir((home + "/run").c_str(), 0700);
        const std::string out = home + "/out.txt";
        std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                                        "XDG_RUNTIME_DIR=" + home + "/run", "PATH=/usr/bin:/bin",
                                        "BRANNOCK_PLATFORM=sim", "BRANNOCK_FRONTEND=browser", "BRANNOCK_LOG=info"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string launcher = BNK_LAUNCHER_BIN;
        std::string arg = c.arg ? c.arg : "";
        char* argv[] = {launcher.data(), c.arg ? arg.data() : nullptr, nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t stop, none;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGINT);
        sigemptyset(&none);
        // Nothing blocked, and whatever this process ignores has its default action.
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &stop);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, launcher.c_str(), &fa, &attr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);

        int status = 0;
        bool ended = false;
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (std::error_code ec; std::filesystem::read_symlink(exe, ec) != program;) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                ended = true;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) break;
            usleep(50);
        }
        ASSERT_FALSE(ended) << "the launcher did not start " << program << ": status " << status;
        if (c.delay_ms < 0) {
            EXPECT_TRUE(bnk::test::eventually(
                [&] { return std::filesystem::exists(home + "/run/brannock-instance.sock"); }, std::chrono::seconds(30)));
        } else if (c.delay_ms > 0) {
            usleep(static_cast<useconds_t>(c.delay_ms) * 1000);
        }
        kill(pid, c.sig);
        ended = bnk::test::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30));
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        std::ifstream in(out);
        const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (c.end == End::BySignal) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << "status " << status << "\n" << log;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            EXPECT_NE(log.find("brannock: stopping on signal " + std::to_string(c.sig)), std::string::npos) << log;
            EXPECT_NE(log.find("brannock: exiting with code 0"), std::string::npos) << log;
            EXPECT_FALSE(std::filesystem::exists(home + "/.config/Brannock/session.lock"));
        }
        std::filesystem::remove_all(home);
    }
}

namespace {

// A loopback port nobody listens on, which the kernel does not hand out to a connection in
// the minute after (the program binds it a moment later, beside a suite making connections
// of its own): its accepted end closes first and waits out TIME_WAIT on it, which a listener
// that reuses addresses may bind (the accepted end reuses them too, from its listener) and
// a connection's own port may not take.
std::uint16_t free_loopback_port() {
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    const int c = socket(AF_INET, SOCK_STREAM, 0);
    connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int accepted = accept(l, nullptr, nullptr);
    close(accepted);
    char byte;
    (void)recv(c, &byte, 1, 0);  // the end: the accepted side closed first
    close(c);
    close(l);
    return ntohs(a.sin_port);
}

// One POST to the local API; the whole answer, or nothing when no connection was made.
std::optional<std::string> post(std::uint16_t port, const std::string& path, const std::string& token,
                                const std::string& body) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return std::nullopt;
    }
    const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAuthorization: Bearer " + token +
                            "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return answer;
}

}  // namespace

// An engine change whose answer came is on disk however the run ends: SIGTERM and SIGINT
// through the shutdown, a crash through its handler, kill -9 once 300 ms have passed.
TEST(EntryMode, AnAnsweredEngineChangeSurvivesTheEndOfTheRun) {
    struct Case {
        int sig;
        int after_ms;
    };
    const Case cases[] = {{SIGTERM, 0}, {SIGINT, 0}, {SIGSEGV, 0}, {SIGABRT, 0}, {SIGKILL, 300}};
    const std::string token(64, 'c');
    for (const auto& c : cases) {
        SCOPED_TRACE("signal " + std::to_string(c.sig));
        char tmpl[] = "/tmp/bnk-entry-XXXXXX";
        const std::string home = mkdtemp(tmpl);
        mkdir((home + "/run").c_str(), 0700);
        const std::filesystem::path data = home + "/.config/Brannock";
        std::filesystem::create_directories(data);
        const std::uint16_t port = free_loopback_port();
        std::ofstream(data / "settings.json") << R"({"apiEnabled": true, "apiPort": )" << port << R"(, "apiToken": ")"
                                              << token << R"("})";
        const pid_t pid = fork();
        if (pid == 0) {
            const rlimit no_core{0, 0};  // the crash cases leave no core file behind
            setrlimit(RLIMIT_CORE, &no_core);
            run_normal_child(home, {"brannock"});
        }
        const float value = -31.0f - static_cast<float>(c.sig);
        const std::string body = R"({"path": "gate.threshold", "value": )" + std::to_string(value) + "}";
        std::optional<std::string> answer;
        (void)bnk::test::eventually([&] { return (answer = post(port, "/v1/cmd/engine.set", token, body)).has_value(); },
                                    std::chrono::seconds(30));
        if (!answer) {
            // Not left running: it holds the suite's output open until its time-out.
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ASSERT_TRUE(answer) << "the program's API did not answer on port " << port;
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
        if (c.after_ms > 0) usleep(static_cast<useconds_t>(c.after_ms) * 1000);
        kill(pid, c.sig);
        if (wait_for(pid, std::chrono::seconds(20)) == -1) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::ifstream in(data / "engine.json");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto saved = nlohmann::json::parse(text, nullptr, false);
        ASSERT_TRUE(saved.is_object()) << text;
        EXPECT_FLOAT_EQ(saved["gate"]["threshold"].get<float>(), value);
        std::filesystem::remove_all(home);
    }
}
