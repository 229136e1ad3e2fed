// What the status says of the voice's way from the first poll on, on real sound servers
// (PulseAudio and PipeWire, each private to the test): 0 ("not known yet") until both
// servers told their streams' timing and the outputs' levels settled, then the settled
// figure, for the mic and for hear myself; never an estimate or a figure still moving.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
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
#include "engine_pulse/loop_rig.hpp"
#include "engine_pulse/voice_signal.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;

// One poll of the status: when (s from the start), both figures and the dropouts so far.
struct Poll {
    double at = 0.0;
    float mic = 0.0f, hear = 0.0f;
    std::uint64_t xruns = 0;
};

Poll poll_of(const engine::EngineStatus& s, double at) {
    return Poll{at, s.latencyMs, s.sidetone ? s.sidetone->latencyMs : 0.0f, s.xruns};
}

class Figures : public ::testing::TestWithParam<ServerKind> {};

// Polled every 100 ms from the start's own answer on. A dropout moves the way for good (a
// gap is in it until the keeper gives it back), so the figures are held to the settled one
// up to the first dropout (or, for a figure first known after one, up to the next); the
// settled one is their mean over the last second before it.
TEST_P(Figures, AreNotKnownUntilSettledThenTheSettledOne) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    const std::string signal = daemon.dir + "/signal.raw";
    voice::write_raw_stereo(signal, 30.0);
    pid_t player = spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                          "--channels=2", "--device=" + std::string(kToneSink), "--client-name=Player", signal});
    struct Ender {
        pid_t& p;
        ~Ender() { stop(p); }
    } ender{player};
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    engine::EngineParams p = loop_params();
    ASSERT_EQ(p.sidetone.mode, "processed");
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);

    std::vector<Poll> polls;
    const auto t0 = std::chrono::steady_clock::now();
    const auto since = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    polls.push_back(poll_of(*started, since()));
    for (auto next = t0 + 100ms; next < t0 + 10s; next += 100ms) {
        std::this_thread::sleep_until(next);
        polls.push_back(poll_of(engine::engine_build_status(*engine), since()));
    }
    const auto last = engine::engine_build_status(*engine);
    engine::stop_engine(*engine);
    EXPECT_TRUE(last.running) << last.error.value_or("");

    std::size_t until = polls.size();
    for (std::size_t i = 0; i < polls.size(); ++i)
        if (polls[i].xruns > 0) {
            until = i;
            break;
        }
    for (const auto& [name, of] : {std::pair{"mic", &Poll::mic}, std::pair{"hear myself", &Poll::hear}}) {
        SCOPED_TRACE(name);
        std::optional<std::size_t> first;
        for (std::size_t i = 0; i < polls.size() && !first; ++i)
            if (polls[i].*of > 0.0f) first = i;
        ASSERT_TRUE(first) << "never known in 10 s";
        // Known, it stays known.
        for (std::size_t i = *first; i < polls.size(); ++i) EXPECT_GT(polls[i].*of, 0.0f) << "at " << polls[i].at << " s";
        // A figure first known after a dropout is held the same way, up to the next dropout
        // after it: known late, it is still the settled one from its first poll on.
        std::size_t end = until;
        if (*first >= until) {
            end = polls.size();
            for (std::size_t i = *first + 1; i < polls.size(); ++i)
                if (polls[i].xruns > polls[*first].xruns) {
                    end = i;
                    break;
                }
            std::printf("on %s the %s figure came after the first dropout (%.1f s)\n", server_name(GetParam()), name,
                        polls[until].at);
        }
        double sum = 0.0;
        int n = 0;
        for (std::size_t i = *first; i < end; ++i)
            if (polls[i].at > polls[end - 1].at - 1.0) sum += polls[i].*of, ++n;
        const double settled = sum / n;
        std::printf("on %s the %s figure: first known %.2f ms at %.1f s, settled %.2f ms, %zu polls to compare\n",
                    server_name(GetParam()), name, polls[*first].*of, polls[*first].at, settled, end - *first);
        for (std::size_t i = *first; i < end; ++i)
            EXPECT_NEAR(polls[i].*of, settled, 5.0) << "at " << polls[i].at << " s";
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, Figures, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(server_name(info.param)); });

}  // namespace
}  // namespace bnk::test
