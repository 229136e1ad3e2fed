// The replay ring's 16-bit history (creation, re-sizing, window reads), the speech-range
// search and the replay mix.
#include <gmock/gmock.h>

#include <cfloat>
#include <cmath>

#include "engine/rectap.hpp"
#include "replay/audio.hpp"
#include "replay/mod.hpp"

namespace bnk::replay {
namespace {

using engine::ReplayRing;
using ::testing::ElementsAre;
using ::testing::Each;

// A ring whose frame n holds n / 32767 on channel 0 and -n / 32767 on channel 1.
ReplayRing counting_ring(std::uint64_t capacity, std::uint64_t history, std::uint64_t frames) {
    ReplayRing r(2, capacity);
    r.set_history(true, history);
    std::vector<float> block;
    for (std::uint64_t n = 0; n < frames; ++n) {
        block.push_back(static_cast<float>(n % 30000) / 32767.0f);
        block.push_back(-static_cast<float>(n % 30000) / 32767.0f);
    }
    r.push(block, frames + 1440);
    return r;
}

TEST(ReplayHistory, SixteenBitRuleAndCreation) {
    ReplayRing r(1, 100);
    EXPECT_TRUE(r.set_history(true, 0));  // capacity raised to 1
    EXPECT_EQ(r.mirror->capacity, 1u);
    EXPECT_FALSE(r.set_history(true, 1));
    r.set_history(true, 8);
    r.push(std::vector<float>{1.5f, -1.0f, 0.5f, -0.25f, -2.0f}, 4000);
    EXPECT_THAT(r.mirror->storage, ElementsAre(32767, -32767, 16384, -8192, -32767, 0, 0, 0));
    EXPECT_FALSE(r.set_history(false, 8));
    EXPECT_FALSE(r.mirror);
}

// The 16-bit rule at every place of a run (runs are converted several samples at a
// time, the rest one by one): NaN is silence, beyond full scale is clamped, halves round
// away from zero, and the sign of a value that rounds to 0 is dropped. The pairs either
// side of a rounding edge are the nearest floats below and at (m + 0.5) / 32767.
TEST(ReplayHistory, SixteenBitRuleHoldsAtEveryPlaceOfARun) {
    const std::pair<float, std::int16_t> rule[] = {
        {std::nanf(""), 0},  {-std::nanf(""), 0},         {INFINITY, 32767},           {-INFINITY, -32767},
        {1.5f, 32767},       {-1.5f, -32767},             {1.0f, 32767},               {-1.0f, -32767},
        {0x1.000002p0f, 32767}, {-FLT_MAX, -32767},       {0.5f, 16384},               {-0.5f, -16384},
        {-0.0f, 0},          {1e-40f, 0},                 {-1e-40f, 0},                {-FLT_MIN, 0},
        {100.0f / 32767.0f, 100}, {-100.0f / 32767.0f, -100}, {0.999999f, 32767},     {-2.0f / 32767.0f, -2},
        {0.25f, 8192},       {0.75f, 24575},              {0x1p-15f, 1},               {-0x1p-15f, -1},
        {0x1.0002p-16f, 0},  {0x1.000202p-16f, 1},        {-0x1.0002p-16f, 0},         {-0x1.000202p-16f, -1},
        {0x1.920324p-9f, 100}, {0x1.920326p-9f, 101},     {0x1.fffffep-2f, 16383},     {-0x1.fffffep-2f, -16383},
        {0x1.fffdfep-1f, 32766}, {0x1.fffep-1f, 32767},   {-0x1.fffdfep-1f, -32766},   {-0x1.fffep-1f, -32767},
        {0.3f, 9830},
    };
    const std::size_t n = std::size(rule);
    for (std::size_t shift = 0; shift < n; ++shift) {
        std::vector<float> in;
        std::vector<std::int16_t> want;
        for (std::size_t k = 0; k < n; ++k) {
            in.push_back(rule[(k + shift) % n].first);
            want.push_back(rule[(k + shift) % n].second);
        }
        ReplayRing r(1, 64);
        r.set_history(true, n);
        r.push(in, 4000);
        EXPECT_EQ(r.mirror->storage, want) << "shift " << shift;
    }
}

TEST(ReplayHistory, GrowingKeepsEveryFrameAndShrinkingKeepsTheNewest) {
    auto r = counting_ring(5000, 1000, 3000);
    ASSERT_EQ(r.mirror->counter, 3000u);
    std::vector<float> out;
    ReplayRing::read_mirror_channel(*r.mirror, 0, 1990, 2010, out);
    EXPECT_EQ(out.front(), 0.0f);  // before the window of 1000 frames
    EXPECT_FLOAT_EQ(out.back(), 2009.0f / 32767.0f);

    EXPECT_FALSE(r.set_history(true, 2000));  // grow: the 1000 held frames stay where they were
    ReplayRing::read_mirror_channel(*r.mirror, 1, 1990, 2010, out);
    EXPECT_EQ(out.front(), 0.0f);
    EXPECT_FLOAT_EQ(out.back(), -2009.0f / 32767.0f);
    r.push(std::vector<float>(2 * 500, 0.25f), 10000);
    EXPECT_FALSE(r.set_history(true, 300));  // shrink: only the newest 300 frames
    EXPECT_EQ(r.mirror->counter, 3500u);
    ReplayRing::read_mirror_frames(*r.mirror, 3199, 3201, out);
    EXPECT_THAT(out, ElementsAre(0.0f, 0.0f, 8192.0f / 32767.0f, 8192.0f / 32767.0f));
}

TEST(ReplayHistory, WindowReadsGiveSilenceOutsideAndWrapAround) {
    auto r = counting_ring(5000, 700, 2000);  // the history wrapped twice
    std::vector<float> out;
    ReplayRing::read_mirror_frames(*r.mirror, 1290, 2010, out);
    ASSERT_EQ(out.size(), 2u * 720);
    for (std::size_t f = 0; f < 720; ++f) {
        const std::uint64_t n = 1290 + f;
        const float want = (n >= 1300 && n < 2000) ? static_cast<float>(n) / 32767.0f : 0.0f;
        ASSERT_FLOAT_EQ(out[2 * f], want) << n;
        ASSERT_FLOAT_EQ(out[2 * f + 1], -want) << n;
    }
    ReplayRing::read_mirror_channel(*r.mirror, 5, 1500, 1510, out);  // no such channel
    EXPECT_THAT(out, Each(0.0f));
    ReplayRing::read_mirror_channel(*r.mirror, 0, 10, 5, out);
    EXPECT_TRUE(out.empty());

    // Onto stereo: a mono history goes to both sides; frames it does not hold add nothing.
    ReplayRing mono(1, 100);
    mono.set_history(true, 100);
    mono.push(std::vector<float>(50, 0.5f), 4000);
    std::vector<float> lr(2 * 60, 0.25f);
    ReplayRing::add_mirror_stereo(*mono.mirror, 0, 60, lr);
    EXPECT_FLOAT_EQ(lr[0], 0.25f + 16384.0f / 32767.0f);
    EXPECT_FLOAT_EQ(lr[99], 0.25f + 16384.0f / 32767.0f);
    EXPECT_FLOAT_EQ(lr[100], 0.25f);
}

std::vector<float> with_word(std::size_t total, std::size_t at, std::size_t len, float amp) {
    std::vector<float> v(total, 0.0f);
    for (std::size_t i = at; i < at + len; ++i) v[i] = amp * std::sin(static_cast<float>(i) * 0.3f);
    return v;
}

TEST(SpeechRange, FindsTheSpokenPartWithItsMargins) {
    // A 50 ms word at about -20 dBFS one second into three seconds of silence.
    const auto word = with_word(144000, 48000, 2400, 0.1414f);
    auto r = find_speech_range(word);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 48000u - 4800u);
    EXPECT_EQ(r->second, 48000u + 2400u + 12000u);
    // Near the start and end the margins stop at the buffer's edges.
    r = find_speech_range(with_word(4000, 0, 3000, 0.5f));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 0u);
    EXPECT_EQ(r->second, 4000u);
    // Too quiet, empty, silent: nothing.
    EXPECT_FALSE(find_speech_range(with_word(48000, 0, 48000, 0.0025f)));  // about -55 dBFS
    EXPECT_FALSE(find_speech_range(std::vector<float>{}));
    EXPECT_FALSE(find_speech_range(std::vector<float>(9600, 0.0f)));
    // A quiet breath 50 dB below the speech does not count; NaN blocks are passed over.
    auto speech = with_word(96000, 48000, 4800, 0.1414f);
    for (std::size_t i = 4800; i < 9600; ++i) speech[i] = 0.00045f * std::sin(static_cast<float>(i));
    speech[200] = std::nanf("");
    r = find_speech_range(speech);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, 48000u - 4800u);
}

