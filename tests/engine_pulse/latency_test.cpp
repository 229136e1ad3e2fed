// What the engine says of its voice path on real sound servers, PulseAudio and PipeWire,
// each private to the test, against what is measured from outside:
// - the level keeper of a virtual mic on the capture's own clock settles once at the start
//   and drops or repeats nothing in the minute after, and after a dropout no more than its
//   own rates allow;
// - the latency the status reports is the delay the voice takes from the microphone to
//   the output, measured by sending the output back into the microphone's sink, in bypass
//   and with the default chain, and it moves when the safety buffer does; hear myself's
//   figure likewise, to 2 ms.
// A dropout (a stall of a loaded machine) is counted and allowed for, never silent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "engine/stream/render_level.hpp"
#include "engine/stream/stream_capture_runner.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/busy_loops_env.hpp"
#include "platform_pulse/daemon.hpp"
#include "engine_pulse/kept.hpp"
#include "engine_pulse/loop_delay.hpp"
#include "engine_pulse/voice_signal.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;

std::shared_ptr<pulse::PulseAudioSystem> backend(const Daemon& daemon) {
    ::setenv("XDG_CONFIG_HOME", (daemon.dir + "/config").c_str(), 1);
    pulse::PulseOptions o;
    o.server = daemon.server;
    auto audio = std::make_shared<pulse::PulseAudioSystem>(o);
    return audio->wait_connected(5s) ? audio : nullptr;
}

class Latency : public ::testing::TestWithParam<ServerKind> {};

// A voice into the microphone before the program starts, the virtual mic as the output:
// one clock on PipeWire; on PulseAudio two null sinks, whose timers keep together while
// the latencies their clients ask for stay. For a minute from the start the keeper settled
// once (one correction at most) and moved nothing in one go after it; on one clock it
// follows no drift and slips nothing; a dropout it had to count may leave it putting back
// margin at its own rate, and sinks that parted are followed at theirs, a frame at a time:
// never more slips in a second than those rates.
TEST_P(Latency, AVirtualMicOnTheCapturesClockSettlesOnceAndSlipsNothing) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    const std::string signal = daemon.dir + "/signal.raw";
    voice::write_raw_stereo(signal, 80.0);
    pid_t player = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                          "--channels=2", "--device=" + std::string(kToneSink), "--client-name=Player", signal});
    auto audio = backend(daemon);
    ASSERT_TRUE(audio);
    engine::EngineParams p;
    p.inputDevice = "Test Mic";
    p.outputDevice = std::string(pulse::kMicFeedName);
    p.buffer.autoTune = false;
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    Kept k;
    std::uint64_t slipped = 0, most_in_a_second = 0;
    float most_drift = 0.0f;
    for (auto next = std::chrono::steady_clock::now() + 1s, until = next + 59s; next <= until; next += 1s) {
        std::this_thread::sleep_until(next);
        k = kept(*engine);
        most_in_a_second = std::max<std::uint64_t>(most_in_a_second, k.dropped + k.repeated - slipped);
        slipped = k.dropped + k.repeated;
        most_drift = std::max(most_drift, std::fabs(k.drift));
    }
    const auto status = engine::engine_build_status(*engine);
    engine::stop_engine(*engine);
    stop(player);
    std::printf("on %s: %llu corrections, %llu frames dropped, %llu repeated (at most %llu in a second), %llu dropouts, "
                "drift %.2f\n",
                server_name(GetParam()), static_cast<unsigned long long>(k.corrections),
                static_cast<unsigned long long>(k.dropped), static_cast<unsigned long long>(k.repeated),
                static_cast<unsigned long long>(most_in_a_second), static_cast<unsigned long long>(k.dropouts), k.drift);
    EXPECT_TRUE(status.running) << status.error.value_or("");
    ASSERT_GT(k.level, 0u) << "the output kept no level: no audio reached it";
    EXPECT_LE(k.corrections, engine::RenderLevel::kSettleCorrections);
    // Every slip at the keeper's own rates: the margin it puts back and the drift it follows.
    EXPECT_LE(most_in_a_second, engine::RenderLevel::kFastRate + static_cast<std::uint64_t>(std::ceil(most_drift)) + 1);
    EXPECT_LE(most_drift, engine::RenderLevel::kMaxDrift);
    // On one clock, without a dropout, nothing at all. (PulseAudio's two null sinks may part,
    // their timers' rates moving with the latencies their clients ask for, and the keeper
    // follows them at its rate.)
    if (k.dropouts == 0 && GetParam() == ServerKind::PipeWire) {
        EXPECT_EQ(most_drift, 0.0f);
        EXPECT_EQ(k.dropped + k.repeated, 0u);
    }
}

