// The mic's and hear myself's figures on a private PipeWire against the delays measured
// with no loop: what the microphone hears (its sink's monitor), what the monitor's sink
// plays and the virtual mic are each recorded on the graph with every frame's place on the
// graph's clock, so each path's delay is the distance in places between the same sound on
// the way in and on the way out, whatever cycles a recorder missed. Whichever drives the
// graph hands on in each cycle what it took in during the one before (a microphone) or plays
// it at the next (a sink), as a sound card does: the microphone, with the monitor's sink
// following it, or the monitor's sink, with the microphone following.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/glitch_log.hpp"
#include "engine/status.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/busy_loops_env.hpp"
#include "platform_pulse/daemon.hpp"
#include "platform_pulse/streams.hpp"
#include "engine_pulse/by_place.hpp"
#include "engine_pulse/loop_delay.hpp"
#include "engine_pulse/loop_rig.hpp"
#include "engine_pulse/wait_allowance.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;

ByPlace by_place(const Captured& rec) {
    ByPlace out;
    if (rec.places.empty()) return out;
    out.first = rec.places.front().second;
    for (std::size_t k = 0; k < rec.places.size(); ++k) {
        const std::size_t end = k + 1 < rec.places.size() ? rec.places[k + 1].first : rec.samples.size();
        const std::uint64_t place = rec.places[k].second;
        if (place < out.first) continue;
        const std::size_t from = static_cast<std::size_t>(place - out.first), n = end - rec.places[k].first;
        if (out.at.size() < from + n) out.at.resize(from + n, NAN);
        std::copy(rec.samples.begin() + static_cast<std::ptrdiff_t>(rec.places[k].first),
                  rec.samples.begin() + static_cast<std::ptrdiff_t>(end), out.at.begin() + static_cast<std::ptrdiff_t>(from));
    }
    return out;
}

// (Of the graph only: an entry of the PipeWire runs.)
class GraphFigures : public ::testing::TestWithParam<ServerKind> {};

struct Drive {
    const char* what;
    bool monitor_drives;
};

