// The delay a playback node of the program keeps on PipeWire's graph, as it moves: after
// the graph's cycle went up and back, and to a safety buffer raised and lowered, it moves a
// frame at a time toward its new least, with no step and no silence in what an app records
// of the virtual mic or in what the monitor's device plays, and the delay it then keeps is
// the one the recording has.
#include <gmock/gmock.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/linux/pipewire/graph.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"
#include "platform_pulse/graph_chain.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;
using platform::Flow;
using Clock = std::chrono::steady_clock;

class GraphDelay : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.start();
        BNK_REQUIRE_SERVER(daemon.failure);
        audio = graph_audio(daemon.server);
        ASSERT_TRUE(audio);
        tone = std::make_unique<TonePlayer>(daemon, kToneSink, 120.0, 440.0, 0.5f, 200);
        tone->steady();
        // The monitor on the output beside the virtual mic, fed the same blocks.
        ASSERT_TRUE(c.start(*audio, platform::pulse::kMicFeedName, platform::pulse::kMicName, "Test Output"));
        c.pump(Clock::now() + 2s);
        ASSERT_TRUE(c.tone_back(Clock::now() - 1s)) << "the tone never reached the virtual mic";
        // A wait of the graph meanwhile (a busy machine) put the delays up for a while.
        if (c.mic_holes_by(c.delays.size()) > 0) pump_to(448u + platform::pipewire::kNodeCycle, 25s);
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
    // Pumps until both kept delays are `want` (or the time is up: later by the time a wait
    // of the graph takes to give back, for each one told meanwhile).
    void pump_to(std::uint32_t want, Clock::duration limit) {
        auto until = Clock::now() + limit;
        for (auto holes = c.mic_holes_by(c.delays.size());
             Clock::now() < until && (c.out.render->kept_delay() != want || c.mon.render->kept_delay() != want);) {
            c.pump(Clock::now() + 100ms);
            const auto now = c.mic_holes_by(c.delays.size());
            if (now != holes && until - Clock::now() < 60s) until += 22s;  // 256 frames at 12 a second
            holes = now;
        }
    }
    // The delays each kept from `from` on moved by a frame at a time, but where the graph
    // waited for a late node (a busy machine): the sink waited too, so the playback plays on
    // from where it was and its delay grows by the frames the graph did not run (four of
    // our cycles at most), to go back a frame at a time. The microphone's capture tells
    // each wait as a break, so there are no more such steps than breaks. Returns what the
    // waits added to each way's delay.
    std::array<std::uint32_t, 2> expect_frame_steps(std::size_t from) {
        const std::uint32_t waits = c.mic_holes_by(c.delays.size()) - c.mic_holes_by(from);
        std::array<std::uint32_t, 2> added{};
        const auto all = ways();
        for (std::size_t k = 0; k < 2; ++k) {
            const Way& w = all[k];
            std::optional<std::uint32_t> last;
            std::uint32_t most = 0, ups = 0;
            for (std::size_t i = from; i < w.delays.size(); ++i) {
                if (!w.delays[i].second) continue;
                const std::uint32_t now = *w.delays[i].second;
                // A frame a cycle at most: each pump waits up to 20 ms, four cycles.
                if (last && now > *last + 4 && now <= *last + 4 + 4 * platform::pipewire::kNodeCycle) {
                    ++ups;
                    added[k] += now - *last;
                    std::printf("%s: the delay went up from %u to %u after the graph waited\n", w.name, *last, now);
                } else if (last) {
                    most = std::max(most, static_cast<std::uint32_t>(std::abs(std::int64_t{now} - *last)));
                }
                last = now;
            }
            EXPECT_LE(most, 4u) << w.name << ": the kept delay stepped";
            EXPECT_LE(ups, waits) << w.name << ": the kept delay stepped up where the graph did not wait";
        }
        return added;
    }
    // Whether the microphone's capture told a break while the delays from..to were kept.
    bool waited_in(std::size_t from, std::size_t to) const {
        return c.mic_holes_by(to) != c.mic_holes_by(from);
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
        bool waited;  // the graph waited meanwhile: the delay was a while higher (see above)
        std::string told[2];  // what each way's playback and recorder told meanwhile
        bool recorder_missed[2];  // the recorder lost a cycle of its own meanwhile
    };
    std::vector<Settled> settled;
    for (const std::uint32_t extra : {96u, 72u}) {
        for (const auto& w : ways()) w.playback.render->set_extra_delay(extra);
        pump_to(least + extra, 12s);
        ASSERT_EQ(c.out.render->kept_delay(), least + extra);
        ASSERT_EQ(c.mon.render->kept_delay(), least + extra);
        const std::size_t at = c.delays.size();
        const auto w = ways();
        const platform::RenderService::PlaceGaps before[2] = {w[0].playback.render->place_gaps(),
                                                             w[1].playback.render->place_gaps()};
        const std::uint32_t breaks[2] = {w[0].heard.discontinuities, w[1].heard.discontinuities};
        c.pump(Clock::now() + 1500ms);
        Settled s{c.at_vmic.samples.size(), c.at_mon.samples.size(), least + extra, waited_in(at, c.delays.size()), {}, {}};
        for (std::size_t k = 0; k < 2; ++k) {
            s.recorder_missed[k] = w[k].heard.discontinuities != breaks[k];
            const auto g = w[k].playback.render->place_gaps();
            s.told[k] = "dry " + std::to_string(g.dry - before[k].dry) + ", late " + std::to_string(g.late - before[k].late) +
                        ", missed " + std::to_string(g.missed - before[k].missed) + ", the recorder's breaks " +
                        std::to_string(w[k].heard.discontinuities - breaks[k]);
        }
        settled.push_back(std::move(s));
    }
    for (const auto& s : settled) {
        if (s.waited) {
            std::printf("the graph waited while the delay of %u was kept: not compared\n", s.delay);
            continue;
        }
        const auto w = ways();
        for (std::size_t k = 0; k < 2; ++k) {
            if (s.recorder_missed[k]) {
                std::printf("%s's recorder lost a cycle while the delay of %u was kept: not compared\n", w[k].name, s.delay);
                continue;
            }
            const std::size_t end = k ? s.mon_end : s.vmic_end;
            EXPECT_EQ(c.lag_in(w[k].heard, end - 48000, end, s.delay), std::optional(s.delay))
                << w[k].name << " (meanwhile: " << s.told[k] << ")";
        }
    }
    expect_frame_steps(from.delays);
    expect_no_silence(from);
    EXPECT_THAT(c.errors, ::testing::IsEmpty());
}

