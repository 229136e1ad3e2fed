// The level a virtual mic and the monitor keep on a real sound server (PulseAudio, and
// PipeWire), each private to the test, as the safety buffer is raised: recorded the way an
// app records them, the voice reaches both whole while the delay grows to its new level a
// frame at a time; no step, silence or repeat but the keeper's slips, what the microphone
// itself had, what the server missed on a plain player's paths beside them, and what a
// dropout the program counted, or a stall of its thread it told, explains.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/glitch_log.hpp"
#include "engine/status.hpp"
#include "engine/stream/render_level.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/busy_loops_env.hpp"
#include "platform_pulse/daemon.hpp"
#include "engine_pulse/kept.hpp"
#include "engine_pulse/loop_rig.hpp"
#include "engine_pulse/reference_paths.hpp"
#include "engine_pulse/voice_rig.hpp"
#include "engine_pulse/voice_signal.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;
namespace glitch = engine::glitch;

// The server, and whether its threads may ask RealtimeKit for real-time scheduling (run by
// root, PulseAudio drops to an ordinary user and asks it, as a desktop's does).
struct Setup {
    ServerKind server;
    bool realtime_kit;
};

class Level : public ::testing::TestWithParam<Setup> {
protected:
    ServerKind server() const { return GetParam().server; }
};

