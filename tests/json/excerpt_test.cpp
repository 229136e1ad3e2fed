/*
 * Checks that excerpt keeps a given number of characters and marks a cut with an ellipsis, and
 * that the reader's error texts shorten the values and field names they quote to the same length.
 */
#include "json/excerpt.hpp"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.hpp"

namespace bnk::json {
namespace {

TEST(Excerpt, CutsAtACharacterAfterAFewDozen) {
    const std::string ae(100, 'a');
    struct Case {
        std::string text;
        std::size_t max;
        std::string want;
    };
    // The ellipsis comes on top of the limit: five letters cut at 4 give four letters and the
    // mark, while a text of exactly 4 comes back unmarked.
    const Case cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd\u2026"},
        // Characters are counted, not bytes, and none is split.
        {"\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u00e9\u00e9\u00e9"},
        {"\u00e9\u00e9\u00e9\u00e9\u00e9", 4, "\u00e9\u00e9\u00e9\u00e9\u2026"},
        {"ab\U0001F600cd", 3, "ab\U0001F600\u2026"},
        {ae, kExcerptChars, std::string(kExcerptChars, 'a') + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(excerpt(c.text, c.max), c.want) << c.text;
    EXPECT_EQ(excerpt(ae), excerpt(ae, kExcerptChars));
}

// The reader's own texts quote what the file holds no longer than that.
TEST(Excerpt, ReaderTextsQuoteAValueShort) {
    // Just over a million characters.
    const std::string huge(1 << 20, 'x');
    const std::string cut = std::string(kExcerptChars, 'x') + "\u2026";
    EXPECT_EQ(invalid_type(describe_value(nlohmann::json(huge)), "u32"), "invalid type: string \"" + cut + "\", expected u32");
    EXPECT_EQ(missing_field(huge), "missing field `" + cut + "`");
    EXPECT_EQ(duplicate_field(huge), "duplicate field `" + cut + "`");
}

}  // namespace
}  // namespace bnk::json
