// What the status says of the voice's way from the first poll on, on real sound servers
// (PulseAudio and PipeWire, each private to the test): 0 ("not known yet") until both
// servers told their streams' timing and the outputs' levels settled, then the settled
// figure, for the mic and for hear myself; never an estimate or a figure still moving.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/busy_loops_env.hpp"
#include "platform_pulse/daemon.hpp"
#include "engine_pulse/both_recorded.hpp"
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

// Polled every 100 ms from the start's own answer on. A dropout moves the way (a gap is in
// it until the keeper gives it back), and the servers tell it within their timing's report:
// between dropouts, from half a second after the last, each figure is held to 2 ms of the
// settled one there, their mean over that stretch's last second (beside busy loops on every
// core PulseAudio's timing reports moved both figures together by a little over 1 ms with
// nothing counted). Both become known at the same poll.
TEST_P(Figures, AreNotKnownUntilSettledThenTheSettledOne) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    SignalPlayer player(daemon, 30.0);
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

    std::vector<std::size_t> firsts;
    for (const auto& [name, of] : {std::pair{"mic", &Poll::mic}, std::pair{"hear myself", &Poll::hear}}) {
        SCOPED_TRACE(name);
        std::optional<std::size_t> first;
        for (std::size_t i = 0; i < polls.size() && !first; ++i)
            if (polls[i].*of > 0.0f) first = i;
        ASSERT_TRUE(first) << "never known in 10 s";
        firsts.push_back(*first);
        // Known, it stays known.
        for (std::size_t i = *first; i < polls.size(); ++i) EXPECT_GT(polls[i].*of, 0.0f) << "at " << polls[i].at << " s";
        std::size_t compared = 0;
        for (std::size_t from = *first; from < polls.size();) {
            std::size_t end = from + 1;
            while (end < polls.size() && polls[end].xruns == polls[from].xruns) ++end;
            // What a dropout moved is told within half a second.
            const bool after_dropout = from > 0 && polls[from].xruns > polls[from - 1].xruns;
            std::size_t begin = from;
            while (after_dropout && begin < end && polls[begin].at < polls[from].at + 0.5) ++begin;
            if (end - begin >= 10) {
                double sum = 0.0;
                int n = 0;
                for (std::size_t i = begin; i < end; ++i)
                    if (polls[i].at > polls[end - 1].at - 1.0) sum += polls[i].*of, ++n;
                const double settled = sum / n;
                std::printf("on %s the %s figure from %.1f s to %.1f s (%llu dropouts before): %.2f ms first, settled "
                            "%.2f ms\n",
                            server_name(GetParam()), name, polls[begin].at, polls[end - 1].at,
                            static_cast<unsigned long long>(polls[begin].xruns), polls[begin].*of, settled);
                // Nothing counted, the way stands still: the figure with it.
                for (std::size_t i = begin; i < end; ++i)
                    EXPECT_NEAR(polls[i].*of, settled, 2.0) << "at " << polls[i].at << " s";
                compared += end - begin;
            }
            from = end;
        }
        EXPECT_GT(compared, 0u) << "no second without a dropout: " << last.xruns;
    }
    // Both known from the same poll on: never one beside a "not known yet" of the other.
    EXPECT_EQ(firsts[0], firsts[1]) << "the mic's figure known at " << polls[firsts[0]].at << " s, hear myself's at "
                                    << polls[firsts[1]].at << " s";
}

// On PipeWire the microphone's input, the virtual mic and the monitor's device recorded in
// one cycle (see BothRecorded), the voice through a chain that only scales it: once
// settled, each figure is the delay recorded from the microphone's input to that output,
// to 1 ms, with the program's streams on the graph or on its PulseAudio server
// (BRANNOCK_AUDIO=pulse). A dropout moves the delay until the keeper gives it back: a
// figure is held to it over the seconds without one. (What the recording nodes themselves
// miss under load places a stretch a cycle off now and then: the mean delay is compared.)
class FiguresOnOneClock : public ::testing::TestWithParam<ServerKind> {};

TEST_P(FiguresOnOneClock, AreTheDelayRecordedFromTheMicsInputToEachOutput) {
    Daemon daemon(GetParam());
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    SignalPlayer player(daemon, 40.0);
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), scaled_params());
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    BothRecorded rec(daemon, {std::string(pulse::kMicName), "Test Output"}, std::pow(10.0, kScaledDb / 20.0));
    ASSERT_EQ(rec.why(), "");

    // Each second from the fourth on: both figures, the dropouts, and where the recordings
    // were then.
    struct Second {
        float mic = 0.0f, hear = 0.0f;
        std::uint64_t xruns = 0;
        std::optional<double> place;
    };
    std::vector<Second> seconds;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto next = t0 + 4s; next <= t0 + 20s; next += 1s) {
        std::this_thread::sleep_until(next);
        const auto s = engine::engine_build_status(*engine);
        seconds.push_back({s.latencyMs, s.sidetone ? s.sidetone->latencyMs : 0.0f, s.xruns, rec.now()});
    }
    const auto last = engine::engine_build_status(*engine);
    rec.finish();
    engine::stop_engine(*engine);
    EXPECT_TRUE(last.running) << last.error.value_or("");

    std::size_t compared = 0;
    for (std::size_t i = 2; i < seconds.size(); ++i) {
        const auto& a = seconds[i - 2];
        const auto& b = seconds[i];
        // Two seconds without a dropout, the figures known at both ends.
        if (b.xruns != a.xruns || !a.place || !b.place || a.mic <= 0.0f || a.hear <= 0.0f) continue;
        for (const auto& [k, name, figure] :
             {std::tuple{std::size_t{0}, "mic", b.mic}, std::tuple{std::size_t{1}, "hear myself", b.hear}}) {
            const auto d = rec.delay(k, *a.place, *b.place);
            ASSERT_TRUE(d) << name << ": the output carried no signal in seconds " << i + 2 << "-" << i + 4;
            const double measured = d->mean / 48.0;
            std::printf("on %s at %zu s the %s figure %.2f ms, recorded %.2f ms (-%.2f +%.2f)\n", server_name(GetParam()),
                        i + 4, name, figure, measured, d->least / 48.0, d->most / 48.0);
            EXPECT_NEAR(figure, measured, 1.0) << name << " at " << i + 4 << " s";
        }
        ++compared;
    }
    EXPECT_GT(compared, 0u) << "a dropout in every two seconds: " << last.xruns;
}

INSTANTIATE_TEST_SUITE_P(Servers, FiguresOnOneClock, ::testing::Values(ServerKind::PipeWire),
                         [](const auto& info) { return std::string(server_name(info.param)); });

INSTANTIATE_TEST_SUITE_P(Servers, Figures, ::testing::Values(ServerKind::PulseAudio, ServerKind::PipeWire),
                         [](const auto& info) { return std::string(server_name(info.param)); });

}  // namespace
}  // namespace bnk::test