// The delay of one trip from the microphone to the output and back in, measured with a
// burst of speech, beside the latency the status reported just before and after it.
struct Trip {
    double measured_ms = 0.0;
    double reported_ms = 0.0;
    double level_ms = 0.0;   // what the output's keeper kept ahead of each block
    double target_ms = 0.0;  // and what it aims at
};

class Loop {
public:
    Loop(std::shared_ptr<pulse::PulseAudioSystem> audio, const Daemon& daemon, std::vector<float> voice)
        : audio_(std::move(audio)), daemon_(daemon), voice_(std::move(voice)) {
        std::vector<float> file(96000, 0.0f);
        std::copy(voice_.begin(), voice_.end(), file.begin() + 24000);
        burst_samples_ = std::move(file);
        recorder_ = std::thread([this] {
            engine::AppendSink sink(heard_);
            (void)engine::run_capture_stream(*audio_, "Test Mic", stop_, sink);
        });
        // One player for every burst, playing silence in between: a player that joins the
        // graph for each burst (a new link to the microphone's sink) may cost the nodes there
        // a cycle, which is counted as a dropout, and the burst would be no measure.
        fifo_ = daemon.dir + "/burst.fifo";
        ::mkfifo(fifo_.c_str(), 0600);
        player_ = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                         "--latency-msec=20", "--device=" + std::string(kToneSink), fifo_});
        // (Opened for reading too, so that it neither waits for the player nor breaks when
        // the player ends first.)
        feed_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
        feeder_ = std::thread([this] {
            const std::vector<float> quiet(480, 0.0f);
            auto put = [&](const std::vector<float>& v) {
                const auto* p = reinterpret_cast<const char*>(v.data());
                for (std::size_t left = v.size() * sizeof(float); left > 0 && !stop_.load();) {
                    const auto n = ::write(feed_, p, left);
                    if (n <= 0) return;
                    p += n;
                    left -= static_cast<std::size_t>(n);
                }
            };
            while (!stop_.load() && feed_ >= 0) {
                if (burst_wanted_.exchange(false)) put(burst_samples_);
                put(quiet);
            }
        });
    }
    ~Loop() {
        stop_ = true;
        recorder_.join();
        stop(player_);
        // A write blocked on the full pipe goes on once room is made, and finds the stop.
        if (feed_ >= 0) {
            ::fcntl(feed_, F_SETFL, ::fcntl(feed_, F_GETFL) | O_NONBLOCK);
            std::vector<char> drain(65536);
            while (::read(feed_, drain.data(), drain.size()) > 0) {
            }
        }
        feeder_.join();
        if (feed_ >= 0) ::close(feed_);
    }

    // One burst while the engine runs (muted in between, so that what went round before
    // has died away) round the virtual mic or round hear myself (`monitor`); none when the
    // figure moved under it, a dropout cut into it (a gap the device left adds to the way,
    // and a burst with a gap in it is no measure) or the trip found is one the path cannot
    // have.
    std::optional<Trip> trip(engine::EngineShared& engine, bool monitor = false) {
        const auto figure = [monitor](const engine::EngineStatus& s) {
            return monitor ? (s.sidetone ? s.sidetone->latencyMs : 0.0f) : s.latencyMs;
        };
        // The level up to the keeper's target: a margin the server took under load is put
        // back at the keeper's own rate first.
        if (!eventually(
                [&] {
                    const auto k = kept(engine, monitor);
                    return k.level > 0 && k.level + engine::RenderLevel::kBand >= k.target &&
                           figure(engine::engine_build_status(engine)) > 0.0f;
                },
                60s)) {
            std::printf("  no measure: the level never came up to its target\n");
            return std::nullopt;
        }
        if (!engine::set_engine_param(engine, "muted", nlohmann::json(false), true)) return std::nullopt;
        std::this_thread::sleep_for(300ms);
        const auto before = engine::engine_build_status(engine);
        std::size_t from;
        {
            std::lock_guard g(heard_->m);
            from = heard_->samples.size();
        }
        burst_wanted_ = true;
        std::this_thread::sleep_for(2500ms);
        const auto after = engine::engine_build_status(engine);
        (void)engine::set_engine_param(engine, "muted", nlohmann::json(true), true);
        std::vector<float> got;
        {
            std::lock_guard g(heard_->m);
            got.assign(heard_->samples.begin() + static_cast<std::ptrdiff_t>(from), heard_->samples.end());
        }
        // A server's silent miss is told by the keeper only once the level stayed off for
        // its windows: the dropouts are read again after them.
        std::this_thread::sleep_for(engine::RenderLevel::kWindow * (engine::RenderLevel::kPersist + 1));
        const auto settled = engine::engine_build_status(engine);
        // Each burst that is no measure says why, for a run that found none.
        if (settled.xruns != before.xruns || std::fabs(figure(after) - figure(before)) > 2.5f) {
            std::printf("  no measure: %llu dropouts, the figure %.2f -> %.2f ms\n",
                        static_cast<unsigned long long>(settled.xruns - before.xruns), figure(before), figure(after));
            return std::nullopt;
        }
        const auto k = kept(engine, monitor);
        const auto played = loop::played_at(got, 0, 96000, voice_);
        // A keeper's level comes on top of the block; the delay a graph's node keeps holds it.
        const std::size_t block = audio_->streams_in_graph() ? 0 : engine::ENGINE_BLOCK_FRAMES;
        const auto back = loop::possible_return(got, played, voice_, block + k.level);
        if (!back) {
            std::printf("  no measure: the trip found %zu frames, under the block and level %zu\n",
                        loop::first_return(got, played, voice_), block + k.level);
            return std::nullopt;
        }
        return Trip{static_cast<double>(*back) / 48.0, 0.5 * (figure(before) + figure(after)), k.level / 48.0,
                    k.target / 48.0};
    }