void measure(ServerKind kind, const Drive& c) {
    Daemon daemon(kind);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    engine::EngineParams p = loop_params();
    if (c.monitor_drives) {
        // A sink above the microphone as a driver, for the monitor.
        ASSERT_TRUE(daemon.graph_call({"create-node", "factory.name=support.null-audio-sink", "node.name=bnk_test_drive",
                                       "node.description=Test Drive Sink", "media.class=Audio/Sink",
                                       "priority.driver=3000", "audio.position=FL,FR", "audio.rate=48000"}));
        ASSERT_TRUE(eventually([] { return run_output("pactl list short sinks").find("bnk_test_drive") != std::string::npos; },
                               10s));
        p.monitorDevice = "Test Drive Sink";
    }
    auto speech = loop::speech(daemon.dir);
    ASSERT_FALSE(speech.empty()) << "espeak-ng made no speech (Debian package espeak-ng)";
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    ASSERT_TRUE(audio->streams_in_graph());
    ASSERT_EQ(p.sidetone.mode, "processed");
    ASSERT_EQ(p.sidetone.deviceMode, engine::EngineParams{}.sidetone.deviceMode);
    p.muted = false;
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);
    const auto glitches_from = engine::glitch::glitch_writes();
    const auto started_at = std::chrono::steady_clock::now();
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    EngineStopper stopper{*engine};

    // The three recorders: what goes into the microphone, the monitor's sink, the virtual mic.
    auto e = audio->create_enumerator();
    ASSERT_TRUE(e);
    auto tone = endpoint_named(**e, platform::Flow::Render, "Test Tone Sink");
    auto phones = endpoint_named(**e, platform::Flow::Render, *p.monitorDevice);
    auto vmic = endpoint_named(**e, platform::Flow::Capture, std::string(pulse::kMicName));
    ASSERT_TRUE(tone && phones && vmic);
    Stream rec[3] = {open(*audio, *tone, true, 10 * 100000), open(*audio, *phones, true, 10 * 100000),
                     open(*audio, *vmic, true, 10 * 100000)};
    for (auto& r : rec) {
        ASSERT_TRUE(r.capture);
        ASSERT_TRUE(r.client->start());
    }
    Captured heard[3];
    const auto drain = [&] {
        for (int k = 0; k < 3; ++k) heard[k].drain(rec[k]);
    };

    // Both figures known before the first burst, and the program's first moments over: a wait
    // of the graph in a thread's first 300 ms is no dropout, yet a playback that met one plays
    // on a cycle later (as its sink does) until the keeper has given the cycle back.
    ASSERT_TRUE(figures_known(*engine, started_at, drain)) << "the figures were never known";

    // A burst every two seconds into the microphone's sink, played by one player throughout.
    constexpr std::size_t kEvery = 96000;
    constexpr int kBursts = 8;
    std::vector<float> stereo(2 * kEvery * kBursts, 0.0f);
    for (int b = 1; b < kBursts; ++b)
        for (std::size_t i = 0; i < speech.size(); ++i) stereo[2 * (b * kEvery + i)] = stereo[2 * (b * kEvery + i) + 1] = speech[i];
    const std::string signal = daemon.dir + "/bursts.raw";
    std::ofstream(signal, std::ios::binary)
        .write(reinterpret_cast<const char*>(stereo.data()), static_cast<std::streamsize>(stereo.size() * sizeof(float)));
    pid_t player = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                          "--channels=2", "--device=" + std::string(kToneSink), "--client-name=Player", signal});
    // On the graph a late block is a hole of silence at its place, never a move of the way,
    // but a playback that met a wait of the graph plays on a cycle later until the keeper
    // has given the cycle back (see WaitAllowance). Each poll keeps where the way in's
    // recording had got to, to set the figures beside the bursts they were reported for.
    using Poll = FigurePoll;
    std::vector<Poll> polls;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto next = t0; next < t0 + std::chrono::seconds(2 * kBursts + 1); next += 100ms) {
        while (std::chrono::steady_clock::now() < next) {
            rec[0].event->wait(20ms);
            drain();
        }
        const auto s = engine::engine_build_status(*engine);
        const auto& r = heard[0];
        const std::uint64_t place = r.places.empty() ? 0 : r.places.back().second + (r.samples.size() - r.places.back().first);
        polls.push_back({std::chrono::steady_clock::now(), place, s.latencyMs, s.sidetone ? s.sidetone->latencyMs : 0.0f,
                         s.xruns});
    }
    stop(player);
    WaitAllowance allowed;
    for (const Poll& q : polls) allowed.add(q.at, q.dropouts);
    for (std::size_t k = 0; k < polls.size(); ++k) {
        for (float Poll::*figure : {&Poll::mic, &Poll::hear}) {
            SCOPED_TRACE(figure == &Poll::mic ? "the mic figure" : "hear myself's figure");
            EXPECT_LE(polls[k].*figure, polls[0].*figure + 0.5 + allowed.at(k)) << "moved up with no wait to tell it";
            // Down a frame at a time at most, as the keeper gives a cycle back (one kept from a
            // wait before, counted or not).
            const double since = std::chrono::duration<double>(polls[k].at - polls[0].at).count();
            EXPECT_GE(polls[k].*figure,
                      polls[0].*figure - 0.5 - allowed.at(0) - WaitAllowance::kGiveBackMsPerSecond * since)
                << "moved down faster than the keeper gives back";
        }
    }
    const ByPlace in = by_place(heard[0]), at_phones = by_place(heard[1]), at_vmic = by_place(heard[2]);
    const BurstsMeasured m = measure_bursts(in, at_vmic, at_phones, polls, c.what, 2400, false);
    // The default monitor (Low latency) plays the cycle the chain made: every burst under the
    // page's red line of 30 ms with the chain's own look-ahead of 12.42 ms, but for the cycle
    // a wait of the graph counted by then has its way keep for a while (see WaitAllowance).
    for (const auto& [at, ms] : m.hears) {
        std::size_t k = 0;
        while (k + 1 < polls.size() && polls[k + 1].place <= at) ++k;
        EXPECT_LT(ms, 30.0 + allowed.at(k)) << "hear myself's way at the burst from place " << at;
    }
    std::printf("%s: %llu dropouts\n", c.what, static_cast<unsigned long long>(polls.back().dropouts));
    for (const auto& g : engine::glitch::read_glitches_since(glitches_from).events)
        std::printf("  %s %s\n", std::string(engine::glitch::source_label(g.source)).c_str(),
                    std::string(engine::glitch::kind_label(g.kind)).c_str());
    EXPECT_TRUE(m.mic > 0 && m.hear > 0) << "no burst was recorded";
}

TEST_P(GraphFigures, BothAreTheDelaysMeasuredWhicheverNodeDrives) {
    for (const Drive& c : {Drive{"the microphone drives, the monitor's sink follows", false},
                           Drive{"the monitor's sink drives, the microphone follows", true}}) {
        SCOPED_TRACE(c.what);
        measure(GetParam(), c);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, GraphFigures, ::testing::Values(ServerKind::PipeWire),
                         [](const auto& info) { return std::string(server_name(info.param)); });

}  // namespace
}  // namespace bnk::test
