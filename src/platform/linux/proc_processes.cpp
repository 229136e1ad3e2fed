#include "platform/linux/proc_processes.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <string_view>

namespace bnk::platform::pulse {

namespace {

std::optional<std::string> exe_link(std::uint32_t pid) {
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[4096];
    const auto n = ::readlink(link.c_str(), buf, sizeof(buf) - 1);
    if (n <= 0) return std::nullopt;
    std::string path(buf, static_cast<std::size_t>(n));
    // A replaced or removed executable still names the process.
    constexpr std::string_view deleted = " (deleted)";
    if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

std::optional<std::string> comm_of(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!in || !std::getline(in, name) || name.empty()) return std::nullopt;
    return name;
}

std::uint32_t parent_of(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return 0;
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 4 >= line.size()) return 0;
    std::size_t p = close + 4;  // past ") S "
    std::uint32_t ppid = 0;
    while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p])))
        ppid = ppid * 10 + static_cast<std::uint32_t>(line[p++] - '0');
    return ppid;
}

}  // namespace

std::optional<std::string> proc_image_path(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    return exe_link(pid);
}

std::vector<ProcessEntry> proc_snapshot() {
    std::vector<ProcessEntry> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name(e->d_name);
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const auto pid = static_cast<std::uint32_t>(std::stoul(std::string(name)));
        auto exe = exe_link(pid);
        if (!exe) exe = comm_of(pid);
        if (!exe) continue;  // gone meanwhile
        out.push_back({pid, parent_of(pid), linux_app_identity(*exe)});
    }
    ::closedir(dir);
    return out;
}

}  // namespace bnk::platform::pulse
