// The crackle doctor on real sound servers (PulseAudio, and PipeWire), each private to the
// test: the engine runs its chain from the test microphone to the virtual mic and hear
// myself with the safety buffer on auto-tune, and the doctor ticks once a second as its
// watch does. Four stalls cost the streams audio each time. Where the server stood still
// (its daemon stopped for 80 ms), that is the server's loss, named so on the Health page,
// and the buffer stays where it was: a larger one would not have saved it. Where the
// program's own capture thread was held up (150 ms), the outputs ran dry and the
// microphone's audio was lost for the program's lateness, named so, and the doctor raises
// the buffer and says why.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "doctor/journal.hpp"
#include "doctor/state.hpp"
#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/glitch_log.hpp"
#include "engine/status.hpp"
#include "engine_pulse/loop_rig.hpp"
#include "platform/clock.hpp"
#include "platform_pulse/daemon.hpp"
#include "platform_pulse/machine_stalls.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace glitch = engine::glitch;

enum class Stall { Server, CaptureThread };

struct Setup {
    ServerKind server;
    Stall stall;
};

// Holds up every thread named `prefix` for `ms` on a processor of their own, under a
// spinning thread of the highest real-time priority; false where that is not allowed or
// no such thread runs.
bool hold_up(std::string_view prefix, std::chrono::milliseconds ms) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return false;
    int cpu = CPU_SETSIZE - 1;
    while (!CPU_ISSET(cpu, &allowed)) --cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    const auto threads = threads_named(prefix);
    if (threads.empty()) return false;
    std::vector<cpu_set_t> were(threads.size());
    for (std::size_t i = 0; i < threads.size(); ++i) {
        ::sched_getaffinity(threads[i], sizeof were[i], &were[i]);
        ::sched_setaffinity(threads[i], sizeof one, &one);
    }
    bool held = false;
    std::thread spin([&] {
        sched_param p{};
        p.sched_priority = sched_get_priority_max(SCHED_FIFO);
        if (::sched_setaffinity(0, sizeof one, &one) != 0 || ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) != 0)
            return;
        held = true;
        const auto until = std::chrono::steady_clock::now() + ms;
        while (std::chrono::steady_clock::now() < until) {
        }
    });
    spin.join();
    for (std::size_t i = 0; i < threads.size(); ++i) ::sched_setaffinity(threads[i], sizeof were[i], &were[i]);
    return held;
}

// Whether a thread may take real-time scheduling here.
bool realtime_allowed() {
    bool allowed = false;
    std::thread t([&] {
        sched_param p{};
        p.sched_priority = 1;
        allowed = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) == 0;
    });
    t.join();
    return allowed;
}

// A process's name, as the kernel has it.
std::string comm_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(f, name);
    return name;
}

// The doctor as the start-up wires it, on this engine: its view of the engine and its way
// of setting the safety buffer.
std::shared_ptr<doctor::DoctorState> doctor_of(const std::shared_ptr<engine::EngineShared>& e,
                                               const std::shared_ptr<doctor::Journal>& journal) {
    doctor::DoctorLinks l;
    l.engine = [e] {
        doctor::EngineView v;
        std::lock_guard g(e->lock);
        v.running = e->core.running;
        v.safetyMs = e->core.params.buffer.safetyMs;
        v.autoTune = e->core.params.buffer.autoTune;
        return v;
    };
    l.set_safety = [e](std::uint32_t ms) -> Status {
        return engine::set_engine_param(*e, "buffer.safetyMs", nlohmann::json(ms), false);
    };
    l.slow_meters = [] { return false; };
    return std::make_shared<doctor::DoctorState>(platform::clock(), std::move(l), journal);
}

class CrackleDoctor : public ::testing::TestWithParam<Setup> {};

