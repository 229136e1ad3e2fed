// Karaoke on a real sound server: paplay plays a song (a centred 1 kHz voice over a wide
// 300 Hz accompaniment) on the test output; switching karaoke on moves its stream onto
// the product's speakers sink, whose chain sends it through the karaoke worker with the
// centre model and plays it on the test output, voice removed; switching off moves it back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>

#include "engine/dsp/karaoke/worker.hpp"
#include "engine/output/karaoke.hpp"
#include "engine/output/params.hpp"
#include "engine/output/rt_params.hpp"
#include "engine/output/run.hpp"
#include "engine/output/stream.hpp"
#include "karaoke/mod.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;
namespace kd = engine::dsp::karaoke;
using Clock = std::chrono::steady_clock;

constexpr const char* kTestOutput = "Test Output";

// 16-bit stereo WAV of `seconds`: L = voice + band, R = voice - band.
std::string write_song(const std::string& dir, double seconds) {
    const std::string path = dir + "/song.wav";
    const auto frames = static_cast<std::uint32_t>(48000 * seconds);
    std::vector<std::int16_t> pcm(2 * frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const double t = i / 48000.0;
        const double voice = 0.4 * std::sin(2 * std::numbers::pi * 1000.0 * t);
        const double band = 0.2 * std::sin(2 * std::numbers::pi * 300.0 * t);
        pcm[2 * i] = static_cast<std::int16_t>(std::lround((voice + band) * 32767.0));
        pcm[2 * i + 1] = static_cast<std::int16_t>(std::lround((voice - band) * 32767.0));
    }
    write_wav_stereo16(path, pcm);
    return path;
}

