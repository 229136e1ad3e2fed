// The mic's and hear myself's figures on a private PulseAudio daemon against the delays
// measured with no loop. The daemon mixes a sink's streams in the sink's own cycle, so one
// recording of one sink's monitor holds the three ways at once, a channel each: a
// three-channel null sink whose first channel is what the microphone hears (a remapped
// source of that channel alone), the second what the output device plays and the third
// what the monitor's device plays (each a remapped sink onto its channel). A remapped
// source or sink hands on within its master's cycle, as the test microphone hears the tone
// sink, so each way's delay is the distance in frames between one sound on the first
// channel and on its own: what an app recording the device gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "platform_pulse/daemon.hpp"
#include "engine_pulse/by_place.hpp"
#include "engine_pulse/loop_delay.hpp"
#include "engine_pulse/loop_rig.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSplit = "bnk_split";

// The sink and its ways, as another program would load them; empty, or what failed.
std::string load_split(const Daemon& daemon) {
    const std::string split = kSplit;
    const auto remap_sink = [&](const char* name, const char* channel, const char* description) {
        return cat({"module-remap-sink sink_name=", name, " master=", split, " channels=1 channel_map=mono master_channel_map=",
                    channel, " remix=no sink_properties='device.description=\"", description, "\"'"});
    };
    for (const std::string& line :
         {cat({"module-null-sink sink_name=", split, " format=float32le rate=48000 channels=3 ",
               "channel_map=front-left,front-right,rear-left sink_properties='device.description=\"Test Split\"'"}),
          remap_sink("bnk_split_play", "front-left", "Split Player"), remap_sink("bnk_split_out", "front-right", "Split Output"),
          remap_sink("bnk_split_phones", "rear-left", "Split Phones"),
          cat({"module-remap-source source_name=bnk_split_mic master=", split, ".monitor channels=1 channel_map=mono ",
               "master_channel_map=front-left remix=no source_properties='device.description=\"Split Mic\"'"})})
        if (std::string why = daemon.load_module(line); !why.empty()) return line + ": " + why;
    return {};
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

// `stall`: the server stands still for that long once, in the third burst (a machine that
// stopped its processes for a moment): both outputs and the microphone lose audio, and
// what the capture took meanwhile comes on at once after it.
void measure_with_no_loop(std::chrono::milliseconds stall) {
    Daemon daemon(ServerKind::PulseAudio);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    const std::string why = load_split(daemon);
    ASSERT_TRUE(why.empty()) << why;
    auto speech = loop::speech(daemon.dir);
    ASSERT_FALSE(speech.empty()) << "espeak-ng made no speech (Debian package espeak-ng)";
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    engine::EngineParams p = loop_params();
    p.inputDevice = "Split Mic";
    p.outputDevice = "Split Output";
    p.monitorDevice = "Split Phones";
    ASSERT_EQ(p.sidetone.mode, "processed");
    p.muted = false;
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);
    const auto started_at = std::chrono::steady_clock::now();
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    EngineStopper stopper{*engine};
    ASSERT_TRUE(figures_known(*engine, started_at)) << "the figures were never known";

    const std::string take = daemon.dir + "/split.raw";
    pid_t recorder = spawn({find_program("parec"), "--raw", "--format=float32le", "--rate=48000", "--channels=3",
                            "--channel-map=front-left,front-right,rear-left", "--latency-msec=20",
                            "--device=" + std::string(kSplit) + ".monitor", "--client-name=Recorder", take});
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
    bool stalled = stall.count() == 0;
    std::uint64_t stalled_at = 0;  // where the recording had got to
    const auto t0 = std::chrono::steady_clock::now();
    for (auto next = t0; next < t0 + std::chrono::seconds(2 * kBursts + 1); next += 100ms) {
        std::this_thread::sleep_until(next);
        const auto s = engine::engine_build_status(*engine);
        const auto now = std::chrono::steady_clock::now();
        const auto place = static_cast<std::uint64_t>(std::chrono::duration<double>(now - recording_since).count() * 48000.0);
        polls.push_back({now, place, s.latencyMs, s.sidetone ? s.sidetone->latencyMs : 0.0f, s.xruns});
        if (!stalled && place >= 3 * kEvery + 4800) {
            stalled = true;
            stalled_at = place;
            ::kill(daemon.pid, SIGSTOP);
            std::this_thread::sleep_for(stall);
            ::kill(daemon.pid, SIGCONT);
        }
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
    for (std::size_t k = 0; k + 2 < all.size(); k += 3)
        for (int c = 0; c < 3; ++c) ways[c].at.push_back(all[k + static_cast<std::size_t>(c)]);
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
    if (stall.count() > 0) {
        // The stall cost the outputs audio, and a burst after it was measured on each way.
        EXPECT_GT(polls.back().dropouts, 0u) << "the stall was not counted";
        EXPECT_GT(std::min(m.last_mic, m.last_hear), stalled_at) << "no burst was measured after the stall";
    }
}

TEST(PulseFigures, BothAreTheDelaysMeasuredWithNoLoop) { measure_with_no_loop(0ms); }

// After a stall of the server the delay is longer until the keeper has given the gap back:
// both figures are the delay measured from the first burst after it on.
TEST(PulseFigures, BothAreTheDelaysMeasuredAfterTheServerStoodStill) { measure_with_no_loop(60ms); }

}  // namespace
}  // namespace bnk::test
