// The level check's verdicts and the changes it asks for, and the sing player's mixing.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/metering/analysis.hpp"
#include "harness.hpp"
#include "platform/sim/sim_clock.hpp"
#include "sing/player.hpp"
#include "sing/recorder.hpp"

namespace bnk::sing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// 5 s of blocks peaking at `db`, one sample of `spike_db` when given.
std::vector<float> capture_at(float db, std::optional<float> spike_db = std::nullopt) {
    // 240000 samples for 5 s means 48000 per second, so each 480-sample block below lasts 10 ms.
    std::vector<float> s(240000, 0.0f);
    const float a = std::pow(10.0f, db / 20.0f);
    for (std::size_t i = 0; i < s.size(); i += 480) s[i + 100] = a;
    // Index 1000 lies in the block from 960 to 1439, whose regular peak is at 1060, so the spike
    // adds a sample and replaces none. At -0.4 dB it is about 0.955.
    if (spike_db) s[1000] = std::pow(10.0f, *spike_db / 20.0f);
    return s;
}

// Links for the check that report a trim of 0 dB and the given hardware, and record accepted
// changes in call order instead of applying them. The change_param lambda holds `this`, so the
// object has to outlive the links it hands out.
struct Changes {
    std::vector<std::pair<std::string, json>> made;
    std::optional<std::string> refuse;  // the parameter refused
    SingLinks links(std::optional<MicHardware> hw) {
        SingLinks l;
        l.trim_db = [] { return std::optional<float>(0.0f); };
        l.mic_hardware = [hw] { return hw; };
        l.change_param = [this](std::string_view p, const json& to, std::string) -> Status {
            if (refuse && *refuse == p) return fail("gain.trimDb is locked");
            made.emplace_back(std::string(p), to);
            return {};
        };
        return l;
    }
};