TEST_P(Level, FollowsASafetyBufferRaiseAFrameAtATime) {
    Daemon daemon(server());
    daemon.realtime_kit = GetParam().realtime_kit;
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    if (find_program("parecord").empty()) GTEST_SKIP() << "parecord is not installed (Debian package pulseaudio-utils)";
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), scaled_params());
    // The recordings run from before the start, the voice from before them; a plain
    // player's paths of the outputs' shapes beside them.
    constexpr double kSignal = 130.0;
    SignalPlayer player(daemon, kSignal);
    const auto glitches_from = glitch::glitch_writes();
    // On PulseAudio the witness watches the threads of the way too (the server's, and the
    // program's that hands its audio on), as the voice path's does: a hold-up of one by
    // other work of the machine is the machine's.
    std::vector<pid_t> way;
    if (server() == ServerKind::PulseAudio) {
        way = threads_of(daemon.pid);
        for (pid_t t : threads_named("bnk-pulse-loop")) way.push_back(t);
    }
    MachineStalls machine(way);
    Recording mic("bnk_test_mic", daemon.dir + "/mic.raw");
    Recording vmic(std::string(pulse::kMicSource), daemon.dir + "/vmic.raw");
    Recording monitor("bnk_test_out.monitor", daemon.dir + "/monitor.raw");
    ReferencePaths reference(daemon, audio->streams_in_graph(), kSignal);
    ASSERT_EQ(reference.settle(), "");
    ASSERT_EQ(settle_all({&mic, &vmic, &monitor}), "");
    const std::uint64_t stalls_before = stalls_so_far();
    const auto losses_before = noted_losses();
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually(
        [&] {
            const auto s = engine::engine_build_status(*engine);
            return s.latencyMs > 0.0f && s.sidetone && s.sidetone->latencyMs > 0.0f;
        },
        20s))
        << "the figures never became known";
    std::this_thread::sleep_for(2s);
    const Kept out_before = kept(*engine), mon_before = kept(*engine, true);
    ASSERT_TRUE(engine::set_engine_param(*engine, "buffer.safetyMs", nlohmann::json(10), true));
    // Up to the new target, at the keeper's own rate: both targets past their old ones and
    // still for two seconds, each level where the keeper leaves a move (a frame a second's
    // slack for its window's mean). A wait of the graph the program counts lifts a graph
    // node's delay by the cycle, given back at the keeper's 12 frames a second: each gives
    // the level that much longer.
    constexpr std::uint32_t kNear = engine::RenderLevel::kReturnBand + 24;
    const auto t_start = std::chrono::steady_clock::now();
    auto still_since = t_start;
    Kept out_seen = out_before, mon_seen = mon_before;
    bool reached = false;
    const auto deadline = [&] {
        const auto counted = std::min<std::uint64_t>(out_seen.dropouts - out_before.dropouts, 3);
        return 40s + std::chrono::seconds(25 * counted);
    };
    while (!reached && std::chrono::steady_clock::now() - t_start < deadline()) {
        std::this_thread::sleep_for(500ms);
        const Kept o = kept(*engine), m = kept(*engine, true);
        const auto now = std::chrono::steady_clock::now();
        if (o.target != out_seen.target || m.target != mon_seen.target) still_since = now;
        out_seen = o, mon_seen = m;
        reached = o.target > out_before.target && m.target > mon_before.target && now - still_since >= 2s &&
                  o.level + kNear >= o.target && m.level + kNear >= m.target;
    }
    const Kept out_after = kept(*engine), mon_after = kept(*engine, true);
    mic.finish();
    vmic.finish();
    monitor.finish();
    reference.finish();
    const auto status = engine::engine_build_status(*engine);
    const auto noted = losses_since(losses_before);
    const std::uint64_t input_lost = noted[glitch::kSourceInput];
    const std::uint64_t output_lost = noted[glitch::kSourceOutput];
    const std::uint64_t monitor_lost = noted[glitch::kSourceMonitor];
    const std::uint64_t stalls = stalls_so_far() - stalls_before;
    const auto machine_stalls = machine.stop();
    const auto told = glitch::read_glitches_since(glitches_from).events;
    engine::stop_engine(*engine);
    EXPECT_TRUE(status.running) << status.error.value_or("");
    EXPECT_TRUE(reached) << "the level never reached the raised target";
    std::printf("on %s: %llu dropouts, %llu late wakes, %zu stalls of the machine; virtual mic target %u -> %u, "
                "monitor %u -> %u\n",
                server_name(server()), static_cast<unsigned long long>(status.xruns),
                static_cast<unsigned long long>(stalls), machine_stalls.size(), out_before.target, out_after.target,
                mon_before.target, mon_after.target);

    const auto heard = voice::analyse(voice::read_raw_mix(mic.file), 1.0);
    ASSERT_TRUE(heard.onset) << heard.describe();
    const double gain = std::pow(10.0, kScaledDb / 20.0);
    const auto ref_vmic = reference.vmic(), ref_monitor = reference.monitor();
    for (const auto& [name, file, before, after, lost, ref, source] :
         {std::tuple{"virtual mic", vmic.file, out_before, out_after, output_lost, &ref_vmic, glitch::kSourceOutput},
          std::tuple{"monitor", monitor.file, mon_before, mon_after, monitor_lost, &ref_monitor, glitch::kSourceMonitor}}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(ref->onset) << "reference: " << ref->describe();
        const auto a = voice::analyse(voice::read_raw_left(file), gain, 0);
        ASSERT_TRUE(a.onset) << a.describe();
        std::printf("%s on %s: %s\n", name, server_name(server()), a.describe().c_str());
        // The dropouts that reach this recording, never more than the program counted.
        const std::uint64_t reaching = std::min<std::uint64_t>(status.xruns, input_lost + lost);
        std::int64_t slipped = 0;
        std::size_t jumps = 0, repeats = 0;
        std::string jumped;  // each jump, frames@sample
        for (const auto& st : a.steps) {
            if (voice::is_slip(st.frames)) slipped += st.frames, repeats += st.frames == 1;
            else ++jumps, jumped += " " + std::to_string(st.frames) + "@" + std::to_string(st.at);
        }
        // The raise went in a frame at a time: the delay grew from its level up to the new
        // target in slips of one frame (a level a gap had left above the new target needs
        // none), but for the gaps counted dropouts left.
        EXPECT_GT(after.target, before.target);
        const auto from = static_cast<std::int64_t>(std::max(before.level, before.target));
        const auto due = std::max<std::int64_t>(static_cast<std::int64_t>(after.target) - from, 0);
        EXPECT_NEAR(static_cast<double>(slipped), static_cast<double>(due),
                    static_cast<double>(kNear + engine::RenderLevel::kMaxRaise * reaching))
            << a.describe();
        // Nothing made up but the repeated frames; no jump or silence but those the
        // microphone, the reference path of this shape, the counted dropouts and the
        // stalls (told, or the machine's own where a loss was told) explain (see
        // gaps_allowed).
        EXPECT_LE(a.foreign, repeats) << a.describe();
        std::size_t ref_jumps = 0;
        for (const auto& st : ref->steps) ref_jumps += !voice::is_slip(st.frames);
        const std::size_t by_machine = losses_in_stalls(told, source, machine_stalls);
        // On PulseAudio what the program tells of itself (its late wakes, its dropouts)
        // excuses nothing: each loss it counted a stall the witness saw or a miss of the
        // server on the reference path explains, and so each gap.
        const bool pulse = server() == ServerKind::PulseAudio;
        if (pulse) {
            EXPECT_LE(lost, by_machine + ref_jumps + ref->silence_runs) << "losses nothing else explains";
        }
        EXPECT_LE(jumps + a.silence_runs,
                  gaps_allowed(heard, ref_jumps + ref->silence_runs, (pulse ? 0 : reaching + stalls) + by_machine))
            << "jumps:" << jumped << "; " << a.describe() << "; reference: " << ref->describe();
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Level,
                         ::testing::Values(Setup{ServerKind::PulseAudio, true}, Setup{ServerKind::PulseAudio, false},
                                           Setup{ServerKind::PipeWire, true}),
                         [](const auto& info) {
                             return std::string(server_name(info.param.server)) +
                                    (info.param.realtime_kit ? "" : "WithoutRealtimeKit");
                         });

