// The program's graph thread late on PipeWire, as a busy machine makes it: the graph holds
// back every node after the late ones (the program's sinks and their recorders) and moves
// its driver's position on, while the microphone, before them, goes on. Nothing was played
// in between, so the outputs go on where they were: a wait costs the voice only the
// cycles the microphone went on through, told as the input's discontinuity (the server's),
// never an output's dropout, a dry cycle or a run of silence.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
void hold(int) {
    timespec t{0, 12'000'000};
    while (::nanosleep(&t, &t) == -1) {
    }
}

class GraphWait : public ::testing::TestWithParam<ServerKind> {};

TEST_P(GraphWait, ALateThreadLosesOnlyTheCyclesTheMicrophoneWentOnThrough) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    if (find_program("parecord").empty()) GTEST_SKIP() << "parecord is not installed (Debian package pulseaudio-utils)";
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

    // Once the voice runs, the graph thread is held now and then.
    std::this_thread::sleep_for(4s);
    const auto threads = graph_threads();
    ASSERT_FALSE(threads.empty()) << "no graph thread of the program's";
    struct sigaction on{}, before{};
    on.sa_handler = hold;
    sigemptyset(&on.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &on, &before), 0);
    std::vector<std::int64_t> held_at;
    for (int k = 0; k < 8; ++k) {
        held_at.push_back(static_cast<std::int64_t>(engine::glitch::glitch_now_ms()));
        for (pid_t t : threads) ::syscall(SYS_tgkill, ::getpid(), t, SIGUSR2);
        std::this_thread::sleep_for(1500ms);
    }
    wait_until_played(player, std::chrono::duration<double>(seconds + 20.0));
    mic.finish();
    vmic.finish();
    monitor.finish();
    const auto status = engine::engine_build_status(*engine);
    stop(player);
    engine::stop_engine(*engine);
    ::sigaction(SIGUSR2, &before, nullptr);
    EXPECT_TRUE(status.running) << status.error.value_or("");

    // What the program counted, and whether at a hold (told within a few of its threads'
    // polls after it).
    const auto events = glitch::read_glitches_since(glitches_from).events;
    const auto hold_of = [&](const auto& g) -> std::optional<std::size_t> {
        for (std::size_t k = 0; k < held_at.size(); ++k)
            if (static_cast<std::int64_t>(g.unix_ms) >= held_at[k] - 20 &&
                static_cast<std::int64_t>(g.unix_ms) <= held_at[k] + 250)
                return k;
        return std::nullopt;
    };
    const auto at_a_hold = [&](const auto& g) { return hold_of(g).has_value(); };
    // Each hold is one wait of the graph; a further loss the input counted there is a cycle
    // the capture itself lost (its wakes for the cycle it owed and the next came as one).
    std::size_t waits = 0;
    std::vector<bool> waited(held_at.size(), false);
    for (const auto& g : events) {
        std::printf("  %s %s%s\n", std::string(glitch::source_label(g.source)).c_str(),
                    std::string(glitch::kind_label(g.kind)).c_str(), at_a_hold(g) ? " at a hold" : "");
        if (g.source == glitch::kSourceInput && g.kind == glitch::kDiscontinuity) {
            ++waits;
            if (auto k = hold_of(g)) waited[*k] = true;
        }
    }
    const auto waits_seen = static_cast<std::size_t>(std::count(waited.begin(), waited.end(), true));
    // The holds made the graph wait, and the program saw it.
    EXPECT_GE(waits_seen, 1u);

    const auto heard = voice::analyse(voice::read_raw_mix(mic.file), 1.0);
    ASSERT_TRUE(heard.onset) << heard.describe();
    std::printf("microphone: %s\n", heard.describe().c_str());
    const double gain = std::pow(10.0, -6.0 / 20.0);
    for (auto [name, file, source] : {std::tuple{"virtual mic", vmic.file, glitch::kSourceOutput},
                                      std::tuple{"monitor", monitor.file, glitch::kSourceMonitor}}) {
        SCOPED_TRACE(name);
        std::size_t held_losses = 0, losses = 0;
        for (const auto& g : events)
            if (g.source == source && (g.kind == glitch::kUnderrun || g.kind == glitch::kDiscontinuity)) {
                ++losses;
                held_losses += at_a_hold(g);
            }
        // Nothing was due at the outputs while the graph waited.
        EXPECT_EQ(held_losses, 0u) << "a wait of the graph counted as the output's loss";
        // The holds begin seconds after the voice: a step of its first second (a wait while
        // the capture warms up, which nobody heard before) is not theirs.
        const auto a = voice::analyse(voice::read_raw_left(file), gain);
        ASSERT_TRUE(a.onset) << a.describe();
        std::printf("%s: %s\n", name, a.describe().c_str());
        // No silence but what the microphone had, an output's own counted loss or a loss
        // the input counted beside a hold's wait (a busy machine's, or the hold's: a cycle
        // the capture alone missed is silence in its place). A step of the delay for each
        // loss the input counted (the cycles the microphone went on through) at most, for
        // each gap the microphone had (its player's missed cycle is silence there, then the
        // audio on a cycle later), and one more at a hold: beside other servers' threads the
        // audio the capture is handed after a wait now and then jumps a second time, every
        // place of ours following on.
        // And where the program's thread came back from a hold just as the driver began its
        // next cycle, the graph handles the late cycle on its side: both outputs' recordings
        // then hold, beside the hold's step, a cycle of silence and a second step, though
        // every cycle of the program's nodes played its audio at its place (the input
        // counted the wait). At most one such silence for each hold the program saw, a few
        // cycles from a step.
        const auto beside_a_step = [&](const voice::Step& run) {
            return run.frames <= 256 && std::any_of(a.steps.begin(), a.steps.end(), [&](const voice::Step& st) {
                return st.frames != 1 && st.frames != -1 && run.at + 2048 >= st.at && st.at + 2048 >= run.at;
            });
        };
        const auto at_holds = std::min<std::size_t>(
            static_cast<std::size_t>(std::count_if(a.silences.begin(), a.silences.end(), beside_a_step)), waits_seen);
        EXPECT_LE(a.silence_runs, heard.silence_runs + losses + (waits - waits_seen) + at_holds) << a.describe();
        std::size_t jumps = 0;
        for (const auto& st : a.steps) jumps += st.frames > 1 || st.frames < -1;
        EXPECT_LE(jumps, heard.steps.size() + heard.silence_runs + waits + losses + waits_seen) << a.describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, GraphWait, ::testing::Values(ServerKind::PipeWire),
                         [](const auto& info) { return std::string(server_name(info.param)); });

}  // namespace
}  // namespace bnk::test
