// The mic's and hear myself's figures on a private PulseAudio daemon against the delays
// measured with no loop. The daemon mixes a sink's streams in the sink's own cycle, so one
// recording of one sink's monitor holds the three ways at once, a channel each: a
// three-channel null sink whose first channel is what the microphone hears (a remapped
// source of that channel alone), the second what the output device plays and the third
// what the monitor's device plays (each a remapped sink onto its channel). A remapped
// source or sink hands on within its master's cycle, as the test microphone hears the tone
// sink, so each way's delay is the distance in frames between one sound on the first
// channel and on its own: what an app recording the device gets.
//
// The virtual mics too (the main one, the stream mic and the chat mic, each on a remapped
// sink of a channel of its own), with a known signal in place of speech: every sample on
// every way tells its delay, so one recording shows each way's delay at every frame, each
// frame the level keeper slipped, and each gap.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/glitch_log.hpp"
#include "engine/handover.hpp"
#include "engine/status.hpp"
#include "engine/stream/render_level.hpp"
#include "platform_pulse/daemon.hpp"
#include "engine_pulse/by_place.hpp"
#include "engine_pulse/loop_delay.hpp"
#include "engine_pulse/kept.hpp"
#include "engine_pulse/loop_rig.hpp"
#include "engine_pulse/voice_signal.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSplit = "bnk_split";
// The split's ways, a channel each: the way in, the virtual mic, hear myself, the stream mic
// and the chat mic.
enum Way : std::size_t { kIn, kMain, kPhones, kStream, kChat, kWays };
constexpr const char* kChannelMap = "front-left,front-right,rear-left,rear-right,front-center";
constexpr std::array<const char*, kWays> kWayNames = {"the way in", "the virtual mic", "hear myself", "the stream mic",
                                                     "the chat mic"};

// The sink and its ways, as another program would load them; empty, or what failed.
std::string load_split(const Daemon& daemon) {
    const std::string split = kSplit;
    const auto remap_sink = [&](const char* name, const char* channel, const char* description) {
        return cat({"module-remap-sink sink_name=", name, " master=", split, " channels=1 channel_map=mono master_channel_map=",
                    channel, " remix=no sink_properties='device.description=\"", description, "\"'"});
    };
    for (const std::string& line :
         {cat({"module-null-sink sink_name=", split, " format=float32le rate=48000 channels=5 channel_map=", kChannelMap,
               " sink_properties='device.description=\"Test Split\"'"}),
          remap_sink("bnk_split_play", "front-left", "Split Player"), remap_sink("bnk_split_out", "front-right", "Split Output"),
          remap_sink("bnk_split_phones", "rear-left", "Split Phones"),
          remap_sink("bnk_split_stream", "rear-right", "Split Stream"), remap_sink("bnk_split_chat", "front-center", "Split Chat"),
          cat({"module-remap-source source_name=bnk_split_mic master=", split, ".monitor channels=1 channel_map=mono ",
               "master_channel_map=front-left remix=no source_properties='device.description=\"Split Mic\"'"})})
        if (std::string why = daemon.load_module(line); !why.empty()) return line + ": " + why;
    return {};
}

// The engine's devices on the split's ways: the microphone, the virtual mic and hear myself.
engine::EngineParams on_split(engine::EngineParams p) {
    p.inputDevice = "Split Mic";
    p.outputDevice = "Split Output";
    p.monitorDevice = "Split Phones";
    return p;
}

// A recording of every way at once, from now until it is stopped with SIGINT.
pid_t record_split(const Daemon&, const std::string& take) {
    return spawn({find_program("parec"), "--raw", "--format=float32le", "--rate=48000", "--channels=5",
                  cat({"--channel-map=", kChannelMap}), "--latency-msec=20", "--device=" + std::string(kSplit) + ".monitor",
                  "--client-name=Recorder", take});
}

