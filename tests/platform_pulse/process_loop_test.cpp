// The desktop capture (a process loopback) on a private PulseAudio daemon and a private
// PipeWire: its connection reads the server in rounds while the capture runs, and
// everything else done on that connection meanwhile (a stop and a start, a player that
// joins, the client's end) still gets through; the server's loss is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "platform/audio.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"
#include "platform_pulse/stereo_take.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;

// A loopback capture of a process tree in stereo float, its left channel gathered.
struct Take : StereoTake {
    Take(platform::AudioSystem& audio, std::uint32_t pid, std::int64_t buffer_hns = 1000000)
        : StereoTake(audio, pid, true, false, buffer_hns) {}

    // Gathers until `seconds` of a tone above `level` are in, from 0.1 s after its onset.
    bool gather(float level, double seconds, std::chrono::milliseconds limit = 10s) {
        return eventually([&] {
            event->wait(20ms);
            drain();
            return tone(level, seconds).has_value();
        }, limit);
    }
    // That stretch's peak, and the 5 ms pieces of it whose peak is under half the level
    // (each audio lost on the way).
    std::optional<std::pair<float, std::size_t>> tone(float level, double seconds) const {
        const std::size_t from = onset(level) + 4800, to = from + static_cast<std::size_t>(seconds * 48000.0);
        if (left.size() < to) return std::nullopt;
        const auto [quiet, peak] = quiet_in(from, to, level / 2);
        return std::pair{peak, quiet};
    }
    // Rising zero crossings in `seconds` from 0.1 s after the tone's onset: a 1 kHz tone
    // has one every 48 frames, one more or fewer per 48 frames dropped or repeated. None
    // when a told gap lies in that stretch.
    std::optional<std::size_t> crossings(float level, double seconds) const {
        const std::size_t from = onset(level) + 4800;
        const std::size_t to = std::min(left.size(), from + static_cast<std::size_t>(seconds * 48000.0));
        if (told_gap(from, to)) return std::nullopt;
        std::size_t n = 0;
        for (std::size_t k = from + 1; k < to; ++k) n += left[k - 1] < 0.0f && left[k] >= 0.0f;
        return n;
    }
};

std::size_t loopback_recordings(const Daemon& d) {
    const std::string all = run_output("LC_ALL=C pactl --server=" + d.server + " list source-outputs");
    std::size_t n = 0;
    for (std::size_t at = 0; (at = all.find("media.name = \"Process loopback\"", at)) != std::string::npos; ++at) ++n;
    return n;
}

// A recording of a source by the server's own client, with a long buffer: where its 1 kHz
// tone lost frames (100 ms windows after the onset whose rising crossings are not 100),
// in seconds from its start.
struct ServerReference {
    ServerReference(const Daemon& d, const std::string& source) : file(d.dir + "/reference.raw") {
        pid = spawn({find_program("parecord"), "--raw", "--format=float32le", "--rate=48000", "--channels=1",
                     "--latency-msec=500", "--device=" + source, file});
    }
    ~ServerReference() { stop(pid, SIGINT); }
    double now() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); }
    std::vector<double> lost() {
        stop(pid, SIGINT);
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::vector<float> f(bytes.size() / sizeof(float));
        std::memcpy(f.data(), bytes.data(), f.size() * sizeof(float));
        std::size_t i = 0;
        while (i < f.size() && std::fabs(f[i]) < 0.3f) ++i;
        std::vector<double> out;
        for (std::size_t w = i + 4800; w + 4800 <= f.size(); w += 4800) {
            std::size_t n = 0;
            for (std::size_t k = w + 1; k < w + 4800; ++k) n += f[k - 1] < 0.0f && f[k] >= 0.0f;
            if (n < 99 || n > 101) out.push_back(static_cast<double>(w) / 48000.0);
        }
        return out;
    }
    std::string file;
    pid_t pid = -1;
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();
};

class ProcessLoopback : public ::testing::TestWithParam<ServerKind> {};