private:
    std::shared_ptr<pulse::PulseAudioSystem> audio_;
    const Daemon& daemon_;
    std::vector<float> voice_;
    std::vector<float> burst_samples_;
    std::string fifo_;
    pid_t player_ = -1;
    std::atomic<bool> burst_wanted_{false};
    int feed_ = -1;
    std::thread feeder_;
    std::shared_ptr<engine::SharedSamples> heard_ = std::make_shared<engine::SharedSamples>();
    std::atomic<bool> stop_{false};
    std::thread recorder_;
};

// The output plays into the sink the microphone hears. Within 5 ms of the measured trip,
// in bypass and with the default chain, and a larger safety buffer is a longer trip and a
// larger figure alike.
TEST_P(Latency, TheReportedLatencyIsTheDelayMeasured) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    auto voice = loop::speech(daemon.dir);
    ASSERT_FALSE(voice.empty()) << "espeak-ng made no speech (Debian package espeak-ng)";
    auto audio = backend(daemon);
    ASSERT_TRUE(audio);
    Loop loop(audio, daemon, voice);
    struct Case {
        const char* what;
        bool bypass;
        std::uint32_t safety_ms;
    } cases[] = {{"defaults", false, 0}, {"bypass", true, 0}, {"a safety buffer of 20 ms", false, 20}};
    std::vector<Trip> trips;
    std::vector<std::uint64_t> case_dropouts;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        engine::EngineParams p;
        p.inputDevice = "Test Mic";
        p.outputDevice = "Test Tone Sink";
        p.bypass = c.bypass;
        p.buffer.safetyMs = c.safety_ms;
        p.buffer.autoTune = false;
        p.muted = true;
        // Bursts until one is not cut into by a dropout (a loaded machine's stall).
        std::optional<Trip> trip;
        auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);
        auto started = engine::start_engine(*engine);
        ASSERT_TRUE(started) << started.error();
        // Past the settling and into the keeper's windows.
        std::this_thread::sleep_for(engine::RenderLevel::kSettleLimit);
        int bursts = 0;
        for (; bursts < 10 && !trip; ++bursts) trip = loop.trip(*engine);
        const auto dropouts = engine::engine_build_status(*engine).xruns;
        engine::stop_engine(*engine);
        ASSERT_TRUE(trip) << "every burst met a dropout or a moving figure";
        std::printf("on %s, %s: %d bursts, %llu dropouts\n", server_name(GetParam()), c.what, bursts,
                    static_cast<unsigned long long>(dropouts));
        std::printf("on %s, %s: measured %.2f ms, reported %.2f ms, level %.2f ms\n", server_name(GetParam()), c.what,
                    trip->measured_ms, trip->reported_ms, trip->level_ms);
        EXPECT_NEAR(trip->reported_ms, trip->measured_ms, 5.0);
        trips.push_back(*trip);
        case_dropouts.push_back(dropouts);
    }
    // 20 ms of safety buffer: the keeper aims above it, the level keeps it (15 ms more than
    // the half period it keeps without), and the figure, within 5 ms of the trip in each
    // case, follows. (A dropout leaves the level off its target until the keeper moved it
    // back at its own rate, and a gap it left is in the trip until given back: the cases'
    // trips themselves are not compared, and the level only in a run without one.)
    EXPECT_GE(trips[2].target_ms, 20.0);
    if (case_dropouts[2] == 0) {
        EXPECT_GE(trips[2].level_ms, 20.0);
    }
}

