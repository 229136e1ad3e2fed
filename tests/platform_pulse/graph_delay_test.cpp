// The delay a playback node of the program keeps on PipeWire's graph, as it moves: after
// the graph's cycle went up and back, and to a safety buffer raised and lowered, it moves a
// frame at a time toward its new least, with no step and no silence in what an app records
// of the virtual mic or in what the monitor's device plays, and the delay it then keeps is
// the one the recording has.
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
        // The monitor on the output beside the virtual mic, fed the same blocks.
        ASSERT_TRUE(c.start(*audio, platform::pulse::kMicFeedName, platform::pulse::kMicName, "Test Output"));
        c.pump(Clock::now() + 2s);
        ASSERT_TRUE(c.tone_back(Clock::now() - 1s)) << "the tone never reached the virtual mic";
        const auto d = c.out.render->kept_delay();
        ASSERT_TRUE(d);
        least = *d;
        EXPECT_EQ(c.mon.render->kept_delay(), d) << "the monitor keeps another least";
    }
    // Both playbacks, each with its recording and the delays it kept.
    struct Way {
        const char* name;
        Stream& playback;
        Captured& heard;
        std::vector<std::pair<Clock::time_point, std::optional<std::uint32_t>>>& delays;
    };
    std::vector<Way> ways() {
        return {{"the virtual mic", c.out, c.at_vmic, c.delays}, {"the monitor", c.mon, c.at_mon, c.mon_delays}};
    }
    // Pumps until both kept delays are `want` (or the time is up).
    void pump_to(std::uint32_t want, Clock::duration limit) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until && (c.out.render->kept_delay() != want || c.mon.render->kept_delay() != want))
            c.pump(Clock::now() + 100ms);
    }
    // The delays each kept from `from` on moved by a frame at a time.
    void expect_frame_steps(std::size_t from) {
        for (const auto& w : ways()) {
            std::optional<std::uint32_t> last;
            std::uint32_t most = 0;
            for (std::size_t i = from; i < w.delays.size(); ++i) {
                if (!w.delays[i].second) continue;
                if (last)
                    most = std::max(most, static_cast<std::uint32_t>(std::abs(std::int64_t{*w.delays[i].second} - *last)));
                last = w.delays[i].second;
            }
            // A frame a cycle at most: each pump waits up to 20 ms, four cycles.
            EXPECT_LE(most, 4u) << w.name << ": the kept delay stepped";
        }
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
    // Where the recordings and counters stood when a stretch began (the virtual mic's, the
    // monitor's).
    struct Mark {
        std::size_t mic = 0, delays = 0, heard[2] = {};
        std::uint64_t silent[2] = {};
        std::uint32_t holes[2] = {};
    };
    Mark mark() {
        Mark m;
        m.mic = c.at_mic.samples.size();
        m.delays = c.delays.size();
        const auto w = ways();
        for (std::size_t k = 0; k < 2; ++k) {
            m.heard[k] = w[k].heard.samples.size();
            m.silent[k] = w[k].playback.render->place_gaps().silent;
            m.holes[k] = w[k].heard.discontinuities;
        }
        return m;
    }
    void expect_no_silence(const Mark& m) {
        const auto w = ways();
        for (std::size_t k = 0; k < 2; ++k)
            EXPECT_LE(silence_in(w[k].heard.samples, m.heard[k]),
                      w[k].playback.render->place_gaps().silent - m.silent[k] + silence_in(c.at_mic.samples, m.mic) +
                          512 * (w[k].heard.discontinuities - m.holes[k]))
                << "silence in " << w[k].name;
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

// A safety buffer raised and lowered: every frame of the virtual mic and of the monitor is
// the microphone's, but for the frames slipped in or out on the way, at a delay that moved
// a frame at a time.
TEST_F(GraphDelay, FollowsASafetyBufferUpAndDownAFrameAtATime) {
    // At 256-frame cycles the newest block ends at most 448 frames before a cycle begins
    // (the cycles' places fall on 32-frame steps of the blocks'), and the cycle plays 256.
    EXPECT_EQ(least, 448u + platform::pipewire::kNodeCycle);
    const Mark from = mark();
    // (What was recorded is compared once the chain stopped: the chain's copy keeps time.)
    struct Settled {
        std::size_t vmic_end, mon_end;
        std::uint32_t delay;
    };
    std::vector<Settled> settled;
    for (const std::uint32_t extra : {96u, 72u}) {
        for (const auto& w : ways()) w.playback.render->set_extra_delay(extra);
        pump_to(least + extra, 12s);
        ASSERT_EQ(c.out.render->kept_delay(), least + extra);
        ASSERT_EQ(c.mon.render->kept_delay(), least + extra);
        c.pump(Clock::now() + 1500ms);
        settled.push_back({c.at_vmic.samples.size(), c.at_mon.samples.size(), least + extra});
    }
    for (const auto& s : settled) {
        EXPECT_EQ(c.lag(s.vmic_end - 48000, s.vmic_end, s.delay), std::optional(s.delay)) << "the virtual mic";
        EXPECT_EQ(c.lag_in(c.at_mon, s.mon_end - 48000, s.mon_end, s.delay), std::optional(s.delay)) << "the monitor";
    }
    expect_frame_steps(from.delays);
    expect_no_silence(from);
    EXPECT_THAT(c.errors, ::testing::IsEmpty());
}

// The graph's cycle forced up (another client asks for more) and back: the delay grows for
// the longer cycle, and once it has gone a while comes back down a frame at a time.
TEST_F(GraphDelay, FollowsTheGraphsCycleBackDown) {
    ASSERT_TRUE(setting("clock.force-quantum", "512"));
    pump_to(448 + 512, 20s);
    ASSERT_EQ(c.out.render->kept_delay(), 448u + 512u) << "the delay did not grow for the longer cycle";
    ASSERT_TRUE(setting("clock.force-quantum", "0"));
    const std::size_t from_delay = c.delays.size();
    c.pump(Clock::now() + 1s);
    const Mark from = mark();  // the audio from after the second above
    c.pump(Clock::now() + 7s);
    const auto now = c.out.render->kept_delay();
    ASSERT_TRUE(now);
    EXPECT_LT(*now, 448u + 512u - 48u) << "the delay stayed up for the longer cycle";
    EXPECT_GE(*now, least);
    expect_frame_steps(from_delay);
    expect_no_silence(from);
    EXPECT_THAT(c.errors, ::testing::IsEmpty());
}

}  // namespace
}  // namespace bnk::test
