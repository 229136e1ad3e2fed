#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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
// again: what answers is the new build, not the replaced file.
TEST(OwnProgram, ARestartAfterAnUpdateRunsTheNewBuild) {
    const fs::path dir = fs::temp_directory_path() / ("bnk-own-program-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path program = dir / "probe";
    fs::copy_file(BNK_RESTART_PROBE, program, fs::copy_options::overwrite_existing);
    EXPECT_EQ(run_and_read(program.string()), "old\n");
    // The "new build" reports another version.
    const fs::path next = dir / "probe.update";
    std::ofstream(next) << "#!/bin/sh\necho \"new $*\"\n";
    ::chmod(next.c_str(), 0755);
    EXPECT_EQ(run_and_read(program.string() + " --update " + next.string()), "new --after\n");
    EXPECT_EQ(run_and_read(program.string()), "new \n");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace bnk::platform
