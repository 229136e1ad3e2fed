// The voice path on real sound servers, PulseAudio and PipeWire, each private to the
// test: a foreign player feeds a known signal into the test microphone for a minute,
// the engine runs its chain (one stage on: a fixed gain, so what arrives is the
// processed voice and can still be read sample by sample) and publishes it on the
// virtual microphone and on the monitor, and parecord records both (and the microphone
// itself), from before the engine's start. Neither recording may hold inserted silence,
// dropped or repeated audio, or a step of the delay from its first sound on, beyond what
// the microphone itself held and what the server missed on a path of the recording's shape
// that the program has no part in; a stall of the machine that starves the path is counted
// as a dropout, never silent, and neither output counts a loss nothing else explains.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "engine/capture_loop.hpp"
#include "engine/engine.hpp"
#include "engine/glitch_log.hpp"
#include "engine/status.hpp"
#include "engine/stream/render_level.hpp"
#include "engine/stream/stream_render_device.hpp"
#include "platform/linux/pipewire/graph.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "rt/spsc_ring.hpp"
#include "platform_pulse/busy_loops_env.hpp"
#include "platform_pulse/daemon.hpp"
#include "engine_pulse/reference_paths.hpp"
#include "engine_pulse/voice_rig.hpp"
#include "engine_pulse/voice_signal.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;

// Whether `all` holds every one of `part`, in the same order.
bool holds_in_order(const std::vector<std::int64_t>& all, const std::vector<std::int64_t>& part) {
    std::size_t i = 0;
    for (auto f : all)
        if (i < part.size() && f == part[i]) ++i;
    return i == part.size();
}

// The runs of silence in `a` after which the signal goes on at the delay it had, or that
// much further on: a cycle or two of the graph (256 frames each) that PipeWire's PulseAudio
// server ran without a client's buffer, dropping that audio (and, where its node came too
// late for the sink, the cycle's after it too: a skip as long as the silence), of which it
// tells the client nothing. A client late with its audio there has it played late instead:
// a step as long as the silence follows it, and the server tells it of the underflow. (The
// program leaves audio out only where it counts it, and a frame at a time.)
struct Dropped {
    std::size_t runs = 0, frames = 0;
    std::vector<std::size_t> skips;  // the steps of `a` that went with them
};
Dropped dropped_in_the_graph(const voice::Analysis& a) {
    Dropped n;
    for (const auto& s : a.silences) {
        if (s.frames % 256 != 0 || s.frames > 512) continue;
        const auto after = [&](const voice::Step& st) {
            return st.at >= s.at && st.at <= s.at + static_cast<std::size_t>(s.frames) + 480;
        };
        const bool delayed = std::any_of(a.steps.begin(), a.steps.end(),
                                         [&](const voice::Step& st) { return st.frames == s.frames && after(st); });
        if (delayed) continue;
        ++n.runs, n.frames += static_cast<std::size_t>(s.frames);
        for (std::size_t i = 0; i < a.steps.size(); ++i)
            if (a.steps[i].frames == -static_cast<std::int64_t>(s.frames) && after(a.steps[i])) {
                n.skips.push_back(i);
                break;
            }
    }
    return n;
}

class VoicePath : public ::testing::TestWithParam<ServerKind> {};

