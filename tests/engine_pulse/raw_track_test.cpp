// The raw-mic track of a recording on a real server of each kind while a busy loop runs on
// every core: a foreign player feeds a known signal into the test microphone, the engine
// hands its record blocks on as it does to a recording, and the test drains them into a
// track ring as the replay worker does, every 20 ms and behind the clock. On PipeWire every
// device runs on the graph's clock, the program's: the track must be the raw microphone as
// the capture took it in, frame for frame (a load that holds the wakes back is no drift of
// the clock). PulseAudio's null sinks run on timers of their own, whose rate moves with the
// latencies their clients ask for (here the microphone's delivers about 40 ppm fast against
// the program's clock): the track follows it a frame at a time, all one way and spread at
// most at the fastest rate two clocks part by, never in runs. Only a stall or loss of the
// input that the glitch log counts may leave another step in it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "engine/glitch_log.hpp"
#include "engine/handover.hpp"
#include "engine/rectap.hpp"
#include "engine_pulse/voice_signal.hpp"
#include "platform/clock.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/busy_loops.hpp"
#include "platform_pulse/daemon.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;

// The input's stalls and losses the glitch log holds so far.
std::uint64_t input_glitches() {
    namespace glitch = engine::glitch;
    std::uint64_t n = 0;
    for (std::uint8_t kind = 0; kind < glitch::kKinds; ++kind) n += glitch::glitch_count(glitch::kSourceInput, kind);
    return n;
}

// Where the track stops being the captured microphone at one distance, from the track's
// onset on (its first frames may be cut off where the start was late: the distance there
// is found, not taken from the onsets): each step as (track frame, change of the distance
// in frames, later positive). A run of silence put in goes with the step after it; the
// captured frames are found again by the next 32 of the track within a second of where
// they were.
std::vector<std::pair<std::size_t, std::int64_t>> track_steps(const std::vector<float>& track,
                                                              const std::vector<float>& captured, std::size_t t0,
                                                              std::size_t c0) {
    std::vector<std::pair<std::size_t, std::int64_t>> steps;
    auto at = [&](std::size_t k, std::int64_t o) -> std::optional<float> {
        const std::int64_t c = static_cast<std::int64_t>(k) + o;
        if (c < 0 || c >= static_cast<std::int64_t>(captured.size())) return std::nullopt;
        return captured[static_cast<std::size_t>(c)];
    };
    // The distance nearest `off` at which the track's 32 frames from `z` are captured ones.
    auto find = [&](std::size_t z, std::int64_t off) -> std::optional<std::int64_t> {
        for (std::int64_t d = 0; d <= 48000; ++d)
            for (const std::int64_t o : {off + d, off - d}) {
                bool same = true;
                for (std::size_t i = 0; i < 32 && same; ++i) {
                    const auto v = at(z + i, o);
                    same = v && *v == track[z + i];
                }
                if (same) return o;
            }
        return std::nullopt;
    };
    if (t0 + 32 > track.size()) return steps;
    const auto first = find(t0, static_cast<std::int64_t>(c0) - static_cast<std::int64_t>(t0));
    if (!first) return {{t0, 0}};  // the track's start is nothing the microphone captured
    auto off = *first;
    std::size_t k = t0;
    while (k < track.size()) {
        const auto c = at(k, off);
        if (!c) break;  // the captured frames end here
        if (*c == track[k]) {
            ++k;
            continue;
        }
        std::size_t z = k;
        while (z < track.size() && track[z] == 0.0f) ++z;
        if (z + 32 > track.size()) break;  // silence to the end: the player finished
        const auto found = find(z, off);
        steps.emplace_back(k, found ? off - *found : 0);
        if (!found) break;  // nothing the microphone captured
        off = *found;
        k = z;
    }
    return steps;
}

struct Server {
    ServerKind kind;
    bool one_clock;  // the microphone runs on the program's clock
};

