// The speakers chain against private sound servers: a player plays into the product's
// speakers null sink, the chain captures that sink's monitor, processes the sound and
// plays it on another null sink, whose monitor this test records.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>

#include "engine/glitch_log.hpp"
#include "engine/output/cells.hpp"
#include "engine/output/params.hpp"
#include "engine/output/rt_params.hpp"
#include "engine/output/run.hpp"
#include "engine/stream/render_level.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "engine_pulse/loop_delay.hpp"
#include "engine_pulse/voice_signal.hpp"
#include "platform_pulse/busy_loops_env.hpp"
#include "platform_pulse/daemon.hpp"

namespace bnk::engine::output {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;
using Clock = std::chrono::steady_clock;

constexpr const char* kTestOutput = "Test Output";

// A 16-bit stereo WAV: 0.5 s of silence, then a 1 kHz tone of peak 0.5.
std::string write_tone(const std::string& dir, double seconds) {
    const std::string path = dir + "/tone.wav";
    const std::uint32_t frames = static_cast<std::uint32_t>(48000 * (0.5 + seconds));
    std::vector<std::int16_t> pcm(2 * frames, 0);
    for (std::uint32_t i = 24000; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(
            std::lround(0.5 * 32767.0 * std::sin(2.0 * std::numbers::pi * 1000.0 * (i - 24000) / 48000.0)));
        pcm[2 * i] = pcm[2 * i + 1] = v;
    }
    test::write_wav_stereo16(path, pcm);
    return path;
}

// The left channel of a loopback capture, with the arrival time of each packet.
struct Take {
    SharedStream stream;
    std::shared_ptr<platform::CaptureService> capture;
    std::vector<float> left;
    std::vector<std::pair<std::size_t, Clock::time_point>> arrivals;

    void drain() {
        std::vector<float> l(8192), r(8192);
        while (true) {
            auto n = capture->next_packet_size();
            if (!n || *n == 0) return;
            auto p = capture->get_buffer();
            if (!p) return;
            const auto got = deinterleave_stereo(p->data, stream.format, p->frames, l, r);
            arrivals.emplace_back(left.size(), Clock::now());
            left.insert(left.end(), l.begin(), l.begin() + static_cast<std::ptrdiff_t>(got));
            (void)capture->release_buffer(p->frames);
        }
    }
    std::optional<std::size_t> first_above(float level) const {
        for (std::size_t i = 0; i < left.size(); ++i)
            if (std::fabs(left[i]) > level) return i;
        return std::nullopt;
    }
    std::optional<Clock::time_point> onset(float level) const {
        const auto i = first_above(level);
        if (!i) return std::nullopt;
        for (auto it = arrivals.rbegin(); it != arrivals.rend(); ++it)
            if (it->first <= *i) return it->second;
        return std::nullopt;
    }
};

class SpeakersOnPulse : public test::DaemonSuite {
protected:
    void SetUp() override {
        BNK_REQUIRE_SERVER(daemon->failure);
        audio = client();
        ASSERT_TRUE(audio->connected());
    }

    Take record(const std::string& endpoint) {
        Take t;
        auto ep = output_lookup_endpoint(*audio, endpoint);
        EXPECT_TRUE(ep) << ep.error();
        if (!ep) return t;
        auto s = output_open_stream(*audio, *ep, true, 3);
        EXPECT_TRUE(s) << s.error();
        if (!s) return t;
        t.stream = std::move(*s);
        t.capture = *t.stream.client->capture_service();
        EXPECT_TRUE(t.stream.client->start());
        return t;
    }