// The split sink's latency as configured (ms; 0 when not told): how far ahead of its clock
// it may render, and so hand the microphone's channel on to its monitor.
double configured_ms() {
    const std::string out = run_output("pactl list sinks");
    const auto at = out.find("Name: " + std::string(kSplit) + "\n");
    if (at == std::string::npos) return 0.0;
    const auto tag = out.find("configured ", out.find("Latency:", at));
    return tag == std::string::npos ? 0.0 : std::atof(out.c_str() + tag + 11) / 1000.0;
}

void measure_with_no_loop() {
    Daemon daemon(ServerKind::PulseAudio);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    const std::string why = load_split(daemon);
    ASSERT_TRUE(why.empty()) << why;
    auto speech = loop::speech(daemon.dir);
    ASSERT_FALSE(speech.empty()) << "espeak-ng made no speech (Debian package espeak-ng)";
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    engine::EngineParams p = on_split(loop_params());
    ASSERT_EQ(p.sidetone.mode, "processed");
    p.muted = false;
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);
    const auto started_at = std::chrono::steady_clock::now();
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    EngineStopper stopper{*engine};
    ASSERT_TRUE(figures_known(*engine, started_at)) << "the figures were never known";

    const std::string take = daemon.dir + "/split.raw";
    pid_t recorder = record_split(daemon, take);
    const auto recording_since = std::chrono::steady_clock::now();
    // A burst every two seconds into the microphone's channel, played by one player throughout
    // that asks the sink for its least latency (see below).
    constexpr std::size_t kEvery = 96000;
    constexpr int kBursts = 8;
    std::vector<float> bursts(kEvery * kBursts, 0.0f);
    for (int b = 1; b < kBursts; ++b) std::copy(speech.begin(), speech.end(), bursts.begin() + b * kEvery);
    const std::string signal = daemon.dir + "/bursts.raw";
    std::ofstream(signal, std::ios::binary)
        .write(reinterpret_cast<const char*>(bursts.data()), static_cast<std::streamsize>(bursts.size() * sizeof(float)));
    pid_t player = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                          "--channels=1", "--latency-msec=1", "--device=bnk_split_play", "--client-name=Player", signal});
    // Where the recording has got to is told by the time since it began: the polls stand
    // beside the bursts they were reported for to within the recorder's start.
    std::vector<FigurePoll> polls;
    double block_ms = 0.0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto next = t0; next < t0 + std::chrono::seconds(2 * kBursts + 1); next += 100ms) {
        std::this_thread::sleep_until(next);
        const auto s = engine::engine_build_status(*engine);
        const auto now = std::chrono::steady_clock::now();
        const auto place = static_cast<std::uint64_t>(std::chrono::duration<double>(now - recording_since).count() * 48000.0);
        polls.push_back({now, place, s.latencyMs, s.sidetone ? s.sidetone->latencyMs : 0.0f, s.xruns});
        // (While the player plays: it ends after the last burst.)
        if (polls.size() % 10 == 0 && now - t0 < std::chrono::seconds(2 * kBursts - 1))
            block_ms = std::max(block_ms, configured_ms());
    }
    stop(player);
    stop(recorder, SIGINT);

    std::ifstream raw(take, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(raw) << "the recorder left no recording";
    std::vector<float> all(static_cast<std::size_t>(raw.tellg()) / sizeof(float));
    raw.seekg(0);
    raw.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(all.size() * sizeof(float)));
    ByPlace ways[3];
    for (std::size_t k = 0; k + kWays - 1 < all.size(); k += kWays)
        for (std::size_t c = 0; c < 3; ++c) ways[c].at.push_back(all[k + c]);
    ASSERT_GT(ways[0].at.size(), 48000u * kBursts) << "the recorder took too little";
    // The microphone is a remapped source of the sink's monitor, whose latency the daemon
    // tells as none, though the sink renders ahead of its clock by up to its configured
    // latency: the capture's place on that clock reads up to that much further on than it
    // is, and the figures as much lower. The player's ask keeps that latency at the sink's
    // least (0.5 ms); a sound card's source tells its own.
    const BurstsMeasured m = measure_bursts(ways[0], ways[1], ways[2], polls, "on PulseAudio", 4800, true, block_ms);
    std::printf("on PulseAudio: %llu dropouts, the sink's latency %.2f ms\n",
                static_cast<unsigned long long>(polls.back().dropouts), block_ms);
    EXPECT_TRUE(m.mic > 0 && m.hear > 0) << "no burst was measured";
}

