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
#include "engine/status.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/busy_loops_env.hpp"
#include "platform_pulse/daemon.hpp"
#include "platform_pulse/streams.hpp"
#include "engine_pulse/loop_delay.hpp"
#include "engine_pulse/loop_rig.hpp"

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
    p.muted = false;
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);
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

    // Both figures known before the first burst.
    ASSERT_TRUE(eventually(
        [&] {
            drain();
            const auto s = engine::engine_build_status(*engine);
            return s.latencyMs > 0.0f && s.sidetone && s.sidetone->latencyMs > 0.0f;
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
    // On the graph a late block is a hole of silence at its place, never a move of the way:
    // the figures stand still through dropouts, and every burst has the way's delays.
    float mic_lo = 1e9f, mic_hi = 0.0f, hear_lo = 1e9f, hear_hi = 0.0f;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto next = t0; next < t0 + std::chrono::seconds(2 * kBursts + 1); next += 100ms) {
        while (std::chrono::steady_clock::now() < next) {
            rec[0].event->wait(20ms);
            drain();
        }
        const auto s = engine::engine_build_status(*engine);
        const float hear = s.sidetone ? s.sidetone->latencyMs : 0.0f;
        mic_lo = std::min(mic_lo, s.latencyMs), mic_hi = std::max(mic_hi, s.latencyMs);
        hear_lo = std::min(hear_lo, hear), hear_hi = std::max(hear_hi, hear);
    }
    stop(player);
    const auto dropouts = engine::engine_build_status(*engine).xruns;
    EXPECT_LE(mic_hi - mic_lo, 0.5f) << "the mic figure moved";
    EXPECT_LE(hear_hi - hear_lo, 0.5f) << "hear myself's figure moved";

    const ByPlace in = by_place(heard[0]), at_phones = by_place(heard[1]), at_vmic = by_place(heard[2]);
    std::vector<double> mic_ms, hear_ms;
    for (const std::uint64_t at : onsets(in, 48000)) {
        if (const auto d = delay_of(in, at_vmic, at, 14400, 2400)) mic_ms.push_back(static_cast<double>(*d) / 48.0);
        if (const auto d = delay_of(in, at_phones, at, 14400, 2400)) hear_ms.push_back(static_cast<double>(*d) / 48.0);
    }
    ASSERT_FALSE(mic_ms.empty() || hear_ms.empty()) << "no burst was recorded";
    const double mic_fig = 0.5 * (mic_lo + mic_hi), hear_fig = 0.5 * (hear_lo + hear_hi);
    std::printf("%s: measured with no loop: mic %.2f-%.2f ms (reported %.2f), hear myself %.2f-%.2f ms (reported %.2f), "
                "%zu bursts, %llu dropouts\n",
                c.what, *std::min_element(mic_ms.begin(), mic_ms.end()), *std::max_element(mic_ms.begin(), mic_ms.end()),
                mic_fig, *std::min_element(hear_ms.begin(), hear_ms.end()),
                *std::max_element(hear_ms.begin(), hear_ms.end()), hear_fig, hear_ms.size(),
                static_cast<unsigned long long>(dropouts));
    for (double m : mic_ms) EXPECT_NEAR(m, mic_fig, 1.0) << "the mic figure";
    for (double h : hear_ms) EXPECT_NEAR(h, hear_fig, 1.0) << "hear myself's figure";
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
