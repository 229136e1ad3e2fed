// Who stood still on PipeWire's graph, and what the program tells of it. When the program's
// own graph thread is held (a busy machine), or the whole program stops, the graph waits
// for it: it holds back every node after the late ones (the program's sinks and their
// recorders) and moves its driver's position on, while the microphone, before them, goes
// on. Nothing was played in between, so the outputs go on where they were and the voice
// loses only the cycles the microphone went on through; the program tells each such wait
// as its own (each output ran dry once, the input woke late), never as the server's. When
// the sound server itself stops, its driver runs the cycles it owes one after another once
// it is back: that is the server's (its dropped cycles), never an output of the program's
// running dry nor its thread waking late.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/glitch_log.hpp"
#include "engine/status.hpp"
#include "engine_pulse/voice_rig.hpp"
#include "engine_pulse/voice_signal.hpp"
#include "platform_pulse/daemon.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace glitch = engine::glitch;

// The program's graph data threads (one per connection), by the name it gives them.
std::vector<pid_t> graph_threads() {
    std::vector<pid_t> out;
    for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "bnk-pw-data") out.push_back(static_cast<pid_t>(std::stol(t.path().filename().string())));
    }
    return out;
}

// Holds the thread it interrupts for a little over two of the graph's 256-frame cycles.
constexpr auto kHold = 12ms;
void hold(int) {
    timespec t{0, std::chrono::nanoseconds(kHold).count()};
    while (::nanosleep(&t, &t) == -1) {
    }
}

// Stops `pid` for `d`: another process from here, the test's own from a process of its own
// (it stops whole). (A fork holds this process's threads, the program's among them, while it
// copies the memory map: a stall of the program's own beside the server's.)
void stop_for(pid_t pid, std::chrono::milliseconds d) {
    const auto stop_a_while = [&] {
        ::kill(pid, SIGSTOP);
        timespec t{0, std::chrono::nanoseconds(d).count()};
        while (::nanosleep(&t, &t) == -1) {
        }
        ::kill(pid, SIGCONT);
    };
    if (pid != ::getpid()) return stop_a_while();
    const pid_t child = ::fork();
    if (child == 0) {
        stop_a_while();
        ::_exit(0);
    }
    if (child > 0) ::waitpid(child, nullptr, 0);
}

enum class Who { GraphThread, Program, Server };
struct Stall {
    const char* name;
    Who who;
    std::chrono::milliseconds length;
    int times;
};

class GraphWait : public ::testing::TestWithParam<ServerKind> {};