TEST_P(VoicePath, ReachesTheVirtualMicAndTheMonitorWholeAndAtASteadyDelay) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    if (find_program("parecord").empty()) GTEST_SKIP() << "parecord is not installed (Debian package pulseaudio-utils)";
    constexpr double seconds = 62.0;

    // The voice comes in before the engine starts, and the recordings run from before it:
    // the start is in them. An output plays silence until its level has settled, so its
    // voice starts at the settled level, neither cut nor padded, under load as quiet.
    std::string why;
    bool in_graph = false;
    auto engine = engine_on(daemon, measured_params(), why, &in_graph);
    ASSERT_TRUE(engine) << why;
    // On PipeWire the program's streams are nodes of its graph, unless BRANNOCK_AUDIO=pulse
    // keeps them on its PulseAudio server (a suite entry of its own runs that way).
    EXPECT_EQ(in_graph, GetParam() == ServerKind::PipeWire &&
                            pulse::PulseOptions::streams_from_environment() == pulse::PulseOptions::Streams::Graph);
    const std::string signal = daemon.dir + "/signal.raw";
    voice::write_raw_stereo(signal, seconds + 3.0);
    const auto glitches_from = engine::glitch::glitch_writes();
    const auto losses_before = noted_losses();
    const auto stalls_before = stalls_so_far();
    const auto recording_from = std::chrono::system_clock::now();
    // The microphone itself too: a gap the player or the server left in what the engine
    // heard is not the engine's.
    Recording mic("bnk_test_mic", daemon.dir + "/mic.raw");
    Recording vmic(std::string(pulse::kMicSource), daemon.dir + "/vmic.raw");
    Recording monitor("bnk_test_out.monitor", daemon.dir + "/monitor.raw");
    ASSERT_EQ(settle_all({&mic, &vmic, &monitor}), "");
    ReferencePaths reference(daemon, in_graph, seconds + 3.0);
    ASSERT_EQ(reference.settle(), "");
    // And the threads of the way, the reference's sink's among the server's: the server's
    // main thread waits on each device's thread in turn as a client lists the devices (the
    // program does at every change), so a hold-up of that one holds up the program's streams.
    MachineStalls machine(way_threads(daemon));
    pid_t player = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                          "--channels=2", "--device=" + std::string(kToneSink), "--client-name=Player", signal});
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    // The recordings go on until the player has played the whole signal: a player slow to
    // start under load would otherwise leave the minute short.
    wait_until_played(player, std::chrono::duration<double>(seconds + 30.0));
    // Nothing moved them since.
    for (const Recording* r : {&mic, &vmic, &monitor})
        EXPECT_EQ(stream_device_of(r->pid, "source"), r->source()) << r->file;
    mic.finish();
    vmic.finish();
    monitor.finish();
    reference.finish();
    // Taken once the recordings have ended: a dropout while the last of the signal was on
    // its way is in them too.
    const auto status = engine::engine_build_status(*engine);
    const auto noted_since = losses_since(losses_before);
    const auto machine_stalls = machine.stop();
    stop(player);
    reference.stop_player();
    engine::stop_engine(*engine);

    EXPECT_TRUE(status.running) << status.error.value_or("");
    // A stall of the machine (other builds and tests, a virtual machine's host) may starve
    // even real-time threads; what it costs must be counted, never silent, and without a
    // dropout the recordings are whole. A dropout reaches a recording through the
    // microphone's input or through that recording's own output, and leaves there its gap
    // (the level keeper settles only at a start, on silence: what a dry run left it moves
    // a frame at a time).
    const auto dropouts = status.xruns;
    std::printf("dropouts on %s: %llu\n", server_name(GetParam()), static_cast<unsigned long long>(dropouts));
    // What the program noted, and when (in frames after the recordings began), to set
    // beside where the recordings hold their gaps.
    const auto t0 = std::chrono::duration_cast<std::chrono::milliseconds>(recording_from.time_since_epoch()).count();
    const auto told = engine::glitch::read_glitches_since(glitches_from).events;
    for (const auto& g : told) {
        if (g.kind == engine::glitch::kLate) continue;
        std::printf("  %s %s at about frame %lld\n", std::string(engine::glitch::source_label(g.source)).c_str(),
                    std::string(engine::glitch::kind_label(g.kind)).c_str(),
                    static_cast<long long>((static_cast<std::int64_t>(g.unix_ms) - t0) * 48));
    }
    const double gain = std::pow(10.0, -6.0 / 20.0);
    // The microphone as the engine hears it, the mean of its two channels: a cycle the
    // server left one of them silent in reaches the engine as that cycle at half level.
    const auto heard = voice::analyse(voice::read_raw_mix(mic.file), 1.0);
    ASSERT_TRUE(heard.onset) << heard.describe();
    std::printf("microphone on %s: %s\n", server_name(GetParam()), heard.describe().c_str());
    const auto heard_steps = step_frames(heard);
    // What the server missed on the reference paths. Under load PipeWire now and then
    // misses a graph cycle on a hop between a player and a recorder, which leaves a cycle
    // of silence, a cycle skipped or both in the recording, whoever plays: a plain player's
    // path shows them as the virtual mic's does, 256 frames each, where the program counted
    // nothing. The microphone's recording does not stand for them: its misses are on hops
    // of its own, and the virtual mic and the monitor run on a sink each.
    const auto ref_vmic_a = reference.vmic();
    const auto ref_monitor_a = reference.monitor();
    for (auto [name, r] : {std::pair{"reference of the virtual mic", &ref_vmic_a},
                           std::pair{"reference of the monitor", &ref_monitor_a}}) {
        ASSERT_TRUE(r->onset) << name << ": " << r->describe();
        std::printf("%s on %s: %s\n", name, server_name(GetParam()), r->describe().c_str());
    }
    const auto stalls = stalls_so_far() - stalls_before;
    // On PulseAudio nothing the program tells of itself excuses a loss: its late wakes are
    // its own lateness, which the server's clock does not wait for. What the machine did is
    // told by the witness (`by_machine` below), what the server missed by the reference.
    const std::uint64_t told_stalls = GetParam() == ServerKind::PulseAudio ? 0 : stalls;
    std::printf("late wakes on %s: %llu; stalls of the machine: %zu, of them hold-ups of the way's threads %zu and "
                "stalls of their processors %zu%s\n",
                server_name(GetParam()), static_cast<unsigned long long>(stalls), machine_stalls.size(),
                machine.held_ups(), machine.processor_stalls(), machine.watching() ? "" : " (not watched)");
    for (auto [name, file, source, ref] :
         {std::tuple{"virtual mic", vmic.file, engine::glitch::kSourceOutput, &ref_vmic_a},
          std::tuple{"monitor", monitor.file, engine::glitch::kSourceMonitor, &ref_monitor_a}}) {
        SCOPED_TRACE(name);
        // The dropouts that reach this recording, never more than the program counted.
        const std::uint64_t reaching =
            std::min<std::uint64_t>(dropouts, noted_since[engine::glitch::kSourceInput] + noted_since[source]);
        // Those told where the machine itself stalled (the threads of the servers and the
        // program stood still alike) or a thread of the way was held up, while the server's
        // clock ran on, which costs a stream with a few milliseconds of margin its audio as
        // a late wake of its own does.
        const std::size_t by_machine = losses_in_stalls(told, source, machine_stalls);
        const auto rec = voice::read_raw_left(file);
        const auto a = voice::analyse(rec, gain, 0);
        ASSERT_TRUE(a.onset) << a.describe();
        // On PipeWire's PulseAudio server (BRANNOCK_AUDIO=pulse) the audio the server dropped
        // in its graph is set aside (see dropped_in_the_graph); every other gap is bounded
        // below as on PulseAudio.
        const Dropped graph_drops = GetParam() == ServerKind::PipeWire && !in_graph ? dropped_in_the_graph(a) : Dropped{};
        const std::size_t silence_runs = a.silence_runs - graph_drops.runs;
        const std::size_t silence_frames = a.silence_frames - graph_drops.frames;
        if (graph_drops.runs > 0)
            std::printf("%s on PipeWire: %zu runs of silence dropped in the graph, %zu with a skip\n", name,
                        graph_drops.runs, graph_drops.skips.size());
        // No loss of its own on PulseAudio: each one the output counted a stall the witness
        // saw (of the machine, or of a thread of the way) or a miss of the server (on the
        // reference path of its shape) explains; quiet, none. (PipeWire's PulseAudio server
        // misses cycles on the hops of each of its clients, the reference's and the
        // program's at times of their own; the program's streams there are the graph's own
        // nodes, not these.)
        if (GetParam() == ServerKind::PulseAudio) {
            EXPECT_LE(noted_since[source], by_machine + ref->silence_runs + ref->steps.size());
        }
        // The whole minute came through.
        EXPECT_GE(a.known, static_cast<std::size_t>((seconds - 2.0) * 48000.0)) << a.describe();
        // The chain's gain is on it: the processed voice, not the raw one.
        EXPECT_NEAR(a.gain, gain, 1e-4) << a.describe();
        // Audio at half level only where the microphone had it, or where a cycle the
        // server missed upstream reached the program's input on one channel (256 frames):
        // the microphone's own recorder, on a hop of its own, has that cycle as silence,
        // and where the capture tells it the program counted an input loss.
        EXPECT_LE(a.halved, heard.halved + 256 * std::max<std::uint64_t>(noted_since[engine::glitch::kSourceInput],
                                                                         heard.silence_runs))
            << a.describe();
        // Nothing made up, but a frame repeated halfway between its neighbours: each is one
        // slip of the level keeper, which on one clock slips only to give back a gap a
        // dropout left (perhaps before the recording) at its own rate, or to put back the
        // margin a dropout took or added (a level's worth at most, kept under 20 ms here).
        const std::size_t own_slips = static_cast<std::size_t>(engine::RenderLevel::kMoveRate * (seconds + 5.0)) +
                                      engine::RenderLevel::kMaxRaise * dropouts;
        EXPECT_LE(a.foreign, own_slips) << a.describe();
        // And at the keeper's own rates: never more slips in a second than it makes in a window.
        std::vector<std::size_t> per_second(rec.size() / 48000 + 1, 0);
        for (const auto& st : a.steps)
            if (voice::is_slip(st.frames)) ++per_second[st.at / 48000];
        EXPECT_LE(*std::max_element(per_second.begin(), per_second.end()), engine::RenderLevel::kMaxSlips) << a.describe();
        // No silence and no step of the delay but what the microphone itself had, what the
        // server missed on the reference path of this shape, and what the counted dropouts
        // explain. Without a miss there, as strict as the microphone alone. (A skip that
        // went with a cycle the server dropped is set aside with it.)
        std::vector<std::int64_t> steps;
        for (std::size_t i = 0; i < a.steps.size(); ++i)
            if (std::find(graph_drops.skips.begin(), graph_drops.skips.end(), i) == graph_drops.skips.end())
                steps.push_back(a.steps[i].frames);
        const std::size_t missed_runs = ref->silence_runs, missed_jumps = ref->steps.size();
        if (in_graph) {
            // On the graph the delay is the stream's own: no frame is ever repeated to keep
            // it, and one is left out only to give back a wait of the graph's for the
            // program's late thread (a told stall), which a playback plays on through from
            // where it was, four cycles at most each. What the program's streams lost is
            // silence where the voice was due, each a cycle it counted; and what it counted
            // the recording shows, as a gap of its own or one the server's reference path
            // had at the same time (a cycle the whole graph missed).
            EXPECT_EQ(a.foreign, 0u) << a.describe();
            EXPECT_LE(std::count_if(steps.begin(), steps.end(), voice::is_slip),
                      static_cast<std::ptrdiff_t>(4 * platform::pipewire::kNodeCycle * stalls))
                << a.describe();
            const std::size_t explained = heard.silence_runs + missed_runs;
            // (A stall of the program's thread the program told, a cycle it ran so late that
            // what comes after its nodes may miss it, is a gap there too.)
            EXPECT_LE(a.silence_runs - std::min(a.silence_runs, explained), reaching + stalls + by_machine)
                << a.describe();
            // (Losses noted before the voice began, or after it ended, leave no gap in it.)
            std::size_t during = 0;
            for (const auto& g : told) {
                if ((g.source != source && g.source != engine::glitch::kSourceInput) || g.kind == engine::glitch::kLate ||
                    g.kind == engine::glitch::kOverrun)
                    continue;
                const auto at = (static_cast<std::int64_t>(g.unix_ms) - t0) * 48;
                if (at > static_cast<std::int64_t>(*a.onset) + 4800 &&
                    at < static_cast<std::int64_t>(*a.onset + a.known) - 4800)
                    ++during;
            }
            // Each is at least a cycle (256 frames at the cycle the program asks for) of
            // silence, or of audio left out (the cycles the microphone went on through while
            // the graph waited for the program's late thread), in this recording, the
            // reference's or the microphone's; gaps side by side merge into one there, so
            // the frames bound them, not the runs.
            EXPECT_LE(during * 256, gap_frames(a) + gap_frames(*ref) + gap_frames(heard)) << a.describe();
            // And the program is never late there: its blocks are made and handed on in the
            // capture node's own cycle, so a cycle its stream ran dry in is one the reference
            // path also missed (the whole graph was late: those it counts as the server's
            // discontinuities, which never raise the safety buffer), or one where the
            // witness saw the program's data thread stand still with its processor (which
            // the graph then waited for: told as the program's own).
            std::size_t own_late = 0;
            for (const auto& g : told) {
                const auto at = (static_cast<std::int64_t>(g.unix_ms) - t0) * 48;
                const bool by_the_machine = std::any_of(machine_stalls.begin(), machine_stalls.end(), [&](std::int64_t m) {
                    return std::llabs(static_cast<std::int64_t>(g.unix_ms) - m) < 250;
                });
                if (g.source == source && g.kind == engine::glitch::kUnderrun && !by_the_machine &&
                    at > static_cast<std::int64_t>(*a.onset) + 4800 &&
                    at < static_cast<std::int64_t>(*a.onset + a.known) - 4800)
                    ++own_late;
            }
            EXPECT_LE(own_late, missed_runs + missed_jumps) << a.describe();
        }
        // The keeper's slips are steps of one (a repeat is one foreign sample too), a frame
        // at a time at its own rate, after a dropout too, never in one go.
        std::vector<std::int64_t> others;
        std::size_t slips = 0, repeats = 0;
        for (auto f : steps) {
            if (voice::is_slip(f)) ++slips, repeats += f == 1;
            else others.push_back(f);
        }
        EXPECT_LE(slips, own_slips) << a.describe();
        // No run of silence and no other step but those the microphone, the reference path,
        // the dropouts reaching it and the told stalls explain (see gaps_allowed; a stall of
        // the PulseAudio server all the recorders go through is a silence in the
        // microphone's recording and may be both in the others).
        EXPECT_LE(silence_runs + others.size(),
                  gaps_allowed(heard, missed_runs + missed_jumps, reaching + told_stalls + by_machine))
            << a.describe();
        // Without a dropout or a stall, and with nothing missed on the reference path
        // either, no step but the microphone's, in its order. (The microphone's recording
        // holds its own recorder's misses too, which the engine never heard: a stall of the
        // PulseAudio server every recorder goes through leaves the same gaps in the
        // reference's. Cycles the server missed on the reference path may be a skip there
        // and silence here: its gap frames of either kind.)
        if (dropouts + told_stalls == 0) {
            EXPECT_LE(silence_frames, heard.silence_frames + gap_frames(*ref)) << a.describe();
            if (missed_runs + missed_jumps == 0) {
                EXPECT_TRUE(holds_in_order(heard_steps, others)) << a.describe();
            }
            EXPECT_LE(a.foreign, repeats) << a.describe();
        }
        std::printf("%s on %s, %llu dropouts reaching it: %s\n", name, server_name(GetParam()),
                    static_cast<unsigned long long>(reaching), a.describe().c_str());
    }
}

