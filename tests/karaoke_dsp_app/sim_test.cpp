// The worker inside the running back end: it runs from start-up, takes the speakers
// chain's karaoke bus, and a centred tone in the music played into the chain's source is
// gone from what the listener hears, which arrives at the delay the worker reports.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "engine/dsp/karaoke/worker_module.hpp"
#include "engine/output/karaoke.hpp"
#include "harness.hpp"
#include "platform/sim/sim_audio.hpp"
#include "shell/app.hpp"

namespace {

using namespace bnk;
using namespace std::chrono_literals;
using nlohmann::json;
namespace sim = platform::sim;
namespace kd = engine::dsp::karaoke;

constexpr const char* kSourceId = "{0.0.0.00000000}.{sim-brannock-speakers}";
constexpr const char* kHeadset = "Headphones (Sim Headset)";
constexpr const char* kHeadsetId = "{0.0.0.00000000}.{sim-headset}";

// Amplitude of `hz` in one channel of interleaved stereo frames [from, to).
double tone(const std::vector<float>& v, int ch, double hz, std::size_t from, std::size_t to) {
    double s1 = 0, s2 = 0;
    const double k = 2 * std::cos(2 * std::numbers::pi * hz / 48000.0);
    for (std::size_t i = from; i < to; ++i) {
        const double x = v[2 * i + static_cast<std::size_t>(ch)] + k * s1 - s2;
        s2 = s1;
        s1 = x;
    }
    return std::sqrt(std::max(s1 * s1 + s2 * s2 - k * s1 * s2, 0.0)) * 2.0 / static_cast<double>(to - from);
}

TEST(KaraokeWorkerInTheProgram, TheCentredVoiceLeavesTheSpeakers) {
    test::Backend be;
    sim::SimAudio& audio = be.sim_audio();
    sim::add_standard_endpoints(audio);
    audio.set_loopback_needs_playback(false);
    auto state = be.app().try_state<kd::KaraokeWorkerState>();
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->running());

    ASSERT_TRUE(be.call("output_set", {{"path", "outputDevice"}, {"value", kHeadset}}).ok);
    auto step = [&](int blocks) {
        for (int i = 0; i < blocks; ++i) {
            audio.advance(10ms);
            std::this_thread::sleep_for(2ms);  // for the threads outside the streams to act on it
        }
    };
    std::atomic<bool> started{false};
    std::thread starter([&] {
        EXPECT_TRUE(be.call("output_start", json::object(), 20s).ok);
        started = true;
    });
    while (!started) step(1);
    starter.join();
    step(5);

    // What the karaoke module's start does for the app source with the centre model.
    constexpr std::uint64_t kDelay = 5760;
    kd::WorkerParams p;
    p.source_kind = 1;
    p.delay = kDelay;
    state->link->set_params(p);
    auto shared = kd::WorkerLink::bus_shared();
    ASSERT_TRUE(shared);
    shared->target_depth.store(kDelay / 480);
    shared->run_id.fetch_add(1);
    shared->mode.store(1);
    state->link->wake();  // the worker sleeps while karaoke is off
    step(50);  // the bus fades in on silence; the worker builds its pipeline

    // The music: a centred 440 Hz voice over a 1800 Hz part in opposite phase on the sides.
    std::vector<float> music(2 * 48000);
    for (std::size_t i = 0; i < 48000; ++i) {
        const double t = static_cast<double>(i) / 48000.0;
        const double voice = 0.3 * std::sin(2 * std::numbers::pi * 440 * t);
        const double side = 0.2 * std::sin(2 * std::numbers::pi * 1800 * t);
        music[2 * i] = static_cast<float>(voice + side);
        music[2 * i + 1] = static_cast<float>(voice - side);
    }
    audio.add_process(4242, "C:\\Program Files\\Spotify\\spotify.exe");
    const std::size_t start = audio.rendered(kHeadsetId).size() / 2;
    const std::uint64_t underruns_before = shared->underruns.load();
    audio.play(4242, sim::samples_source(music, 2, true), std::string(kSourceId), "Spotify");
    step(300);

    const std::vector<float> out = audio.rendered(kHeadsetId);
    const std::size_t frames = out.size() / 2;
    ASSERT_GT(frames, start + 96000);
    const kd::WorkerReport r = state->link->report();
    EXPECT_EQ(r.model, "center");
    EXPECT_FALSE(r.error);
    const std::uint64_t reported = kDelay + r.separator_delay + r.shifter_delay;
    EXPECT_EQ(reported, 5760u + 3072u + 3584u);
    // The music arrives no earlier than the reported delay (plus the chain's own latency);
    // a block the worker was late with on a loaded machine plays silent, a block later.
    std::size_t onset = start;
    while (onset < frames && std::fabs(out[2 * onset]) < 0.01f) ++onset;
    const std::size_t late = onset - start;
    const std::uint64_t missed = shared->underruns.load() - underruns_before;
    EXPECT_GE(late, reported);
    EXPECT_LE(late, reported + 2400 + 480 * missed) << missed << " blocks missed";
    // Settled: the voice is gone, the side part stays (0.2 when every block came back in
    // time; a loaded machine can make the worker miss a few, which then play silent).
    const std::size_t from = frames - 48000, to = frames;
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_LT(tone(out, ch, 440, from, to), 0.02) << ch;
        EXPECT_GT(tone(out, ch, 1800, from, to), 0.1) << ch;
    }

    ASSERT_TRUE(be.call("output_stop").ok);
}

}  // namespace
