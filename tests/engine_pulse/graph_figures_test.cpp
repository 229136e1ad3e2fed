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
#include <tuple>
#include <vector>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/busy_loops_env.hpp"
#include "platform_pulse/daemon.hpp"
#include "platform_pulse/streams.hpp"
#include "engine_pulse/loop_delay.hpp"
#include "engine_pulse/loop_rig.hpp"
#include "engine_pulse/wait_allowance.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;

// A recording by place: the frames from `first` on, NaN where the recorder had none.
struct ByPlace {
    std::uint64_t first = 0;
    std::vector<float> at;
    float operator()(std::uint64_t place) const {
        return place >= first && place - first < at.size() ? at[place - first] : NAN;
    }
};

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

// The delay (frames, within [0, most)) at which `out` best matches `in` over the `length`
// places from `at` (every other one): places either recorder missed are left out; none
// when too few are left.
std::optional<std::uint64_t> delay_of(const ByPlace& in, const ByPlace& out, std::uint64_t at, std::uint64_t length,
                                      std::uint64_t most) {
    double best = 0.0;
    std::optional<std::uint64_t> found;
    for (std::uint64_t d = 0; d < most; ++d) {
        double dot = 0.0, energy = 0.0;
        std::uint64_t n = 0;
        for (std::uint64_t k = 0; k < length; k += 2) {
            const float x = in(at + k), y = out(at + k + d);
            if (std::isnan(x) || std::isnan(y)) continue;
            dot += double{x} * y;
            energy += double{y} * y;
            ++n;
        }
        if (n < length / 4) continue;
        const double score = energy > 0.0 ? dot / std::sqrt(energy) : 0.0;
        if (score > best) best = score, found = d;
    }
    return found;
}

// The places at which each burst starts on the way in (a rise out of silence at least
// `apart` places after the last sound).
std::vector<std::uint64_t> onsets(const ByPlace& in, std::uint64_t apart) {
    std::vector<std::uint64_t> out;
    std::uint64_t quiet = apart;
    for (std::size_t i = 0; i < in.at.size(); ++i) {
        if (!std::isnan(in.at[i]) && std::fabs(in.at[i]) > 0.02f) {
            if (quiet >= apart) out.push_back(in.first + i);
            quiet = 0;
        } else {
            ++quiet;
        }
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
    ASSERT_TRUE(eventually(
        [&] {
            drain();
            const auto s = engine::engine_build_status(*engine);
            return s.latencyMs > 0.0f && s.sidetone && s.sidetone->latencyMs > 0.0f &&
                   std::chrono::steady_clock::now() - started_at >= 2s;
        },
        20s))
        << "the figures were never known";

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
    struct Poll {
        std::chrono::steady_clock::time_point at;
        std::uint64_t place;
        float mic, hear;
        std::uint64_t dropouts;
    };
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
    // The figures reported while a burst passed, a recorder's hop either side.
    const auto reported = [&](std::uint64_t from, std::uint64_t to, float Poll::*figure) {
        std::pair<double, double> range{1e9, 0.0};
        for (const Poll& q : polls)
            if (q.place + 24000 >= from && q.place <= to + 24000)
                range = {std::min<double>(range.first, q.*figure), std::max<double>(range.second, q.*figure)};
        return range;
    };
    const ByPlace in = by_place(heard[0]), at_phones = by_place(heard[1]), at_vmic = by_place(heard[2]);
    constexpr std::uint64_t kLength = 14400;
    std::size_t bursts[2] = {0, 0};
    double least_hear = 1e9;
    for (const std::uint64_t at : onsets(in, 48000)) {
        for (const auto& [out, figure, what, n] : {std::tuple{&at_vmic, &Poll::mic, "the mic figure", &bursts[0]},
                                                   std::tuple{&at_phones, &Poll::hear, "hear myself's figure", &bursts[1]}}) {
            const auto d = delay_of(in, *out, at, kLength, 2400);
            if (!d) continue;
            ++*n;
            const double measured = static_cast<double>(*d) / 48.0;
            const auto [lo, hi] = reported(at, at + kLength, figure);
            std::printf("%s: %s measured %.2f ms with no loop, reported %.2f-%.2f\n", c.what, what, measured, lo, hi);
            EXPECT_GE(measured, lo - 1.0) << what;
            EXPECT_LE(measured, hi + 1.0) << what;
            if (figure == &Poll::hear) least_hear = std::min(least_hear, measured);
        }
    }
    // The default monitor (Low latency) plays the cycle the chain made: under the page's red
    // line of 30 ms with the chain's own look-ahead of 12.42 ms, where its way stood at its
    // least (a cycle a wait of the graph had it keep comes back down over the run).
    const auto [lowest, highest] = std::minmax_element(
        polls.begin(), polls.end(), [](const Poll& a, const Poll& b) { return a.hear < b.hear; });
    if (highest->hear - lowest->hear <= 0.5f)
        EXPECT_LT(least_hear, 30.0) << "hear myself's way";
    else
        std::printf("%s: hear myself's way was on its way back down from a wait\n", c.what);
    std::printf("%s: %llu dropouts\n", c.what, static_cast<unsigned long long>(polls.back().dropouts));
    EXPECT_TRUE(bursts[0] > 0 && bursts[1] > 0) << "no burst was recorded";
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