// Hear myself: the monitor plays into the sink the microphone hears (the virtual mic
// plays elsewhere). Its figure, the way both servers' timing tells and the processed
// tap's look-ahead, is within 2 ms of the trip measured.
TEST_P(Latency, TheHearMyselfFigureIsTheDelayMeasured) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    auto voice = loop::speech(daemon.dir);
    ASSERT_FALSE(voice.empty()) << "espeak-ng made no speech (Debian package espeak-ng)";
    auto audio = backend(daemon);
    ASSERT_TRUE(audio);
    Loop loop(audio, daemon, voice);
    engine::EngineParams p;
    p.inputDevice = "Test Mic";
    p.outputDevice = "Test Output";
    p.monitorDevice = "Test Tone Sink";
    ASSERT_EQ(p.sidetone.mode, "processed");
    p.buffer.autoTune = false;
    p.muted = true;
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    std::optional<Trip> trip;
    int bursts = 0;
    for (; bursts < 10 && !trip; ++bursts) trip = loop.trip(*engine, true);
    const auto dropouts = engine::engine_build_status(*engine).xruns;
    engine::stop_engine(*engine);
    ASSERT_TRUE(trip) << "every burst met a dropout or a moving figure";
    std::printf("on %s, hear myself: %d bursts, %llu dropouts; measured %.2f ms, reported %.2f ms, level %.2f ms\n",
                server_name(GetParam()), bursts, static_cast<unsigned long long>(dropouts), trip->measured_ms,
                trip->reported_ms, trip->level_ms);
    EXPECT_NEAR(trip->reported_ms, trip->measured_ms, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Servers, Latency, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(server_name(info.param)); });

}  // namespace
}  // namespace bnk::test
