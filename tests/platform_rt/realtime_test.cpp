// Audio threads' real-time scheduling against the real RealtimeKit daemon on a private
// system bus. Each case runs in a child process (as "nobody" where the kernel must refuse
// SCHED_FIFO), since the RTTIME limit it lowers stays lowered for the process.
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "platform/realtime.hpp"
#include "platform_rt/kit_bus.hpp"

namespace bnk::test {
namespace {

using Policy = KitBus::Policy;

// Checks what an audio thread ends up with after asking for real-time scheduling, under several
// policies of a private bus. run_request forks a child that makes the request on its own thread
// and writes the results as text, which the parent parses back into an Outcome. The tests compare
// that with the expected policy, priority, limit and tally, and with what KitBus's authorization
// service logged. The bus must be up before the child starts, because its address is handed over
// in the environment.
struct Outcome {
    int policy = -1;  // the thread's, without the reset-on-fork flag
    int priority = -1;
    // Starts at a value that is neither a limit nor the -1 for unlimited, so a child that wrote
    // nothing cannot pass for a result.
    long rttime_soft = -2;  // -1: unlimited
    long rttime_hard = -2;
    int returned_pending = -1;  // requests still open when join_pro_audio returned
    bool now_said = false;      // make_realtime_now's answer
    platform::RealtimeTally tally;
};

// Join hands the request over and the child then polls for the outcome; Now takes the outcome from
// the call's own return value.
enum class Ask { Join, Now };

// Runs one request in a child process, on a thread of its own, and reports what came of it.
Outcome run_request(const std::string& bus, bool as_nobody, Ask ask, int priority) {
    int status = 0;
    const std::string text = run_child(
        [&](int fd) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
            // Groups go first and the user last, since without root the process could no longer
            // change its groups. Exit code 3 then shows up in the status check below.
            if (as_nobody && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                              ::setresuid(65534, 65534, 65534) != 0))
                ::_exit(3);
            Outcome o;
            std::thread t([&] {
                if (ask == Ask::Now) {
                    o.now_said = platform::make_realtime_now(priority);
                } else {
                    platform::join_pro_audio(priority);
                    // Read before any polling: this is the only moment that tells a request still
                    // open from one that was waited for.
                    o.returned_pending = static_cast<int>(platform::realtime_tally().pending);
                    // The policy is read only after the request closes; sooner, a grant on its way
                    // would look like SCHED_OTHER.
                    eventually([] { return platform::realtime_tally().pending == 0; }, std::chrono::seconds(8));
                }
                sched_param p{};
                // Scheduling belongs to the thread, and 0 means the calling one, so this must run
                // inside the thread. The kernel reports the reset-on-fork flag within the policy,
                // and it would spoil the comparison with SCHED_RR.
                o.policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
                if (sched_getparam(0, &p) == 0) o.priority = p.sched_priority;
            });
            t.join();
            rlimit rl{};
            getrlimit(RLIMIT_RTTIME, &rl);
            const auto tally = platform::realtime_tally();
            // Ten numbers on one line, then the refusal on a line of its own because it may
            // contain spaces. The parent reads them in this same order.
            const std::string line = fmt::format(
                "{} {} {} {} {} {} {} {} {} {}\n{}", o.policy, o.priority,
                rl.rlim_cur == RLIM_INFINITY ? -1L : static_cast<long>(rl.rlim_cur),
                rl.rlim_max == RLIM_INFINITY ? -1L : static_cast<long>(rl.rlim_max), o.returned_pending,
                o.now_said ? 1 : 0, tally.direct, tally.kit, tally.refused, tally.pending, tally.last_refusal);
            (void)!::write(fd, line.data(), line.size());
        },
        &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
    Outcome o;
    std::istringstream in(text);
    int now = 0;
    in >> o.policy >> o.priority >> o.rttime_soft >> o.rttime_hard >> o.returned_pending >> now >> o.tally.direct >>
        o.tally.kit >> o.tally.refused >> o.tally.pending;
    o.now_said = now == 1;
    // The first getline only takes the line end left after the numbers; the second reads the
    // refusal, which is empty after a grant.
    std::getline(in, o.tally.last_refusal);
    std::getline(in, o.tally.last_refusal);
    return o;
}

struct Case {
    const char* name;
    Policy policy;
    bool as_nobody;
    Ask ask;
    int asked;
    int want_policy;
    int want_priority;
    bool want_limited;      // RLIMIT_RTTIME lowered to RealtimeKit's 200 ms
    const char* refusal;    // part of the reason given, or nullptr when granted
};

TEST(RealtimeKit, AThreadTheSystemRefusesIsMadeRealTimeByTheKitOrSaysWhyNot) {
    // A refused request still expects the lowered limit, while no kit on the bus leaves it alone.
    // A request for 50 or 80 comes back as 20, and one for 1 stays 1.
    const Case cases[] = {
        {"kit grants", Policy::Grant, true, Ask::Join, 1, SCHED_RR, 1, true, nullptr},
        {"kit caps the priority at its ceiling", Policy::Grant, true, Ask::Join, 50, SCHED_RR, 20, true, nullptr},
        {"a probe waits for the kit's grant", Policy::Grant, true, Ask::Now, 80, SCHED_RR, 20, true, nullptr},
        {"the policy refuses", Policy::Refuse, true, Ask::Join, 1, SCHED_OTHER, 0, true, "not permitted"},
        {"no kit on the bus", Policy::NoKit, true, Ask::Join, 1, SCHED_OTHER, 0, false, "RealtimeKit does not answer"},
        {"the kernel grants it itself", Policy::Grant, false, Ask::Join, 1, SCHED_FIFO, 1, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KitBus kit;
        if (const std::string why = kit.start({c.policy}); !why.empty()) {
            // Skipping leaves the whole test, not just this case; any other failure to start
            // counts as a failure.
            if (kit.missing_package()) GTEST_SKIP() << why;
            FAIL() << why;
        }
        const Outcome o = run_request(kit.address(), c.as_nobody, c.ask, c.asked);
        EXPECT_EQ(o.policy, c.want_policy) << kit.kit_log();
        EXPECT_EQ(o.priority, c.want_priority);
        if (c.want_limited) {
            // RLIMIT_RTTIME counts microseconds, so 200000 is 200 ms.
            EXPECT_EQ(o.rttime_hard, 200000);
            EXPECT_EQ(o.rttime_soft, 200000);
        } else {
            EXPECT_EQ(o.rttime_hard, -1) << "the limit is lowered only for RealtimeKit";
        }
        EXPECT_EQ(o.tally.pending, 0u);
        if (c.refusal) {
            EXPECT_EQ(o.tally.refused, 1u);
            EXPECT_NE(o.tally.last_refusal.find(c.refusal), std::string::npos) << o.tally.last_refusal;
            EXPECT_FALSE(o.now_said);
        } else if (!c.as_nobody) {
            EXPECT_EQ(o.tally.direct, 1u);
            EXPECT_EQ(kit.authority_asked(), 0u) << "the kernel's grant needs no bus";
        } else {
            EXPECT_EQ(o.tally.kit, 1u);
            // Only the Now branch sets now_said, so it must stay false for a granted Join.
            EXPECT_EQ(o.now_said, c.ask == Ask::Now);
        }
    }
}

// The audio thread hands its request over and goes on; the grant arrives later.
TEST(RealtimeKit, AJoiningThreadDoesNotWaitForTheAnswer) {
    KitBus kit;
    // The answer comes 1.5 s late, well inside the 8 s the child polls, so the grant is still
    // seen.
    if (const std::string why = kit.start({Policy::Grant, 1500}); !why.empty()) {
        if (kit.missing_package()) GTEST_SKIP() << why;
        FAIL() << why;
    }
    const Outcome o = run_request(kit.address(), true, Ask::Join, 1);
    EXPECT_EQ(o.returned_pending, 1) << "join_pro_audio came back only after the answer";
    EXPECT_EQ(o.policy, SCHED_RR) << kit.kit_log();
    EXPECT_EQ(o.tally.kit, 1u);
}

}  // namespace
}  // namespace bnk::test
