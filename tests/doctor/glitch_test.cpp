// The glitch log's reader: what a reader takes, skips and leaves for later.
#include <gtest/gtest.h>

#include "engine/glitch_log.hpp"

namespace glitch = bnk::engine::glitch;

TEST(GlitchLog, WordsRoundTripAndCarryTheirLap) {
    struct Case {
        std::uint64_t ms, number;
        std::uint8_t source, kind;
    } cases[] = {{1'767'225'600'123, 0, 0, 0}, {1'767'225'600'999, 2048 * 3 + 5, 4, 5}, {0, 2048 * 255, 2, 3}};
    for (const auto& c : cases) {
        const auto word = glitch::encode_glitch(c.ms, c.number, c.source, c.kind);
        glitch::GlitchEntry e;
        ASSERT_TRUE(glitch::decode_glitch(word, e));
        EXPECT_EQ(e.unix_ms, c.ms);
        EXPECT_EQ(e.source, c.source);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(glitch::glitch_lap(word), (c.number / 2048) & 0xFF);
    }
    glitch::GlitchEntry e;
    EXPECT_FALSE(glitch::decode_glitch(0, e));
    EXPECT_FALSE(glitch::decode_glitch(glitch::encode_glitch(1, 0, 5, 0), e));  // source out of range
    EXPECT_FALSE(glitch::decode_glitch(glitch::encode_glitch(1, 0, 0, 6), e));  // kind out of range
}

TEST(GlitchLog, AReaderGetsTheNewestRingfulAndCountsTheRestAsSkipped) {
    const auto start = glitch::glitch_writes();
    const auto before = glitch::glitch_count(1, 1);
    for (int i = 0; i < 3000; ++i) glitch::record_glitch(1, 1);
    auto r = glitch::read_glitches_since(start);
    EXPECT_EQ(r.events.size(), 2048u);
    EXPECT_EQ(r.skipped, 952u);
    EXPECT_EQ(r.cursor, start + 3000);
    EXPECT_EQ(glitch::glitch_count(1, 1), before + 3000);
    // Nothing new: nothing read.
    auto again = glitch::read_glitches_since(r.cursor);
    EXPECT_TRUE(again.events.empty());
    EXPECT_EQ(again.skipped, 0u);
    // A cursor ahead of the log reads from the log's end.
    EXPECT_TRUE(glitch::read_glitches_since(r.cursor + 10).events.empty());
}

TEST(GlitchLog, ASlotWhoseWriterHasNotStoredYetIsReadNextTime) {
    glitch::record_glitch(0, 3);
    const auto n = glitch::glitch_writes();
    // A writer took number n and has not stored its word: the slot still holds lap - 1's word
    // (or nothing), and the next writer has already stored n + 1.
    glitch::detail::cursor().fetch_add(1);
    glitch::record_glitch(2, 1);
    auto r = glitch::read_glitches_since(n);
    EXPECT_TRUE(r.events.empty());
    EXPECT_EQ(r.cursor, n);
    // The late writer stores; the next read takes both, in ring order.
    glitch::detail::ring_slot(n % glitch::kRingEntries).store(glitch::encode_glitch(42, n, 4, 2));
    r = glitch::read_glitches_since(r.cursor);
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0].source, 4);
    EXPECT_EQ(r.events[0].unix_ms, 42u);
    EXPECT_EQ(r.events[1].source, 2);
    EXPECT_EQ(r.cursor, n + 2);
}