class RawTrack : public ::testing::TestWithParam<Server> {};
TEST_P(RawTrack, UnderLoadIsTheCapturedMicrophoneFrameForFrameOrFollowsItsClockAFrameAtATime) {
    Daemon daemon(GetParam().kind);
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    constexpr double kSeconds = 40.0;

    ::setenv("XDG_CONFIG_HOME", (daemon.dir + "/config").c_str(), 1);
    pulse::PulseOptions o;
    o.server = daemon.server;
    auto audio = std::make_shared<pulse::PulseAudioSystem>(o);
    ASSERT_TRUE(audio->wait_connected(5s)) << "the server did not answer";
    engine::EngineParams params;
    params.inputDevice = "Test Mic";
    params.outputDevice = std::string(pulse::kMicFeedName);
    params.monitorDevice = "Test Output";
    auto engine = engine::EngineShared::create(std::make_shared<PulsePlatform>(audio), params);
    engine::RECORD_WANTS_RAW.store(true);
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started) << started.error();
    auto tap = engine::take_engine_record_tap(*engine);
    ASSERT_TRUE(tap);

    // The blocks go on to the drain through a ring of the test's own, once a copy of each
    // raw plane is kept: the microphone as the capture took it in.
    auto forward = rt::make_spsc_ring<engine::EngineRecBlock>(engine::kRecTapBlocks);
    std::vector<float> captured, track;

    const auto noted_before = input_glitches();
    BusyLoops loops;
    ASSERT_GT(loops.size(), 0u);
    const std::string signal = daemon.dir + "/signal.raw";
    voice::write_raw_stereo(signal, kSeconds);
    struct Player {
        pid_t pid;
        ~Player() { stop(pid); }
    } player{spawn({find_program("pacat"), "--playback", "--raw", "--format=float32le", "--rate=48000",
                    "--channels=2", "--device=" + std::string(kToneSink), "--client-name=Player", signal})};
    ASSERT_GT(player.pid, 0);

    // What was queued before is skipped, as the replay worker skips it on taking the tap.
    engine::EngineRecBlock b;
    while (tap.try_pop(b)) {
    }
    // The program's clock has run for a second when the track starts at it, as a
    // recording's track starts at the replay clock of its start.
    auto& clock = platform::clock();
    const auto origin = clock.steady_now() - 1s;
    engine::ReplaySource src(engine::ReplayRing(5, 96000, 48000));
    src.tap = engine::RecTap::Engine{std::move(forward.consumer)};
    std::uint64_t read = 48000;
    auto next = std::chrono::steady_clock::now();
    const auto until = next + std::chrono::duration<double>(kSeconds + 30.0);
    // A pass every 20 ms until the player has played the whole signal (one slow to start
    // under load would leave it short) and the track has read past its end.
    std::optional<std::chrono::steady_clock::time_point> played;
    for (int st = 0; std::chrono::steady_clock::now() < until;) {
        if (player.pid > 0 && ::waitpid(player.pid, &st, WNOHANG) == player.pid) {
            player.pid = -1;
            played = std::chrono::steady_clock::now();
        }
        if (played && std::chrono::steady_clock::now() - *played > 1s) break;
        while (tap.try_pop(b)) {
            captured.insert(captured.end(), b.planes.begin() + 480, b.planes.begin() + 960);
            ASSERT_TRUE(forward.producer.try_push(b));
        }
        const auto now = clock.steady_now();
        const auto frames = static_cast<std::uint64_t>(static_cast<double>((now - origin).count()) * 48e-6);
        engine::RecTap::drain(src, frames, now.time_since_epoch().count());
        // Read 130 ms behind the clock, as a recording reads it.
        for (; read + 6240 < frames; ++read) track.push_back(src.ring.storage[5 * (read % 96000) + 1]);
        next += 20ms;
        std::this_thread::sleep_until(next);
    }
    stop(player.pid);
    engine::stop_engine(*engine);
    engine::RECORD_WANTS_RAW.store(false);

    const auto noted = input_glitches() - noted_before;

    const auto onset = [](const std::vector<float>& v) {
        return static_cast<std::size_t>(std::find_if(v.begin(), v.end(), [](float x) { return x != 0.0f; }) - v.begin());
    };
    const std::size_t t0 = onset(track), c0 = onset(captured);
    ASSERT_LT(c0, captured.size()) << "the microphone heard nothing";
    ASSERT_LT(t0, track.size()) << "the track holds nothing";
    ASSERT_GT(track.size() - t0, static_cast<std::size_t>((kSeconds - 5.0) * 48000.0));
    const auto steps = track_steps(track, captured, t0, c0);
    std::string told;
    for (std::size_t i = 0; i < steps.size() && i < 12; ++i)
        told += (i ? ", " : "") + std::to_string(steps[i].second) + "@" + std::to_string(steps[i].first);
    // Where the clocks part, single frames are moved, all one way, no two closer than the
    // fastest two clocks part by (a frame in 2,000); anything else is a fault of the track.
    std::size_t faults = steps.size();
    if (!GetParam().one_clock) {
        const auto closest = static_cast<std::size_t>(1.0 / engine::kRecMaxParting);
        faults = 0;
        const std::pair<std::size_t, std::int64_t>* last = nullptr;
        for (const auto& step : steps) {
            if (step.second != 1 && step.second != -1) {
                ++faults;
                continue;
            }
            if (last && (step.first - last->first < closest || step.second != last->second)) ++faults;
            last = &step;
        }
    }
    // Each counted stall or loss of the input may leave a gap in the track and the settling
    // after it; nothing else may.
    EXPECT_LE(faults, 2 * noted) << "steps of the track against the captured microphone: " << told << " ("
                                 << steps.size() << " in all); " << noted << " glitches of the input; the drain dropped "
                                 << src.ring.dropped << " and repeated " << src.ring.inserted << " frames in all";
}

INSTANTIATE_TEST_SUITE_P(Servers, RawTrack,
                         ::testing::Values(Server{ServerKind::PulseAudio, false}, Server{ServerKind::PipeWire, true}),
                         [](const auto& info) { return std::string(server_name(info.param.kind)); });
}  // namespace
}  // namespace bnk::test