TEST_P(CrackleDoctor, RaisesTheSafetyBufferOnlyForTheProgramsOwnLateness) {
    const auto [server, stall] = GetParam();
    if (stall == Stall::CaptureThread && !realtime_allowed())
        GTEST_SKIP() << "real-time scheduling is not allowed here: nothing can hold a thread up";
    Daemon daemon(server);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    SignalPlayer player(daemon, 60.0);
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    engine::EngineParams p = on_test_devices();
    ASSERT_TRUE(p.buffer.autoTune);
    ASSERT_EQ(p.buffer.safetyMs, 0u);
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);
    const auto started_at = std::chrono::steady_clock::now();
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    EngineStopper stopper{*engine};
    ASSERT_TRUE(figures_known(*engine, started_at)) << "the figures were never known";
    std::this_thread::sleep_for(2s);

    auto journal = std::make_shared<doctor::Journal>(std::nullopt, std::vector<doctor::RepairRecord>{});
    auto doctor = doctor_of(engine, journal);
    std::optional<platform::SteadyTime> last_emit;
    const auto from = glitch::glitch_writes();
    // The program's thread that runs the chain: its capture's, or on the graph its data
    // thread, where the chain runs in the capture node's cycle.
    const std::string capture_thread = audio->streams_in_graph() ? "bnk-pw-data" : "bnk-capture";
    // The daemon that serves the program's streams: PulseAudio's, or PipeWire's graph.
    pid_t stopped = server == ServerKind::PulseAudio ? daemon.pid : -1;
    for (pid_t h : daemon.helpers)
        if (h > 0 && server == ServerKind::PipeWire && comm_of(h) == "pipewire") stopped = h;
    ASSERT_GT(stopped, 0) << "no daemon to stop";
    std::vector<std::int64_t> stalled_at;  // Unix ms
    auto next_tick = std::chrono::steady_clock::now() + 1s;
    const auto tick_due = [&] {
        while (std::chrono::steady_clock::now() >= next_tick) {
            doctor::doctor_tick(*doctor, last_emit);
            next_tick += 1s;
        }
    };
    for (int k = 0; k < 4; ++k) {
        std::this_thread::sleep_for(1500ms);
        tick_due();
        stalled_at.push_back(static_cast<std::int64_t>(glitch::glitch_now_ms()));
        if (stall == Stall::Server) {
            ::kill(stopped, SIGSTOP);
            std::this_thread::sleep_for(80ms);
            ::kill(stopped, SIGCONT);
        } else {
            // Longer than the capture keeps of what it has not taken (100 ms): the microphone
            // loses audio for the program's lateness too.
            ASSERT_TRUE(hold_up(capture_thread, 150ms)) << "no thread " << capture_thread;
        }
    }
    // Time for the doctor to decide: a raise comes at the tick after the third dropout.
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(100ms);
        tick_due();
    }
    const auto live = doctor::build_live_counters(*doctor);
    const auto status = engine::engine_build_status(*engine);
    const auto params = engine::engine_params_snapshot(*engine);
    const auto told = glitch::read_glitches_since(from).events;

    // What each stream lost at the stalls, by whose it was told to be: an output running
    // dry the program's, a loss of the server's (an output's cycle it ran without the
    // stream, the microphone's audio it dropped) the server's.
    std::size_t own = 0, servers = 0, own_elsewhere = 0, input_late = 0;
    for (const auto& g : told) {
        const bool output = g.source == glitch::kSourceOutput || g.source == glitch::kSourceMonitor;
        if (!output && g.source != glitch::kSourceInput) continue;
        const bool at_stall = std::any_of(stalled_at.begin(), stalled_at.end(), [&](std::int64_t at) {
            return static_cast<std::int64_t>(g.unix_ms) >= at - 50 && static_cast<std::int64_t>(g.unix_ms) <= at + 600;
        });
        if (output && g.kind == glitch::kUnderrun) (at_stall ? own : own_elsewhere) += 1;
        if (g.kind == glitch::kDiscontinuity && at_stall) ++servers;
        if (g.source == glitch::kSourceInput && g.kind == glitch::kLate && at_stall) ++input_late;
    }
    const auto& vmic = live.sources[glitch::kSourceOutput];
    if (std::getenv("BNK_STALLS_LIST"))
        for (const auto& g : told)
            std::printf("  %s %s at %+lld ms\n", std::string(glitch::source_label(g.source)).c_str(),
                        std::string(glitch::kind_label(g.kind)).c_str(),
                        static_cast<long long>(static_cast<std::int64_t>(g.unix_ms) - stalled_at.front()));
    std::printf("on %s, stalls of the %s: at them %zu losses told as the program's, %zu as the server's; %zu of "
                "the program's elsewhere; the virtual mic's row: ran dry %llu, sound server dropped %llu; safety %u ms%s\n",
                server_name(server), stall == Stall::Server ? "server" : "capture thread", own, servers, own_elsewhere,
                static_cast<unsigned long long>(vmic.counts[glitch::kUnderrun]),
                static_cast<unsigned long long>(vmic.counts[glitch::kDiscontinuity]), params.buffer.safetyMs,
                live.autoTune.lastChange ? (" (" + live.autoTune.lastChange->reason + ")").c_str() : "");
    EXPECT_TRUE(status.running) << status.error.value_or("");
    // The doctor raises for three of the program's own dropouts in a minute, and for
    // nothing else.
    const std::size_t dropouts = own + own_elsewhere;
    if (stall == Stall::Server) {
        // What a stall cost is the server's, never the program's. (A PulseAudio sink that
        // stood still catches up at once and runs every stream dry: there each stall costs
        // the outputs audio. A graph that stood still goes on where it was.)
        EXPECT_EQ(own, 0u) << "a stall of the server told as the program's";
        if (server == ServerKind::PulseAudio) {
            EXPECT_GE(servers, 4u) << "the stalls were not told";
            EXPECT_GE(vmic.counts[glitch::kDiscontinuity], 4u);
        }
    } else {
        // What a hold-up cost is the program's, never the server's. (On PulseAudio the server
        // played on from what it held and ran the outputs dry, each time.)
        EXPECT_EQ(servers, 0u) << "a stall of the program's thread told as the server's";
        if (server == ServerKind::PulseAudio) {
            EXPECT_GE(own, 4u) << "the outputs ran dry unseen";
            EXPECT_GE(vmic.counts[glitch::kUnderrun], 3u);
            // The microphone's loss: its capture thread woke late.
            EXPECT_GE(input_late, 4u);
        }
    }
    if (dropouts < 3) {
        EXPECT_EQ(params.buffer.safetyMs, 0u);
        EXPECT_FALSE(live.autoTune.lastChange.has_value());
    } else if (stall == Stall::CaptureThread) {
        // Three in a minute: the buffer up a step, the change and its reason shown.
        EXPECT_GE(params.buffer.safetyMs, 10u);
        ASSERT_TRUE(live.autoTune.lastChange.has_value());
        EXPECT_EQ(live.autoTune.lastChange->fromMs, 0u);
        EXPECT_EQ(live.autoTune.lastChange->toMs, 10u);
        EXPECT_TRUE(live.autoTune.lastChange->reason.ends_with(" dropouts in a minute")) << live.autoTune.lastChange->reason;
        const auto history = journal->history();
        EXPECT_TRUE(std::any_of(history.begin(), history.end(), [](const doctor::RepairRecord& r) {
            return r.kind == "bufferTune" && r.message.starts_with("Raised the mic's safety buffer from 0 to 10 ms");
        }));
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, CrackleDoctor,
                         ::testing::Values(Setup{ServerKind::PulseAudio, Stall::Server},
                                           Setup{ServerKind::PulseAudio, Stall::CaptureThread},
                                           Setup{ServerKind::PipeWire, Stall::Server},
                                           Setup{ServerKind::PipeWire, Stall::CaptureThread}),
                         [](const auto& info) {
                             return fmt::format("{}{}", server_name(info.param.server),
                                                info.param.stall == Stall::Server ? "StoodStill" : "CaptureThreadHeldUp");
                         });

}  // namespace
}  // namespace bnk::test
