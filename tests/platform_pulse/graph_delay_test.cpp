// The delay a playback node of the program keeps on PipeWire's graph, as it moves: after
// the graph's cycle went up and back, and to a safety buffer raised and lowered, it moves a
// frame at a time toward its new least, with no step and no silence in what an app records
// of the virtual mic, and the delay it then keeps is the one the recording has.
#include <gmock/gmock.h>

#include <algorithm>

#include "platform/linux/pipewire/graph.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"
#include "platform_pulse/graph_chain.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;
using Clock = std::chrono::steady_clock;

class GraphDelay : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.start();
        BNK_REQUIRE_SERVER(daemon.failure);
        pulse::PulseOptions o;
        o.server = daemon.server;
        audio = std::make_unique<pulse::PulseAudioSystem>(o);
        ASSERT_TRUE(audio->wait_connected(5s));
        ASSERT_TRUE(audio->streams_in_graph());
        tone = std::make_unique<TonePlayer>(daemon, kToneSink, 120.0, 440.0, 0.5f, 200);
        tone->steady();
        ASSERT_TRUE(c.start(*audio));
        c.pump(Clock::now() + 2s);
        ASSERT_TRUE(c.tone_back(Clock::now() - 1s)) << "the tone never reached the virtual mic";
        const auto d = c.out.render->kept_delay();
        ASSERT_TRUE(d);
        least = *d;
    }
    // Pumps until the kept delay is `want` (or the time is up); the delays seen on the way
    // from `from` on move by a frame at a time.
    void pump_to(std::uint32_t want, Clock::duration limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until && c.out.render->kept_delay() != want) c.pump(Clock::now() + 100ms);
    }
    void expect_frame_steps(std::size_t from) {
        std::optional<std::uint32_t> last;
        std::uint32_t most = 0;
        for (std::size_t i = from; i < c.delays.size(); ++i) {
            if (!c.delays[i].second) continue;
            if (last) most = std::max(most, static_cast<std::uint32_t>(std::abs(std::int64_t{*c.delays[i].second} - *last)));
            last = c.delays[i].second;
        }
        // A frame a cycle at most: each pump waits up to 20 ms, four cycles.
        EXPECT_LE(most, 4u) << "the kept delay stepped";
    }
    // No stretch of silence in the virtual mic once the tone was there, but for the cycles
    // the playback counted as gone dry (the chain's copy here is an ordinary thread, which
    // a busy machine may hold up), what the microphone brought (its tone's player is
    // another ordinary program), and the cycles the recorder missed itself (a hole of a
    // cycle each, 512 frames at most here).
    static std::size_t silence_in(const std::vector<float>& samples, std::size_t from) {
        std::size_t run = 0, silence = 0;
        for (std::size_t i = from; i < samples.size(); ++i) {
            run = samples[i] == 0.0f ? run + 1 : 0;
            if (run == 3) silence += 3;
            else if (run > 3) ++silence;
        }
        return silence;
    }
    void expect_no_silence(std::size_t vmic_from, std::size_t mic_from, std::uint64_t silent_before,
                           std::uint32_t holes_before) {
        EXPECT_LE(silence_in(c.at_vmic.samples, vmic_from),
                  c.out.render->place_gaps().silent - silent_before + silence_in(c.at_mic.samples, mic_from) +
                      512 * (c.at_vmic.discontinuities - holes_before))
            << "silence in the virtual mic";
    }
    // Whether the graph took the setting.
    bool setting(const std::string& key, const std::string& value) {
        return run_argv({find_program("pw-metadata"), "-r", daemon.graph_socket(), "-n", "settings", "0", key, value})
                   .find("set property") != std::string::npos;
    }

    Daemon daemon{ServerKind::PipeWire};
    std::unique_ptr<pulse::PulseAudioSystem> audio;
    std::unique_ptr<TonePlayer> tone;
    Chain c;
    std::uint32_t least = 0;
};

// A safety buffer raised and lowered: every frame of the virtual mic is the microphone's,
// but for the frames slipped in or out on the way, at a delay that moved a frame at a time.
TEST_F(GraphDelay, FollowsASafetyBufferUpAndDownAFrameAtATime) {
    // At 256-frame cycles the newest block ends at most 448 frames before a cycle begins
    // (the cycles' places fall on 32-frame steps of the blocks'), and the cycle plays 256.
    EXPECT_EQ(least, 448u + platform::pipewire::kNodeCycle);
    const std::size_t from_delay = c.delays.size(), from_audio = c.at_vmic.samples.size();
    const std::uint64_t silent_before = c.out.render->place_gaps().silent;
    const std::size_t mic_from = c.at_mic.samples.size();
    const std::uint32_t holes_before = c.at_vmic.discontinuities;
    // (What was recorded is compared once the chain stopped: the chain's copy keeps time.)
    std::vector<std::pair<std::size_t, std::uint32_t>> settled;
    for (const std::uint32_t extra : {96u, 72u}) {
        c.out.render->set_extra_delay(extra);
        pump_to(least + extra, 12s);
        ASSERT_EQ(c.out.render->kept_delay(), least + extra);
        c.pump(Clock::now() + 1500ms);
        settled.emplace_back(c.at_vmic.samples.size(), least + extra);
    }
    for (const auto& [end, delay] : settled) EXPECT_EQ(c.lag(end - 48000, end, delay), std::optional(delay));
    expect_frame_steps(from_delay);
    expect_no_silence(from_audio, mic_from, silent_before, holes_before);
    EXPECT_THAT(c.errors, ::testing::IsEmpty());
}

// The graph's cycle forced up (another client asks for more) and back: the delay grows for
// the longer cycle, and once it has gone a while comes back down a frame at a time.
TEST_F(GraphDelay, FollowsTheGraphsCycleBackDown) {
    ASSERT_TRUE(setting("clock.force-quantum", "512"));
    pump_to(448 + 512, 20s);
    ASSERT_EQ(c.out.render->kept_delay(), 448u + 512u) << "the delay did not grow for the longer cycle";
    ASSERT_TRUE(setting("clock.force-quantum", "0"));
    const std::size_t from_delay = c.delays.size(), from_audio = c.at_vmic.samples.size() + 48000;  // after the second below
    c.pump(Clock::now() + 1s);
    const std::uint64_t silent_before = c.out.render->place_gaps().silent;
    const std::size_t mic_from = c.at_mic.samples.size();
    const std::uint32_t holes_before = c.at_vmic.discontinuities;
    c.pump(Clock::now() + 7s);
    const auto now = c.out.render->kept_delay();
    ASSERT_TRUE(now);
    EXPECT_LT(*now, 448u + 512u - 48u) << "the delay stayed up for the longer cycle";
    EXPECT_GE(*now, least);
    expect_frame_steps(from_delay);
    expect_no_silence(from_audio, mic_from, silent_before, holes_before);
    EXPECT_THAT(c.errors, ::testing::IsEmpty());
}

}  // namespace
}  // namespace bnk::test
