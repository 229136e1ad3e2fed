// The program itself, run by a user without real-time rights on a private PulseAudio
// daemon with RealtimeKit on its system bus, as on a desktop: its audio threads end up in
// real-time scheduling from RealtimeKit, and it still quits cleanly.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "engine/params/params.hpp"
#include "engine/params/params_file.hpp"
#include "platform_pulse/daemon.hpp"

namespace bnk::test {
namespace {

// The scheduling policy of each thread of a process, by thread name.
std::multimap<std::string, int> thread_policies(pid_t pid) {
    std::multimap<std::string, int> out;
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        out.emplace(name, sched_getscheduler(std::stoi(t.path().filename().string())) & ~SCHED_RESET_ON_FORK);
    }
    return out;
}

// Whether the user can run the file: every folder above it must let that user through,
// which a checkout in a private folder does not.
bool runs_as(const passwd& pw, const std::string& file) {
    const std::string answer = run_child([&](int fd) {
        const bool became = ::setgroups(0, nullptr) == 0 && ::setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) == 0 &&
                            ::setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) == 0;
        if (became && ::access(file.c_str(), X_OK) == 0) (void)!::write(fd, "y", 1);
    });
    return answer == "y";
}

// The program where the user can run it: where it was built, or else a copy in `dir`
// (the program reads nothing else beside itself in this run).
std::string program_for(const passwd& pw, const std::string& dir) {
    const std::string built = BNK_BRANNOCK_BIN;
    if (runs_as(pw, built)) return built;
    const std::string copy = dir + "/bin/brannock";
    std::filesystem::create_directories(dir + "/bin");
    std::error_code ec;
    std::filesystem::copy_file(built, copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return {};
    ::chmod((dir + "/bin").c_str(), 0755);
    ::chmod(copy.c_str(), 0755);
    return runs_as(pw, copy) ? copy : std::string();
}

TEST(RealtimeKitProgram, AUserWithoutRealTimeRightsGetsItForTheAudioThreads) {
    Daemon daemon(ServerKind::PulseAudio);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    if (daemon.system_bus.empty()) GTEST_SKIP() << "no RealtimeKit bus (rtkit is not installed, or not root)";
    const passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    // The daemon's folder is the user's own; a checkout in a private folder is not.
    const std::string binary = program_for(*pw, daemon.dir);
    if (binary.empty()) GTEST_SKIP() << "the user nobody can run neither " << BNK_BRANNOCK_BIN << " nor a copy of it";

    // A home of the user's own with the mic chain on at start, on the daemon's devices.
    const std::string home = daemon.dir + "/user";
    std::filesystem::create_directories(home + "/.config/Brannock");
    std::filesystem::create_directories(home + "/run");
    engine::EngineParams params;
    params.inputDevice = "Test Mic";
    params.outputDevice = "Test Tone Sink";
    ASSERT_TRUE(engine::save_engine_params_to(home + "/.config/Brannock/engine.json", params));
    std::ofstream(home + "/.config/Brannock/run-state.json") << R"({"mic": true, "speakers": false})";
    for (const auto& p : std::filesystem::recursive_directory_iterator(home)) (void)::chown(p.path().c_str(), pw->pw_uid, pw->pw_gid);
    (void)::chown(home.c_str(), pw->pw_uid, pw->pw_gid);
    ::chmod((home + "/run").c_str(), 0700);

    const std::string log = daemon.dir + "/program.log";
    pid_t program = spawn({find_program("setpriv"), "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                           find_program("env"), "-i", "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/.config",
                           "XDG_RUNTIME_DIR=" + home + "/run", "PATH=/usr/bin:/bin", "PULSE_SERVER=" + daemon.server,
                           "DBUS_SYSTEM_BUS_ADDRESS=" + daemon.system_bus, "BRANNOCK_PLATFORM=linux",
                           "BRANNOCK_FRONTEND=browser", "BRANNOCK_LOG=error,brannock_lib::platform::realtime=info",
                           binary},
                          log);
    ASSERT_GT(program, 0);
    struct Ender {
        pid_t& p;
        ~Ender() { stop(p, SIGKILL); }
    } ender{program};

    // The capture and the virtual mic's render thread are the ones a dropout comes from.
    const auto real_time = [&](const std::string& name) {
        const auto all = thread_policies(program);
        const auto [from, to] = all.equal_range(name);
        if (from == to) return false;
        for (auto it = from; it != to; ++it)
            if (it->second != SCHED_RR) return false;
        return true;
    };
    EXPECT_TRUE(eventually([&] { return real_time("bnk-capture") && real_time("bnk-render"); }, std::chrono::seconds(20)))
        << "threads: " << [&] {
               std::string s;
               for (const auto& [n, p] : thread_policies(program)) s += n + "=" + std::to_string(p) + " ";
               return s;
           }() << "\nlog: " << file_text(log);
    EXPECT_NE(file_text(log).find("real-time scheduling from RealtimeKit"), std::string::npos) << file_text(log);

    ::kill(program, SIGTERM);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(program, &status, WNOHANG) == program; }, std::chrono::seconds(15));
    ASSERT_TRUE(ended) << "the program did not quit on SIGTERM";
    program = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << file_text(log);
}

}  // namespace
}  // namespace bnk::test
