// The engine on a private PipeWire through a restart of each of its processes, and through
// the microphone's node going and coming back: the engine keeps running, the voice reaches
// the virtual mic again by itself, and the figures read "not known yet" (0) while a stream
// of the chain is away, then the figure of the path, the same as before. Where the graph
// waited (the machine stood still) or ran a longer cycle, either may be up by that, on its
// way back down: told by a witness that is not the program.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <sstream>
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
using platform::Flow;
using Clock = std::chrono::steady_clock;

using MicMaker = Daemon::MicMaker;

struct Restart {
    std::function<std::string(Daemon&)> run;
    bool player_goes;  // the signal's player went with it
    bool chain_away;   // a stream of the chain was away a while
    bool longer_cycle = false;  // the graph may run a longer cycle on the way
    MicMaker mic = MicMaker::LingeringClient;
};

// What the graph did beside the program, as a witness that is not the program tells it:
// the server's profiler, of the cycles that ran the chain's playbacks (see bnk_graph_probe's
// "cycles"). A graph that waited for a late node (the machine stood still) ran none of the
// cycles in between: a playback plays on from where it was, its delay up by them (four at
// most; beyond, they are lost, not played later). A longer cycle takes up the delay by as
// much more than the longest before.
class CyclesWitness {
public:
    // A graph that restarted is watched anew as soon as it answers (the program's streams
    // run there before the rest of it is back).
    explicit CyclesWitness(const Daemon& d) : daemon_(d), watcher_([this] { watch(); }) {}
    ~CyclesWitness() { stop_watching(); }
    // When, and by how much (ms).
    std::vector<std::pair<Clock::time_point, double>> stop_and_tell() {
        stop_watching();
        std::vector<std::pair<Clock::time_point, double>> out;
        long long longest = platform::pipewire::kNodeCycle;
        for (const auto& file : files_) {
            std::istringstream in(file_text(file));
            for (std::string line; std::getline(in, line);) {
                long long ms = 0, frames = 0;
                char what[16] = {};
                if (std::sscanf(line.c_str(), "%lld %15s %lld", &ms, what, &frames) != 3) continue;
                const Clock::time_point at{std::chrono::milliseconds(ms)};
                if (std::string_view(what) == "wait")
                    out.emplace_back(at, std::min<long long>(frames, 4 * platform::pipewire::kNodeCycle) / 48.0);
                else if (frames > longest)
                    out.emplace_back(at, (frames - std::exchange(longest, frames)) / 48.0);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    // A probe for each graph: one that ended (its graph went, or had not come yet) is
    // followed by another.
    void watch() {
        pid_t probe = -1;
        while (!done_.load()) {
            int status = 0;
            if (probe <= 0 || ::waitpid(probe, &status, WNOHANG) == probe) {
                files_.push_back(daemon_.dir + "/cycles-" + std::to_string(files_.size()) + ".txt");
                probe = spawn({Daemon::graph_probe(), daemon_.graph_socket(), "cycles", "brannock.playback"},
                              files_.back());
            }
            std::this_thread::sleep_for(10ms);
        }
        stop(probe);
    }
    void stop_watching() {
        done_.store(true);
        if (watcher_.joinable()) watcher_.join();
    }

    const Daemon& daemon_;
    std::vector<std::string> files_;
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

class EngineRestart : public ::testing::TestWithParam<Restart> {};

TEST_P(EngineRestart, KeepsTheVoiceAndItsFigures) {
    Daemon daemon(ServerKind::PipeWire);
    daemon.mic_maker = GetParam().mic;
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    const std::string signal = daemon.dir + "/signal.raw";
    voice::write_raw_stereo(signal, 60.0);
    auto play = [&] {
        return spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                      "--channels=2", "--device=" + std::string(kToneSink), "--client-name=Player", signal});
    };
    pid_t player = play();
    StopAtEnd ender{&player};
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    engine::EngineParams p = loop_params();
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), p);
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    EngineStopper stopper{*engine};
    CyclesWitness witness(daemon);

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