// The graph's cycle forced up (another client asks for more) and back: the delay grows for
// the longer cycle at once (at the keeper's 48 frames a second it would take 16 s, with the
// cycles before it run dry), and once it has gone a while comes back down a frame at a time.
// (1,024 frames: at 512 the delay a 256-frame cycle keeps still covers a copy that hands each
// packet on as it comes, as this one does; the chain's blocks are the engine's test.)
TEST_F(GraphDelay, FollowsTheGraphsCycleBackDown) {
    ASSERT_TRUE(setting("clock.force-quantum", "1024"));
    const auto forced = Clock::now();
    pump_to(448 + 1024, 4s);
    ASSERT_EQ(c.out.render->kept_delay(), 448u + 1024u)
        << "the delay did not follow the longer cycle at once (in "
        << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - forced).count() << " ms)";
    c.pump(Clock::now() + 1s);
    ASSERT_TRUE(setting("clock.force-quantum", "0"));
    const std::size_t from_delay = c.delays.size();
    c.pump(Clock::now() + 1s);
    const Mark from = mark();  // the audio from after the second above
    c.pump(Clock::now() + 7s);
    const auto now = c.out.render->kept_delay();
    ASSERT_TRUE(now);
    // (A wait of the graph meanwhile put it up by as much again, to come down alike.)
    const auto added = expect_frame_steps(from_delay);
    EXPECT_LT(*now, 448u + 1024u + added[0] - 48u) << "the delay stayed up for the longer cycle";
    EXPECT_GE(*now, least);
    expect_no_silence(from);
    EXPECT_THAT(c.errors, ::testing::IsEmpty());
}