TEST(PulseFigures, BothAreTheDelaysMeasuredWithNoLoop) { measure_with_no_loop(); }


// ---- the known signal on every way ----

// The stream mic and the chat mic on the split's own ways.
class SplitMics final : public engine::VirtualMicHook {
public:
    std::optional<engine::VirtualMicPlan> plan(const std::string&) override {
        engine::VirtualMicPlan p;
        p.outputs = {{1, "Split Stream", 1}, {2, "Split Chat", 2}};
        return p;
    }
    void started(const std::vector<engine::VirtualMicOutput>& outputs) override {
        for (const auto& o : outputs) opened += o.latency_ms > 0.0f;
    }
    void stopped() override {}
    std::atomic<int> opened{0};
};

// A way's delay (frames) where its recording is at `k`: the signal position it carries
// there against where the way in carried the same position. (Each recording's offset is
// its index less the signal's position, followed back through its steps.)
std::optional<std::int64_t> delay_at(const voice::Analysis& out, const voice::Analysis& in, std::size_t k) {
    if (!out.onset || !in.onset || k < *out.onset) return std::nullopt;
    const auto offset_at = [](const voice::Analysis& a, std::size_t at) {
        std::int64_t d = a.offset;
        for (const auto* list : {&a.steps, &a.early_steps})
            for (const auto& st : *list)
                if (st.at > at) d -= st.frames;
        return d;
    };
    const std::int64_t d_out = offset_at(out, k);
    const std::int64_t back = voice::wrap(d_out - in.offset);
    if (static_cast<std::int64_t>(k) < back) return std::nullopt;
    return voice::wrap(d_out - offset_at(in, k - static_cast<std::size_t>(back)));
}

struct KnownPoll {
    std::uint64_t place = 0;  // where the recording had got to (frames)
    float mic = 0.0f, hear = 0.0f;
    std::uint64_t xruns = 0;
};

struct KnownRun {
    std::array<voice::Analysis, kWays> ways;
    std::vector<KnownPoll> polls;
    std::vector<std::uint64_t> stalled_at;  // recording places
    std::vector<engine::glitch::GlitchEntry> told;
    Kept out_before, out_after, mon_before, mon_after;
    std::uint64_t xruns = 0;
    double gain = 0.0;
    double sink_ms = 0.0;  // the split's latency as configured, the most seen
};

