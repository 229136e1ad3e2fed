// The tone macros over a plain parameter record: positions, the base, hand edits and
// the failure paths.
#include <gmock/gmock.h>

#include "assistant/fake_host.hpp"
#include "assistant/mod.hpp"
#include "assistant/scratch_home.hpp"

namespace bnk::assistant {
namespace {

using nlohmann::json;

// Moves the tone macros through the assistant's operations and then checks two places: the fake
// host's plain parameters and the macro memory in a->library.macros. That memory holds the
// positions and the base values that offsets are counted from, and it is empty again once the
// macros are centred. SetUp fixes the compressor at ratio 3 and threshold -20, so the expected
// compressor numbers follow from those two.
class Macros : public ::testing::Test {
protected:
    test::ScratchHome home;
    std::shared_ptr<test::FakeAssistantHost> host = std::make_shared<test::FakeAssistantHost>();
    std::shared_ptr<AssistantShared> a = std::make_shared<AssistantShared>(host, AssistantLibrary{});

    void SetUp() override {
        host->p.compressor.enabled = true;
        host->p.compressor.ratio = 3.0f;
        host->p.compressor.threshold = -20.0f;
    }
    float value(const char* path) { return host->read_param(path)->get<float>(); }
    // A failed ASSERT leaves this helper, not the calling test, so the test's later checks still
    // run after a refused move.
    void move(const char* id, float v) { ASSERT_TRUE(assistant_apply_macro(*a, id, v)); }
};

TEST_F(Macros, IntensityMovesTheCompressorAndComesBackExactly) {
    // Offsets count from the base, not from the row before. From ratio 3, a position of 0.5 adds 1
    // and -1 takes away 1, so the two directions have different slopes; the threshold drops by 5
    // at 0.5 and rises by 8 at -1.
    const struct {
        float position, ratio, threshold;
    } steps[] = {{0.5f, 4.0f, -25.0f}, {-1.0f, 2.0f, -12.0f}, {0.0f, 3.0f, -20.0f}};
    for (const auto& s : steps) {
        move("intensity", s.position);
        EXPECT_FLOAT_EQ(value("compressor.ratio"), s.ratio) << s.position;
        EXPECT_FLOAT_EQ(value("compressor.threshold"), s.threshold) << s.position;
    }
    EXPECT_TRUE(a->library.macros.base.empty());
    EXPECT_TRUE(a->library.macros.written.empty());
    EXPECT_FALSE(a->library.macros.baseAt);
    EXPECT_TRUE(macros_centred(a->library.macros.values));
}

TEST_F(Macros, CentredMoveToZeroWritesNothing) {
    move("intensity", 0.0f);
    EXPECT_TRUE(host->batches.empty());
    EXPECT_TRUE(a->library.macros.base.empty());
}

TEST_F(Macros, AnEffectThatWasOffStartsFromNothing) {
    host->p.deesser.enabled = false;
    host->p.deesser.amount = 0.4f;
    move("intensity", 1.0f);
    EXPECT_TRUE(host->p.deesser.enabled);
    // The stored 0.4 of a switched-off effect does not count: the full position gives 0 + 0.25,
    // not 0.65.
    EXPECT_FLOAT_EQ(host->p.deesser.amount, 0.25f);
    move("intensity", -1.0f);
    EXPECT_FALSE(host->p.deesser.enabled);
    EXPECT_FLOAT_EQ(host->p.deesser.amount, 0.0f);
}

TEST_F(Macros, OffsetsAddAndAreClampedToTheCatalogue) {
    host->p.tone.presenceDb = 1.0f;
    move("shape", 1.0f);
    move("presence", 1.0f);
    EXPECT_FLOAT_EQ(host->p.tone.presenceDb, 6.0f);
}

TEST_F(Macros, HandEditsAreKeptInTheBase) {
    move("intensity", 0.5f);
    // The macro had set 3 + 1 = 4, so writing 6 by hand is an edit of +2 and lifts the base to 5;
    // position 1.0 then adds 2 and gives 7.
    ASSERT_TRUE(host->write_params({{"compressor.ratio", 6.0f}}));
    move("intensity", 1.0f);
    EXPECT_FLOAT_EQ(a->library.macros.base.at("compressor.ratio").get<float>(), 5.0f);
    EXPECT_FLOAT_EQ(host->p.compressor.ratio, 7.0f);
    // A change below 0.0001 is not a hand edit; one of 0.001 is.
    ASSERT_TRUE(host->write_params({{"compressor.makeupGain", host->p.compressor.makeupGain + 0.00005f}}));
    ASSERT_TRUE(assistant_recentre(*a));
    EXPECT_FLOAT_EQ(host->p.compressor.ratio, 5.0f);
    // The 0.00005 written above did not enter the base, so recentring puts back 0 and wipes it
    // out.
    EXPECT_FLOAT_EQ(host->p.compressor.makeupGain, 0.0f);
    EXPECT_TRUE(a->library.macros.values.empty());
}

TEST_F(Macros, PositionsAndStepsAreRounded) {
    // A step is rounded to two decimals and held within -1 to 1 (0.8 + 0.5 stops at 1), while a
    // position given directly keeps three decimals, as 0.12345 shows below.
    const struct {
        float start, delta, expect;
    } steps[] = {{0.0f, 0.125f, 0.13f}, {0.8f, 0.5f, 1.0f}, {0.5f, -2.0f, -1.0f}, {0.0f, 0.3f, 0.3f}};
    for (const auto& s : steps) {
        move("warmth", s.start);
        ASSERT_TRUE(assistant_step_macro(*a, "warmth", s.delta));
        EXPECT_FLOAT_EQ(a->library.macros.values.at("warmth"), s.expect) << s.start << " + " << s.delta;
    }
    move("warmth", 0.12345f);
    EXPECT_FLOAT_EQ(a->library.macros.values.at("warmth"), 0.123f);
}

TEST_F(Macros, RefusalsChangeNothing) {
    const struct {
        const char* id;
        float value;
        const char* error;
    } cases[] = {
        {"Shape", 0.5f, "No macro \"Shape\" (shape, intensity, presence or warmth)"},
        {"warmth", 1.5f, "Warmth must be between -1 and 1 (got 1.5)"},
        {"shape", -3.0f, "Shape must be between -1 and 1 (got -3)"},
        {"presence", std::numeric_limits<float>::quiet_NaN(), "Presence must be between -1 and 1 (got NaN)"},
    };
    for (const auto& c : cases) {
        auto r = assistant_apply_macro(*a, c.id, c.value);
        ASSERT_FALSE(r) << c.id;
        EXPECT_EQ(r.error(), c.error);
    }
    // The chain refusing a write puts the position back and leaves the chain alone.
    host->refuse_path = "compressor.ratio";
    auto r = assistant_apply_macro(*a, "intensity", 0.5f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "refused compressor.ratio");
    EXPECT_FALSE(a->library.macros.values.contains("intensity"));
    // The threshold belongs to the same move but was not refused itself: one refused path holds
    // back the whole batch.
    EXPECT_FLOAT_EQ(host->p.compressor.threshold, -20.0f);
    EXPECT_TRUE(host->batches.empty());
}

TEST_F(Macros, KeepForgetsTheBaseWithoutTouchingTheChain) {
    move("shape", 1.0f);
    const auto before = host->p;
    ASSERT_TRUE(assistant_keep_macros(*a));
    // The second keep meets an already emptied memory and must still succeed.
    ASSERT_TRUE(assistant_keep_macros(*a));
    EXPECT_EQ(host->p, before);
    EXPECT_TRUE(macros_centred(a->library.macros.values));
    EXPECT_TRUE(a->library.macros.base.empty());
    // The keep is saved: a fresh load sees the emptied memory.
    EXPECT_TRUE(load_assistant_library().macros.values.empty());
}

}  // namespace
}  // namespace bnk::assistant
