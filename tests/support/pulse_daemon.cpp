/*
 * Brings up a private PulseAudio daemon in a temporary folder and tears it down again. start()
 * finds the programs, prepares the folder and fills the fields that launch() reads, so it has to
 * come first; after shut(), launch() alone can bring the daemon back on the same socket. launch()
 * builds the command line, spawns it and polls the socket until the server answers.
 */
#include "support/pulse_daemon.hpp"

#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/linux/pulse_audio.hpp"

namespace bnk::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace pulse = platform::pulse;

std::string find_program(const char* name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        // Without a further colon the end is clamped to the string's length, and the next start
        // lies past it and ends the loop: "/a:/b" gives "/a", then "/b".
        const auto end = std::min(dirs.find(':', start), dirs.size());
        const fs::path p = fs::path(dirs.substr(start, end - start)) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
        start = end + 1;
    }
    return {};
}

// Runs a program without a shell; returns its pid (or -1).
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = ::fork();
    // The parent, or a failed fork, returns here; what follows runs in the child. execv does not
    // search PATH, so argv[0] has to be a path, and a failed exec shows up as exit status 127.
    if (pid != 0) return pid;
    if (!log.empty()) {
        if (FILE* f = std::fopen(log.c_str(), "w")) {
            ::dup2(fileno(f), 1);
            ::dup2(fileno(f), 2);
        }
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

void stop(pid_t& pid, int sig) {
    // Guards kill(), for which 0 and -1 mean whole groups of processes. Resetting the pid after
    // reaping makes a second stop do nothing, rather than signal a process that has since been
    // given the same number.
    if (pid <= 0) return;
    ::kill(pid, sig);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// Only standard output is collected; an empty result can also mean that the command could not be
// run.
std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    return out;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it gets at least one try even with a limit of
    // zero.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string Daemon::start() {
    binary = find_program("pulseaudio");
    if (binary.empty()) return "the pulseaudio daemon is not installed (Debian package pulseaudio)";
    if (find_program("pactl").empty() || find_program("pacat").empty())
        return "pactl and pacat are not installed (Debian package pulseaudio-utils)";
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/bnk-pulse-XXXXXX";
    if (!::mkdtemp(tmpl)) return "no temporary folder for the daemon";
    dir = tmpl;
    fs::create_directories(dir + "/home");
    fs::create_directories(dir + "/run");
    socket = dir + "/native";
    server = "unix:" + socket;
    log = dir + "/daemon.log";
    // The daemon refuses to run as root outside system mode: it runs as "nobody".
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("nobody");
        if (!pw) return "running as root and no unprivileged user \"nobody\" to run the daemon as";
        if (find_program("setpriv").empty()) return "running as root and setpriv is missing";
        // mkdtemp makes the folder accessible to its owner only, so "nobody" needs to own it. The
        // iterator yields the contents but not the folder itself, which gets its own chown.
        for (auto& p : fs::recursive_directory_iterator(dir))
            (void)::chown(p.path().c_str(), pw->pw_uid, pw->pw_gid);
        (void)::chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
        drop_root = true;
    }
    ::setenv("PULSE_SERVER", server.c_str(), 1);
    return launch();
}

std::string Daemon::launch() {
    std::vector<std::string> argv;
    if (drop_root)
        argv = {find_program("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    // env -i starts the daemon with only these variables, so the user's own PulseAudio settings
    // and the PULSE_SERVER set in start() do not reach it.
    for (auto a : {find_program("env"), std::string("-i"), "HOME=" + dir + "/home",
                   "XDG_RUNTIME_DIR=" + dir + "/run", std::string("PATH=/usr/bin:/bin"), binary})
        argv.push_back(a);
    // -n skips the default startup script, leaving just the modules loaded below. Staying in the
    // foreground keeps the spawned pid the daemon's own, which stop() relies on.
    for (std::string a : {"-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false", "--use-pid-file=no",
                          "--log-target=stderr", "--log-level=error"})
        argv.push_back(a);
    argv.push_back("-L");
    argv.push_back("module-native-protocol-unix socket=" + socket + " auth-anonymous=1");
    argv.push_back("-L");
    argv.push_back(
        "module-null-sink sink_name=bnk_test_out rate=48000 channels=2 "
        "sink_properties='device.description=\"Test Output\"'");
    argv.push_back("-L");
    argv.push_back(fmt::format(
        "module-null-sink sink_name={} rate=48000 channels=2 sink_properties='device.description=\"{}\"'", kToneSink,
        kToneSinkName));
    // Comes after the tone sink, since the microphone is a remapped view of that sink's monitor,
    // which must already exist.
    argv.push_back("-L");
    argv.push_back(fmt::format(
        "module-remap-source master={}.monitor source_name=bnk_test_mic source_properties='device.description=\"{}\"'",
        kToneSink, kTestMic));
    pid = spawn(argv, log);
    if (pid < 0) return "the daemon could not be started";
    // A successful fork says nothing about the daemon itself, so readiness is judged by the socket
    // answering.
    if (!eventually([&] { return pulse::pulse_server_answers(100ms, server); }, 5s)) {
        // Reaped before the log is read, so the text holds all it wrote.
        stop(pid, SIGKILL);
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return "the private PulseAudio daemon did not answer: " + text.substr(0, 400);
    }
    return {};
}

void Daemon::shut() { stop(pid); }

Daemon::~Daemon() {
    // The daemon goes first, as its socket and log live in the folder being removed.
    shut();
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
}

}  // namespace bnk::test
