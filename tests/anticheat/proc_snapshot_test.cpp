// The process list's kernel threads: named by their command name, as the first scan that
// saw them named them, and still listed with their parent by the scans after it.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "platform/linux/proc_processes.hpp"

namespace bnk::platform::pulse {
namespace {

struct KernelThread {
    std::uint32_t pid = 0, parent = 0;
    std::string comm;
};

// A kernel thread whose command name is a plain word (a worker renames itself as it
// takes other work, and "ksoftirqd/0" is named after its last part).
std::optional<KernelThread> plain_kernel_thread() {
    DIR* dir = ::opendir("/proc");
    if (!dir) return std::nullopt;
    std::optional<KernelThread> found;
    while (const dirent* e = ::readdir(dir)) {
        if (!std::isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        KernelThread k;
        k.comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        std::uint64_t fields[6] = {};  // parent, group, session, tty, tty group, flags
        rest >> state;
        for (auto& f : fields) rest >> f;
        if (!rest || !(fields[5] & 0x00200000)) continue;  // not a kernel thread
        if (k.comm.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos) continue;
        k.pid = static_cast<std::uint32_t>(std::stoul(e->d_name));
        k.parent = static_cast<std::uint32_t>(fields[0]);
        found = k;
        break;
    }
    ::closedir(dir);
    return found;
}

TEST(ProcessSnapshot, KernelThreadsKeepTheirNameAndParentFromScanToScan) {
    const auto k = plain_kernel_thread();
    if (!k) GTEST_SKIP() << "no kernel thread is visible here";
    for (int scan = 0; scan < 3; ++scan) {
        std::optional<ProcessEntry> seen;
        for (const auto& p : proc_snapshot())
            if (p.pid == k->pid) seen = p;
        ASSERT_TRUE(seen) << "scan " << scan << ": pid " << k->pid << " (" << k->comm << ") is missing";
        EXPECT_EQ(seen->exe, k->comm) << "scan " << scan;
        EXPECT_EQ(seen->parent_pid, k->parent) << "scan " << scan;
    }
}

}  // namespace
}  // namespace bnk::platform::pulse