// Which gaps are the cycles PipeWire's PulseAudio server dropped without a word: a cycle or
// two of silence with the voice at its old delay after it, or a cycle further on; not one
// the voice comes after late (a client's underflow, told), nor silence of another length.
TEST(VoiceSignal, SetsAsideTheCyclesTheServerDroppedAndTheSkipsWithThem) {
    struct Case {
        const char* what;
        std::vector<voice::Step> silences, steps;
        std::size_t runs;
        std::vector<std::size_t> skips;
    } cases[] = {
        {"a cycle of silence in place", {{10000, 256}}, {}, 1, {}},
        {"two cycles, then a skip of both", {{10000, 512}}, {{10600, -512}}, 1, {0}},
        {"a cycle, then a skip of it", {{10000, 256}}, {{3000, 40}, {10300, -256}}, 1, {1}},
        {"a cycle, then the voice late", {{10000, 256}}, {{10256, 256}}, 0, {}},
        {"a skip long after", {{10000, 256}}, {{20000, -256}}, 1, {}},
        {"a silence of another length", {{10000, 300}}, {{10300, -300}}, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        voice::Analysis a;
        a.silences = c.silences;
        a.steps = c.steps;
        const Dropped d = dropped_in_the_graph(a);
        EXPECT_EQ(d.runs, c.runs);
        EXPECT_EQ(d.skips, c.skips);
    }
}

// What the analysis reads in a recording of the known signal, with no server: a cycle a
// stereo microphone carried on one channel only reaches the engine's mono mix at half
// level, and is that (with the step the server took before it), not a run of jumps and
// foreign samples; a frame repeated halfway between its neighbours is one foreign sample
// and a step of one.
TEST(VoiceSignal, TellsHalfLevelCyclesAndRepeatedFramesFromTheSignal) {
    const double gain = std::pow(10.0, -6.0 / 20.0);
    constexpr std::size_t kFrames = 20000, kAt = 9000, kCycle = 256;
    struct Case {
        const char* what;
        std::int64_t skipped;    // frames of the signal the server dropped at kAt
        std::size_t halved;      // frames after that on one channel only
        bool repeat;             // a frame repeated at kAt
        std::vector<std::int64_t> steps;
        std::size_t foreign;
    } cases[] = {
        {"whole", 0, 0, false, {}, 0},
        {"a cycle on one channel after a skip", 256, kCycle, false, {-256}, 0},
        {"a cycle on one channel in place", 0, kCycle, false, {}, 0},
        {"a repeated frame", 0, 0, true, {1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<float> rec(1000, 0.0f);
        std::uint64_t s = 0;
        for (std::size_t k = 0; k < kFrames; ++k) {
            if (k == kAt) s += static_cast<std::uint64_t>(c.skipped);
            const float x = voice::sample(s);
            // As the engine takes a stereo microphone: the mean of its channels.
            const float mic = k >= kAt && k < kAt + c.halved ? (x + 0.0f) * 0.5f : (x + x) * 0.5f;
            if (c.repeat && k == kAt)
                rec.push_back(static_cast<float>(gain * 0.5 * (voice::sample(s - 1) + voice::sample(s))));
            rec.push_back(static_cast<float>(gain * mic));
            ++s;
        }
        const auto a = voice::analyse(rec, gain, 100);
        ASSERT_TRUE(a.onset) << a.describe();
        std::vector<std::int64_t> steps;
        for (const auto& st : a.steps) steps.push_back(st.frames);
        EXPECT_EQ(steps, c.steps) << a.describe();
        EXPECT_EQ(a.halved, c.halved) << a.describe();
        EXPECT_EQ(a.foreign, c.foreign) << a.describe();
    }
}

// The monitor in its default low-latency mode: on PulseAudio that mode's buffer is smaller
// than the chain's block and ran dry under load, so it opens shared and says why; on
// PipeWire's graph the program's own node at the graph's cycle is that mode, with no note.
TEST_P(VoicePath, MonitorOnASoundServerOpensInTheModeItCan) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    auto params = measured_params();
    ASSERT_EQ(params.sidetone.deviceMode, "lowLatency");
    std::string why;
    auto engine = started_engine(daemon, params, why);
    ASSERT_TRUE(engine) << why;
    std::optional<engine::SidetoneStatus> sidetone;
    EXPECT_TRUE(eventually(
        [&] {
            sidetone = engine::engine_build_status(*engine).sidetone;
            return sidetone && sidetone->deviceMode;
        },
        10s));
    engine::stop_engine(*engine);
    ASSERT_TRUE(sidetone && sidetone->deviceMode);
    if (GetParam() == ServerKind::PipeWire) {
        EXPECT_EQ(*sidetone->deviceMode, "lowLatency");
        EXPECT_FALSE(sidetone->deviceNote) << *sidetone->deviceNote;
        EXPECT_EQ(sidetone->graphCycle, std::optional<bool>(true));
        // The cycle the node plays in: the one it asked, or the graph's once one ran.
        ASSERT_TRUE(sidetone->periodMs);
        EXPECT_GT(*sidetone->periodMs, 0.0f);
        return;
    }
    EXPECT_EQ(*sidetone->deviceMode, "shared");
    EXPECT_NE(sidetone->deviceNote.value_or("").find("Low-latency mode is not available on \"Test Output\""),
              std::string::npos)
        << sidetone->deviceNote.value_or("(no note)");
}

// The backend on the test's own server.
std::unique_ptr<pulse::PulseAudioSystem> backend_on(const Daemon& daemon) {
    pulse::PulseOptions o;
    o.server = daemon.server;
    return std::make_unique<pulse::PulseAudioSystem>(o);
}

// The active endpoint of `flow` named `name`; none where there is no such one.
std::shared_ptr<platform::AudioEndpoint> endpoint_named(platform::AudioSystem& audio, platform::Flow flow,
                                                        const std::string& name) {
    auto e = audio.create_enumerator();
    if (!e) return nullptr;
    auto list = (*e)->endpoints(flow, platform::kStateActive);
    if (list)
        for (auto& d : *list)
            if (auto p = d->properties(); p && p->friendly_name == name) return d;
    return nullptr;
}

// A render stream tells whether its server plays on the recording's own clock, a cycle at
// a time (PipeWire's graph does, PulseAudio's timers do not): the level keeper's margin
// above what the server takes follows it.
TEST_P(VoicePath, ARenderStreamTellsWhetherItPlaysOnTheRecordingsClock) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    auto audio = backend_on(daemon);
    ASSERT_TRUE(audio->connected());
    auto out = endpoint_named(*audio, platform::Flow::Render, "Test Output");
    ASSERT_TRUE(out);
    auto client = out->activate_client(false);
    ASSERT_TRUE(client);
    auto mix = (*client)->mix_format();
    ASSERT_TRUE(mix);
    ASSERT_TRUE((*client)->initialize(platform::ShareMode::Shared, platform::stream_flags::EventCallback, 200000, 0, *mix));
    auto render = (*client)->render_service();
    ASSERT_TRUE(render);
    EXPECT_EQ((*render)->one_clock_with_capture(), GetParam() == ServerKind::PipeWire);
}

// A render stream whose thread is woken by its producer (as the engine's outputs are), not
// by the server's requests: each block goes on to the server as soon as it is written, not
// with the server's next request. Fed one block for each block of the microphone that hears
// its sink, one block of silence ahead, a marked block comes back within that lead, the
// server's own cycle and a block. Blocks left for the server's requests would run it dry,
// and a server that ran dry asks for nothing until it is given a period again.
TEST_P(VoicePath, ABlockWrittenBetweenTheServersRequestsGoesOnAtOnce) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    auto audio = backend_on(daemon);
    ASSERT_TRUE(audio->connected());
    auto sink = endpoint_named(*audio, platform::Flow::Render, "Test Tone Sink");
    auto mic = endpoint_named(*audio, platform::Flow::Capture, "Test Mic");
    ASSERT_TRUE(sink && mic);
    const auto mono = platform::WaveFormat::extensible(1, 48000, 32, 32, 0x4, true);
    const auto flags = platform::stream_flags::EventCallback | platform::stream_flags::AutoConvertPcm;
    auto out = sink->activate_client(false);
    auto in = mic->activate_client(false);
    ASSERT_TRUE(out && in);
    ASSERT_TRUE((*out)->initialize(platform::ShareMode::Shared, flags, 100000, 0, mono));
    ASSERT_TRUE((*in)->initialize(platform::ShareMode::Shared, flags, 300000, 0, mono));
    auto out_event = *audio->create_event();
    auto in_event = *audio->create_event();
    ASSERT_TRUE((*out)->set_event_handle(out_event));
    ASSERT_TRUE((*in)->set_event_handle(in_event));
    auto render = (*out)->render_service();
    auto capture = (*in)->capture_service();
    ASSERT_TRUE(render && capture);
    ASSERT_TRUE((*render)->wants_data_wakes());
    (*render)->wake_on_requests(false);

    constexpr std::uint32_t kBlock = 480;
    // False when the stream has no room: what went before it never reached the server.
    const auto write = [&](float value) {
        auto buf = (*render)->get_buffer(kBlock);
        if (!buf) return false;
        auto* f = reinterpret_cast<float*>(buf->data());
        std::fill(f, f + kBlock, value);
        return (*render)->release_buffer(kBlock, 0).has_value();
    };
    ASSERT_TRUE(write(0.0f));
    ASSERT_TRUE((*out)->start());
    ASSERT_TRUE((*in)->start());
    // While the way stands still the server's clock runs on: the sink plays what it lacks
    // as silence, and the blocks the microphone then hands over at once put the lead up by
    // as much.
    MachineStalls machine(way_threads(daemon));

    // The microphone's first blocks start the loop; the mark goes in once it has run a while.
    std::vector<float> heard;
    std::optional<std::size_t> marked_at;
    const auto until = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < until && heard.size() < (marked_at ? *marked_at + 9600 : SIZE_MAX)) {
        in_event->wait(100ms);
        while (true) {
            auto n = (*capture)->next_packet_size();
            ASSERT_TRUE(n) << n.error().describe();
            if (*n == 0) break;
            auto p = (*capture)->get_buffer();
            ASSERT_TRUE(p) << p.error().describe();
            const auto* f = reinterpret_cast<const float*>(p->data.data());
            heard.insert(heard.end(), f, f + p->frames);
            ASSERT_TRUE((*capture)->release_buffer(p->frames));
            const bool mark = !marked_at && heard.size() >= 100 * kBlock;
            if (mark) marked_at = heard.size();
            ASSERT_TRUE(write(mark ? 0.5f : 0.0f)) << "no room after " << heard.size() << " frames";
        }
    }
    ASSERT_TRUE(marked_at) << "the microphone gave " << heard.size() << " frames";
    const auto back = std::find_if(heard.begin() + static_cast<std::ptrdiff_t>(*marked_at), heard.end(),
                                   [](float v) { return v > 0.25f; });
    ASSERT_NE(back, heard.end()) << "the marked block never came back";
    const auto loop = static_cast<std::size_t>(back - heard.begin()) - *marked_at;
    const std::size_t stalls = machine.stop().size();
    const auto stood = static_cast<std::size_t>(machine.stood_still().count()) * 48;
    std::printf("on %s the marked block came back %zu frames after it was written; the way stood still %zu times, "
                "%zu frames%s\n",
                server_name(GetParam()), loop, stalls, stood, machine.watching() ? "" : " (not watched)");
    // The lead of silence, the server's cycle and the microphone's block, and what the
    // stalls put it up by (each its length, the sink's silence a cycle at a time, up to
    // the microphone's next block).
    EXPECT_LE(loop, 4 * kBlock + stood + kBlock * stalls);
    (void)(*in)->stop();
    (void)(*out)->stop();
}