TEST(LevelCheck, Verdicts) {
    struct Case {
        const char* what;
        std::vector<float> capture;
        const char* verdict;
        const char* message_start;
    };
    // The expected changes lead to a peak of -12 dB: -30 + 18, -17 + 5 and -6 - 6. Messages are
    // compared by their start only. In the last case the blocks alone would be quiet; a single
    // sample near full scale decides the verdict.
    const Case cases[] = {
        {"quiet", capture_at(-30.0f), "quiet", "Quite quiet: it was turned up by 18 dB. Turning up the gain"},
        {"close to the target", capture_at(-14.0f), "good", "Good level. You're set."},
        {"a little quiet", capture_at(-17.0f), "quiet", "A little quiet: it was turned up by 5 dB. You're set."},
        {"a little loud", capture_at(-6.0f), "loud", "A little loud: it was turned down by 6 dB. You're set."},
        {"one clipped sample", capture_at(-30.0f, -0.4f), "clipped", "Too loud: your loudest line clipped."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Changes ch;
        const LevelView v = finish_level_check(c.capture, ch.links(MicHardware{0, false, true}));
        EXPECT_EQ(v.state, "done");
        EXPECT_EQ(v.verdict, c.verdict);
        EXPECT_TRUE(v.message.starts_with(c.message_start)) << v.message;
        EXPECT_EQ(v.progress, 1.0f);
        ASSERT_TRUE(v.changeDb);
        ASSERT_TRUE(v.peakDb);
    }
    Changes ch;
    const LevelView near = finish_level_check(capture_at(-14.0f), ch.links(MicHardware{0, false, true}));
    // -14 dB is 2 dB short of -12 dB: close enough for a good verdict, yet the difference is still
    // reported.
    EXPECT_EQ(near.changeDb, 2.0f);
    // The trim still moves when it differs by 0.5 dB or more.
    ASSERT_EQ(ch.made.size(), 1u);
    EXPECT_EQ(ch.made[0].first, "gain.trimDb");
}

TEST(LevelCheck, HardwareWritesAllowedOrForbidden) {
    for (bool allowed : {true, false}) {
        SCOPED_TRACE(allowed);
        Changes ch;
        const LevelView v = finish_level_check(capture_at(-30.0f), ch.links(MicHardware{10, true, allowed}));
        EXPECT_EQ(v.verdict, "quiet");
        std::vector<std::string> params;
        for (const auto& [p, to] : ch.made) params.push_back(p);
        // With writes allowed, the mic's own gain has to be the first change, and what follows it
        // is left open. With writes forbidden, the trim is the only change.
        if (allowed) {
            EXPECT_EQ(params.front(), "mic.micGain");
        } else {
            EXPECT_EQ(params, std::vector<std::string>{"gain.trimDb"});
        }
    }
    // Without the microphone service nothing is applied.
    Changes none;
    SingLinks l = none.links(std::nullopt);
    // An empty function differs from one that returns nullopt: the check has to test it before the
    // call, as calling an empty std::function throws.
    l.mic_hardware = nullptr;
    (void)finish_level_check(capture_at(-30.0f), l);
    EXPECT_TRUE(none.made.empty());
}

TEST(LevelCheck, FailuresAndRefusals) {
    Changes ch;
    EXPECT_EQ(finish_level_check({}, ch.links(std::nullopt)).message,
              "Almost nothing was heard: is the right mic selected and unmuted?");
    const LevelView silent = finish_level_check(capture_at(-70.0f), ch.links(std::nullopt));
    EXPECT_EQ(silent.state, "failed");
    EXPECT_FALSE(silent.verdict);
    ch.refuse = "gain.trimDb";
    const LevelView v = finish_level_check(capture_at(-30.0f), ch.links(MicHardware{0, false, false}));
    EXPECT_TRUE(v.message.ends_with(" (Not everything could be changed: gain.trimDb is locked)")) << v.message;
    EXPECT_EQ(v.verdict, "quiet");
    // Halves go to the even neighbour: 18.5 becomes 18 and 19.5 becomes 20. Rounding halves up
    // would give 19 for the first.
    EXPECT_EQ(whole_db_text(18.5f), "18");
    EXPECT_EQ(whole_db_text(19.5f), "20");
}

TEST(LevelCheck, RecorderEndsACaptureThatNeverFills) {
    auto clock = std::make_shared<platform::sim::SimClock>();
    auto session = std::make_shared<SingSession>(SingLinks{}, clock);
    const std::uint64_t id = engine::register_capture_tap(0, 5.0f);
    {
        std::lock_guard g(session->m);
        session->level_slot = SingSession::LevelSlot{id, clock->steady_now()};
        session->level = LevelView{"listening", 0.0f, 5.0f, std::nullopt, "Sing the loudest line of your song now"};
    }
    SingRecorder rec(session);
    // 120000 samples are 2.5 s, half of the 5 s tap, hence the progress of 0.5 and the 2.5 s left
    // after the first tick.
    std::vector<float> half(120000, 0.1f);
    engine::fill_capture_taps(half, half);
    rec.tick();
    EXPECT_FLOAT_EQ(session->level->progress, 0.5f);
    EXPECT_FLOAT_EQ(session->level->secondsLeft, 2.5f);
    // The tap gets no more samples, so only the passing of time can end the check. The simulated
    // clock jumps to 10.1 s after the slot's start without a real wait.
    clock->advance(10100ms);
    rec.tick();
    EXPECT_EQ(session->level->state, "failed");
    EXPECT_EQ(session->level->message, "No sound came from the mic: is it started and unmuted?");
    EXPECT_FALSE(session->level_slot);
    EXPECT_EQ(engine::capture_tap_fill(id), 0.0f);  // dropped from the list
}

TEST(SingPlayerMix, ChannelsAndGainRamp) {
    test::TempDir dir;
    std::vector<float> mono(480, 1.0f), six(6 * 480);
    for (std::size_t i = 0; i < 480; ++i)
        for (std::size_t c = 0; c < 6; ++c) six[i * 6 + c] = static_cast<float>(c + 1);
    auto w = replay::wav_create(dir.path() / "mono.wav", 1);
    ASSERT_TRUE(replay::wav_write_samples(*w, mono));
    ASSERT_TRUE(replay::wav_finish(std::move(*w)));
    auto w6 = replay::wav_create(dir.path() / "six.wav", 6);
    ASSERT_TRUE(replay::wav_write_samples(*w6, six));
    ASSERT_TRUE(replay::wav_finish(std::move(*w6)));

    std::vector<engine::PlaybackTrack> tracks(1);
    tracks[0].reader = std::move(*replay::wav_open_reader(dir.path() / "mono.wav"));
    tracks[0].gain = 0.5f;
    engine::PlaybackTrackSet mono_set(std::move(tracks));
    std::vector<float> out(2 * 480, 0.0f);
    // The last two arguments are the gain at the start and the end of the chunk, with frame i
    // getting i / 480. The last frame, 479, therefore reaches 479/480 and not 1, and the track's
    // own gain of 0.5 brings it to about 0.499.
    mono_set.mix_chunk(out, 480, 0.0f, 1.0f);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[2 * 479], 479.0f / 480.0f * 0.5f);
    EXPECT_EQ(out[2 * 479], out[2 * 479 + 1]);

    std::vector<engine::PlaybackTrack> t6(1);
    t6[0].reader = std::move(*replay::wav_open_reader(dir.path() / "six.wav"));
    engine::PlaybackTrackSet six_set(std::move(t6));
    std::fill(out.begin(), out.end(), 0.0f);
    six_set.mix_chunk(out, 480, 1.0f, 1.0f);
    // Samples 10 and 11 are the left and right of frame 5. They hold the file's first two channels
    // unchanged; if the other four were mixed in, the sums would be larger.
    EXPECT_EQ(out[10], 1.0f);
    EXPECT_EQ(out[11], 2.0f);
    // Past the end: nothing more is added; a seek brings the start back.
    std::fill(out.begin(), out.end(), 0.0f);
    // The first mix used up all 480 frames of the file, so this one starts at its end.
    six_set.mix_chunk(out, 480, 1.0f, 1.0f);
    EXPECT_EQ(out[10], 0.0f);
    six_set.seek(0);
    six_set.mix_chunk(out, 480, 1.0f, 1.0f);
    EXPECT_EQ(out[10], 1.0f);
}

}  // namespace
}  // namespace bnk::sing
