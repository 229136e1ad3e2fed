// Games run by Wine or Proton are named by their Windows program, as the compatibility
// table lists them: from the arguments Wine gives the process, or the loader's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/linux/proc_processes.hpp"
#include "support/idle_wait.hpp"

namespace bnk::platform::pulse {
namespace {

TEST(WineGames, TheWindowsProgramFromTheArguments) {
    struct Case {
        const char* exe;
        std::vector<std::string> args;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/usr/lib/wine/wine64-preloader", {"C:\\Games\\X\\X.exe"}, "X.exe"},
        {"/usr/lib/wine/wine64-preloader", {"Z:\\home\\u\\Game.EXE", "-windowed"}, "Game.EXE"},
        // The loader started by hand or by Proton's script, with the program as an argument.
        {"/usr/bin/wine64", {"wine64", "/home/u/games/VALORANT.exe"}, "VALORANT.exe"},
        {"/usr/bin/python3",
         {"/home/u/.steam/steam/steamapps/common/Proton 8.0/proton", "waitforexitandrun",
          "/home/u/.steam/steam/steamapps/common/Apex Legends/r5apex.exe"},
         "r5apex.exe"},
        // Linux programs keep their own names, whatever their arguments say.
        {"/usr/bin/7z", {"7z", "x", "setup.exe"}, std::nullopt},
        {"/usr/bin/discord", {"/usr/bin/discord"}, std::nullopt},
        {"/usr/bin/wine64", {"wine64", "--version"}, std::nullopt},
        {"/usr/bin/cat", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_program_of(c.exe, c.args), c.want) << c.exe;
}

// A process started with the given argument list (the program is the shell, kept
// running by a command that is not its last).
pid_t start_with_args(std::vector<std::string> args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv("/bin/sh", argv.data());
        ::_exit(127);
    }
    return pid;
}

std::optional<std::string> identity_of(pid_t pid) {
    for (const auto& p : proc_snapshot())
        if (p.pid == static_cast<std::uint32_t>(pid)) return p.exe;
    return std::nullopt;
}

TEST(WineGames, RunningProcessesAreNamedByTheirWindowsProgram) {
    struct Case {
        std::vector<std::string> args;
        const char* want;
    };
    const Case cases[] = {
        {{"C:\\Games\\X\\X.exe", "-c", "sleep 30; :"}, "x.exe"},
        {{"/home/u/.steam/steam/steamapps/common/Proton 8.0/proton", "-c", "sleep 30; :", "waitforexitandrun",
          "/home/u/.steam/steam/steamapps/common/VALORANT/VALORANT.exe"},
         "valorant.exe"},
    };
    for (const auto& c : cases) {
        const pid_t pid = start_with_args(c.args);
        ASSERT_GT(pid, 0);
        std::optional<std::string> seen;
        // The name shows once the child has become the shell.
        EXPECT_TRUE(test::eventually([&] {
            seen = identity_of(pid);
            return seen == std::string(c.want);
        })) << c.args.front() << ": " << seen.value_or("(none)");
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// A scan keeps what it learnt of each process for the next one: a process that runs
// another program afterwards (same pid, same start time) is known by the new program.
TEST(WineGames, AProcessThatRunsAnotherProgramIsKnownByIt) {
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(gate[0], 0);
        ::close(gate[1]);
        // The shell waits until its input closes, then becomes sleep.
        ::execl("/bin/sh", "sh", "-c", "read line; exec sleep 30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(gate[0]);
    ASSERT_GT(pid, 0);
    // Seen as the shell first (the program /bin/sh is), not as this test's fork of itself.
    const std::string shell = std::filesystem::canonical("/bin/sh").string();
    EXPECT_TRUE(test::eventually([&] { return proc_image_path(static_cast<std::uint32_t>(pid)) == shell; }));
    const auto before = identity_of(pid);
    EXPECT_TRUE(before && *before != "sleep");
    ::close(gate[1]);
    EXPECT_TRUE(test::eventually([&] { return identity_of(pid) == std::string("sleep"); }))
        << identity_of(pid).value_or("(none)");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace bnk::platform::pulse
