// What a killed run leaves in the sound server and in shared memory, on a private
// PulseAudio daemon and a private PipeWire: the program is killed with SIGKILL while its
// virtual endpoints and its plug-in racks' mappings exist; its next run removes them by
// their mark and makes its own, and that run's orderly end leaves nothing of ours. On
// PipeWire the endpoints are nodes the program owns, gone with the killed run at once;
// what a run through the PulseAudio server left there goes at the next start all the same.
// Other programs' objects are never touched: one unmarked, one marked by another user,
// one marked by a process that still runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <sstream>

#include "platform/linux/pulse_audio.hpp"
#include "platform/services.hpp"
#include "platform_pulse/daemon.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;

// The loaded modules' argument lines.
std::vector<std::string> module_lines(const Daemon& d) {
    std::istringstream in(run_argv({find_program("pactl"), "--server=" + d.server, "list", "short", "modules"}));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Modules marked by process `pid` of this user (another user's mark may name the same id).
std::size_t modules_marked_by(const Daemon& d, std::uint32_t pid) {
    std::size_t n = 0;
    for (auto& line : module_lines(d))
        if (auto m = pulse::mark_of_arguments(line); m && m->pid == pid && m->uid == ::geteuid()) ++n;
    return n;
}

bool has_module_naming(const Daemon& d, const std::string& text) {
    for (auto& line : module_lines(d))
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Sinks and sources of ours (by the names the program gives them) still on the server.
std::vector<std::string> our_devices(const Daemon& d) {
    std::vector<std::string> out;
    for (const char* kind : {"sinks", "sources"}) {
        std::istringstream in(run_argv({find_program("pactl"), "--server=" + d.server, "list", "short", kind}));
        for (std::string line; std::getline(in, line);)
            if (line.find("brannock_") != std::string::npos) out.push_back(line);
    }
    return out;
}

// The virtual endpoints run `pid` of this user made: on PulseAudio the modules it loaded,
// on PipeWire the nodes it owns (sinks, and sources that are not a sink's monitor), each
// told by its mark.
std::size_t endpoints_of(const Daemon& d, std::uint32_t pid) {
    if (d.kind == ServerKind::PulseAudio) return modules_marked_by(d, pid);
    std::size_t n = 0;
    for (const char* kind : {"sinks", "sources"}) {
        const std::string all = run_argv({find_program("pactl"), "--server=" + d.server, "list", kind});
        const std::string title = std::string(kind) == "sinks" ? "Sink #" : "Source #";
        for (std::size_t at = all.find(title); at != std::string::npos;) {
            const std::size_t next = all.find(title, at + 1);
            const std::string one = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
            at = next;
            if (one.find("device.class = \"monitor\"") != std::string::npos) continue;
            if (one.find(fmt::format("brannock.owner = \"{}\"", pid)) != std::string::npos &&
                one.find(fmt::format("brannock.owner.uid = \"{}\"", ::geteuid())) != std::string::npos)
                ++n;
        }
    }
    return n;
}

constexpr const char* kShm = "/dev/shm";

// Shared-memory objects and semaphores named for process `pid`'s plug-in racks.
std::size_t shm_objects_of(std::uint32_t pid) {
    const std::string prefix = "brannock-plugins-" + std::to_string(pid) + "-";
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(kShm, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with(prefix) || name.starts_with("sem." + prefix)) ++n;
    }
    return n;
}

// A file in shared memory under a rack mapping's name, owned by `uid`.
std::string make_shm_file(const std::string& name, uid_t uid) {
    const std::string path = std::string(kShm) + "/" + name;
    const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return {};
    if (uid != ::geteuid() && ::fchown(fd, uid, static_cast<gid_t>(-1)) != 0) {
        ::close(fd);
        ::unlink(path.c_str());
        return {};
    }
    ::close(fd);
    return path;
}

// The program itself on the server, with a home of its own and no window.
pid_t start_program(const Daemon& d) {
    for (auto [k, v] : {std::pair{"HOME", d.dir + "/home"}, std::pair{"XDG_CONFIG_HOME", d.dir + "/config"},
                        std::pair{"XDG_RUNTIME_DIR", d.dir + "/program-run"}, std::pair{"PULSE_SERVER", d.server},
                        std::pair{"BRANNOCK_PLATFORM", std::string("linux")},
                        std::pair{"BRANNOCK_FRONTEND", std::string("browser")},
                        std::pair{"BRANNOCK_LOG", std::string("error")}})
        ::setenv(k, v.c_str(), 1);
    std::filesystem::create_directories(d.dir + "/program-run");
    ::chmod((d.dir + "/program-run").c_str(), 0700);
    return spawn({BNK_BRANNOCK_BIN}, d.dir + "/program.log");
}

// Ends what the test started on every way out of it: a failed assertion would otherwise
// leave a program on the server and a sleeper holding the test's output open.
struct Reaper {
    std::vector<pid_t*> pids;
    ~Reaper() {
        for (auto* p : pids) stop(*p, SIGKILL);
    }
};

class Leftovers : public ::testing::TestWithParam<ServerKind> {};

TEST_P(Leftovers, AKilledRunsEndpointsGoAtTheNextStartAndOthersStay) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);

    // A run killed once its endpoints exist.
    pid_t dead = start_program(daemon);
    Reaper reaper{{&dead}};
    const auto dead_id = static_cast<std::uint32_t>(dead);
    ASSERT_TRUE(eventually([&] { return endpoints_of(daemon, dead_id) == 7; }, 30s))
        << "the first run's endpoints: " << endpoints_of(daemon, dead_id);
    // Its three racks' mappings, each with its semaphore.
    ASSERT_TRUE(eventually([&] { return shm_objects_of(dead_id) == 6; }, 30s))
        << "the first run's mappings: " << shm_objects_of(dead_id);
    stop(dead, SIGKILL);
    if (daemon.kind == ServerKind::PulseAudio) {
        EXPECT_EQ(modules_marked_by(daemon, dead_id), 7u) << "a killed run's endpoints stay behind";
    } else {
        // Nodes of the program's own go with it, however it ends.
        EXPECT_TRUE(eventually([&] { return endpoints_of(daemon, dead_id) == 0 && our_devices(daemon).empty(); }, 10s))
            << "a killed run's endpoints: " << endpoints_of(daemon, dead_id);
        // What a run through the PulseAudio server left (an earlier version's, or one made
        // to keep its streams there): a feed and its source, marked by the killed run.
        const std::string mark = pulse::mark_properties(pulse::OwnerMark{
            dead_id, static_cast<std::uint32_t>(::geteuid()), 0});
        ASSERT_EQ(daemon.load_module(cat({"module-null-sink sink_name=", std::string(pulse::kMicFeedSink),
                                          " sink_properties='device.description=\"Old Feed\" ", mark, "'"})),
                  "");
        ASSERT_EQ(daemon.load_module(cat({"module-remap-source master=", std::string(pulse::kMicFeedSink),
                                          ".monitor source_name=", std::string(pulse::kMicSource),
                                          " source_properties='device.description=\"Old Mic\" ", mark, "'"})),
                  "");
        ASSERT_EQ(modules_marked_by(daemon, dead_id), 2u);
    }
    // Its mappings are not checked here: shared memory is the whole machine's, and any other
    // run starting meanwhile (another test of the suite) clears a dead run's mappings just as
    // the next run below does.

    // Other programs' objects, under names of their own.
    pid_t sleeper = spawn({find_program("sleep"), "600"});
    reaper.pids.push_back(&sleeper);
    ASSERT_TRUE(eventually([&] { return platform::process_start_ticks(static_cast<std::uint32_t>(sleeper)).has_value(); }));
    const auto uid = static_cast<std::uint32_t>(::geteuid());
    const pulse::OwnerMark other_user{dead_id, uid + 1, 0};
    const pulse::OwnerMark still_running{static_cast<std::uint32_t>(sleeper), uid,
                                         *platform::process_start_ticks(static_cast<std::uint32_t>(sleeper))};
    const struct {
        const char* sink;
        std::string properties;
    } foreign[] = {
        {"foreign_plain", "device.description=Plain"},
        {"foreign_other_user", pulse::mark_properties(other_user)},
        {"foreign_still_running", pulse::mark_properties(still_running)},
    };
    for (auto& f : foreign)
        ASSERT_EQ(daemon.load_module(cat({"module-null-sink sink_name=", f.sink, " sink_properties='", f.properties, "'"})),
                  "");
    // In shared memory: a live process's mapping, and one under the killed run's id that
    // another user owns.
    const passwd* nobody = ::getpwnam("nobody");
    std::vector<std::string> foreign_shm{
        make_shm_file(fmt::format("brannock-plugins-{}-mic-0-live", sleeper), ::geteuid()),
        make_shm_file(fmt::format("sem.brannock-plugins-{}-mic-0-live-req", sleeper), ::geteuid())};
    if (::geteuid() == 0 && nobody)
        foreign_shm.push_back(make_shm_file(fmt::format("brannock-plugins-{}-mic-9-other", dead_id), nobody->pw_uid));
    for (const auto& f : foreign_shm) ASSERT_FALSE(f.empty()) << "could not make a foreign object in " << kShm;

    // The next run clears the killed one's leftovers and makes its own; its orderly end
    // leaves nothing of ours.
    pid_t next = start_program(daemon);
    reaper.pids.push_back(&next);
    const auto next_id = static_cast<std::uint32_t>(next);
    ASSERT_TRUE(eventually([&] { return endpoints_of(daemon, next_id) == 7; }, 30s))
        << "the next run's endpoints: " << endpoints_of(daemon, next_id);
    EXPECT_EQ(modules_marked_by(daemon, dead_id), 0u) << "the killed run's leftovers";
    ASSERT_TRUE(eventually([&] { return shm_objects_of(next_id) == 6; }, 30s))
        << "the next run's mappings: " << shm_objects_of(next_id);
    // Only the other user's object under the killed run's id stays.
    EXPECT_EQ(shm_objects_of(dead_id), foreign_shm.size() - 2) << "the killed run's mappings";
    stop(next, SIGTERM);
    EXPECT_EQ(endpoints_of(daemon, next_id), 0u) << "after the orderly end";
    EXPECT_FALSE(has_module_naming(daemon, "brannock_")) << "a virtual endpoint of ours is still loaded";
    EXPECT_EQ(our_devices(daemon), std::vector<std::string>{}) << "sinks and sources of ours";
    EXPECT_EQ(shm_objects_of(next_id), 0u) << "the orderly end's mappings";
    for (auto& f : foreign) EXPECT_TRUE(has_module_naming(daemon, cat({"sink_name=", f.sink}))) << f.sink;
    for (const auto& f : foreign_shm) {
        EXPECT_TRUE(std::filesystem::exists(f)) << f;
        std::error_code ec;
        std::filesystem::remove(f, ec);
    }
    stop(sleeper);
}

INSTANTIATE_TEST_SUITE_P(Servers, Leftovers, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(server_name(info.param)); });

}  // namespace
}  // namespace bnk::test
