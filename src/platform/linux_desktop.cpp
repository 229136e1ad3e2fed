/*
 * Answers desktop requests by starting helper programs, reading system files and editing files
 * under the user's configuration directory. Opening a folder, a target or the sound settings goes
 * through start_detached, which reports a failed launch to the caller as text. The autostart state
 * is the presence of one file, which set_autostart writes or removes and autostart_registered
 * looks for. The start arguments are shared under a mutex and must be set before autostart is
 * enabled, because they are written into the file at that moment. Updating the program is a copy
 * followed by a rename.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/install_layout.hpp"
#include "platform/own_program.hpp"

extern char** environ;

namespace bnk::platform {

// The path must already exist, since statvfs fails on a missing one and the result is then none.
std::optional<std::uint64_t> statvfs_free_bytes(const std::filesystem::path& existing) {
    struct statvfs st {};
    if (::statvfs(existing.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize: 1000 blocks of
    // 4096 bytes give 4096000. Both are widened first, so the product is computed in 64 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

std::optional<std::uint64_t> Desktop::free_disk_bytes(const std::filesystem::path& existing) {
    return statvfs_free_bytes(existing);
}

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

// Finds a program on PATH.
std::optional<std::string> find_program(const std::string& name) {
    // An unset PATH falls back to two standard directories; one that is set but empty yields no
    // candidates and so no program.
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        // A shell reads an empty entry as the current directory; here it is skipped.
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// Starts a program with its arguments (no shell) and does not wait for it: the
// intermediate child exits at once, so the program is reparented and never left a
// zombie. Fails when the program cannot be started.
Status start_detached(const std::string& program, const std::vector<std::string>& args) {
    // A name with a slash is used as it stands; if it cannot run, that shows up later as the exec
    // error sent through the pipe.
    auto exe = program.find('/') == std::string::npos ? find_program(program) : std::optional(program);
    if (!exe) return fail(program + " is not installed");
    // The pointers borrow from program and args, which outlive the fork. Building the array here
    // leaves the child nothing to allocate before exec.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int pipefd[2];
    // Close-on-exec makes the pipe a success signal: a working exec closes the last write end and
    // the parent reads end of file, while a failure sends errno as one int.
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return fail(errno_text(errno));
    const pid_t child = ::fork();
    if (child < 0) {
        // Saved first, because the close calls may overwrite errno.
        const int err = errno;
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        return fail(errno_text(err));
    }
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            ::execv(exe->c_str(), argv.data());
            const int err = errno;
            (void)!::write(pipefd[1], &err, sizeof err);
            ::_exit(127);
        }
        // A failed second fork is reported over the same pipe, so the parent handles it like a
        // failed exec.
        if (grandchild < 0) {
            const int err = errno;
            (void)!::write(pipefd[1], &err, sizeof err);
        }
        ::_exit(0);
    }
    ::close(pipefd[1]);
    int status = 0;
    // Reaps the intermediate child, retrying when a signal interrupts the wait. The parent's write
    // end has to be closed by now, or the read below would never see end of file.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    do {
        n = ::read(pipefd[0], &err, sizeof err);
    } while (n < 0 && errno == EINTR);
    ::close(pipefd[0]);
    // A full int is the child's errno; zero bytes mean the exec succeeded.
    if (n == static_cast<ssize_t>(sizeof err)) return fail(errno_text(err));
    return {};
}

std::filesystem::path autostart_file() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    std::filesystem::path base;
    // An empty XDG_CONFIG_HOME counts as unset. With /tmp/cfg the result is
    // /tmp/cfg/autostart/brannock.desktop.
    if (xdg && *xdg) base = xdg;
    else if (const char* home = std::getenv("HOME")) base = std::filesystem::path(home) / ".config";
    return base / "autostart" / "brannock.desktop";
}

// Quotes an argument of a desktop entry's Exec key.
std::string exec_quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        // These four characters keep a special meaning inside double quotes, so a$b becomes
        // "a\$b".
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

class LinuxDesktop final : public Desktop {
public:
    Status show_folder(const std::filesystem::path& folder) override { return start_detached("xdg-open", {folder.string()}); }
    Status open_default(std::string_view target) override { return start_detached("xdg-open", {std::string(target)}); }

    Status set_autostart(bool enabled) override {
        const auto file = autostart_file();
        std::error_code ec;
        if (!enabled) {
            // Removing a file that is not there sets no error, so disabling twice succeeds.
            std::filesystem::remove(file, ec);
            if (ec) return fail(ec.message());
            return {};
        }
        std::filesystem::create_directories(file.parent_path(), ec);
        if (ec) return fail(ec.message());
        const auto exe = exe_path();
        if (exe.empty()) return fail("the program's own path is unknown");
        std::string args;
        {
            // Copied under the lock, so the lock is not held during the file work below.
            std::lock_guard g(m_);
            args = args_;
        }
        // The menu's entry with the start's arguments, started as the user starts the
        // program: through the launcher when this run came through it.
        std::string entry;
        {
            // A menu entry that cannot be opened reads as empty text, which is passed on to
            // autostart_entry.
            std::ifstream in(install_layout_of(exe).desktop_entry(), std::ios::binary);
            entry.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        // The program path is quoted but the arguments follow as they are, so several stay
        // separate: "/opt/my app/run" --quiet.
        out << autostart_entry(entry, exec_quote(start_program().string()) + (args.empty() ? "" : " " + args));
        // Closing flushes the buffer, so a late write error is seen by the check that follows.
        out.close();
        if (!out) return fail("could not write " + file.string());
        return {};
    }

    Result<bool> autostart_registered() override {
        std::error_code ec;
        const bool exists = std::filesystem::exists(autostart_file(), ec);
        if (ec) return fail(ec.message());
        return exists;
    }

    // Changes no file: an existing autostart entry keeps its old arguments until
    // set_autostart(true) runs again.
    void set_autostart_args(std::string args) override {
        std::lock_guard g(m_);
        args_ = std::move(args);
    }

    Status open_sound_settings(bool capture) override {
        if (!find_program("pavucontrol"))
            return fail("no sound control panel was found (install pavucontrol to change sound devices)");
        return start_detached("pavucontrol", {capture ? "--tab=4" : "--tab=3"});
    }

    std::string os_name() override {
        std::ifstream in("/etc/os-release");
        std::string line;
        while (std::getline(in, line)) {
            // rfind at position 0 matches at the line's start alone, so PRETTY_NAME= is not taken
            // for NAME=.
            if (line.rfind("NAME=", 0) == 0) return unquote(line.substr(5));
        }
        struct utsname u{};
        if (::uname(&u) == 0) return u.sysname;
        return "Linux";
    }

    std::optional<std::string> os_version() override {
        std::ifstream in("/etc/os-release");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("VERSION_ID=", 0) == 0) return unquote(line.substr(11));
        }
        // Without a VERSION_ID line the answer is the kernel's release instead of the
        // distribution's version.
        struct utsname u{};
        if (::uname(&u) == 0) return std::string(u.release);
        return std::nullopt;
    }

    std::filesystem::path exe_path() override {
        // Read at start: after an update, "/proc/self/exe" names the replaced file.
        return installed_program();
    }

    std::optional<std::string> program_package() override { return running_program_package(); }

    Status install_program(const std::filesystem::path& staged) override {
        const auto target = exe_path();
        if (target.empty()) return fail("the program's own path is unknown");
        // Copy next to the program first, then rename over it in one step: a failure
        // at any point leaves the installed program as it was.
        const auto tmp = target.parent_path() / ("." + target.filename().string() + ".update");
        std::error_code ec;
        std::filesystem::copy_file(staged, tmp, std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) return fail(ec.message());
        // The mode is set before the rename, so the new file is executable from the moment it
        // takes the program's name; if chmod fails, the rename is not tried.
        if (::chmod(tmp.c_str(), 0755) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
            const int err = errno;
            std::filesystem::remove(tmp, ec);
            return fail(errno_text(err));
        }
        return {};
    }

private:
    static std::string unquote(std::string s) {
        // Strips one matching pair: "12" in quotes becomes 12. The size check keeps a lone quote
        // character from counting as both ends.
        if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front())
            s = s.substr(1, s.size() - 2);
        return s;
    }
    // Guards args_, which may be set on one thread while another enables autostart.
    std::mutex m_;
    std::string args_;
};

}  // namespace

std::shared_ptr<Desktop> make_linux_desktop() { return std::make_shared<LinuxDesktop>(); }

}  // namespace bnk::platform
