/*
 * Checks how a loop's bar, beat and phase follow from frame counts, and how old a lights snapshot
 * lets its inputs be. The position cases are plain calls with fixed numbers. The snapshot is fed
 * by small functions that read shared values, so the test can move time and the publishing stamps
 * after the snapshot object is built.
 */
#include <gtest/gtest.h>

#include <memory>
#include <tuple>
#include <utility>

#include "lights/sources.hpp"

namespace {

using namespace bnk;

TEST(LightsSources, LoopClockPositions) {
    struct Case {
        float bpm;
        std::uint32_t beats;
        std::uint64_t length;
        std::int64_t since;
        std::uint32_t bar, beat, bars;
        float phase;
    };
    // Bars and beats count from 1, and a beat lasts 48000 * 60 / bpm frames. At 120 bpm a bar of
    // four is 96000 frames, so frame 100000 is in bar 2, beat 1. At 400 bpm a beat is 7200 and a
    // bar 28800: frame 100000 is in bar 4, beat 2, and the 6.67 bars of the loop are reported as
    // 7.
    const Case cases[] = {
        {120, 4, 192000, 100000, 2, 1, 2, 100000.0f / 192000},
        {0, 4, 192000, 100000, 2, 1, 2, 100000.0f / 192000},       // no tempo counts as 120
        {1000, 4, 192000, 100000, 4, 2, 7, 100000.0f / 192000},    // clamped to 400
        {120, 0, 96000, 30000, 2, 1, 4, 30000.0f / 96000},         // at least one beat per bar
        {120, 4, 192000, -500, 1, 1, 2, 0.0f},                      // before the start
    };
    for (const auto& c : cases) {
        auto p = lights::loop_position({1000, c.length, 1000 + c.since, c.bpm, c.beats});
        ASSERT_TRUE(p);
        EXPECT_EQ(p->bar, c.bar) << c.bpm << " " << c.since;
        EXPECT_EQ(p->beat, c.beat) << c.bpm << " " << c.since;
        EXPECT_EQ(p->bars, c.bars) << c.bpm << " " << c.since;
        EXPECT_NEAR(p->phase, c.phase, 1e-6);
    }
    EXPECT_FALSE(lights::loop_position({std::nullopt, 192000, 5, 120, 4}));
    EXPECT_FALSE(lights::loop_position({0, 0, 5, 120, 4}));
}

TEST(LightsSources, LightsSnapshotFreshness) {
    auto now = std::make_shared<std::uint64_t>(10'000);
    auto mute_reads = std::make_shared<int>(0);
    auto voice_at = std::make_shared<std::uint64_t>(0);
    auto speakers_at = std::make_shared<std::uint64_t>(0);
    lights::LightsSources src;
    src.elapsed_ms = [now] { return *now; };
    // Odd reads say muted and even reads say not, so the value itself shows which read a snapshot
    // used.
    src.muted = [mute_reads] { return ++*mute_reads % 2 == 1; };
    src.voice = [voice_at] { return std::tuple<bool, float, std::uint64_t>{true, -12.0f, *voice_at}; };
    src.speakers = [speakers_at] { return std::pair<float, std::uint64_t>{-6.0f, *speakers_at}; };
    lights::LightsSnapshot snap(src);

    // Nothing published yet.
    auto s = snap();
    // Snapshot time is the elapsed time plus one, which is why the stamps below are worked out
    // from now + 1.
    EXPECT_EQ(s.nowMs, 10'001u);
    EXPECT_EQ(s.voice, -100.0f);
    EXPECT_FALSE(s.voiceFlag);
    EXPECT_FALSE(s.speakersFresh);
    EXPECT_FALSE(s.micOutFound);
    EXPECT_FALSE(s.music);
    EXPECT_FALSE(s.loopRunning);
    EXPECT_TRUE(s.muted);

    struct Case {
        std::uint64_t voice_age, speakers_age;
        bool voice, speakers;
    };
    // Both limits include their last millisecond: a voice stamp of 10001 - 250 = 9751 is fresh and
    // 9750 is not. A stale voice loses its flag and its level drops to -100.
    const Case cases[] = {{250, 500, true, true}, {251, 501, false, false}, {0, 0, true, true}};
    for (const auto& c : cases) {
        *voice_at = *now + 1 - c.voice_age;
        *speakers_at = *now + 1 - c.speakers_age;
        s = snap();
        EXPECT_EQ(s.voiceFlag, c.voice) << c.voice_age;
        EXPECT_EQ(s.voice, c.voice ? -12.0f : -100.0f);
        EXPECT_EQ(s.speakersFresh, c.speakers) << c.speakers_age;
    }
    // The mute reading is cached for 200 ms.
    EXPECT_EQ(*mute_reads, 1);
    *now += 199;
    snap();
    EXPECT_EQ(*mute_reads, 1);
    *now += 1;
    EXPECT_FALSE(snap().muted);
    EXPECT_EQ(*mute_reads, 2);
}

}  // namespace
