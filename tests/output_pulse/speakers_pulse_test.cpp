// The speakers chain against a private PulseAudio daemon: paplay plays into the product's
// speakers null sink, the chain captures that sink's monitor, processes the sound and
// plays it on another null sink, whose monitor this test records.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>

#include "engine/output/params.hpp"
#include "engine/output/rt_params.hpp"
#include "engine/output/run.hpp"
#include "platform/linux/pulse_audio.hpp"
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

}  // namespace
}  // namespace bnk::engine::output