// `seconds` of the known signal through the engine (one stage: a gain) to every way, with
// the server stood still for `stall` `stalls` times, 1.5 s apart, from 6 s on; the engine's
// figures polled every 100 ms meanwhile.
void run_known(KnownRun& r, double seconds, int stalls = 0, std::chrono::milliseconds stall = 80ms) {
    Daemon daemon(ServerKind::PulseAudio);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    const std::string why = load_split(daemon);
    ASSERT_TRUE(why.empty()) << why;
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    engine::EngineParams p = on_split(scaled_params());
    ASSERT_EQ(p.sidetone.mode, "processed");
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);
    auto mics = std::make_shared<SplitMics>();
    engine::set_virtual_mic_hook(*engine, mics);
    // The signal, one channel, into the way in; a player with room for a stall of the
    // server, so that the way in goes on unbroken through it.
    const std::string signal = daemon.dir + "/signal.raw";
    {
        std::vector<float> one(static_cast<std::size_t>((seconds + 5.0) * 48000.0));
        for (std::size_t k = 0; k < one.size(); ++k) one[k] = voice::sample(k);
        std::ofstream(signal, std::ios::binary)
            .write(reinterpret_cast<const char*>(one.data()), static_cast<std::streamsize>(one.size() * sizeof(float)));
    }
    pid_t player = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                          "--channels=1", "--latency-msec=200", "--device=bnk_split_play", "--client-name=Player", signal});
    // And one that plays silence into the split itself, asking its least latency throughout
    // (see measure_with_no_loop): it adds nothing to any way.
    const std::string quiet = daemon.dir + "/quiet.raw";
    {
        const std::vector<float> zeros(static_cast<std::size_t>((seconds + 10.0) * 48000.0), 0.0f);
        std::ofstream(quiet, std::ios::binary)
            .write(reinterpret_cast<const char*>(zeros.data()), static_cast<std::streamsize>(zeros.size() * sizeof(float)));
    }
    pid_t holder = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                          "--channels=1", "--latency-msec=1", "--device=" + std::string(kSplit), "--client-name=Holder", quiet});
    const auto started_at = std::chrono::steady_clock::now();
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    EngineStopper stopper{*engine};
    ASSERT_EQ(mics->opened.load(), 2) << "the stream and chat mics did not open";
    ASSERT_TRUE(figures_known(*engine, started_at)) << "the figures were never known";
    std::this_thread::sleep_for(2s);
    const auto from = engine::glitch::glitch_writes();
    r.out_before = kept(*engine);
    r.mon_before = kept(*engine, true);
    const std::string take = daemon.dir + "/split.raw";
    pid_t recorder = record_split(daemon, take);
    const auto recording_since = std::chrono::steady_clock::now();
    const auto place_now = [&] {
        return static_cast<std::uint64_t>(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - recording_since).count() * 48000.0);
    };
    const auto t0 = std::chrono::steady_clock::now();
    int stalled = 0;
    for (auto next = t0; next < t0 + std::chrono::duration<double>(seconds); next += 100ms) {
        std::this_thread::sleep_until(next);
        const auto s = engine::engine_build_status(*engine);
        r.polls.push_back({place_now(), s.latencyMs, s.sidetone ? s.sidetone->latencyMs : 0.0f, s.xruns});
        if (r.polls.size() % 20 == 0) r.sink_ms = std::max(r.sink_ms, configured_ms());
        if (stalled < stalls && std::chrono::steady_clock::now() - t0 >= 6s + 1500ms * stalled) {
            ++stalled;
            r.stalled_at.push_back(place_now());
            ::kill(daemon.pid, SIGSTOP);
            std::this_thread::sleep_for(stall);
            ::kill(daemon.pid, SIGCONT);
        }
    }
    stop(recorder, SIGINT);
    stop(player);
    stop(holder);
    r.out_after = kept(*engine);
    r.mon_after = kept(*engine, true);
    r.xruns = engine::engine_build_status(*engine).xruns;
    r.told = engine::glitch::read_glitches_since(from).events;

    std::ifstream raw(take, std::ios::binary | std::ios::ate);
    ASSERT_TRUE(raw) << "the recorder left no recording";
    std::vector<float> all(static_cast<std::size_t>(raw.tellg()) / sizeof(float));
    raw.seekg(0);
    raw.read(reinterpret_cast<char*>(all.data()), static_cast<std::streamsize>(all.size() * sizeof(float)));
    std::array<std::vector<float>, kWays> rec;
    for (std::size_t k = 0; k + kWays - 1 < all.size(); k += kWays)
        for (std::size_t c = 0; c < kWays; ++c) rec[c].push_back(all[k + c]);
    ASSERT_GT(rec[kIn].size(), static_cast<std::size_t>(seconds * 0.9 * 48000.0)) << "the recorder took too little";
    r.gain = std::pow(10.0, kScaledDb / 20.0);
    for (std::size_t c = 0; c < kWays; ++c) {
        r.ways[c] = voice::analyse(rec[c], c == kIn ? 1.0 : r.gain, 0);
        std::printf("on PulseAudio %s: %s\n", kWayNames[c], r.ways[c].describe().c_str());
        ASSERT_TRUE(r.ways[c].onset) << kWayNames[c] << ": " << r.ways[c].describe();
    }
}