TEST_P(GraphWait, EachStallIsToldAsWhoseItWasAndTheVoiceLosesOnlyWhatTheMicrophoneWentOnThrough) {
    for (const Stall& stall : {Stall{"the program's graph thread held", Who::GraphThread, kHold, 8},
                               Stall{"the whole program stopped", Who::Program, 80ms, 4},
                               Stall{"the sound server stopped", Who::Server, 80ms, 4}}) {
        SCOPED_TRACE(stall.name);
        Daemon daemon(GetParam());
        daemon.start();
        BNK_REQUIRE_SERVER(daemon.failure);
        if (find_program("parecord").empty())
            GTEST_SKIP() << "parecord is not installed (Debian package pulseaudio-utils)";
        std::string why;
        bool in_graph = false;
        auto engine = engine_on(daemon, measured_params(), why, &in_graph);
        ASSERT_TRUE(engine) << why;
        if (!in_graph) GTEST_SKIP() << "the program's streams are not nodes of the graph here (BRANNOCK_AUDIO=pulse)";

        constexpr double seconds = 20.0;
        const std::string signal = daemon.dir + "/signal.raw";
        voice::write_raw_stereo(signal, seconds + 3.0);
        const auto glitches_from = glitch::glitch_writes();
        Recording mic("bnk_test_mic", daemon.dir + "/mic.raw");
        Recording vmic(std::string(platform::pulse::kMicSource), daemon.dir + "/vmic.raw");
        Recording monitor("bnk_test_out.monitor", daemon.dir + "/monitor.raw");
        ASSERT_EQ(settle_all({&mic, &vmic, &monitor}), "");
        pid_t player = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                              "--channels=2", "--device=" + std::string(kToneSink), "--client-name=Player", signal});
        auto started = engine::start_engine(*engine);
        ASSERT_TRUE(started) << started.error();
        // (The threads of the way too: one held up, or on a processor that stalled, stands
        // still as the whole machine does while the server's clock runs on.)
        MachineStalls machine(way_threads(daemon));

        // Once the voice runs, the stalls, 1.5 s apart.
        std::this_thread::sleep_for(4s);
        const auto threads = graph_threads();
        ASSERT_FALSE(threads.empty()) << "no graph thread of the program's";
        struct sigaction on{}, before{};
        on.sa_handler = hold;
        sigemptyset(&on.sa_mask);
        ASSERT_EQ(::sigaction(SIGUSR2, &on, &before), 0);
        std::vector<std::int64_t> stalled_at;
        for (int k = 0; k < stall.times; ++k) {
            stalled_at.push_back(static_cast<std::int64_t>(glitch::glitch_now_ms()));
            switch (stall.who) {
                case Who::GraphThread:
                    for (pid_t t : threads) ::syscall(SYS_tgkill, ::getpid(), t, SIGUSR2);
                    break;
                case Who::Program:
                    stop_for(::getpid(), stall.length);
                    break;
                case Who::Server:
                    stop_for(daemon.graph_pid(), stall.length);
                    break;
            }
            std::this_thread::sleep_for(1500ms);
        }
        wait_until_played(player, std::chrono::duration<double>(seconds + 20.0));
        mic.finish();
        vmic.finish();
        monitor.finish();
        const auto status = engine::engine_build_status(*engine);
        const auto machine_stalls = machine.stop();
        stop(player);
        engine::stop_engine(*engine);
        ::sigaction(SIGUSR2, &before, nullptr);
        EXPECT_TRUE(status.running) << status.error.value_or("");

        // What the program told, and whether at a stall (within a few of its threads' polls
        // after it), or at a stall of the machine's own the witness saw.
        const auto events = glitch::read_glitches_since(glitches_from).events;
        const auto stall_of = [&](const auto& g) -> std::optional<std::size_t> {
            const auto at = static_cast<std::int64_t>(g.unix_ms);
            for (std::size_t k = 0; k < stalled_at.size(); ++k)
                if (at >= stalled_at[k] - 20 && at <= stalled_at[k] + stall.length.count() + 250) return k;
            return std::nullopt;
        };
        const auto by_machine = [&](const auto& g) {
            return std::any_of(machine_stalls.begin(), machine_stalls.end(), [&](std::int64_t at) {
                return std::llabs(static_cast<std::int64_t>(g.unix_ms) - at) < 250;
            });
        };
        // Per stall: each output's dry cycles, the server's drops (any source) and the
        // input's late wakes told at it.
        std::vector<int> dry_out(stalled_at.size()), dry_mon(stalled_at.size()), servers(stalled_at.size()),
            late(stalled_at.size());
        std::size_t input_breaks = 0;
        for (const auto& g : events) {
            const auto k = stall_of(g);
            std::printf("  %s %s%s%s\n", std::string(glitch::source_label(g.source)).c_str(),
                        std::string(glitch::kind_label(g.kind)).c_str(), k ? " at a stall" : "",
                        by_machine(g) ? " (the machine stood still)" : "");
            if (g.source == glitch::kSourceInput && g.kind == glitch::kDiscontinuity) ++input_breaks;
            if (!k) continue;
            if (g.kind == glitch::kUnderrun) ++(g.source == glitch::kSourceOutput ? dry_out : dry_mon)[*k];
            if (g.kind == glitch::kDiscontinuity) ++servers[*k];
            if (g.source == glitch::kSourceInput && g.kind == glitch::kLate) ++late[*k];
        }
        const auto stalls_with = [](const std::vector<int>& per) {
            return static_cast<std::size_t>(std::count_if(per.begin(), per.end(), [](int n) { return n > 0; }));
        };
        const auto total = [](const std::vector<int>& per) { return static_cast<std::size_t>(std::accumulate(per.begin(), per.end(), 0)); };
        const std::size_t witnessed = static_cast<std::size_t>(std::count_if(stalled_at.begin(), stalled_at.end(), [&](std::int64_t at) {
            return std::any_of(machine_stalls.begin(), machine_stalls.end(),
                               [&](std::int64_t m) { return m >= at - 20 && m <= at + stall.length.count() + 250; });
        }));
        if (stall.who == Who::Server) {
            // The server's own: no output of the program's ran dry for it, its thread was not
            // late, and what the server dropped it told as the server's. (Where the witness saw
            // the whole machine stand still then, the program's thread stood still with it: a
            // wait and a late cycle of its own, told as such, at most.)
            EXPECT_LE(total(dry_out) + total(dry_mon), 2 * witnessed) << "a stall of the server told as an output running dry";
            EXPECT_LE(total(late), 2 * witnessed) << "a stall of the server told as the program's thread waking late";
            EXPECT_GE(stalls_with(servers), 1u) << "no stall of the server was told as the server's";
        } else {
            // The program's own: each output ran dry once a stall (the graph waited for the
            // program), the input woke late; nothing at a stall was the server's (but where the
            // witness saw the whole machine stand still then).
            for (const auto& [name, per] : {std::pair{"virtual mic", &dry_out}, std::pair{"monitor", &dry_mon}}) {
                SCOPED_TRACE(name);
                EXPECT_GE(stalls_with(*per), static_cast<std::size_t>(stall.times) / 2)
                    << "the program's stalls were not told as the output running dry";
                EXPECT_LE(total(*per), 2u * stall.times);
            }
            EXPECT_GE(stalls_with(late), static_cast<std::size_t>(stall.times) / 2);
            EXPECT_LE(total(servers), 2 * witnessed) << "a stall of the program told as the server's";
        }
        // (Beside a stop of the whole process, or of the server, the recordings now and then
        // hold a cycle at half level next to one that is neither the voice nor silence, which
        // nothing here tells apart from the program's own: the telling is what is looked at.)
        if (stall.who != Who::GraphThread) continue;

        // The voice through it: whole but for what the microphone missed and the cycles it
        // went on through at each stall.
        const auto heard = voice::analyse(voice::read_raw_mix(mic.file), 1.0);
        ASSERT_TRUE(heard.onset) << heard.describe();
        std::printf("microphone: %s\n", heard.describe().c_str());
        const double gain = std::pow(10.0, -6.0 / 20.0);
        for (auto [name, file, source] : {std::tuple{"virtual mic", vmic.file, glitch::kSourceOutput},
                                          std::tuple{"monitor", monitor.file, glitch::kSourceMonitor}}) {
            SCOPED_TRACE(name);
            std::size_t losses = 0;
            for (const auto& g : events)
                losses += g.source == source && (g.kind == glitch::kUnderrun || g.kind == glitch::kDiscontinuity);
            // The stalls begin seconds after the voice: a step of its first second (a wait while
            // the capture warms up, which nobody heard before) is not theirs.
            const auto a = voice::analyse(voice::read_raw_left(file), gain);
            ASSERT_TRUE(a.onset) << a.describe();
            std::printf("%s: %s\n", name, a.describe().c_str());
            // No silence but what the microphone had and an output's own told loss, and where
            // the program's thread came back from a stall just as the driver began its next
            // cycle, the graph handles the late cycle on its side: both outputs' recordings
            // then hold, beside the stall's step, a cycle of silence and a second step, though
            // every cycle of the program's nodes played its audio at its place. At most one
            // such silence for each stall, a few cycles from a step.
            const auto beside_a_step = [&](const voice::Step& run) {
                return run.frames <= 256 && std::any_of(a.steps.begin(), a.steps.end(), [&](const voice::Step& st) {
                    return st.frames != 1 && st.frames != -1 && run.at + 2048 >= st.at && st.at + 2048 >= run.at;
                });
            };
            const auto at_stalls = std::min<std::size_t>(
                static_cast<std::size_t>(std::count_if(a.silences.begin(), a.silences.end(), beside_a_step)),
                stalled_at.size());
            EXPECT_LE(a.silence_runs, heard.silence_runs + losses + input_breaks + at_stalls) << a.describe();
            // A step of the delay at most for each stall (the cycles the microphone went on
            // through), one more beside it (the audio handed on after a wait now and then jumps
            // a second time), each told loss and each gap the microphone had (its player's
            // missed cycle is silence there, then the audio on a cycle later).
            std::size_t jumps = 0;
            for (const auto& st : a.steps) jumps += st.frames > 1 || st.frames < -1;
            EXPECT_LE(jumps, heard.steps.size() + heard.silence_runs + 2 * stalled_at.size() + losses + input_breaks)
                << a.describe();
        }
    }
}

