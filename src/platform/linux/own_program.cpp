/*
 * Finds the file this process runs from and the one it should be started through, and can replace
 * the process with the former. Both paths are worked out on first use and then kept. start_program
 * removes kLauncherVariable from the environment as it reads it, so exec_installed_program sets it
 * again for the program that follows.
 */
#include "platform/own_program.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <vector>

namespace bnk::platform {

const std::filesystem::path& installed_program() {
    static const std::filesystem::path path = [] {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        // A file already replaced before the start has no path of its own left.
        if (ec || p.native().ends_with(" (deleted)")) return std::filesystem::path{};
        return p;
    }();
    return path;
}

const std::filesystem::path& start_program() {
    static const std::filesystem::path path = [] {
        std::filesystem::path launcher;
        if (const char* v = std::getenv(kLauncherVariable)) launcher = v;
        ::unsetenv(kLauncherVariable);
        return launcher.is_absolute() ? launcher : installed_program();
    }();
    return path;
}

void exec_installed_program(std::span<const std::string> args) {
    std::vector<std::string> copies(args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto& path = installed_program();
    const auto& start = start_program();
    if (start != path) ::setenv(kLauncherVariable, start.c_str(), 1);
    // The signal mask survives execv, so a stop arriving during the switch stays pending for the
    // new program, which has to unblock it.
    sigset_t stop, before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, &before);
    ::execv(path.empty() ? "/proc/self/exe" : path.c_str(), argv.data());
    // Reached only when execv failed; the clean-up calls could overwrite errno.
    const int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::unsetenv(kLauncherVariable);
    errno = err;
}

}  // namespace bnk::platform