// What the run told of an output's and the microphone's losses, by whose they are.
struct Losses {
    std::size_t own = 0, servers = 0;
};
Losses losses_of(const KnownRun& r, std::uint8_t source) {
    namespace glitch = engine::glitch;
    Losses l;
    for (const auto& g : r.told) {
        if (g.source != source && g.source != glitch::kSourceInput) continue;
        if (g.kind == glitch::kUnderrun || g.kind == glitch::kOverflow) ++l.own;
        if (g.kind == glitch::kDiscontinuity) ++l.servers;
    }
    return l;
}

// The checks both runs make of every output, from the run's own counts: the voice whole
// and at the chain's level; the delay moved a frame at a time, no more often than the
// keeper slips, and for no more frames than it counted (the main and hear myself's ways,
// whose counts the status reads); a jump or a gap only where a loss was counted; the
// stream and chat mics within a block of the virtual mic wherever they are heard; each
// figure within 1 ms of the delay measured at its poll.
void check_ways(const KnownRun& r, double seconds) {
    namespace glitch = engine::glitch;
    const auto& in = r.ways[kIn];
    for (std::size_t c = kMain; c < kWays; ++c) {
        SCOPED_TRACE(kWayNames[c]);
        const auto& a = r.ways[c];
        const std::uint8_t source = c == kPhones ? glitch::kSourceMonitor : glitch::kSourceOutput;
        const Losses lost = losses_of(r, source);
        EXPECT_GE(a.known, static_cast<std::size_t>((seconds - 3.0) * 48000.0)) << a.describe();
        EXPECT_NEAR(a.gain, r.gain, 1e-4) << a.describe();
        std::int64_t slipped = 0;
        std::size_t jumps = 0;
        std::vector<std::size_t> per_second(a.known / 48000 + 64, 0);
        for (const auto& st : a.steps) {
            if (!voice::is_slip(st.frames)) {
                ++jumps;
                continue;
            }
            slipped += st.frames > 0 ? st.frames : -st.frames;
            if (st.at / 48000 < per_second.size()) ++per_second[st.at / 48000];
        }
        EXPECT_LE(*std::max_element(per_second.begin(), per_second.end()), engine::RenderLevel::kMaxSlips) << a.describe();
        if (c == kMain || c == kPhones) {
            const Kept& b = c == kMain ? r.out_before : r.mon_before;
            const Kept& e = c == kMain ? r.out_after : r.mon_after;
            const auto counted = (e.dropped - b.dropped) + (e.repeated - b.repeated);
            // (The recorder's start may fall a slip or two after the figures were taken.)
            EXPECT_LE(static_cast<std::uint64_t>(slipped), counted + 2) << a.describe();
        }
        // Each loss counted may leave a silence and a jump; nothing else may.
        EXPECT_LE(jumps + a.silence_runs, 2 * (lost.own + lost.servers)) << a.describe();
        EXPECT_LE(a.foreign, static_cast<std::size_t>(slipped)) << a.describe();
    }
    // The stream and chat mics beside the virtual mic, and the figures beside their ways,
    // at each poll (a poll's place is known to within the recorder's start).
    std::size_t compared = 0;
    for (const auto& q : r.polls) {
        const auto main = delay_at(r.ways[kMain], in, q.place);
        const auto phones = delay_at(r.ways[kPhones], in, q.place);
        if (!main || !phones) continue;
        for (std::size_t c : {kStream, kChat})
            if (const auto d = delay_at(r.ways[c], in, q.place)) {
                EXPECT_LE(std::llabs(*d - *main), 480) << kWayNames[c] << " at " << q.place << ": " << *d << " against "
                                                        << *main << " frames";
            }
        if (q.mic <= 0.0f || q.hear <= 0.0f) continue;
        ++compared;
        EXPECT_NEAR(q.mic, static_cast<double>(*main) / 48.0, 1.0) << "the mic figure at " << q.place;
        EXPECT_NEAR(q.hear, static_cast<double>(*phones) / 48.0, 1.0) << "hear myself's figure at " << q.place;
    }
    EXPECT_GT(compared, r.polls.size() / 2) << "the figures were compared too seldom";
    std::printf("on PulseAudio: the split's latency %.2f ms\n", r.sink_ms);
    std::printf("on PulseAudio: %llu dropouts; at the end the virtual mic %.2f ms (figure %.2f), hear myself %.2f ms "
                "(figure %.2f), the stream mic %.2f ms, the chat mic %.2f ms\n",
                static_cast<unsigned long long>(r.xruns),
                delay_at(r.ways[kMain], in, r.polls.back().place).value_or(-48) / 48.0, r.polls.back().mic,
                delay_at(r.ways[kPhones], in, r.polls.back().place).value_or(-48) / 48.0, r.polls.back().hear,
                delay_at(r.ways[kStream], in, r.polls.back().place).value_or(-48) / 48.0,
                delay_at(r.ways[kChat], in, r.polls.back().place).value_or(-48) / 48.0);
}