    ASSERT_TRUE(heard_after) << "the voice never came back; "
                             << engine::engine_build_status(*engine).error.value_or("no error told") << "; the links:\n"
                             << [&] {
                                    std::string told;
                                    for (const auto& line : daemon.graph_ports_and_links())
                                        if (line.starts_with("link ")) told += "  " + line + "\n";
                                    return told;
                                }();
    EXPECT_LT(*heard_after - back_at, 2500ms);
    if (GetParam().chain_away) {
        EXPECT_TRUE(std::any_of(polls.begin(), polls.end(),
                                [&](const Poll& q) { return q.at > lost_at && q.mic == 0.0f && q.hear == 0.0f; }))
            << "the figures stayed known while the chain's stream was away";
    }
    // The same way as before, up by no more than the dropouts counted or what the graph did
    // allow (see WaitAllowance and CyclesWitness) and then on its way back down a frame at a
    // time; where the graph ran a longer cycle on the way (while no session manager drove
    // it), the delay kept for it comes back down a frame at a time too.
    const auto seen = witness.stop_and_tell();
    WaitAllowance allowed;
    auto next = seen.begin();
    for (const Poll& q : polls) {
        double up = 0.0;
        for (; next != seen.end() && next->first <= q.at; ++next) up += next->second;
        allowed.add(q.at, q.dropouts, q.mic > 0.0f && q.hear > 0.0f, up);
    }
    const std::size_t now = polls.size() - 1;
    const Poll last = polls.back();
    // The longest cycle the graph may run is its largest quantum (2048 frames unless set
    // otherwise): a client that asks more latency, such as the player made again, gets it.
    const double longer =
        GetParam().longer_cycle ? static_cast<double>(2048 - platform::pipewire::kNodeCycle) / 48.0 : 0.0;
    std::printf("dropouts %llu before, %llu after; mic %.2f -> %.2f ms, hear myself %.2f -> %.2f ms; witnessed %zu "
                "events, allowing %.2f ms at the end\n",
                static_cast<unsigned long long>(before.dropouts), static_cast<unsigned long long>(last.dropouts),
                before.mic, last.mic, before.hear, last.hear, seen.size(), allowed.at(now));
    const auto earlier = std::find_if(polls.rbegin(), polls.rend(), [&](const Poll& q) { return q.at <= last.at - 2s; });
    ASSERT_NE(earlier, polls.rend());
    for (float Poll::*figure : {&Poll::mic, &Poll::hear}) {
        SCOPED_TRACE(figure == &Poll::mic ? "the mic figure" : "hear myself's figure");
        // A stream made anew, or one that stood still, begins anew at its least delay: no
        // lower than the least the path read before (less what waits then may have put up).
        double least = before.*figure - allowed.at(before_at);
        for (std::size_t k = 0; k < before_at; ++k)
            if (polls[k].*figure > 0.0f) least = std::min(least, polls[k].*figure - allowed.at(k));
        EXPECT_GE(last.*figure, least - 1.0);
        EXPECT_LE(last.*figure, before.*figure + longer + 1.0 + allowed.at(now)) << [&] {
            std::string told = "what the graph did:";
            for (const auto& [at, ms] : seen)
                told += fmt::format(" {:.3f} s +{:.2f} ms;", std::chrono::duration<double>(at - lost_at).count(), ms);
            return told;
        }();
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

// A chain that stopped (its microphone gone for good) comes back by itself once the
// microphone does, whether or not hear myself's device is back yet; the monitor follows
// when its device does, and until then the status says it is missing.
TEST(EngineRecovery, TheChainComesBackWithoutItsMonitorAndTheMonitorFollows) {
    Daemon daemon(ServerKind::PipeWire);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    SignalPlayer player(daemon, 60.0);
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), loop_params());
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    EngineStopper stopper{*engine};
    // Where the voice is heard now: the virtual mic as an app records it, and the monitor's
    // device (opened anew each time, as the device is made anew).
    const auto heard_on = [&](Flow flow, const std::string& name, Clock::duration within) {
        auto enumerator = *audio->create_enumerator();
        auto ep = bnk::test::endpoint_named(*enumerator, flow, name);
        if (!ep) return false;
        Stream rec = open(*audio, *ep, true, 10 * 100000);
        if (!rec.capture || !rec.client->start()) return false;
        bool heard = false;
        for (const auto until = Clock::now() + within; Clock::now() < until && !heard;) {
            rec.event->wait(100ms);
            Captured c;
            c.drain(rec, [&](std::span<const float> block) {
                for (float v : block) heard = heard || std::fabs(v) > 0.01f;
            });
        }
        return heard;
    };
    ASSERT_TRUE(heard_on(Flow::Capture, std::string(pulse::kMicName), 5s)) << "the voice never reached the virtual mic";
    ASSERT_TRUE(heard_on(Flow::Render, "Test Output", 5s)) << "the monitor never played the voice";