TEST(ReplayMix, SourcesAddWithoutGainAndThePeakSkipsNaN) {
    const std::vector<float> mic = {0.25f, 0.5f, 0.125f};
    const std::vector<float> desktop = {0.1f, -0.1f, 0.2f, -0.2f};  // two frames only
    const std::vector<float> quad = {1, 2, 3, 4};                    // a 4-channel frame: first two taken
    const MixSource sources[] = {{mic, 1}, {desktop, 2}, {quad, 4}, {mic, 0}};
    std::vector<float> out(6, 9.0f);
    const float peak = replay_mix_sources(sources, out);
    EXPECT_THAT(out, ElementsAre(0.5f + 0.1f + 1, 0.5f - 0.1f + 2, 1.0f + 0.2f, 1.0f - 0.2f, 0.25f, 0.25f));
    EXPECT_FLOAT_EQ(peak, 2.4f);
    const std::vector<float> nan = {std::nanf(""), 0.3f};
    const MixSource n[] = {{nan, 2}};
    std::vector<float> o2(2);
    EXPECT_FLOAT_EQ(replay_mix_sources(n, o2), 0.3f);
    std::vector<float> none;
    EXPECT_EQ(replay_mix_sources(n, none), 0.0f);
}

}  // namespace
}  // namespace bnk::replay