// An output that runs dry on the server is counted, never silent: fed a block every 10 ms
// as the capture loop feeds it (a wake after each), then nothing for a while, then fed
// again. The server played what it held and went on without it: that gap is a dropout of
// the run and an underrun of that output in the glitch log, which the health page shows.
TEST_P(VoicePath, AnOutputThatRanDryOnTheServerIsCounted) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    auto audio = backend_on(daemon);
    ASSERT_TRUE(audio->connected());
    namespace glitch = engine::glitch;
    auto ring = rt::make_sample_ring(48000);
    engine::FaultReporter fault{std::make_shared<std::atomic<bool>>(false),
                                std::make_shared<std::atomic<std::uint64_t>>(0),
                                std::make_shared<engine::ErrorSlot>()};
    std::promise<Result<engine::RenderOpenReport>> opened;
    engine::RenderDeviceArgs a;
    a.endpoint = "Test Output";
    a.ring = std::make_shared<engine::SampleRingReader>(std::move(ring.consumer));
    a.fault = fault;
    a.report = [&](Result<engine::RenderOpenReport> r) { opened.set_value(std::move(r)); };
    a.glitch_source = glitch::kSourceMonitor;
    a.record_glitch = glitch::record_glitch;
    a.safety_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    a.data_wakes = true;
    auto figures = std::make_shared<engine::RenderFigures>();
    a.figures = figures;
    std::thread device([&audio, a = std::move(a)]() mutable { engine::run_render_device(*audio, std::move(a)); });
    auto report = opened.get_future().get();
    // Ends the device thread on every way out of the test.
    struct Ending {
        std::thread& t;
        const engine::FaultReporter& f;
        std::shared_ptr<platform::AudioEvent> wake;
        ~Ending() { end(); }
        void end() {
            f.stop->store(true);
            if (wake) wake->signal();
            if (t.joinable()) t.join();
        }
    } ending{device, fault, report ? report->event : nullptr};
    ASSERT_TRUE(report) << report.error();
    ASSERT_TRUE(report->event) << "a sound server's stream is woken by its producer";
    const std::vector<float> block(480, 0.1f);
    const auto feed = [&](std::chrono::milliseconds d) {
        auto next = std::chrono::steady_clock::now();
        for (const auto until = next + d; next < until; next += 10ms) {
            std::this_thread::sleep_until(next);
            (void)ring.producer.push(block);
            report->event->signal();
        }
    };
    // On PulseAudio a null sink idle since it was made takes nothing for up to two seconds
    // after a stream joins (it rendered that far ahead). The gap comes once the server takes
    // the audio and the output's level has settled (it plays silence until then, and a gap
    // in that is none): a whole second of blocks with the level known from its start and
    // nothing counted. (The level can settle while the server still takes nothing: what
    // backs up then is counted within that second.)
    bool steady = false;
    for (int i = 0; i < 10 && !steady; ++i) {
        const auto before = fault.dropouts->load();
        const bool settled = figures->level.load() > 0;
        feed(1000ms);
        steady = settled && figures->level.load() > 0 && fault.dropouts->load() == before;
    }
    ASSERT_TRUE(steady) << "the output never ran a second settled and without a loss: " << fault.dropouts->load();
    const auto dropouts_before = fault.dropouts->load();
    const auto underruns_before = glitch::glitch_count(glitch::kSourceMonitor, glitch::kUnderrun);
    // The gap: far longer than the level the server holds.
    std::this_thread::sleep_for(300ms);
    feed(1000ms);
    ending.end();
    EXPECT_FALSE(fault.error->text) << *fault.error->text;
    const auto underruns = glitch::glitch_count(glitch::kSourceMonitor, glitch::kUnderrun) - underruns_before;
    const auto dropouts = fault.dropouts->load() - dropouts_before;
    std::printf("on %s the gap counted %llu underruns, %llu dropouts\n", server_name(GetParam()),
                static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(dropouts));
    EXPECT_GE(underruns, 1u) << "the output ran dry and nothing was counted";
    EXPECT_GE(dropouts, underruns);
    // PulseAudio, dry, waits for a period and plays on from there: the audio after the gap
    // starts at the level again, not at a block that runs dry once more as the level grows
    // back a gap at a time.
    if (GetParam() == ServerKind::PulseAudio) {
        EXPECT_LE(underruns, 2u) << "the level came back through gap after gap";
    }
}