// A monitor that follows the capture (it runs right after the capture's cycle, in which the
// chain hands its block on), beside a plain playback fed the same blocks; what the monitor's
// sink plays is recorded. The plain playback's sink drives the program's nodes, and the
// monitor's sink with them.
class GraphFollower : public ::testing::Test {
protected:
    void SetUp() override {
        daemon.start();
        BNK_REQUIRE_SERVER(daemon.failure);
        audio = graph_audio(daemon.server);
        ASSERT_TRUE(audio);
        ASSERT_TRUE(daemon.graph_call({"create-node", "factory.name=support.null-audio-sink",
                                        "node.name=bnk_test_drive", "node.description=Test Drive Sink",
                                        "media.class=Audio/Sink", "priority.driver=3000", "audio.position=FL,FR",
                                        "audio.rate=48000"}));
        drive_made = true;
        ASSERT_TRUE(eventually(
            [&] {
                auto e = audio->create_enumerator();
                return e && endpoint_named(**e, Flow::Render, "Test Drive Sink") != nullptr;
            },
            10s));
        auto enumerator = *audio->create_enumerator();
        auto mic = endpoint_named(*enumerator, Flow::Capture, "Test Mic");
        auto feed = endpoint_named(*enumerator, Flow::Render, "Test Drive Sink");
        auto phones = endpoint_named(*enumerator, Flow::Render, "Test Output");
        ASSERT_TRUE(mic && feed && phones);
        tone = std::make_unique<TonePlayer>(daemon, kToneSink, 12.0, 440.0, 0.5f, 200);
        // Another app on the monitor's sink.
        other = std::make_unique<TonePlayer>(daemon, "bnk_test_out", 12.0, 1000.0, 0.5f, 200);
        tone->steady();
        other->steady();
        in = open(*audio, *mic, true, 3 * 100000);
        out = open(*audio, *feed, false, 1 * 100000);
        mon = open(*audio, *phones, false, 1 * 100000, platform::stream_flags::FollowCapture);
        played = open(*audio, *phones, true, 10 * 100000);
        ASSERT_TRUE(in.capture && out.render && mon.render && played.capture);
        for (Stream* s : {&out, &mon}) s->render->wake_on_requests(false);
        for (Stream* s : {&out, &mon, &played}) ASSERT_TRUE(s->client->start());
        // The graph settled on its driver before the audio begins (a wait of the graph after
        // it puts either delay a cycle up for a while).
        pump(1s);
        ASSERT_TRUE(in.capture->run_in_cycle(&Copy::cycle, &copy));
        ASSERT_TRUE(in.client->start());
    }
    void TearDown() override {
        if (in.capture) (void)in.capture->run_in_cycle(nullptr, nullptr);
        for (Stream* s : {&in, &out, &mon, &played}) *s = Stream{};
        if (drive_made) daemon.destroy_nodes({"bnk_test_drive"});
    }
    void pump(std::chrono::steady_clock::duration d) {
        for (const auto until = std::chrono::steady_clock::now() + d; std::chrono::steady_clock::now() < until;) {
            played.event->wait(20ms);
            heard.drain(played);
        }
    }
    // The chain's part, in the capture's cycle: every packet to both playbacks at its place.
    struct Copy {
        Stream *in, *out, *mon;
        std::atomic<int> errors{0}, breaks{0};
        static void cycle(void* p) {
            auto* c = static_cast<Copy*>(p);
            for (auto n = c->in->capture->next_packet_size(); n && *n > 0; n = c->in->capture->next_packet_size()) {
                auto pk = c->in->capture->get_buffer();
                if (!pk) return;
                if (pk->flags & platform::packet_flags::DataDiscontinuity) c->breaks.fetch_add(1);
                const std::span<const float> block(reinterpret_cast<const float*>(pk->data.data()), pk->frames);
                for (Stream* to : {c->out, c->mon})
                    if (play_at(*to->render, block, pk->device_position)) c->errors.fetch_add(1);
                (void)c->in->capture->release_buffer(pk->frames);
            }
        }
    };
    // Where the counts stood when a stretch began.
    struct Mark {
        std::uint64_t mon_dry, plain_dry;
        int breaks;
    };
    Mark mark() {
        return {mon.render->place_gaps().dry, out.render->place_gaps().dry, copy.breaks.load()};
    }
    // Since `m`: the follower keeps a cycle less than the plain playback (a wait of the
    // graph, a busy machine, puts a delay a cycle up for a while, and the microphone's break
    // tells it), and runs dry only where the plain playback did (the blocks had not come, a
    // microphone held up) or the graph waited for the program (each once).
    void expect_following(const Mark& m) {
        const auto kept = mon.render->kept_delay(), plain = out.render->kept_delay();
        ASSERT_TRUE(kept && plain) << "the playbacks never began";
        if (copy.breaks.load() == m.breaks)
            EXPECT_EQ(*kept + platform::pipewire::kNodeCycle, *plain) << "the follower keeps a cycle less";
        else
            EXPECT_LT(*kept, *plain) << "the follower keeps a cycle less";
        const auto plain_dry = out.render->place_gaps().dry - m.plain_dry;
        EXPECT_LE(mon.render->place_gaps().dry - m.mon_dry, plain_dry + 2)
            << "the follower ran before the capture's block was there (the plain playback ran dry " << plain_dry
            << " times)";
        EXPECT_EQ(copy.errors.load(), 0);
    }

