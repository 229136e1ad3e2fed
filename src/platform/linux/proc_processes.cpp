#include "platform/linux/proc_processes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string_view>
#include <unordered_map>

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

// The start of a file of a process's folder, read with plain calls into `buf`; what was
// read, or nothing. `line`: the file is one line, whole once its end is read (no read
// more to see the file's end: a scan reads one for every process).
std::string_view read_start(std::uint32_t pid, const char* file, char* buf, std::size_t size, bool line = false) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%u/%s", pid, file);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::size_t total = 0;
    while (total < size) {
        const ssize_t n = ::read(fd, buf + total, size - total);
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        if (line && buf[total - 1] == '\n') break;
    }
    ::close(fd);
    return std::string_view(buf, total);
}

// A process's command name, parent, flags and start time, from its stat line.
struct Stat {
    bool ok = false;
    std::string_view comm;
    std::uint32_t parent = 0;
    std::uint64_t flags = 0;
    std::uint64_t start = 0;  // clock ticks after boot
    bool kernel() const {
        constexpr std::uint64_t kKernelThread = 0x00200000;  // PF_KTHREAD
        return (flags & kKernelThread) != 0;
    }
};
Stat stat_of(std::string_view line) {
    // "pid (comm) state ppid ... starttime ...": the command may hold blanks and
    // parentheses (at most 16 characters of it are shown, so the fields up to the start
    // time lie within a 512-byte buffer).
    Stat st;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open || close + 4 >= line.size())
        return st;
    st.comm = line.substr(open + 1, close - open - 1);
    std::size_t p = close + 2;
    // Fields from the state (the third) on; the parent is the fourth, the flags the ninth,
    // the start time the 22nd.
    for (int field = 3; field <= 22 && p < line.size(); ++field) {
        std::uint64_t value = 0;
        while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p])))
            value = value * 10 + static_cast<std::uint64_t>(line[p++] - '0');
        if (field == 4) st.parent = static_cast<std::uint32_t>(value);
        if (field == 9) st.flags = value;
        if (field == 22) {
            st.start = value;
            st.ok = true;
        }
        while (p < line.size() && line[p] != ' ') ++p;
        ++p;
    }
    return st;
}

// What a scan learnt of a process, for the next one: a process keeps its identity while
// it keeps its pid, start time and command name (running another program renames it).
// Reading every process's executable link and arguments again was most of a scan's cost
// (a few hundred processes every few seconds).
struct Known {
    std::uint64_t start = 0;
    std::string comm;
    std::string exe;
    // A kernel thread never runs another program or changes its parent: it is not read
    // again while its folder in /proc is the one seen (a process that takes its pid
    // later has a folder of its own, with another inode number). Most of a desktop's
    // processes are kernel threads.
    bool kernel = false;
    std::uint32_t parent = 0;
    ino_t folder = 0;
};
std::mutex known_m;
std::unordered_map<std::uint32_t, Known> known;  // under known_m

std::vector<std::string> args_of(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string arg;
    while (in && std::getline(in, arg, '\0')) out.push_back(arg);
    return out;
}

std::string_view base_of(std::string_view path) {
    const auto cut = path.find_last_of("\\/");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool ends_with_exe(std::string_view name) {
    if (name.size() < 5) return false;
    const std::string_view tail = name.substr(name.size() - 4);
    return tail[0] == '.' && std::tolower(static_cast<unsigned char>(tail[1])) == 'e' &&
           std::tolower(static_cast<unsigned char>(tail[2])) == 'x' && std::tolower(static_cast<unsigned char>(tail[3])) == 'e';
}

bool is_loader(std::string_view name) {
    for (std::string_view l : {"wine", "wine64", "wine-preloader", "wine64-preloader", "proton"})
        if (name == l) return true;
    return false;
}

// Whether `windows_program_of` could name a program for these arguments: its first one
// a Windows path, or the executable or that argument a loader. Most processes are
// neither, and their arguments need not be read whole.
bool may_run_windows_program(std::string_view exe_path, std::string_view first) {
    const bool drive = first.size() > 2 && std::isalpha(static_cast<unsigned char>(first[0])) && first[1] == ':';
    return drive || first.find('\\') != std::string_view::npos || is_loader(base_of(exe_path)) || is_loader(base_of(first));
}

}  // namespace