// Whether the stream playing into the sink named `sink` is corked, as the server lists it;
// none while no stream plays there.
std::optional<bool> corked_on(const std::string& sink) {
    std::string index;
    std::istringstream sinks(run_output("LC_ALL=C pactl list short sinks"));
    for (std::string line; std::getline(sinks, line);) {
        std::istringstream fields(line);
        std::string idx, name;
        if (fields >> idx >> name && name == sink) index = idx;
    }
    if (index.empty()) return std::nullopt;
    const std::string all = run_output("LC_ALL=C pactl list sink-inputs");
    for (std::size_t at = all.find("Sink Input #"); at != std::string::npos;) {
        const std::size_t next = all.find("Sink Input #", at + 1);
        const std::string block = all.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next;
        if (block.find("\tSink: " + index + "\n") == std::string::npos) continue;
        const std::size_t c = block.find("Corked: ");
        if (c != std::string::npos) return block.compare(c + 8, 3, "yes") == 0;
    }
    return std::nullopt;
}

// Every glitch of every kind the glitch log holds for the monitor, so far.
std::uint64_t monitor_glitches() {
    namespace glitch = engine::glitch;
    std::uint64_t n = 0;
    for (std::uint8_t kind = 0; kind < glitch::kKinds; ++kind) n += glitch::glitch_count(glitch::kSourceMonitor, kind);
    return n;
}