TEST(PulseFigures, EachWayKeepsItsDelayAFrameAtATimeAndTheFiguresAreIt) {
    KnownRun r;
    constexpr double kSeconds = 30.0;
    run_known(r, kSeconds);
    if (HasFatalFailure() || IsSkipped()) return;
    check_ways(r, kSeconds);
}

// The server stood still four times for 80 ms (a machine that stopped its processes for a
// moment): every output runs dry for what the stall held up, and loses just that. The
// audio held up comes late and is left out where it is due, so each way goes on at the
// delay it had: no step, only a silence no longer than the stall, and the keeper's level
// and its margin as they were (the server's stall raises nothing). The figures stay the
// delays measured throughout.
TEST(PulseFigures, AStallOfTheServerCostsWhatItHeldUpAndNotTheDelay) {
    KnownRun r;
    constexpr double kSeconds = 20.0;
    constexpr auto kStall = 80ms;
    run_known(r, kSeconds, 4, kStall);
    if (HasFatalFailure() || IsSkipped()) return;
    check_ways(r, kSeconds);
    namespace glitch = engine::glitch;
    const auto& in = r.ways[kIn];
    ASSERT_EQ(r.stalled_at.size(), 4u);
    const std::uint64_t first = r.stalled_at.front(), last = r.stalled_at.back();
    for (std::size_t c = kMain; c < kWays; ++c) {
        SCOPED_TRACE(kWayNames[c]);
        const auto& a = r.ways[c];
        const std::uint8_t source = c == kPhones ? glitch::kSourceMonitor : glitch::kSourceOutput;
        const Losses lost = losses_of(r, source);
        // Each stall cost this way a silence no longer than the stall, told as the server's.
        std::size_t at_stalls = 0;
        for (const auto& sil : a.silences) {
            const bool near = std::any_of(r.stalled_at.begin(), r.stalled_at.end(), [&](std::uint64_t at) {
                return sil.at + 9600 > at && sil.at < at + 24000;
            });
            if (!near) continue;
            ++at_stalls;
            EXPECT_LE(sil.frames, static_cast<std::int64_t>(kStall.count() * 48 + 480)) << "at " << sil.at;
        }
        EXPECT_GE(at_stalls, 1u) << "no stall reached the way: " << a.describe();
        EXPECT_GE(lost.servers, 4u) << "the stalls were not told as the server's";
        // The delay it had before the stalls, after them: the program's own losses may have
        // raised its keeper's margin meanwhile, a few milliseconds each (none here).
        const auto before = delay_at(a, in, first > 4800 ? first - 4800 : 0);
        const auto after = delay_at(a, in, last + 2 * 48000);
        ASSERT_TRUE(before && after) << a.describe();
        EXPECT_LE(std::llabs(*after - *before), 48 + static_cast<std::int64_t>(engine::RenderLevel::kRaise * lost.own))
            << "before the stalls " << *before << ", after them " << *after << " frames";
    }
    // No margin for the server's stalls.
    if (losses_of(r, glitch::kSourceOutput).own == 0) {
        EXPECT_EQ(r.out_after.target, r.out_before.target);
    }
    if (losses_of(r, glitch::kSourceMonitor).own == 0) {
        EXPECT_EQ(r.mon_after.target, r.mon_before.target);
    }
}

}  // namespace
}  // namespace bnk::test