std::optional<std::string> windows_program_of(std::string_view exe_path, const std::vector<std::string>& args) {
    if (args.empty()) return std::nullopt;
    const std::string_view first = args.front();
    // Wine names its processes by their Windows path: "C:\\Games\\X\\X.exe".
    const bool drive = first.size() > 2 && std::isalpha(static_cast<unsigned char>(first[0])) && first[1] == ':';
    if ((drive || first.find('\\') != std::string_view::npos) && ends_with_exe(base_of(first)))
        return std::string(base_of(first));
    if (!is_loader(base_of(exe_path)) && !is_loader(base_of(first))) return std::nullopt;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (ends_with_exe(base_of(args[i]))) return std::string(base_of(args[i]));
    return std::nullopt;
}

std::optional<std::string> proc_image_path(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    return exe_link(pid);
}

namespace {

// The identity of a process seen for the first time, and whether it is final: a process
// caught running another program has its new executable and name before its arguments
// (it has none for a moment), and is read again at the next scan.
std::optional<std::string> identity_of(std::uint32_t pid, bool& final) {
    auto exe = exe_link(pid);
    final = !exe;  // a kernel thread or a zombie: named by its command, without arguments
    if (!exe) exe = comm_of(pid);
    if (!exe) return std::nullopt;  // gone meanwhile
    // A game under Wine or Proton is known by its Windows name, as the tables list it,
    // not by the loader that runs it.
    char start[1024];
    const std::string_view args = read_start(pid, "cmdline", start, sizeof start);
    final = final || !args.empty();
    const std::string_view first = args.substr(0, args.find('\0'));
    const bool whole_first = first.size() < args.size() || args.size() < sizeof start;
    if (!whole_first || may_run_windows_program(*exe, first))
        if (auto program = windows_program_of(*exe, args_of(pid))) return exe_name_of_path(*program);
    return linux_app_identity(*exe);
}

}  // namespace

std::vector<ProcessEntry> proc_snapshot() {
    std::vector<ProcessEntry> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    std::lock_guard g(known_m);
    std::unordered_map<std::uint32_t, Known> seen;
    seen.reserve(known.size());
    while (const dirent* e = ::readdir(dir)) {
        std::string_view name(e->d_name);
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
        const auto pid = static_cast<std::uint32_t>(std::stoul(std::string(name)));
        auto it = known.find(pid);
        if (it != known.end() && it->second.kernel && e->d_ino != 0 && it->second.folder == e->d_ino) {
            out.push_back({pid, it->second.parent, it->second.exe});
            seen.insert(known.extract(it));
            continue;
        }
        char buf[512];
        const Stat st = stat_of(read_start(pid, "stat", buf, sizeof buf, true));
        if (!st.ok) continue;  // gone meanwhile
        if (it == known.end() || it->second.start != st.start || it->second.comm != st.comm) {
            bool final = true;
            // A kernel thread has no executable or arguments: its command name names it.
            auto exe = st.kernel() ? std::optional<std::string>(linux_app_identity(st.comm)) : identity_of(pid, final);
            if (!exe) continue;
            if (!final) {
                out.push_back({pid, st.parent, std::move(*exe)});
                continue;
            }
            it = known.insert_or_assign(pid, Known{st.start, std::string(st.comm), std::move(*exe)}).first;
        }
        it->second.kernel = st.kernel();
        it->second.parent = st.parent;
        it->second.folder = e->d_ino;
        out.push_back({pid, st.parent, it->second.exe});
        seen.insert(known.extract(it));
    }
    ::closedir(dir);
    known = std::move(seen);  // processes that ended are forgotten
    return out;
}

}  // namespace bnk::platform::pulse