    std::shared_ptr<pulse::PulseAudioSystem> audio;
};

TEST_F(SpeakersOnPulse, PlayedIntoTheSpeakersSinkComesOutProcessed) {
    OutputParams params;
    params.chain.trimDb = -6.0f;
    OutputRunSetup setup;
    setup.source = std::string(pulse::kSpeakersName);
    setup.output = kTestOutput;
    setup.first = build_output_rt_params(params, false, 0.0f);
    auto run = OutputRun::start(audio, std::move(setup));
    ASSERT_TRUE(run) << run.error();

    Take at_source = record(std::string(pulse::kSpeakersName));
    Take at_output = record(kTestOutput);
    ASSERT_TRUE(at_source.capture && at_output.capture);

    const std::string file = write_tone(daemon->dir, 3.0);
    pid_t player = test::spawn({test::find_program("paplay"), "--device=" + std::string(pulse::kSpeakersSink),
                                "--latency-msec=20", file});
    ASSERT_GT(player, 0);
    const auto until = Clock::now() + 4500ms;
    while (Clock::now() < until) {
        at_source.stream.event->wait(20ms);
        at_source.drain();
        at_output.drain();
    }
    test::stop(player);

    const auto t_in = at_source.onset(0.2f);
    const auto t_out = at_output.onset(0.1f);
    ASSERT_TRUE(t_in) << "no tone in the speakers sink";
    ASSERT_TRUE(t_out) << "no tone at the output; " << at_output.left.size() << " samples recorded";
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(*t_out - *t_in).count();
    EXPECT_GE(latency, 0);
    EXPECT_LE(latency, 250) << "source to output took too long";

    // Trimmed by 6 dB: peak 0.5 comes out at about 0.25.
    const std::size_t from = *at_output.first_above(0.1f) + 9600;
    ASSERT_GT(at_output.left.size(), from + 48000);
    float peak = 0.0f;
    for (std::size_t i = from; i < from + 48000; ++i) peak = std::max(peak, std::fabs(at_output.left[i]));
    EXPECT_NEAR(peak, 0.5f * 0.501f, 0.02f);

    EXPECT_TRUE((*run)->live()) << (*run)->objects().error().value_or("");
    (*run)->stop();
    EXPECT_FALSE((*run)->objects().error());
}

TEST_F(SpeakersOnPulse, AMissingDeviceIsNamed) {
    OutputRunSetup setup;
    setup.source = "No Such Sink";
    setup.output = kTestOutput;
    auto run = OutputRun::start(audio, std::move(setup));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error(), "Audio device \"No Such Sink\" was not found. Is it connected and enabled?");
}

// Every loss of the speakers chain's output in the glitch log, so far (its late wakes
// apart).
std::uint64_t output_glitches() {
    std::uint64_t n = 0;
    for (std::uint8_t kind = 0; kind < glitch::kKinds; ++kind)
        if (kind != glitch::kLate) n += glitch::glitch_count(kGlitchOutput, kind);
    return n;
}

// The late wakes of the chain's threads (a stall of the machine), so far.
std::uint64_t stalls_so_far() {
    return glitch::glitch_count(kGlitchSource, glitch::kLate) + glitch::glitch_count(kGlitchOutput, glitch::kLate);
}

// While a sound server's render level settles after a start it corrects in one go, up to
// this many times (see the voice path's test).
constexpr std::size_t kCorrections = RenderLevel::kSettleCorrections;

class SpeakersStart : public ::testing::TestWithParam<test::ServerKind> {};

// Started while an app already plays, the chain's output carries the processed sound
// without a gap of its own: the output does not run dry before the source's blocks come
// (nothing is counted as lost that a stall of the machine, a late wake of the chain's
// threads, or a miss of the server's own does not explain), and nothing moves it beyond the render
// level's settling (a correction in one go: a stretch of silence and a step of the delay
// after it) and what the counted losses explain.
// (The sound has been there since before the start, so a gap would be the start's own.)
TEST_P(SpeakersStart, ACleanStartWithTheSoundAlreadyPlaying) {
    test::Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    if (test::find_program("parecord").empty()) GTEST_SKIP() << "parecord is not installed (Debian package pulseaudio-utils)";
    pulse::PulseOptions o;
    o.server = daemon.server;
    auto audio = std::make_shared<pulse::PulseAudioSystem>(o);
    ASSERT_TRUE(audio->wait_connected(5s));
    ASSERT_TRUE(test::eventually([&] { return output_endpoint_id(*audio, pulse::kSpeakersName).has_value(); }));

    const std::string signal = daemon.dir + "/signal.raw";
    test::voice::write_raw_stereo(signal, 10.0);
    pid_t player = test::spawn({test::find_program("pacat"), "--playback", "--raw", "--format=float32le",
                                "--rate=48000", "--channels=2", "--device=" + std::string(pulse::kSpeakersSink),
                                "--client-name=Player", signal});
    ASSERT_GT(player, 0);
    struct Ender {
        pid_t& p;
        ~Ender() { test::stop(p); }
    } ender{player};
    ASSERT_TRUE(test::eventually([&] { return test::stream_device_of(player, "sink") == pulse::kSpeakersSink; }))
        << "the player did not start";
    // Short fragments: a recorder ended by a signal loses what it was not handed yet.
    test::Recording heard(std::string(pulse::kSpeakersSink) + ".monitor", daemon.dir + "/source.raw", {"--latency-msec=5"});
    test::Recording out("bnk_test_out.monitor", daemon.dir + "/output.raw", {"--latency-msec=5"});

    OutputParams params;
    params.chain.trimDb = -6.0f;
    OutputRunSetup setup;
    setup.source = std::string(pulse::kSpeakersName);
    setup.output = kTestOutput;
    setup.first = build_output_rt_params(params, false, 0.0f);
    const auto glitches_from = output_glitches();
    const auto late_from = stalls_so_far();
    auto run = OutputRun::start(audio, std::move(setup));
    ASSERT_TRUE(run) << run.error();
    const auto until = Clock::now() + 4s;
    while (Clock::now() < until && (*run)->live()) std::this_thread::sleep_for(100ms);
    const auto dropouts = (*run)->objects().xruns();
    const auto missed = (*run)->render_figures().missed.load();
    (*run)->stop();
    out.finish();
    heard.finish();
    EXPECT_FALSE((*run)->objects().error()) << *(*run)->objects().error();

    const auto source = test::voice::analyse(test::voice::read_raw_left(heard.file), 1.0);
    // Steps of the delay are the settling's for its second and the way out of the output.
    const auto a = test::voice::analyse(test::voice::read_raw_left(out.file), std::pow(10.0, -6.0 / 20.0), 72000);
    std::printf("on %s: the source %s\nthe output %s\n", test::server_name(GetParam()), source.describe().c_str(),
                a.describe().c_str());
    ASSERT_TRUE(a.onset) << a.describe();
    EXPECT_NEAR(a.gain, std::pow(10.0, -6.0 / 20.0), 1e-4) << a.describe();
    EXPECT_GE(a.known, static_cast<std::size_t>(48000)) << a.describe();
    const auto counted = output_glitches() - glitches_from;
    const auto stalls = stalls_so_far() - late_from;
    // (A gap the server left in the output without a word is told by its level keeper.)
    EXPECT_LE(counted, stalls + missed) << "the output counted losses of its own at the start; " << dropouts << " dropouts";
    EXPECT_LE(a.silence_runs, source.silence_runs + kCorrections + (1 + kCorrections) * counted) << a.describe();
    EXPECT_LE(a.steps.size(), source.steps.size() + kCorrections + (1 + kCorrections) * counted) << a.describe();
}

