#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/own_program.hpp"

namespace bnk::platform {
namespace {

namespace fs = std::filesystem;

std::string run_and_read(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
    ::pclose(p);
    return out;
}

TEST(OwnProgram, NamesTheRunningProgram) {
    EXPECT_EQ(installed_program(), fs::read_symlink("/proc/self/exe"));
}

// A copy of a program is updated in place (the new build renamed over it) and starts
// again: what answers is the new build, not the replaced file, with the launcher it was
// started through handed on and the stop signals held back until it takes them up.
TEST(OwnProgram, ARestartAfterAnUpdateRunsTheNewBuild) {
    const fs::path dir = fs::temp_directory_path() / ("bnk-own-program-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path program = dir / "probe";
    fs::copy_file(BNK_RESTART_PROBE, program, fs::copy_options::overwrite_existing);
    const std::string launched = "BRANNOCK_LAUNCHER=/opt/b/bin/brannock " + program.string();
    EXPECT_EQ(run_and_read(launched), "old start=/opt/b/bin/brannock env=-\n");
    // The "new build" reports another version, the launcher and its blocked signals.
    const fs::path next = dir / "probe.update";
    // bash, unlike dash, passes on the signal mask it started with.
    std::ofstream(next) << "#!/bin/bash\necho \"new $* start=$BRANNOCK_LAUNCHER\"\n"
                           "sed -n 's/^SigBlk:[[:space:]]*//p' /proc/self/status\n";
    ::chmod(next.c_str(), 0755);
    const std::string after = run_and_read(launched + " --update " + next.string());
    const auto nl = after.find('\n');
    ASSERT_NE(nl, std::string::npos) << after;
    EXPECT_EQ(after.substr(0, nl), "new --after start=/opt/b/bin/brannock");
    const unsigned long stop = (1UL << (SIGINT - 1)) | (1UL << (SIGTERM - 1));
    EXPECT_EQ(std::stoul(after.substr(nl + 1), nullptr, 16) & stop, stop) << after;
    EXPECT_TRUE(run_and_read(program.string()).starts_with("new  start=\n"));
    fs::remove_all(dir);
}

// The start-at-login entry starts the program as the user started it: through the
// launcher when the run came through it, else the program's own file.
TEST(OwnProgram, TheStartEntryNamesTheLauncherItCameThrough) {
    const fs::path dir = fs::temp_directory_path() / ("bnk-own-start-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string env = "XDG_CONFIG_HOME=" + (dir / "config").string() + " ";
    const std::string probe = BNK_RESTART_PROBE;
    EXPECT_EQ(run_and_read(env + "BRANNOCK_LAUNCHER=\"/opt/b r/bin/brannock\" " + probe + " --autostart"),
              "Exec=\"/opt/b r/bin/brannock\" --minimized\n");
    EXPECT_EQ(run_and_read(env + probe + " --autostart"),
              "Exec=\"" + fs::canonical(probe).string() + "\" --minimized\n");
    // A relative path is no launcher's: this program's own file stands.
    EXPECT_EQ(run_and_read(env + "BRANNOCK_LAUNCHER=brannock " + probe + " --autostart"),
              "Exec=\"" + fs::canonical(probe).string() + "\" --minimized\n");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace bnk::platform
