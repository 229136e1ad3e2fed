// The mic's and hear myself's figures on a private PipeWire against the delays measured
// with no loop: one node takes what the microphone hears (its sink's monitor), the
// monitor's sink and the virtual mic in the same cycle (a virtual source of three channels
// linked by hand, recorded by a native recorder), so the lag between its channels is each
// path's own, whatever the recorder misses. The microphone drives the graph, as a sound
// card does (handing on in each cycle what it took in during the one before), and the
// monitor's sink follows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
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
#include "engine_pulse/loop_delay.hpp"
#include "engine_pulse/loop_rig.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;

constexpr const char* kProbe = "bnk_probe";
constexpr std::size_t kProbeChannels = 3;  // what the microphone hears, the monitor's sink, the virtual mic

// The frames of a WAV file of 32-bit floats, interleaved; a header the recorder had no
// time to finish still leaves the data up to the end of the file.
std::vector<float> wav_floats(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            const std::size_t from = at + 8, n = (bytes.size() - from) / sizeof(float);
            std::vector<float> out(n);
            std::memcpy(out.data(), bytes.data() + from, n * sizeof(float));
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}

// One channel of an interleaved recording.
std::vector<float> channel(const std::vector<float>& frames, std::size_t c) {
    std::vector<float> out;
    out.reserve(frames.size() / kProbeChannels);
    for (std::size_t i = c; i < frames.size(); i += kProbeChannels) out.push_back(frames[i]);
    return out;
}

// The lag (frames) within [0, most) at which `later` from `at` best matches `ref` from
// `at`, over `length` frames; none where `later` is silent there.
std::optional<std::size_t> lag_of(const std::vector<float>& ref, const std::vector<float>& later, std::size_t at,
                                  std::size_t length, std::size_t most) {
    if (at + length + most > later.size() || at + length > ref.size()) return std::nullopt;
    double best = 0.0;
    std::optional<std::size_t> found;
    for (std::size_t l = 0; l < most; ++l) {
        double dot = 0.0, energy = 0.0;
        for (std::size_t k = 0; k < length; ++k) {
            const double y = later[at + l + k];
            dot += y * ref[at + k];
            energy += y * y;
        }
        const double score = energy > 0.0 ? dot / std::sqrt(energy) : 0.0;
        if (score > best) best = score, found = l;
    }
    return found;
}

