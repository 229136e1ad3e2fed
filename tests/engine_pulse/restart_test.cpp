// The engine on a private PipeWire through a restart of each of its processes, and through
// the microphone's node going and coming back: the engine keeps running, the voice reaches
// the virtual mic again by itself, and the figures read "not known yet" (0) while a stream
// of the chain is away, then the figure of the path, the same as before (after a wait of
// the graph either may be a cycle up, on its way back down).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "engine/status.hpp"
#include "engine/glitch_log.hpp"
#include "platform/linux/pipewire/graph.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"
#include "platform_pulse/streams.hpp"
#include "engine_pulse/loop_rig.hpp"
#include "engine_pulse/voice_signal.hpp"
#include "engine_pulse/wait_allowance.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;
using Clock = std::chrono::steady_clock;

struct Restart {
    std::function<std::string(Daemon&)> run;
    bool player_goes;  // the signal's player went with it
    bool chain_away;   // a stream of the chain was away a while
    bool longer_cycle = false;  // the graph may run a longer cycle on the way
};

class EngineRestart : public ::testing::TestWithParam<Restart> {};

TEST_P(EngineRestart, KeepsTheVoiceAndItsFigures) {
    Daemon daemon(ServerKind::PipeWire);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    const std::string signal = daemon.dir + "/signal.raw";
    voice::write_raw_stereo(signal, 60.0);
    auto play = [&] {
        return spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                      "--channels=2", "--device=" + std::string(kToneSink), "--client-name=Player", signal});
    };
    pid_t player = play();
    struct Ender {
        pid_t& p;
        ~Ender() { stop(p); }
    } ender{player};
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    engine::EngineParams p = loop_params();
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    EngineStopper stopper{*engine};

    // The virtual mic as an app records it, with the time of each packet's loudest sample.
    auto enumerator = *audio->create_enumerator();
    auto vmic = bnk::test::endpoint_named(*enumerator, platform::Flow::Capture, std::string(pulse::kMicName));
    ASSERT_TRUE(vmic);
    Stream rec = open(*audio, *vmic, true, 10 * 100000);
    ASSERT_TRUE(rec.capture && rec.client->start());
    std::optional<Clock::time_point> heard_after;
    Clock::time_point listen_from = Clock::now();
    auto listen = [&] {
        Captured c;
        c.drain(rec, [&](std::span<const float> block) {
            for (float v : block)
                if (std::fabs(v) > 0.01f && Clock::now() >= listen_from && !heard_after) heard_after = Clock::now();
        });
    };
    struct Poll {
        Clock::time_point at;
        float mic, hear;
        bool running;
        std::uint64_t dropouts;
    };
    std::vector<Poll> polls;
    auto poll_for = [&](Clock::duration d) {
        for (const auto until = Clock::now() + d; Clock::now() < until;) {
            rec.event->wait(100ms);
            listen();
            const auto s = engine::engine_build_status(*engine);
            polls.push_back({Clock::now(), s.latencyMs, s.sidetone ? s.sidetone->latencyMs : 0.0f, s.running, s.xruns});
            EXPECT_TRUE(s.running) << s.error.value_or("");
            if (!s.running) return;
        }
    };
    poll_for(4s);
    ASSERT_TRUE(heard_after) << "the voice never reached the virtual mic";
    const std::size_t before_at = polls.size() - 1;
    const Poll before = polls.back();
    ASSERT_GT(before.mic, 0.0f);
    ASSERT_GT(before.hear, 0.0f);

    // A player that goes with it ends first (see Daemon::restart_session_manager).
    if (GetParam().player_goes) stop(player);
    std::atomic<bool> done{false};
    std::string why;
    const auto lost_at = Clock::now();
    const auto lost_ms = engine::glitch::glitch_now_ms();
    std::thread restart([&] {
        why = GetParam().run(daemon);
        done.store(true);
    });
    while (!done.load()) poll_for(50ms);
    restart.join();
    ASSERT_EQ(why, "");
    if (GetParam().player_goes) player = play();
    listen_from = Clock::now() + 300ms;  // what was on its way before is not the voice back
    heard_after.reset();
    const auto back_at = Clock::now();
    const auto back_ms = engine::glitch::glitch_now_ms();
    poll_for(5s);

    ASSERT_TRUE(heard_after) << "the voice never came back";
    EXPECT_LT(*heard_after - back_at, 2500ms);
    if (GetParam().chain_away) {
        EXPECT_TRUE(std::any_of(polls.begin(), polls.end(),
                                [&](const Poll& q) { return q.at > lost_at && q.mic == 0.0f && q.hear == 0.0f; }))
            << "the figures stayed known while the chain's stream was away";
    }
    // The same way as before, up by no more than the dropouts counted allow (see
    // WaitAllowance) and then on its way back down; where the graph ran a longer cycle on
    // the way (while no session manager drove it), the delay kept for it comes back down a
    // frame at a time too.
    WaitAllowance allowed;
    for (const Poll& q : polls) allowed.add(q.at, q.dropouts, q.mic > 0.0f && q.hear > 0.0f);
    const std::size_t now = polls.size() - 1;
    const Poll last = polls.back();
    // The longest cycle the graph may run is its largest quantum (2048 frames unless set
    // otherwise): a client that asks more latency, such as the player made again, gets it.
    const double longer =
        GetParam().longer_cycle ? static_cast<double>(2048 - platform::pipewire::kNodeCycle) / 48.0 : 0.0;
    std::printf("dropouts %llu before, %llu after; mic %.2f -> %.2f ms, hear myself %.2f -> %.2f ms\n",
                static_cast<unsigned long long>(before.dropouts), static_cast<unsigned long long>(last.dropouts),
                before.mic, last.mic, before.hear, last.hear);
    const auto earlier = std::find_if(polls.rbegin(), polls.rend(), [&](const Poll& q) { return q.at <= last.at - 2s; });
    ASSERT_NE(earlier, polls.rend());
    for (float Poll::*figure : {&Poll::mic, &Poll::hear}) {
        SCOPED_TRACE(figure == &Poll::mic ? "the mic figure" : "hear myself's figure");
        EXPECT_GE(last.*figure, before.*figure - 1.0 - allowed.at(before_at));
        EXPECT_LE(last.*figure, before.*figure + longer + 1.0 + allowed.at(now));
        // Up on a wait: coming down at the keeper's rate (0.5 ms in 2 s), unless another
        // came since.
        const Poll& then = *earlier;
        if (last.*figure > before.*figure + longer + 1.0 && then.dropouts == last.dropouts && then.*figure > 0.0f) {
            EXPECT_GE(then.*figure - last.*figure, 0.4) << "a figure a cycle up does not come back down";
        }
    }
    // The outputs ran dry while the capture was away: its loss (told once, by it), not
    // a lateness of the program's, which would raise the safety buffer.
    std::uint64_t dry = 0;
    for (const auto& g : engine::glitch::glitch_entries())
        dry += g.kind == engine::glitch::kUnderrun && g.source != engine::glitch::kSourceInput &&
               g.unix_ms >= lost_ms && g.unix_ms <= back_ms + 1500;
    EXPECT_LE(dry, 2u) << "outputs counted running dry while the capture was away";
    // Once known again, both are known (together) from then on.
    for (auto it = polls.rbegin(); it != polls.rend() && it->at > *heard_after + 1s; ++it) {
        EXPECT_GT(it->mic, 0.0f);
        EXPECT_GT(it->hear, 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P(TheGraph, EngineRestart,
                         // Until its session manager is back, the new graph may run a longer cycle.
                         ::testing::Values(Restart{[](Daemon& d) { return d.restart_graph(); }, true, true, true}),
                         [](const auto&) { return std::string("PipeWire"); });
INSTANTIATE_TEST_SUITE_P(ThePulseServer, EngineRestart,
                         ::testing::Values(Restart{[](Daemon& d) { return d.restart_pulse_server(); }, true, false}),
                         [](const auto&) { return std::string("PipeWire"); });
INSTANTIATE_TEST_SUITE_P(TheSessionManager, EngineRestart,
                         // The chain's stream nodes stay (their links go): their figures may too.
                         ::testing::Values(Restart{[](Daemon& d) { return d.restart_session_manager(); }, true, false, true}),
                         [](const auto&) { return std::string("PipeWire"); });
INSTANTIATE_TEST_SUITE_P(TheMicrophone, EngineRestart,
                         ::testing::Values(Restart{[](Daemon& d) { return d.replug_microphone(500ms); }, false, true}),
                         [](const auto&) { return std::string("PipeWire"); });

}  // namespace
}  // namespace bnk::test