// The monitor on a device that feeds the microphone's own (a remapped sink onto one channel
// of the sink whose other channel the microphone is: no sound goes round, but the graph's
// nodes make a cycle): the monitor cannot wait for the capture's cycle there (the capture
// waits for what the monitor plays), so it plays as a plain playback, and nothing stalls:
// the virtual mic never runs dry, the figures are known, and another app recording that
// sink gets all of its audio.
TEST_P(GraphWait, AMonitorOnADeviceThatFeedsTheMicrophoneHoldsNothingUp) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    if (find_program("parecord").empty()) GTEST_SKIP() << "parecord is not installed (Debian package pulseaudio-utils)";
    daemon.keep_default_source();
    for (const char* m :
         {"module-null-sink sink_name=bnk_test_bus format=float32le rate=48000 channels=2 "
          "sink_properties='device.description=\"Test Bus\"'",
          "module-remap-source master=bnk_test_bus.monitor source_name=bnk_test_bus_mic channels=1 "
          "master_channel_map=front-left channel_map=mono source_properties='device.description=\"Bus Mic\"'",
          "module-remap-sink master=bnk_test_bus sink_name=bnk_test_bus_phones channels=1 master_channel_map=front-right "
          "channel_map=mono sink_properties='device.description=\"Bus Phones\"'",
          "module-remap-sink master=bnk_test_bus sink_name=bnk_test_bus_talk channels=1 master_channel_map=front-left "
          "channel_map=mono sink_properties='device.description=\"Bus Talk\"'"})
        ASSERT_EQ(daemon.load_module(m), "") << m;
    auto p = measured_params();
    p.inputDevice = "Bus Mic";
    p.monitorDevice = "Bus Phones";
    ASSERT_EQ(p.sidetone.mode, "processed");
    std::string why;
    bool in_graph = false;
    auto engine = engine_on(daemon, p, why, &in_graph);
    ASSERT_TRUE(engine) << why;
    if (!in_graph) GTEST_SKIP() << "the program's streams are not nodes of the graph here (BRANNOCK_AUDIO=pulse)";
    TonePlayer talk(daemon, "bnk_test_bus_talk", 30.0, 440.0, 0.5f, 200);
    Recording other("bnk_test_bus.monitor", daemon.dir + "/bus.raw", {"--latency-msec=5"});
    ASSERT_EQ(settle_all({&other}), "");
    const auto glitches_from = glitch::glitch_writes();
    const auto started_at = std::chrono::steady_clock::now();
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    // What stood the way's threads still (the whole machine, one of them held up, or its
    // processor): an output may run dry there whatever the program does.
    MachineStalls machine(way_threads(daemon));
    EXPECT_TRUE(figures_known(*engine, started_at)) << "the figures were never known";
    // What the other app records, over a few seconds of the run.
    const auto frames = [&] {
        std::error_code ec;
        return static_cast<double>(std::filesystem::file_size(other.file, ec)) / 8.0;
    };
    const double from = frames();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(5s);
    const double got = frames() - from;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const auto status = engine::engine_build_status(*engine);
    const auto stalls = machine.stop();
    other.finish();
    engine::stop_engine(*engine);
    // The outputs' dry cycles, and those the program told at no stall of the way's.
    std::size_t dry = 0, own = 0;
    for (const auto& g : glitch::read_glitches_since(glitches_from).events) {
        if (g.kind != glitch::kUnderrun || (g.source != glitch::kSourceOutput && g.source != glitch::kSourceMonitor))
            continue;
        ++dry;
        const bool at_stall = std::any_of(stalls.begin(), stalls.end(), [&](std::int64_t at) {
            return std::llabs(static_cast<std::int64_t>(g.unix_ms) - at) < 250;
        });
        own += !at_stall;
    }
    std::printf("the other app recorded %.2f s in %.2f s; %zu dry cycles, %zu at no stall (stalls %zu, of them "
                "hold-ups %zu, of processors %zu%s), %llu dropouts; hear myself %.2f ms\n",
                got / 48000.0, seconds, dry, own, stalls.size(), machine.held_ups(), machine.processor_stalls(),
                machine.watching() ? "" : ", not watched", static_cast<unsigned long long>(status.xruns),
                status.sidetone ? status.sidetone->latencyMs : 0.0f);
    EXPECT_TRUE(status.running) << status.error.value_or("");
    EXPECT_GT(status.latencyMs, 0.0f);
    ASSERT_TRUE(status.sidetone);
    EXPECT_GT(status.sidetone->latencyMs, 0.0f);
    // (A recorder's own buffering at the ends of the stretch: a tenth of it.)
    EXPECT_GE(got, 0.9 * seconds * 48000.0) << "the sink's other listener was held up";
    // None but at a stall, and there each output once (the graph's wait for the program's
    // thread that stood still) at most.
    EXPECT_EQ(own, 0u) << "the outputs ran dry";
    EXPECT_LE(dry, 2 * stalls.size()) << "the outputs ran dry";
}

INSTANTIATE_TEST_SUITE_P(Servers, GraphWait, ::testing::Values(ServerKind::PipeWire),
                         [](const auto& info) { return std::string(server_name(info.param)); });

}  // namespace
}  // namespace bnk::test