// The amplitude of one frequency (Goertzel), the median over 0.1 s pieces so that a gap
// in what the monitor delivered does not count.
double amplitude(const std::vector<float>& x, double hz) {
    const double w = 2 * std::numbers::pi * hz / 48000.0, c = 2 * std::cos(w);
    std::vector<double> pieces;
    for (std::size_t at = 0; at + 4800 <= x.size(); at += 4800) {
        double s1 = 0, s2 = 0;
        for (std::size_t i = at; i < at + 4800; ++i) {
            const double s0 = x[i] + c * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        pieces.push_back(2 * std::sqrt(std::max(s1 * s1 + s2 * s2 - c * s1 * s2, 0.0)) / 4800.0);
    }
    if (pieces.empty()) return 0.0;
    std::nth_element(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(pieces.size() / 2), pieces.end());
    return pieces[pieces.size() / 2];
}

// The sink a process's playback stream is on ("" when it has none).
std::string sink_of(pid_t pid) { return stream_device_of(pid, "sink"); }

// The left channel arriving at an endpoint's loopback.
struct Recording {
    engine::SharedStream stream;
    std::shared_ptr<platform::CaptureService> capture;
    std::vector<float> left;
    void drain() {
        std::vector<float> l(8192), r(8192);
        while (true) {
            auto n = capture->next_packet_size();
            if (!n || *n == 0) return;
            auto p = capture->get_buffer();
            if (!p) return;
            const auto got = engine::deinterleave_stereo(p->data, stream.format, p->frames, l, r);
            left.insert(left.end(), l.begin(), l.begin() + static_cast<std::ptrdiff_t>(got));
            (void)capture->release_buffer(p->frames);
        }
    }
};

class KaraokeOnPulse : public DaemonSuite {
protected:
    static void SetUpTestSuite() {
        DaemonSuite::SetUpTestSuite();
        if (daemon->failure.why.empty() && find_program("paplay").empty())
            daemon->failure = {"paplay is not installed (Debian package pulseaudio-utils)", true};
    }
    void SetUp() override {
        BNK_REQUIRE_SERVER(daemon->failure);
        audio = client();
        ASSERT_TRUE(audio->connected());
    }
    void TearDown() override { stop(player); }

    Recording record(const std::string& endpoint) {
        Recording t;
        auto ep = engine::output::output_lookup_endpoint(*audio, endpoint);
        EXPECT_TRUE(ep) << ep.error();
        if (!ep) return t;
        auto s = engine::output::output_open_stream(*audio, *ep, true, 3);
        EXPECT_TRUE(s) << s.error();
        if (!s) return t;
        t.stream = std::move(*s);
        t.capture = *t.stream.client->capture_service();
        EXPECT_TRUE(t.stream.client->start());
        return t;
    }
    // The output for `d` of real time, after what came before is thrown away.
    std::vector<float> listen(Recording& r, std::chrono::milliseconds d) {
        r.drain();
        r.left.clear();
        const auto until = Clock::now() + d;
        while (Clock::now() < until) {
            std::this_thread::sleep_for(20ms);
            r.drain();
        }
        return r.left;
    }
    // Windows of `d` until one satisfies `good` (the chain has settled and no late block of
    // a loaded machine falls in it), for at most `limit`; the last window heard.
    std::vector<float> listen_until(Recording& r, std::chrono::milliseconds d,
                                    const std::function<bool(const std::vector<float>&)>& good,
                                    std::chrono::seconds limit = 20s) {
        const auto until = Clock::now() + limit;
        std::vector<float> heard;
        do heard = listen(r, d);
        while (!good(heard) && Clock::now() < until);
        return heard;
    }

    std::shared_ptr<pulse::PulseAudioSystem> audio;
    pid_t player = -1;
};

TEST_F(KaraokeOnPulse, TheAppIsMovedOntoTheSpeakersSinkLosesItsVoiceAndGoesBack) {
    engine::output::OutputParams params;
    engine::output::OutputRunSetup setup;
    setup.source = std::string(pulse::kSpeakersName);
    setup.output = kTestOutput;
    setup.first = engine::output::build_output_rt_params(params, false, 0.0f);
    setup.karaoke = engine::output::create_karaoke_bus();
    auto run = engine::output::OutputRun::start(audio, std::move(setup));
    ASSERT_TRUE(run) << run.error();
    auto link = std::make_shared<kd::WorkerLink>();
    auto worker = kd::start_karaoke_worker(link);
    ASSERT_TRUE(worker) << worker.error();

    player = spawn({find_program("paplay"), "--device=bnk_test_out", "--client-name=Song", "--latency-msec=20",
                    write_song(daemon->dir, 60.0)});
    ASSERT_GT(player, 0);
    ASSERT_TRUE(eventually([&] { return sink_of(player) == "bnk_test_out"; }, 5s));
    Recording out = record(kTestOutput);
    ASSERT_TRUE(out.capture);
    // An idle null sink renders ahead when the first stream arrives: past that warm-up.
    const auto direct = listen_until(out, 1500ms, [](const auto& w) { return w.size() > 48000u && amplitude(w, 1000.0) > 0.3; });
    ASSERT_GT(direct.size(), 48000u);
    EXPECT_GT(amplitude(direct, 1000.0), 0.3) << direct.size() << " samples, band " << amplitude(direct, 300.0);

    // The mixer's part on this server: the process's streams follow its chosen endpoint.
    auto policy = audio->app_endpoint_policy();
    ASSERT_TRUE(policy);
    karaoke::KaraokeLinks l;
    l.speakers = [] { return karaoke::SpeakersView{true, std::string(pulse::kSpeakersName), std::string(kTestOutput)}; };
    l.mixer_running = [] { return true; };
    l.mixer_snapshot = []() -> Result<mixer::MixerSnapshot> {
        mixer::MixerSnapshot snap;
        mixer::MixerApp a;
        a.exe = "paplay.exe";
        a.name = "Song";
        a.state = "active";
        a.sessions.push_back({1, "s", "id-out", kTestOutput, "active"});
        snap.apps.push_back(a);
        return snap;
    };
    std::vector<std::string> routed;
    l.route_app = [&](const std::string& exe, const std::string& device) -> Status {
        routed.push_back(exe + " -> " + device);
        std::optional<std::string> path;
        if (device == pulse::kSpeakersName) path = pulse::pulse_endpoint_id(platform::Flow::Render, pulse::kSpeakersSink);
        auto r = (*policy)->set_persisted_default_endpoint(static_cast<std::uint32_t>(player), platform::Flow::Render,
                                                           platform::Role::Console, path);
        if (!r) return fail(r.error().message);
        return {};
    };
    karaoke::KaraokeSettings s;
    s.app = "paplay.exe";
    s.isolate = false;
    auto k = karaoke::karaoke_load_state(s, std::nullopt, link, l);
    auto on = k->set_on(1);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ(routed, std::vector<std::string>{"paplay.exe -> " + std::string(pulse::kSpeakersName)});
    EXPECT_TRUE(eventually([&] { return sink_of(player) == pulse::kSpeakersSink; }, 5s));

    // Past the karaoke latency and the separator's settling: the voice is gone, the
    // accompaniment stays.
    const auto sung = listen_until(out, 2000ms, [](const auto& w) {
        const double band = amplitude(w, 300.0);
        return w.size() > 48000u && band > 0.1 && amplitude(w, 1000.0) < 0.3 * band;
    });
    ASSERT_GT(sung.size(), 48000u);
    const double voice = amplitude(sung, 1000.0), band = amplitude(sung, 300.0);
    EXPECT_GT(band, 0.1) << "the accompaniment did not come through; " << sung.size() << " samples";
    EXPECT_LT(voice, 0.3 * band) << "voice " << voice << ", accompaniment " << band;
    EXPECT_TRUE(k->build_status().body["on"]);

    ASSERT_TRUE(k->set_on(0));
    EXPECT_EQ(routed.back(), "paplay.exe -> default");
    EXPECT_TRUE(eventually([&] { return sink_of(player) == "bnk_test_out"; }, 5s));
    (*run)->stop();
}

}  // namespace
}  // namespace bnk::test