    // Both devices go; the chain stops when the microphone does not come back.
    daemon.destroy_nodes({"bnk_test_out", "bnk_test_mic"});
    ASSERT_TRUE(eventually([&] { return !engine::engine_build_status(*engine).running; }, 10s));
    ASSERT_EQ(daemon.make_test_devices_but({"bnk_test_out"}), "");
    auto back = engine::ensure_engine_running(*engine);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back);
    auto s = engine::engine_build_status(*engine);
    EXPECT_TRUE(s.running);
    EXPECT_THAT(s.error.value_or(""), ::testing::StartsWith("Monitor device: ")) << "the missing monitor is not told";
    EXPECT_TRUE(heard_on(Flow::Capture, std::string(pulse::kMicName), 2s)) << "the voice did not come back";

    // Its device back, the monitor plays again, and the status no longer tells it missing.
    ASSERT_EQ(daemon.make_test_devices_but({}), "");
    EXPECT_TRUE(eventually([&] { return !engine::engine_build_status(*engine).error; }, 5s))
        << engine::engine_build_status(*engine).error.value_or("");
    EXPECT_TRUE(heard_on(Flow::Render, "Test Output", 5s)) << "the monitor did not follow its device";
    EXPECT_TRUE(engine::engine_build_status(*engine).running);
}

// A start while no session manager runs (nothing links its streams) fails and says why; the
// engine starts once one runs again.
TEST(EngineRecovery, AStartThatCannotBeLinkedSaysWhyAndTheNextOneWorks) {
    Daemon daemon(ServerKind::PipeWire);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    auto audio = loop_audio(daemon);
    ASSERT_TRUE(audio);
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), loop_params());
    EngineStopper stopper{*engine};
    ASSERT_EQ(daemon.stop_session_manager(), "");
    const auto failed = engine::start_engine(*engine);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), ::testing::HasSubstr("No session manager runs on the sound server"));
    EXPECT_EQ(engine::engine_build_status(*engine).error, failed.error());

    ASSERT_EQ(daemon.start_session_manager_again(), "");
    SignalPlayer player(daemon, 30.0);
    const auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    EXPECT_TRUE(started->running);
    EXPECT_FALSE(started->error);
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
// The devices stay, whoever made the microphone (where the session manager made it, it goes
// and comes with it).
const auto kKeepingTheDevices = [](Daemon& d) { return d.restart_session_manager(true); };
INSTANTIATE_TEST_SUITE_P(TheSessionManagerBesideALingeringMic, EngineRestart,
                         ::testing::Values(Restart{kKeepingTheDevices, true, false, true}),
                         [](const auto&) { return std::string("PipeWire"); });
INSTANTIATE_TEST_SUITE_P(TheSessionManagerWithItsOwnMic, EngineRestart,
                         ::testing::Values(Restart{kKeepingTheDevices, true, true, true, MicMaker::SessionManager}),
                         [](const auto&) { return std::string("PipeWire"); });
INSTANTIATE_TEST_SUITE_P(TheSessionManagerBesideThePulseServersMic, EngineRestart,
                         ::testing::Values(Restart{kKeepingTheDevices, true, false, true, MicMaker::PulseModule}),
                         [](const auto&) { return std::string("PipeWire"); });

}  // namespace
}  // namespace bnk::test