// With hear myself off nothing reaches the monitor: its stream waits corked (the server
// asks nothing of it) from the engine's start on, nothing is counted of it, also when the
// engine starts again on a sink still awake (on PulseAudio a null sink then renders ahead
// and takes nothing for a while), and the status still shows it. Turned on, hear myself
// brings the processed voice to it once its level has settled (a second or so of silence
// first), whole from its first sound, no dropout on the way.
TEST_P(VoicePath, AMonitorNothingReachesWaitsCorkedAndHearMyselfBringsTheVoiceBack) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    if (find_program("parecord").empty()) GTEST_SKIP() << "parecord is not installed (Debian package pulseaudio-utils)";
    auto params = measured_params();
    params.sidetone.mode = "off";
    const std::string signal = daemon.dir + "/signal.raw";
    voice::write_raw_stereo(signal, 20.0);
    pid_t player = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                          "--channels=2", "--device=" + std::string(kToneSink), "--client-name=Player", signal});
    const auto monitor_from = monitor_glitches();
    std::string why;
    auto engine = started_engine(daemon, params, why);
    ASSERT_TRUE(engine) << why;
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(eventually([] { return corked_on("bnk_test_out") == true; }, 10s))
            << "start " << start << ": the monitor's stream is not corked: " << run_output("LC_ALL=C pactl list sink-inputs");
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(monitor_glitches(), monitor_from) << "start " << start;
        if (start == 0) {
            engine::stop_engine(*engine);
            ASSERT_TRUE(engine::start_engine(*engine));
        }
    }

    // Short fragments: a recorder ended by a signal loses what it was not handed yet (on
    // PipeWire, seconds at the default). At the engine's outputs' latency its sink keeps
    // their server cycle, as the other test's reference recorders. (Started only now: a
    // recording of the monitor's sink keeps that sink from ever idling.) A plain player's
    // path of the monitor's shape beside it tells what the server missed there without the
    // program.
    Recording mic("bnk_test_mic", daemon.dir + "/mic.raw", {"--latency-msec=5"});
    Recording monitor("bnk_test_out.monitor", daemon.dir + "/monitor.raw", {"--latency-msec=5"});
    ASSERT_EQ(settle_all({&mic, &monitor}), "");
    ReferencePaths reference(daemon, daemon.kind == ServerKind::PipeWire &&
                                         pulse::PulseOptions::streams_from_environment() == pulse::PulseOptions::Streams::Graph,
                             12.0);
    ASSERT_EQ(reference.settle(), "");
    const auto losses_before = noted_losses();
    // A while idle, the voice coming in and nothing of it reaching the monitor.
    std::this_thread::sleep_for(1s);
    const auto idle = engine::engine_build_status(*engine);
    EXPECT_TRUE(idle.running) << idle.error.value_or("");
    ASSERT_TRUE(idle.sidetone);
    EXPECT_TRUE(idle.sidetone->hasMonitor);
    std::this_thread::sleep_for(500ms);
    const auto losses_idle = noted_losses();
    const auto stalls_idle = stalls_so_far();
    const auto glitches_idle = engine::glitch::glitch_writes();
    // The machine's own stalls, and those of the way's threads.
    MachineStalls machine(way_threads(daemon));
    const auto monitor_underruns_idle =
        engine::glitch::glitch_count(engine::glitch::kSourceMonitor, engine::glitch::kUnderrun);
    EXPECT_EQ(losses_idle[engine::glitch::kSourceMonitor], losses_before[engine::glitch::kSourceMonitor]);

    ASSERT_TRUE(engine::set_engine_param(*engine, "sidetone.mode", nlohmann::json("processed"), true));
    EXPECT_TRUE(eventually([] { return corked_on("bnk_test_out") == false; }, 5s));
    // It plays silence until its level has settled (its figure then known), then the voice.
    EXPECT_TRUE(eventually(
        [&] {
            const auto s = engine::engine_build_status(*engine);
            return s.sidetone && s.sidetone->latencyMs > 0.0f;
        },
        10s))
        << "hear myself's figure never became known";
    std::this_thread::sleep_for(2500ms);
    monitor.finish();
    mic.finish();
    reference.finish();
    const auto status = engine::engine_build_status(*engine);
    const auto since_on = losses_since(losses_idle);
    const auto monitor_underruns_after =
        engine::glitch::glitch_count(engine::glitch::kSourceMonitor, engine::glitch::kUnderrun);
    const auto witnessed = machine.stop();
    const std::size_t machine_stalls = witnessed.size();
    const auto told = engine::glitch::read_glitches_since(glitches_idle).events;
    stop(player);
    reference.stop_player();
    engine::stop_engine(*engine);

    EXPECT_TRUE(status.running) << status.error.value_or("");
    // Whatever the monitor's way back lost (a stall of a loaded machine may starve it alone)
    // is a dropout of the run, never silent.
    std::printf("losses on %s since hear myself came on: input %llu, virtual mic %llu, monitor %llu\n",
                server_name(GetParam()), static_cast<unsigned long long>(since_on[engine::glitch::kSourceInput]),
                static_cast<unsigned long long>(since_on[engine::glitch::kSourceOutput]),
                static_cast<unsigned long long>(since_on[engine::glitch::kSourceMonitor]));
    // None quiet: every loss the monitor counted lies beside a stall of the machine, or of
    // a thread of the way, that the witness saw.
    EXPECT_LE(since_on[engine::glitch::kSourceMonitor],
              losses_in_stalls(told, engine::glitch::kSourceMonitor, witnessed))
        << "the monitor counted losses no stall explains";
    // On the graph the monitor is never late itself once its voice runs (its blocks go on
    // in the capture node's cycle): what it counted there is the server's.
    if (GetParam() == ServerKind::PipeWire) {
        EXPECT_EQ(monitor_underruns_after, monitor_underruns_idle);
    }
    // The processed voice from its first sound on (the level settles on silence, as at a
    // start), whole but for what the microphone missed and what a counted loss explains.
    const double gain = std::pow(10.0, -6.0 / 20.0);
    const auto heard = voice::analyse(voice::read_raw_mix(mic.file), 1.0);
    const auto a = voice::analyse(voice::read_raw_left(monitor.file), gain, 0);
    std::printf("monitor on %s after hear myself came on: %s\n", server_name(GetParam()), a.describe().c_str());
    ASSERT_TRUE(a.onset) << a.describe();
    EXPECT_NEAR(a.gain, gain, 1e-4) << a.describe();
    EXPECT_GE(a.known, static_cast<std::size_t>(2.0 * 48000.0)) << a.describe();
    // (The server now and then misses a cycle on a client's hop, the monitor recorder's
    // among them: the plain player's path of the monitor's shape shows those.)
    // A loss of the microphone's input reaches the monitor's way too, and so may a stall of
    // the program's thread it told (a late wake): on the graph the sink waits for it, and the
    // playback plays on from where it was and gives the cycle back a frame at a time. A stall
    // of the whole machine may cost the recorder's hop a cycle, as the server's misses do.
    const auto stalls = stalls_so_far() - stalls_idle;
    const auto ref = reference.monitor();
    std::printf("late wakes on %s since hear myself came on: %llu; stalls of the machine: %zu%s; reference: %s\n",
                server_name(GetParam()), static_cast<unsigned long long>(stalls), machine_stalls,
                machine.watching() ? "" : " (not watched)", ref.describe().c_str());
    const auto lost = since_on[engine::glitch::kSourceMonitor] + since_on[engine::glitch::kSourceInput] + stalls +
                      machine_stalls + ref.silence_runs + ref.steps.size();
    EXPECT_LE(a.silence_runs, heard.silence_runs + lost) << a.describe();
    // (On the graph the frames given back are no steps of their own; elsewhere the keeper
    // makes none in these seconds.)
    const auto slips = GetParam() == ServerKind::PipeWire
                           ? std::count_if(a.steps.begin(), a.steps.end(),
                                           [](const voice::Step& st) { return voice::is_slip(st.frames); })
                           : 0;
    EXPECT_LE(slips, static_cast<std::ptrdiff_t>(4 * platform::pipewire::kNodeCycle * stalls)) << a.describe();
    EXPECT_LE(a.steps.size() - static_cast<std::size_t>(slips), heard.steps.size() + lost) << a.describe();
}