// A plug-in rack that holds the chain's thread once, when asked: a stall of the machine.
class StallingRack final : public SpeakersRackNode {
public:
    explicit StallingRack(std::shared_ptr<std::atomic<bool>> stall) : stall_(std::move(stall)) {}
    void process(std::span<float>, std::span<float>, std::uint32_t) noexcept override {
        if (stall_->exchange(false)) std::this_thread::sleep_for(150ms);
    }

private:
    std::shared_ptr<std::atomic<bool>> stall_;
};

// A real gap is still counted: the chain's thread stalls for a moment while it plays, the
// output runs dry, and that is a dropout of the run and an underrun of the speakers output
// in the glitch log.
TEST_P(SpeakersStart, AGapOfTheSourceIsCounted) {
    test::Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    pulse::PulseOptions o;
    o.server = daemon.server;
    auto audio = std::make_shared<pulse::PulseAudioSystem>(o);
    ASSERT_TRUE(audio->wait_connected(5s));
    ASSERT_TRUE(test::eventually([&] { return output_endpoint_id(*audio, pulse::kSpeakersName).has_value(); }));
    OutputRunSetup setup;
    setup.source = std::string(pulse::kSpeakersName);
    setup.output = kTestOutput;
    setup.first = build_output_rt_params(OutputParams{}, false, 0.0f);
    auto stall = std::make_shared<std::atomic<bool>>(false);
    setup.rack = std::make_unique<StallingRack>(stall);
    auto run = OutputRun::start(audio, std::move(setup));
    ASSERT_TRUE(run) << run.error();
    // Past the first audio (on PulseAudio it comes about two seconds after the start: the
    // idle speakers sink renders that far ahead) and the render level's settling.
    const auto blocks_lately = [] { return speakers_heartbeat.load() + 100 >= process_stamp_ms(); };
    ASSERT_TRUE(test::eventually(blocks_lately, 10s)) << "the chain made no block";
    const auto audio_since = Clock::now();
    ASSERT_TRUE(test::eventually([&] { return blocks_lately() && Clock::now() - audio_since > RenderLevel::kSettleLimit + 500ms; }, 10s))
        << "the chain stopped making blocks";
    const auto underruns_from = glitch::glitch_count(kGlitchOutput, glitch::kUnderrun);
    const auto xruns_from = (*run)->objects().xruns();
    stall->store(true);
    EXPECT_TRUE(test::eventually([&] { return glitch::glitch_count(kGlitchOutput, glitch::kUnderrun) > underruns_from; }, 3s))
        << "the output ran dry and nothing was counted";
    EXPECT_GT((*run)->objects().xruns(), xruns_from);
    (*run)->stop();
}