// The thread that hands the program's audio to PulseAudio held up for longer than the
// server holds of it (on a processor of its own, under a spinning thread of the highest
// real-time priority), while the render threads go on: the server runs dry and says so,
// but the news reaches the program only after the audio held up meanwhile went on and
// started the server again. What the server plays then is ahead of the fresh audio
// already: each underrun is one gap in what the listener hears, never a second one of
// silence put in after audio that already plays.
TEST(PulseUnderrun, ToldLateLeavesOneGapEach) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor: the hand-over thread cannot be held up alone";
    int cpu = CPU_SETSIZE - 1;
    while (!CPU_ISSET(cpu, &allowed)) --cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    // Holds up whatever runs on that processor for `ms`; false where real-time scheduling
    // is not allowed.
    const auto hold_up = [&](std::chrono::milliseconds ms) {
        bool held = false;
        std::thread spin([&] {
            sched_param p{};
            p.sched_priority = sched_get_priority_max(SCHED_FIFO);
            if (::sched_setaffinity(0, sizeof one, &one) != 0 ||
                ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &p) != 0)
                return;
            held = true;
            const auto until = std::chrono::steady_clock::now() + ms;
            while (std::chrono::steady_clock::now() < until) {
            }
        });
        spin.join();
        return held;
    };
    if (!hold_up(1ms)) GTEST_SKIP() << "real-time scheduling is not allowed here: nothing can hold a thread up";

    Daemon daemon(ServerKind::PulseAudio);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    std::string why;
    auto engine = engine_on(daemon, scaled_params(), why);
    ASSERT_TRUE(engine) << why;
    SignalPlayer player(daemon, 30.0);
    Recording vmic(std::string(pulse::kMicSource), daemon.dir + "/vmic.raw");
    Recording monitor("bnk_test_out.monitor", daemon.dir + "/monitor.raw");
    ASSERT_EQ(settle_all({&vmic, &monitor}), "");
    const auto started_at = std::chrono::steady_clock::now();
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(figures_known(*engine, started_at));
    // Past the level's settling: the voice plays.
    std::this_thread::sleep_for(3s);
    const auto loops = threads_named("bnk-pulse-loop");
    ASSERT_FALSE(loops.empty()) << "no thread hands the audio to the server";
    std::vector<cpu_set_t> were(loops.size());
    for (std::size_t i = 0; i < loops.size(); ++i) {
        ASSERT_EQ(::sched_getaffinity(loops[i], sizeof were[i], &were[i]), 0);
        ASSERT_EQ(::sched_setaffinity(loops[i], sizeof one, &one), 0);
    }
    const auto before = noted_losses();
    // 40 ms, twice what the server holds of each stream: each hold-up runs it dry.
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(hold_up(40ms));
        std::this_thread::sleep_for(1500ms);
    }
    for (std::size_t i = 0; i < loops.size(); ++i) ::sched_setaffinity(loops[i], sizeof were[i], &were[i]);
    std::this_thread::sleep_for(1s);
    vmic.finish();
    monitor.finish();
    const auto told = losses_since(before);
    engine::stop_engine(*engine);
    const std::uint64_t input = told[glitch::kSourceInput];

    const double gain = std::pow(10.0, kScaledDb / 20.0);
    for (auto [name, file, source] : {std::tuple{"virtual mic", vmic.file, glitch::kSourceOutput},
                                      std::tuple{"monitor", monitor.file, glitch::kSourceMonitor}}) {
        SCOPED_TRACE(name);
        const auto a = voice::analyse(voice::read_raw_left(file), gain, 0);
        ASSERT_TRUE(a.onset) << a.describe();
        std::printf("%s: %llu underruns told, %llu input losses: %s\n", name,
                    static_cast<unsigned long long>(told[source]), static_cast<unsigned long long>(input),
                    a.describe().c_str());
        // The server ran dry and told it.
        EXPECT_GE(told[source], 1u);
        // One gap each, and one step of the delay each (the keeper's slips aside).
        const auto steps = std::count_if(a.steps.begin(), a.steps.end(),
                                         [](const auto& st) { return !voice::is_slip(st.frames); });
        EXPECT_LE(a.silence_runs, told[source] + input) << a.describe();
        EXPECT_LE(static_cast<std::uint64_t>(steps), told[source] + input) << a.describe();
    }
}