// An idle monitor's device that goes away is told at once, as a running one's is: the
// status names the monitor's failure while the chain goes on.
TEST_P(VoicePath, AnIdleMonitorsDeviceThatGoesIsToldAtOnce) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    ASSERT_EQ(daemon.load_module("module-null-sink sink_name=bnk_test_phones format=float32le rate=48000 channels=2 "
                                 "sink_properties='device.description=\"Test Phones\"'"),
              "");
    auto params = measured_params();
    params.monitorDevice = "Test Phones";
    params.sidetone.mode = "off";
    std::string why;
    auto engine = started_engine(daemon, params, why);
    ASSERT_TRUE(engine) << why;
    ASSERT_TRUE(eventually([] { return corked_on("bnk_test_phones") == true; }, 10s))
        << run_output("LC_ALL=C pactl list sink-inputs");
    std::string module;
    std::istringstream modules(run_output("LC_ALL=C pactl list short modules"));
    for (std::string line; std::getline(modules, line);)
        if (line.find("sink_name=bnk_test_phones") != std::string::npos) module = line.substr(0, line.find('\t'));
    ASSERT_FALSE(module.empty()) << run_output("LC_ALL=C pactl list short modules");
    run_output("pactl unload-module " + module);
    std::optional<engine::EngineStatus> status;
    EXPECT_TRUE(eventually(
        [&] {
            status = engine::engine_build_status(*engine);
            return status->error.has_value();
        },
        5s));
    engine::stop_engine(*engine);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->running);
    EXPECT_NE(status->error.value_or("").find("Monitor device: "), std::string::npos) << status->error.value_or("");
}

INSTANTIATE_TEST_SUITE_P(Servers, VoicePath, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(server_name(info.param)); });

}  // namespace
}  // namespace bnk::test
