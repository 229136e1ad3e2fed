#include "platform/own_program.hpp"

#include <unistd.h>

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

void exec_installed_program(std::span<const std::string> args) {
    std::vector<std::string> copies(args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto& path = installed_program();
    ::execv(path.empty() ? "/proc/self/exe" : path.c_str(), argv.data());
}

}  // namespace bnk::platform