// The virtual mic's level on PulseAudio, where the test microphone's sink and the virtual
// mic's feed (two null sinks) run apart by a few tens of ppm (the sink a player feeds in
// pieces of its own takes them that much off its clock): once the keeper has the drift, the
// level stands in its band. Without the keeper on whole milliseconds, each frame it slipped
// moved the feed's rate as well and the level climbed out of its band and was brought back
// over and over, the figure 3-4 ms up and down with nothing counted; without the creep
// taken for a drift, the same every minute or two. Four minutes, the level looked at twice
// a second: it leaves its band at most once (as the creep first tells the drift), but in
// the minute after a dropout the program counted (a dry device's margin, and its return).
TEST(PulseLevel, StandsInItsBandWhereTwoSinksRunApart) {
    Daemon daemon(ServerKind::PulseAudio);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), one_stage_params());
    constexpr auto kRun = 240s;
    SignalPlayer player(daemon, std::chrono::duration<double>(kRun).count() + 30.0);
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    EngineStopper stopper{*engine};
    ASSERT_TRUE(eventually([&] { return engine::engine_build_status(*engine).latencyMs > 0.0f; }, 20s))
        << "the figure never became known";
    std::this_thread::sleep_for(2s);
    constexpr auto band = static_cast<std::int64_t>(engine::RenderLevel::kBand);
    int outs = 0;
    bool out = false;
    std::uint64_t dropouts = kept(*engine).dropouts;
    auto last_dropout = std::chrono::steady_clock::now();
    float lo = 1e9f, hi = 0.0f;
    const auto t0 = std::chrono::steady_clock::now();
    std::string seen;
    for (auto next = t0; next < t0 + kRun; next += 500ms) {
        std::this_thread::sleep_until(next);
        const Kept k = kept(*engine);
        const auto now = std::chrono::steady_clock::now();
        if (k.dropouts != dropouts) {
            dropouts = k.dropouts;
            last_dropout = now;
        }
        // Out once past the band, and in again only once back near the target (a level
        // wavering at the band's edge leaves it once).
        const std::int64_t off = static_cast<std::int64_t>(k.level) - static_cast<std::int64_t>(k.target);
        if (!out && (off > band || off < -band)) {
            out = true;
            if (now - last_dropout > engine::RenderLevel::kGiveBack + 10s) {
                ++outs;
                seen += fmt::format(" {:.0f} s ({:+} frames, drift {:.2f}/s)",
                                    std::chrono::duration<double>(now - t0).count(), off, k.drift);
            }
        } else if (out && std::abs(off) <= static_cast<std::int64_t>(engine::RenderLevel::kReturnBand)) {
            out = false;
        }
        const float ms = engine::engine_build_status(*engine).latencyMs;
        lo = std::min(lo, ms);
        hi = std::max(hi, ms);
    }
    const Kept end = kept(*engine);
    std::printf("on PulseAudio: the virtual mic's level out of its band %d times:%s; %llu dropped, %llu repeated, "
                "drift %.2f frames a second, %llu dropouts; the figure %.2f-%.2f ms\n",
                outs, seen.c_str(), static_cast<unsigned long long>(end.dropped),
                static_cast<unsigned long long>(end.repeated), end.drift, static_cast<unsigned long long>(end.dropouts), lo,
                hi);
    EXPECT_LE(outs, 1) << "the level left its band" << seen;
}

}  // namespace
}  // namespace bnk::test