// The frames at which each burst starts on the microphone's channel (a rise out of
// silence at least `apart` frames after the last).
std::vector<std::size_t> onsets(const std::vector<float>& mic, std::size_t apart) {
    std::vector<std::size_t> out;
    std::size_t quiet = apart;
    for (std::size_t i = 0; i < mic.size(); ++i) {
        if (std::fabs(mic[i]) > 0.02f) {
            if (quiet >= apart) out.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return out;
}

// One status poll: both figures and the dropouts so far.
struct Poll {
    float mic = 0.0f, hear = 0.0f;
    std::uint64_t xruns = 0;
};

// (Of the graph only: an entry of the PipeWire runs.)
class GraphFigures : public ::testing::TestWithParam<ServerKind> {};

TEST_P(GraphFigures, BothAreTheDelaysMeasuredWithTheMonitorOnAFollowingSink) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    auto speech = loop::speech(daemon.dir);
    ASSERT_FALSE(speech.empty()) << "espeak-ng made no speech (Debian package espeak-ng)";
    const std::string cli = find_program("pw-cli"), link = find_program("pw-link"), record = find_program("pw-record");
    if (record.empty()) GTEST_SKIP() << "pw-record is missing (Debian package pipewire-bin)";

    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    engine::EngineParams p = loop_params();
    ASSERT_EQ(p.sidetone.mode, "processed");
    p.muted = false;
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    struct Stopper {
        engine::EngineShared& e;
        ~Stopper() { engine::stop_engine(e); }
    } stopper{*engine};

    // The probe, below the microphone as a driver, and its three links.
    run_argv({cli, "-r", daemon.graph_socket(), "create-node", "adapter",
              cat({"{ factory.name=support.null-audio-sink node.name=", kProbe,
                   " media.class=Audio/Source/Virtual priority.driver=1 audio.position=[ FL FR FC ] audio.rate=48000 "
                   "object.linger=true }"})});
    const std::string mic_source(pulse::kMicSource);
    const std::pair<std::string, std::string> links[] = {
        {cat({kToneSink, ":monitor_FL"}), cat({kProbe, ":input_FL"})},
        {"bnk_test_out:monitor_FL", cat({kProbe, ":input_FR"})},
        {mic_source + ":capture_FL", cat({kProbe, ":input_FC"})}};
    for (const auto& [from, to] : links)
        ASSERT_TRUE(eventually(
            [&] {
                run_argv({link, "-r", daemon.graph_socket(), from, to});
                return run_argv({link, "-r", daemon.graph_socket(), "-l"}).find(to) != std::string::npos;
            },
            10s))
            << from << " could not be linked to " << to << "; ports: "
            << run_argv({link, "-r", daemon.graph_socket(), "-o"});

    // Both figures known before the first burst.
    ASSERT_TRUE(eventually(
        [&] {
            const auto s = engine::engine_build_status(*engine);
            return s.latencyMs > 0.0f && s.sidetone && s.sidetone->latencyMs > 0.0f;
        },
        20s))
        << "the figures were never known";

    const std::string wav = daemon.dir + "/probe.wav";
    pid_t recorder = spawn({record, "-R", daemon.graph_socket(), "--target", kProbe, "--rate", "48000", "--channels",
                            std::to_string(kProbeChannels), "--channel-map", "FL,FR,FC", "--format", "f32", wav});
    // A burst every two seconds into the microphone's sink, played by one player throughout.
    constexpr std::size_t kEvery = 96000;
    constexpr int kBursts = 12;
    std::vector<float> bursts(kEvery * kBursts, 0.0f);
    for (int b = 1; b < kBursts; ++b) std::copy(speech.begin(), speech.end(), bursts.begin() + b * kEvery);
    std::vector<float> stereo(bursts.size() * 2);
    for (std::size_t i = 0; i < bursts.size(); ++i) stereo[2 * i] = stereo[2 * i + 1] = bursts[i];
    const std::string signal = daemon.dir + "/bursts.raw";
    std::ofstream(signal, std::ios::binary)
        .write(reinterpret_cast<const char*>(stereo.data()), static_cast<std::streamsize>(stereo.size() * sizeof(float)));
    pid_t player = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                          "--channels=2", "--device=" + std::string(kToneSink), "--client-name=Player", signal});
    std::vector<Poll> polls;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto next = t0; next < t0 + std::chrono::seconds(2 * kBursts + 1); next += 100ms) {
        std::this_thread::sleep_until(next);
        const auto s = engine::engine_build_status(*engine);
        polls.push_back({s.latencyMs, s.sidetone ? s.sidetone->latencyMs : 0.0f, s.xruns});
    }
    stop(player);
    stop(recorder);
    {
        std::lock_guard g(engine->lock);
        for (const auto* f : {engine->core.engine->output_figures.get(), engine->core.engine->monitor_figures.get()})
            std::printf("way %d frames: kept %u, the device's own %u\n", f->way.load(), f->level.load(), f->device.load());
    }
    const auto frames = wav_floats(wav);
    ASSERT_GT(frames.size(), 48000u * kProbeChannels) << "the recorder recorded nothing";
    const auto mic = channel(frames, 0), heard = channel(frames, 1), vmic = channel(frames, 2);

    // On the graph a late block is a hole of silence at its place, never a move of the
    // way: the figures stand still through dropouts, and every burst has the way's lags.
    float mic_lo = 1e9f, mic_hi = 0.0f, hear_lo = 1e9f, hear_hi = 0.0f;
    for (const auto& poll : polls) {
        mic_lo = std::min(mic_lo, poll.mic), mic_hi = std::max(mic_hi, poll.mic);
        hear_lo = std::min(hear_lo, poll.hear), hear_hi = std::max(hear_hi, poll.hear);
    }
    EXPECT_LE(mic_hi - mic_lo, 0.5f) << "the mic figure moved";
    EXPECT_LE(hear_hi - hear_lo, 0.5f) << "hear myself's figure moved";
    std::vector<double> mic_ms, hear_ms;
    for (const std::size_t at : onsets(mic, 48000)) {
        const auto v = lag_of(mic, vmic, at, 14400, 2400);
        const auto h = lag_of(mic, heard, at, 14400, 2400);
        if (v) mic_ms.push_back(static_cast<double>(*v) / 48.0);
        if (h) hear_ms.push_back(static_cast<double>(*h) / 48.0);
    }
    ASSERT_FALSE(mic_ms.empty() || hear_ms.empty()) << "no burst was recorded";
    const double mic_fig = 0.5 * (mic_lo + mic_hi), hear_fig = 0.5 * (hear_lo + hear_hi);
    std::printf("measured with no loop: mic %.2f-%.2f ms (reported %.2f), hear myself %.2f-%.2f ms (reported %.2f), "
                "%zu bursts, %llu dropouts in all\n",
                *std::min_element(mic_ms.begin(), mic_ms.end()), *std::max_element(mic_ms.begin(), mic_ms.end()),
                mic_fig, *std::min_element(hear_ms.begin(), hear_ms.end()),
                *std::max_element(hear_ms.begin(), hear_ms.end()), hear_fig, hear_ms.size(),
                static_cast<unsigned long long>(polls.back().xruns));
    for (double m : mic_ms) EXPECT_NEAR(m, mic_fig, 1.0) << "the mic figure";
    for (double h : hear_ms) EXPECT_NEAR(h, hear_fig, 1.0) << "hear myself's figure";
}

INSTANTIATE_TEST_SUITE_P(Servers, GraphFigures, ::testing::Values(ServerKind::PipeWire),
                         [](const auto& info) { return std::string(server_name(info.param)); });

}  // namespace
}  // namespace bnk::test
