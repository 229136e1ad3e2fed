// What the Health page is told of the audio threads' scheduling, by the back end run as a
// user without real-time rights ("nobody") on the simulated machine, with RealtimeKit on
// a private system bus or without it: at normal priority the doctor's live view says so,
// why, and what to install; once RealtimeKit grants it, nothing.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "engine_core/engine_fixture.hpp"
#include "harness.hpp"
#include "platform/realtime.hpp"
#include "platform_rt/kit_bus.hpp"

namespace bnk::test {
namespace {

using Policy = KitBus::Policy;

// The doctor's live "realtime" entry once the audio threads of a started mic chain have
// their answers, from a back end run in a child process as "nobody".
nlohmann::json live_realtime_as_nobody(const std::string& bus) {
    int status = 0;
    const std::string text = run_child(
        [&](int fd) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                ::_exit(3);
            std::string out;
            {
                auto be = std::make_unique<Backend>();
                // The machine outlives the back end: time moves on it while the back end ends.
                const auto machine = be->sim_platform_ptr();
                auto& audio = be->sim_audio();
                platform::sim::add_standard_endpoints(audio);
                const auto call = [&](const char* command, nlohmann::json args) {
                    return while_time_moves(audio, [&] { return be->call(command, args, std::chrono::seconds(20)); });
                };
                std::string failed;
                for (const auto& [path, value] : {std::pair{"inputDevice", "Microphone (USB Audio Device)"},
                                                  std::pair{"outputDevice", "Speakers (Realtek(R) Audio)"}})
                    if (auto r = call("engine_set", {{"path", path}, {"value", value}}); failed.empty() && !r.ok)
                        failed = r.error();
                if (auto r = call("engine_start", nlohmann::json::object()); failed.empty() && !r.ok) failed = r.error();
                const bool answered = failed.empty() && eventually(
                                                            [] {
                                                                const auto t = platform::realtime_tally();
                                                                return t.pending == 0 && t.kit + t.refused > 0;
                                                            },
                                                            std::chrono::seconds(10));
                const auto st = be->call("doctor_status");
                out = !failed.empty() ? nlohmann::json("the mic chain did not start: " + failed).dump()
                      : !answered     ? nlohmann::json("no answer to the audio threads' requests").dump()
                                      : st.value["live"]["realtime"].dump();
                while_time_moves(audio, [&] { be.reset(); });
            }
            (void)!::write(fd, out.data(), out.size());
        },
        &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
    return nlohmann::json::parse(text, nullptr, false);
}

TEST(RealtimeHealth, TheLiveViewSaysWhenTheAudioThreadsRunAtNormalPriority) {
    struct Case {
        const char* name;
        Policy policy;
        const char* fix_has;  // nullptr: nothing said
    };
    const Case cases[] = {
        {"no RealtimeKit", Policy::NoKit, "sudo apt install rtkit"},
        {"RealtimeKit refuses", Policy::Refuse, "start Brannock from your desktop"},
        {"RealtimeKit grants", Policy::Grant, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KitBus kit;
        if (const std::string why = kit.start({c.policy}); !why.empty()) {
            if (kit.missing_package()) GTEST_SKIP() << why;
            FAIL() << why;
        }
        const auto realtime = live_realtime_as_nobody(kit.address());
        if (!c.fix_has) {
            EXPECT_TRUE(realtime.is_null()) << realtime.dump();
            continue;
        }
        ASSERT_TRUE(realtime.is_object()) << realtime.dump();
        EXPECT_EQ(realtime["id"], "realtime");
        EXPECT_EQ(realtime["title"], "Brannock's audio threads run without real-time priority");
        EXPECT_NE(realtime["fix"].get<std::string>().find(c.fix_has), std::string::npos) << realtime["fix"];
        EXPECT_NE(realtime["detail"].get<std::string>().find("counted under Dropouts and glitches"), std::string::npos)
            << realtime["detail"];
    }
}

}  // namespace
}  // namespace bnk::test
