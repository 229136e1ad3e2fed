// The echo canceller on a simulated room with two talkers: the far end (what the speakers
// play) reaches the microphone through a room 20 to 120 ms away; the near end talks over
// it for four seconds and alone at the end. Measured against speexdsp's canceller on the
// same signals: the near talker comes out at least as clean (SI-SDR) in double talk and
// untouched alone, the far end alone loses 25 dB or more, and no echo leaks out once the
// double talk ends. The canceller's own delay is the one the latency figures count.
#include <gtest/gtest.h>

#include "dsp/echo_scene.hpp"
#include "engine/dsp/echo_filter.hpp"

namespace bnk::engine::dsp {
namespace {

using namespace test;

TEST(EchoCanceller, KeepsTheNearTalkerAndRemovesTheFarEnd) {
    ASSERT_FALSE(far_talker().empty());
    ASSERT_FALSE(near_talker().empty());
    for (const std::size_t delay_ms : {20u, 60u, 120u}) {
        SCOPED_TRACE(testing::Message() << delay_ms << " ms");
        const Scene s = make_scene(delay_ms, static_cast<unsigned>(delay_ms));

        auto module = make_echo_canceller();
        ASSERT_TRUE(module) << module.error();
        const auto ours = measure_module(s, **module);
        const auto speex = measure_speexdsp(s);

        EXPECT_GE(ours.double_talk_si_sdr, speex.double_talk_si_sdr);
        EXPECT_GE(ours.erle, 25.0);
        // No burst once the near end stops: the echo stays about as far down as before.
        EXPECT_GE(ours.after_double_talk, 20.0);
        // Alone, the near talker comes through as it went in.
        EXPECT_GE(ours.alone_si_sdr, 30.0);
        // The canceller delays its output by exactly what the latency figures count.
        EXPECT_EQ(ours.lag, kEchoFilterDelay);
        EXPECT_EQ(kAecFallbackDelay, kAecBlock + ours.lag);
        // The delay it reports is the room's, to the nearest 10 ms (its strongest tap).
        const auto d = (*module)->delay_ms();
        ASSERT_TRUE(d);
        EXPECT_NEAR(*d, static_cast<double>(delay_ms), 10.0);
    }
}

}  // namespace
}  // namespace bnk::engine::dsp