TEST_P(ProcessLoopback, ReadsInRoundsWhileItsConnectionStillAnswersAndReportsTheServersLoss) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    pulse::PulseOptions o;
    o.server = daemon.server;
    o.reconnect_interval = 50ms;
    auto audio = std::make_unique<pulse::PulseAudioSystem>(o);
    ASSERT_TRUE(audio->wait_connected(5s));

    // The test process's tree: a player already there, one that joins later. Its buffer
    // is long enough that a loaded machine does not run it dry.
    TonePlayer a(daemon, kToneSink, 30.0, 1000.0, 0.5f, 200);  // peak 0.5
    a.steady();  // every frame it plays is counted
    // What the server itself sends of the sink: a loaded PipeWire misses graph cycles of
    // its own now and then, and what it lost there no capture can have.
    ServerReference reference(daemon, std::string(kToneSink) + ".monitor");
    // Rounds of 40 ms (a 200 ms buffer, a recording for later) and of 20 ms (100 ms).
    struct Round {
        std::int64_t buffer_hns;
        double from, to;  // seconds on the reference's clock
        float peak;
        std::size_t quiet;
        std::optional<std::size_t> crossings;
    };
    std::vector<Round> rounds;
    for (const std::int64_t buffer_hns : {2000000, 1000000}) {
        SCOPED_TRACE(buffer_hns / 10000);
        const double from = reference.now();
        Take t(*audio, audio->own_pid(), buffer_hns);
        ASSERT_TRUE(t.capture);
        ASSERT_TRUE(t.client->start());
        ASSERT_TRUE(t.gather(0.3f, 2.0)) << "no tone in the loopback: " << t.left.size() << " samples";
        const auto got = t.tone(0.3f, 2.0);
        rounds.push_back({buffer_hns, from, reference.now(), got->first, got->second, t.crossings(0.3f, 2.0)});
    }
    const auto lost = reference.lost();
    for (const auto& r : rounds) {
        SCOPED_TRACE(r.buffer_hns / 10000);
        EXPECT_NEAR(r.peak, 0.5f, 0.05f);
        if (std::any_of(lost.begin(), lost.end(), [&](double at) { return at > r.from - 0.5 && at < r.to + 0.5; })) {
            std::printf("the server lost audio of its own during the %lld ms round\n",
                        static_cast<long long>(r.buffer_hns / 10000));
            continue;
        }
        EXPECT_EQ(r.quiet, 0u) << "audio lost between the rounds, untold";
        // The server's clock is ours: no frame is dropped or repeated to follow a drift
        // (a stall of the server's, told as a gap, leaves no stretch to count).
        if (r.crossings) {
            EXPECT_NEAR(static_cast<double>(*r.crossings), 2000.0, 1.0);
        }
    }
    ASSERT_TRUE(eventually([&] { return loopback_recordings(daemon) == 0; }));
    Take take(*audio, audio->own_pid());
    ASSERT_TRUE(take.capture);
    ASSERT_TRUE(take.client->start());

    // Stopped and started again: the tone comes back.
    ASSERT_TRUE(take.client->stop());
    std::this_thread::sleep_for(100ms);
    take.drain();
    take.left.clear();
    ASSERT_TRUE(take.client->start());
    ASSERT_TRUE(take.gather(0.3f, 0.5)) << "no tone after a stop and a start";

    // A player that joins while the capture runs is recorded beside the first: both in
    // the mix (peaks 0.5 and 0.2 together).
    take.left.clear();
    TonePlayer b(daemon, "bnk_test_out", 30.0, 300.0, 0.2f);
    ASSERT_TRUE(take.gather(0.55f, 0.5)) << "the joining player is not in the mix";
    EXPECT_NEAR(take.tone(0.55f, 0.5)->first, 0.7f, 0.06f);
    EXPECT_EQ(loopback_recordings(daemon), 2u);

    // A second capture ended while it runs takes its recordings off the server; the first
    // goes on.
    {
        Take other(*audio, audio->own_pid());
        ASSERT_TRUE(other.capture);
        ASSERT_TRUE(other.client->start());
        ASSERT_TRUE(eventually([&] { return loopback_recordings(daemon) == 4; }));
        ASSERT_TRUE(other.gather(0.55f, 0.2)) << "the second capture";
    }
    EXPECT_TRUE(eventually([&] { return loopback_recordings(daemon) == 2; })) << loopback_recordings(daemon);
    take.left.clear();
    EXPECT_TRUE(take.gather(0.55f, 0.3)) << "the first capture after the second ended";

    // The server goes away: the capture reports its device lost, and its end does not hang.
    daemon.shut();
    ASSERT_TRUE(eventually([&] { return !take.client->current_padding(); }));
    EXPECT_EQ(take.client->current_padding().error().code, platform::audio_code::DeviceInvalidated);
    const auto t0 = std::chrono::steady_clock::now();
    take.client.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

INSTANTIATE_TEST_SUITE_P(Servers, ProcessLoopback, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(server_name(info.param)); });

}  // namespace
}  // namespace bnk::test
