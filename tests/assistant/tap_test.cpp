// The capture taps through which reference jobs, the gain calibration and the sing level
// check ask the analysis thread for the next seconds of the mic.
#include <gmock/gmock.h>

#include <vector>

#include "engine/metering/analysis.hpp"

namespace bnk::engine {
namespace {

TEST(CaptureTaps, LengthsAreBoundedToHalfASecondAndAMinute) {
    struct Case {
        float seconds;
        std::size_t wanted;
    };
    for (const Case c : {Case{0.1f, 24000}, Case{8.0f, 384000}, Case{100.0f, 2880000}}) {
        const auto id = register_capture_tap(0, c.seconds);
        std::vector<float> block(c.wanted - 1, 0.25f);
        fill_capture_taps(block, {});
        EXPECT_FALSE(take_capture_tap(id)) << c.seconds << " s: one sample short";
        EXPECT_FLOAT_EQ(capture_tap_fill(id), static_cast<float>(c.wanted - 1) / static_cast<float>(c.wanted));
        const std::vector<float> more(480, 0.5f);
        fill_capture_taps(more, {});
        auto samples = take_capture_tap(id);
        ASSERT_TRUE(samples) << c.seconds << " s";
        ASSERT_EQ(samples->size(), c.wanted) << c.seconds << " s: filled only up to its length";
        EXPECT_EQ(samples->back(), 0.5f);
        EXPECT_EQ(capture_tap_fill(id), 0.0f) << "taken out of the list";
    }
}

TEST(CaptureTaps, EachSourceGetsItsOwnSignalAndACancelledTapIsGone) {
    const auto raw_id = register_capture_tap(0, 0.5f);
    const auto processed_id = register_capture_tap(1, 0.5f);
    const auto dropped = register_capture_tap(1, 0.5f);
    cancel_capture_tap(dropped);
    const std::vector<float> raw(24000, 0.1f), processed(24000, -0.2f);
    fill_capture_taps(raw, processed);
    EXPECT_FALSE(take_capture_tap(dropped));
    EXPECT_EQ(capture_tap_fill(dropped), 0.0f);
    auto a = take_capture_tap(raw_id);
    auto b = take_capture_tap(processed_id);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->front(), 0.1f);
    EXPECT_EQ(b->front(), -0.2f);
    // With the list empty a block costs nothing and fills nothing.
    fill_capture_taps(raw, processed);
    EXPECT_FALSE(take_capture_tap(raw_id));
}

}  // namespace
}  // namespace bnk::engine