// The chain's output played back into the speakers sink it listens to (through a sink of
// its own that hands all it is given on to the speakers sink, as the chain refuses its
// source as its output): a burst of speech comes back once per trip, and the first
// return's delay in a recording of that sink is the way from the source to the output.
// What the chain reports (the way both servers' timing of the loopback's stream and the
// output's tells, and the chain's look-ahead) is within 5 ms of it; a burst a dropout cut
// into is no measure, and the next is taken. On PulseAudio only: PipeWire's remapped sink
// is a loopback of its own whose buffer (10 ms here) no stream's timing tells.
TEST(SpeakersLatency, TheLatencyItReportsIsTheDelayMeasured) {
    test::Daemon daemon(test::ServerKind::PulseAudio);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    if (test::find_program("parecord").empty()) GTEST_SKIP() << "parecord is not installed (Debian package pulseaudio-utils)";
    const auto voice = test::loop::speech(daemon.dir);
    ASSERT_FALSE(voice.empty()) << "espeak-ng made no speech (Debian package espeak-ng)";
    std::vector<float> file(96000, 0.0f);
    std::copy(voice.begin(), voice.end(), file.begin() + 24000);
    const std::string burst = daemon.dir + "/burst.raw";
    std::ofstream(burst, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size() * sizeof(float)));
    pulse::PulseOptions o;
    o.server = daemon.server;
    auto audio = std::make_shared<pulse::PulseAudioSystem>(o);
    ASSERT_TRUE(audio->wait_connected(5s));
    ASSERT_TRUE(test::eventually([&] { return output_endpoint_id(*audio, pulse::kSpeakersName).has_value(); }));
    ASSERT_EQ(daemon.load_module(fmt::format("module-remap-sink sink_name=bnk_test_back master={} "
                                             "sink_properties='device.description=\"Test Back\"'",
                                             pulse::kSpeakersSink)),
              "");
    ASSERT_TRUE(test::eventually([&] { return output_endpoint_id(*audio, "Test Back").has_value(); }));
    OutputParams params;
    params.chain.trimDb = -12.0f;  // each trip quieter than the last
    OutputRunSetup setup;
    setup.source = std::string(pulse::kSpeakersName);
    setup.output = "Test Back";
    setup.first = build_output_rt_params(params, false, 0.0f);
    auto run = OutputRun::start(audio, std::move(setup));
    ASSERT_TRUE(run) << run.error();
    const auto reported = [&]() -> std::optional<double> {
        const auto way = (*run)->render_figures().way.load();
        if (way == INT32_MIN) return std::nullopt;
        return way / 48.0 + (*run)->source_report().chainLatencyMs;
    };
    // Past the render level's settling.
    ASSERT_TRUE(test::eventually([&] { return reported().has_value(); }, 10s)) << "the servers never told the way";
    std::this_thread::sleep_for(RenderLevel::kSettleLimit);
    std::optional<std::pair<double, double>> trip;  // measured, reported
    for (int k = 0; k < 5 && !trip; ++k) {
        const auto xruns = (*run)->objects().xruns();
        const auto before = reported();
        test::Recording heard(std::string(pulse::kSpeakersSink) + ".monitor", daemon.dir + "/loop.raw", {"--latency-msec=5"});
        std::this_thread::sleep_for(300ms);
        pid_t player = test::spawn({test::find_program("pacat"), "--playback", "--raw", "--format=float32le",
                                    "--rate=48000", "--channels=1", "--device=" + std::string(pulse::kSpeakersSink), burst});
        std::this_thread::sleep_for(2500ms);
        test::stop(player);
        heard.finish();
        const auto after = reported();
        if ((*run)->objects().xruns() != xruns || !before || !after || std::fabs(*after - *before) > 2.5) continue;
        const auto rec = test::voice::read_raw_left(heard.file);
        const auto played = test::loop::played_at(rec, 0, rec.size() > voice.size() ? rec.size() - voice.size() : 0, voice);
        const auto back = test::loop::first_return(rec, played, voice);
        trip = std::pair{back / 48.0, 0.5 * (*before + *after)};
    }
    EXPECT_TRUE((*run)->live()) << (*run)->objects().error().value_or("");
    (*run)->stop();
    ASSERT_TRUE(trip) << "every burst met a dropout or a moving figure";
    std::printf("measured %.2f ms, reported %.2f ms\n", trip->first, trip->second);
    EXPECT_NEAR(trip->second, trip->first, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Servers, SpeakersStart, ::testing::Values(test::ServerKind::PulseAudio, test::ServerKind::PipeWire),
                         [](const auto& info) { return std::string(test::server_name(info.param)); });

}  // namespace
}  // namespace bnk::engine::output
