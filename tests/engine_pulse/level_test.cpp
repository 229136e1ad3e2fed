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
#include "engine_pulse/placed_voice.hpp"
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
    // In bypass: each output is the microphone exactly, a delay later.
    auto params = loop_params();
    params.bypass = true;
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), params);
    // The recordings run from before the start, the voice from before them; a plain
    // player's paths of the outputs' shapes beside them. On the graph each way is also
    // recorded by place (see PlacedRecorders): every frame's delay, whatever a recorder's
    // own buffering did.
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
    std::optional<voice::PlacedRecorders> placed;
    if (audio->streams_in_graph()) {
        placed.emplace(*audio, std::vector<voice::PlacedRecorders::Named>{
                                   {platform::Flow::Capture, "Test Mic"},
                                   {platform::Flow::Capture, std::string(pulse::kMicName)},
                                   {platform::Flow::Render, "Test Output"}});
        ASSERT_EQ(placed->failure(), "");
    }
    Recording mic("bnk_test_mic", daemon.dir + "/mic.raw");
    Recording vmic(std::string(pulse::kMicSource), daemon.dir + "/vmic.raw");
    Recording monitor("bnk_test_out.monitor", daemon.dir + "/monitor.raw");
    const auto recorded_from = std::chrono::steady_clock::now();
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
    // As the front-end changes it (saved, announced).
    ASSERT_TRUE(engine::set_engine_param(*engine, "buffer.safetyMs", nlohmann::json(20), false));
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
    // And down again, for a few seconds of it: a frame at a time from the first.
    ASSERT_TRUE(engine::set_engine_param(*engine, "buffer.safetyMs", nlohmann::json(10), false));
    std::this_thread::sleep_for(5s);
    const Kept out_lowered = kept(*engine), mon_lowered = kept(*engine, true);
    mic.finish();
    vmic.finish();
    monitor.finish();
    const double recorded_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - recorded_from).count();
    reference.finish();
    if (placed) placed->finish();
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
    const double gain = 1.0;
    const auto ref_vmic = reference.vmic(), ref_monitor = reference.monitor();
    for (const auto& [name, file, before, after, lowered, lost, ref, source] :
         {std::tuple{"virtual mic", vmic.file, out_before, out_after, out_lowered, output_lost, &ref_vmic, glitch::kSourceOutput},
          std::tuple{"monitor", monitor.file, mon_before, mon_after, mon_lowered, monitor_lost, &ref_monitor,
                     glitch::kSourceMonitor}}) {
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
        // none), but for the gaps counted dropouts left; the lowering took frames out one
        // at a time after it (the slips up are the raise's, what a drift the keeper
        // follows adds aside).
        EXPECT_GT(after.target, before.target);
        const auto from = static_cast<std::int64_t>(std::max(before.level, before.target));
        const auto due = std::max<std::int64_t>(static_cast<std::int64_t>(after.target) - from, 0);
        // (The keeper weighs its move once a window, so it may end a window's worth of its
        // rate past the band. Two sinks on their own timers part: the drift followed slips
        // frames over the whole recording, in either direction.)
        const double drift = std::max({std::fabs(before.drift), std::fabs(after.drift), std::fabs(lowered.drift)});
        const double drifted = std::ceil(drift * recorded_s);
        std::printf("%s on %s: %zu frames slipped in, %lld out, %lld due, drift %.2f a second over %.1f s\n", name,
                    server_name(server()), repeats, static_cast<long long>(static_cast<std::int64_t>(repeats) - slipped),
                    static_cast<long long>(due), drift, recorded_s);
        EXPECT_NEAR(static_cast<double>(repeats), static_cast<double>(due),
                    static_cast<double>(kNear + engine::RenderLevel::kFastRate + engine::RenderLevel::kMaxRaise * reaching) +
                        drifted)
            << a.describe();
        EXPECT_GT(static_cast<std::int64_t>(repeats), slipped) << "no frame was taken out after the lowering";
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
    if (!placed) return;
    // On the graph, by place: the delay moved by a frame at a time, up to the raised target
    // and down from the first frame of the lowering, never by a cycle or with a cycle of
    // silence at the change; but for a wait of the graph (a cycle up, given back a frame at
    // a time) or a stall the program or the witness told, and for what the microphone had.
    const std::uint64_t waits = std::count_if(told.begin(), told.end(), [](const glitch::GlitchEntry& g) {
        return g.kind == glitch::kDiscontinuity || g.kind == glitch::kUnderrun;
    });
    const std::uint64_t allowed = waits + machine_stalls.size();
    const std::uint64_t mic_silence = voice::silence_in(placed->heard(0));
    for (const auto& [name, k, before, after, lowered] :
         {std::tuple{"virtual mic", std::size_t{1}, out_before, out_after, out_lowered},
          std::tuple{"monitor", std::size_t{2}, mon_before, mon_after, mon_lowered}}) {
        SCOPED_TRACE(name);
        const auto way = voice::placed_way(placed->heard(0), placed->heard(k), 1.0);
        std::printf("%s by place on %s: %s\n", name, server_name(server()), way.describe(16).c_str());
        std::int64_t ups = 0, downs = 0, by_cycles = 0;
        std::uint64_t cycles = 0, other = 0;
        std::optional<std::int64_t> last;
        for (const auto& r : way.runs) {
            if (!r.delay) continue;
            if (last && *r.delay != *last) {
                const std::int64_t step = *r.delay - *last;
                if (step == 1) ++ups;
                else if (step == -1) ++downs;
                else if (step % platform::pipewire::kNodeCycle == 0) {
                    // A cycle a wait had the playback keep, or one the capture lost beside it.
                    by_cycles += step;
                    cycles += static_cast<std::uint64_t>(std::llabs(step)) / platform::pipewire::kNodeCycle;
                } else {
                    ++other;
                    std::printf("%s: the delay moved by %lld at %llu\n", name, static_cast<long long>(step),
                                static_cast<unsigned long long>(r.at));
                }
            }
            last = r.delay;
        }
        EXPECT_EQ(other, 0u) << way.describe();
        EXPECT_LE(cycles, allowed) << "the delay moved by a cycle with no loss to tell it: " << way.describe();
        EXPECT_LE(voice::silence_in(way), mic_silence + 256 * allowed) << "silence at a change: " << way.describe();
        // Up by the raise a frame at a time (what a wait added comes back the same way), and
        // down from the lowering on.
        // (The recordings end a moment after the last look: a frame or two given back more.)
        EXPECT_NEAR(static_cast<double>(ups - downs),
                    static_cast<double>(static_cast<std::int64_t>(lowered.target) - static_cast<std::int64_t>(before.target) -
                                        by_cycles),
                    2.0)
            << way.describe();
        EXPECT_GE(ups, static_cast<std::int64_t>(after.target - before.target) - std::max<std::int64_t>(by_cycles, 0));
        EXPECT_LT(lowered.target, after.target) << "the lowering did not begin";
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Level,
                         ::testing::Values(Setup{ServerKind::PulseAudio, true}, Setup{ServerKind::PulseAudio, false},
                                           Setup{ServerKind::PipeWire, true}),
                         [](const auto& info) {
                             return std::string(server_name(info.param.server)) +
                                    (info.param.realtime_kit ? "" : "WithoutRealtimeKit");
                         });

// The graph's cycle forced to 1,024 frames (another program asks for it) and back, the chain
// in bypass, each way recorded by place on the graph (see PlacedRecorders): the virtual mic's
// delay goes up by what the longer cycle needs at once (a run of silence as long, and
// nothing run dry), and once the longer cycle has gone comes back down a frame at a time at
// the keeper's rate; the monitor, run right after the capture's cycle, keeps its delay
// throughout. Neither has a gap but that and what the microphone itself had.
class GraphLevel : public ::testing::TestWithParam<ServerKind> {};

TEST_P(GraphLevel, FollowsALongerCycleAtOnceAndGivesItBackAFrameAtATime) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    ASSERT_TRUE(audio->streams_in_graph());
    auto p = loop_params();
    p.bypass = true;
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);
    SignalPlayer player(daemon, 60.0);
    voice::PlacedRecorders rec(*audio, {{platform::Flow::Capture, "Test Mic"},
                                        {platform::Flow::Capture, std::string(pulse::kMicName)},
                                        {platform::Flow::Render, "Test Output"}});
    ASSERT_EQ(rec.failure(), "");
    const auto glitches_from = glitch::glitch_writes();
    const auto started_at = std::chrono::steady_clock::now();
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    EngineStopper stopper{*engine};
    // (The threads of the way too: one held up, or on a processor that stalled, stands
    // still as the whole machine does, and the graph waits for it.)
    MachineStalls machine(way_threads(daemon));
    ASSERT_TRUE(figures_known(*engine, started_at)) << "the figures never became known";
    const auto quantum = [&](const char* frames) {
        return run_argv({find_program("pw-metadata"), "-r", daemon.graph_socket(), "-n", "settings", "0",
                         "clock.force-quantum", frames})
                   .find("set property") != std::string::npos;
    };
    // What each cycle's length needs of the virtual mic's delay: the cycle and the blocks'
    // grain (448 frames at cycles of 256 and of 1,024).
    constexpr std::uint32_t kGrain = 448, kLonger = 1024 - platform::pipewire::kNodeCycle;
    const Kept before = kept(*engine);
    ASSERT_TRUE(quantum("1024"));
    // Up by the difference at once: the keeper's 48 frames a second would take 16 s.
    EXPECT_TRUE(eventually([&] { return kept(*engine).target >= before.target + kLonger; }, 4s))
        << "the delay did not follow the longer cycle at once: " << kept(*engine).target;
    std::this_thread::sleep_for(3s);
    const Kept longer = kept(*engine);
    ASSERT_TRUE(quantum("0"));
    // Two seconds without a longer cycle, then back a frame at a time, 12 a second.
    std::this_thread::sleep_for(8s);
    const Kept after = kept(*engine), mon_after = kept(*engine, true);
    rec.finish();
    const auto machine_stalls = machine.stop();
    const auto told = glitch::read_glitches_since(glitches_from).events;
    const auto status = engine::engine_build_status(*engine);
    EXPECT_TRUE(status.running) << status.error.value_or("");
    const auto count = [&](std::uint8_t source, std::uint8_t kind) {
        return static_cast<std::uint64_t>(std::count_if(told.begin(), told.end(), [&](const glitch::GlitchEntry& g) {
            return g.source == source && g.kind == kind;
        }));
    };
    // The graph's own holes on the way in (the first cycle of the longer quantum had the
    // old one's audio: the microphone's recording has the rest of it silent too), and the
    // waits of the graph a busy machine makes (each told as the input's discontinuity; a
    // playback plays on a cycle later and gives it back a frame at a time).
    const std::uint64_t waits = count(glitch::kSourceInput, glitch::kDiscontinuity);
    const std::uint64_t stalls = machine_stalls.size();
    const std::uint64_t mic_silence = voice::silence_in(rec.heard(0));
    std::printf("delay %u -> %u -> %u, the monitor's %u; %llu discontinuities of the input, %llu stalls of the "
                "machine, %llu frames of silence on the way in\n",
                before.target, longer.target, after.target, mon_after.target, static_cast<unsigned long long>(waits),
                static_cast<unsigned long long>(stalls), static_cast<unsigned long long>(mic_silence));
    EXPECT_EQ(longer.target, before.target + kLonger);
    EXPECT_LT(after.target, longer.target) << "the delay stayed up for the longer cycle";
    // The monitor keeps its delay through the longer cycle; a wait of the graph may put it up
    // a cycle, given back a frame at a time (its every move is checked by place below).
    EXPECT_GE(mon_after.target, kGrain) << "the monitor's delay moved";
    EXPECT_LE(mon_after.target, kGrain + platform::pipewire::kNodeCycle * (waits + stalls))
        << "the monitor's delay moved beyond a cycle for each wait of the graph";
    // Where the virtual mic first plays at the longer delay: a few cycles before it the
    // quantum changed (see below).
    std::optional<std::uint64_t> longer_from;
    for (const auto& r : voice::placed_way(rec.heard(0), rec.heard(1), 1.0).runs)
        if (r.delay && *r.delay >= static_cast<std::int64_t>(kGrain + 1024)) {
            longer_from = r.at;
            break;
        }
    ASSERT_TRUE(longer_from) << "the virtual mic never played at the longer delay";
    for (const auto& [name, k, source, jump] :
         {std::tuple{"virtual mic", std::size_t{1}, glitch::kSourceOutput, kLonger},
          std::tuple{"monitor", std::size_t{2}, glitch::kSourceMonitor, 0u}}) {
        SCOPED_TRACE(name);
        const auto way = voice::placed_way(rec.heard(0), rec.heard(k), 1.0);
        std::printf("%s: %s\n", name, way.describe(24).c_str());
        ASSERT_FALSE(way.runs.empty());
        // Nothing ran dry: a dry cycle is the program's (a stall of the machine aside).
        EXPECT_LE(count(source, glitch::kUnderrun), stalls) << "an output ran dry";
        // No silence but the delay's own step and what the way in had (a cycle more for each
        // wait of the graph or stall of the machine).
        EXPECT_LE(voice::silence_in(way), jump + mic_silence + 256 * (waits + stalls)) << way.describe();
        // Every move of the delay: up by the longer cycle's need where the quantum changed
        // (within a few cycles of it the graph's own nodes on the way, the virtual source a
        // recorder takes, may hand a cycle late or twice: only the delays either side count),
        // up by a cycle for a wait, and down a frame at a time at the keeper's 12 a second.
        constexpr std::uint64_t kChange = 4096;  // frames before the first at the longer delay
        const auto in_change = [&](const voice::PlacedRun& r) { return r.at + kChange >= *longer_from && r.at < *longer_from; };
        std::optional<voice::PlacedRun> last;
        std::uint64_t ups = 0, downs = 0, unexplained = 0;
        bool stepped = false;
        for (const auto& r : way.runs) {
            if (!r.delay || in_change(r)) continue;
            if (last && *r.delay != *last->delay) {
                const std::int64_t step = *r.delay - *last->delay;
                const bool across = jump > 0 && last->at < *longer_from && r.at >= *longer_from;
                if (step == -1) {
                    ++downs;
                } else if (across && step >= static_cast<std::int64_t>(jump) &&
                           (step - static_cast<std::int64_t>(jump)) % platform::pipewire::kNodeCycle == 0) {
                    stepped = true;
                    ups += static_cast<std::uint64_t>(step - static_cast<std::int64_t>(jump)) / platform::pipewire::kNodeCycle;
                } else if (step > 0 && step % platform::pipewire::kNodeCycle == 0) {
                    ups += static_cast<std::uint64_t>(step) / platform::pipewire::kNodeCycle;
                } else {
                    ++unexplained;
                    std::printf("%s: the delay moved by %lld at %llu\n", name, static_cast<long long>(step),
                                static_cast<unsigned long long>(r.at));
                }
            }
            last = r;
        }
        EXPECT_EQ(stepped, jump > 0) << "no step of the delay by the longer cycle's need";
        EXPECT_LE(ups, waits + stalls) << "the delay went up a cycle where the graph did not wait";
        EXPECT_EQ(unexplained, 0u) << way.describe();
        const double seconds =
            static_cast<double>(way.runs.back().at - way.runs.front().at) / 48000.0;
        EXPECT_LE(static_cast<double>(downs), 12.0 * seconds + 2.0) << "given back faster than the keeper's rate";
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, GraphLevel, ::testing::Values(ServerKind::PipeWire),
                         [](const auto& info) { return std::string(server_name(info.param)); });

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