    Daemon daemon{ServerKind::PipeWire};
    std::unique_ptr<pulse::PulseAudioSystem> audio;
    bool drive_made = false;
    std::unique_ptr<TonePlayer> tone, other;
    Stream in, out, mon, played;  // `played`: what the monitor's sink plays
    Copy copy{&in, &out, &mon};
    Captured heard;
};

// The follower keeps a cycle less than a playback that does not follow, and its audio is
// there every cycle. Once the capture is gone its sink plays on for the other apps there,
// also where it follows another driver (which does not finish a cycle for a follower that
// nothing ran): nothing waits for a node that no capture triggers any more.
TEST_F(GraphFollower, PlaysTheCaptureCycleAndItsSinkRunsOnWithoutIt) {
    pump(3s);
    const Mark from = mark();
    pump(3s);
    expect_following(from);

    // The capture goes: the other app goes on being played on the monitor's sink.
    (void)in.capture->run_in_cycle(nullptr, nullptr);
    in = Stream{};
    pump(200ms);
    const std::size_t start = heard.samples.size();
    const std::uint32_t holes = heard.discontinuities;
    pump(2s);
    std::size_t run = 0, silence = 0;
    for (std::size_t i = start; i < heard.samples.size(); ++i) {
        run = heard.samples[i] == 0.0f ? run + 1 : 0;
        silence += run == 3 ? 3 : run > 3 ? 1 : 0;
    }
    EXPECT_GT(heard.samples.size() - start, 48000u) << "the monitor's sink stopped with the capture";
    // But for the cycles the recorder itself missed (a hole of a cycle each).
    EXPECT_LE(silence, 512u * (heard.discontinuities - holes)) << "the monitor's sink waited for the follower";
}

// A capture held up by another program's node stands still for a few cycles while the
// program's other nodes run, as one that waits for its follower does; it is not taken for
// one: the follower goes on following. (The microphone here is fed by a player on the
// PulseAudio server, whose process is stopped for a few of the graph's cycles at a time.)
TEST_F(GraphFollower, StaysAfterTheCaptureWhereAnotherProgramHeldTheMicrophoneUp) {
    pump(2s);
    const Mark from = mark();
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(::kill(daemon.pid, SIGSTOP), 0);
        std::this_thread::sleep_for(30ms);
        ASSERT_EQ(::kill(daemon.pid, SIGCONT), 0);
        pump(500ms);
    }
    pump(1s);
    EXPECT_GT(copy.breaks.load(), from.breaks) << "the microphone was never held up";
    expect_following(from);
}

}  // namespace
}  // namespace bnk::test
