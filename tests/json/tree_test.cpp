/*
 * Checks parse_tree, free_tree and the two UTF-8 helpers, with nlohmann's own parser as the
 * reference. Text that should read goes through expect_same_as_nlohmann, which parses it both ways
 * and compares the trees by value, by dump and by kind. Text that should be refused is only
 * checked for a false result, not for a reason. The second argument of parse_tree is the deepest
 * nesting it accepts, 127 in these tests.
 */
#include "json/tree.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace bnk::json {
namespace {

using nlohmann::json;

// The tree must be exactly nlohmann's: same values, same number kinds.
void expect_same_as_nlohmann(const std::string& text) {
    SCOPED_TRACE(text);
    auto fast = parse_tree(text, 127);
    ASSERT_TRUE(fast);
    const json slow = json::parse(text);
    EXPECT_EQ(*fast, slow);
    // The comparison above takes the integer 1 and the double 1.0 as equal, and -0.0 as equal to
    // 0.0; their dumps differ, so this line tells them apart.
    EXPECT_EQ(fast->dump(), slow.dump());
    // dump() does not tell an unsigned 3 from a signed 3; walk the kinds too.
    std::function<void(const json&, const json&)> kinds = [&](const json& a, const json& b) {
        ASSERT_EQ(a.type(), b.type()) << a.dump();
        if (a.is_structured())
            for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) kinds(*ia, *ib);
    };
    kinds(*fast, slow);
}

// The second text sits on the edges of the integer kinds: 18446744073709551615 still fits an
// unsigned 64-bit integer and -9223372036854775808 a signed one, while the numbers one further out
// become doubles.
TEST(ParseTree, BuildsWhatNlohmannBuilds) {
    for (const std::string text : {
             R"({"a": 1, "b": -2, "c": 1.5, "d": -0, "e": 0.0, "f": 1e3, "g": -1E-2})",
             R"([18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809])",
             R"({"s": "plain", "e": "q\" b\\ s\/ \b\f\n\r\t", "u": "\u00e9\u20ac\ud83d\ude00", "raw": "é€😀"})",
             R"({"dup": 1, "dup": 2, "nest": {"x": [[], {}, [null, true, false]]}})",
             "  \n\t [ 1 , 2 ]  \r\n",
             R"("just a string")",
             "0",
         }) {
        expect_same_as_nlohmann(text);
    }
}

// The parser takes runs of spaces and plain string bytes a word at a time: every stop
// (quote, escape, control byte, other white space) at every place in a word.
TEST(ParseTree, WordAtATimeRunsStopWhereTheyMust) {
    // before and after add up to 17 bytes, so the stop moves over two 8-byte words and one byte
    // beyond while the total length stays the same.
    for (std::size_t at = 0; at <= 17; ++at) {
        const std::string before(at, 'a'), after(17 - at, 'b');
        expect_same_as_nlohmann("[\"" + before + "\\\"" + after + "\", \"" + before + "\\u00e9" + after + "\", \"" +
                                before + "\xC3\xA9" + after + "\xE2\x82\xAC\xF0\x9F\x98\x80" + after + "\"]");
        for (const char* ws : {" ", "\n", "\t", "\r\n"}) {
            const std::string run = std::string(at, ' ') + ws + std::string(17 - at, ' ');
            expect_same_as_nlohmann("{" + run + "\"k\"" + run + ":" + run + "[" + run + "1" + run + "]" + run + "}");
        }
        EXPECT_FALSE(parse_tree("\"" + before + "\x01" + after + "\"", 127)) << at;
        // The text's UTF-8 is checked where non-ASCII bytes may stand, in strings.
        for (const char* bad : {"\xFF", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
            // In order: a byte UTF-8 never uses, an overlong NUL, a surrogate, a code point past
            // U+10FFFF, a cut sequence and a lone continuation byte.
            EXPECT_FALSE(parse_tree("[\"" + before + bad + after + "\"]", 127)) << at;
            EXPECT_FALSE(parse_tree("{\"" + before + bad + "\": 1}", 127)) << at;
        }
        // These two bytes are valid UTF-8, but they may not stand outside a string, even after a
        // complete value.
        EXPECT_FALSE(parse_tree("[1]" + std::string(at, ' ') + "\xC3\xA9", 127)) << at;
        EXPECT_FALSE(parse_tree("[1," + std::string(at, ' ') + "\xC3\xA9]", 127)) << at;
        EXPECT_FALSE(parse_tree("[1" + std::string(at, ' ') + "x]", 127)) << at;
    }
    // A repeated key is read over its earlier value, whatever the kinds.
    expect_same_as_nlohmann(R"({"a": {"x": [1, 2]}, "b": 1, "a": 3, "b": {"y": "z"}, "c": "s", "c": [true]})");
    json nested = json::parse(R"({"a": [1, {"b": [{}, []]}], "c": {"d": {"e": "f"}}})");
    expect_same_as_nlohmann(nested.dump(2));
}

TEST(FreeTree, EmptiesAnyTree) {
    json nested = json::parse(R"({"a": [1, {"b": [{}, [], "s"]}], "c": {"d": {"e": "f"}}})");
    free_tree(nested);
    EXPECT_TRUE(nested.is_null());
    // Deeper than the parser allows: the rest is left to the destructor.
    json deep = json::array();
    json* at = &deep;
    // Indexing a null value turns it into an array, so each step adds a level: 400 arrays end up
    // around the leaf.
    for (int i = 0; i < 400; ++i) at = &(*at)[0];
    *at = "leaf";
    free_tree(deep);
    EXPECT_TRUE(deep.is_null());
    json scalar = 3;
    free_tree(scalar);
    EXPECT_TRUE(scalar.is_null());
}

TEST(ParseTree, LeavesTheReasonToNlohmann) {
    // A false result does not prove the text malformed: 1e400 and 1e-400 follow the JSON grammar
    // but fall outside a double's range, and the 200 nested arrays are only deeper than 127.
    for (const std::string& text : {
             std::string(""), std::string("{"), std::string(R"({"a": 1,})"), std::string("[1 2]"),
             std::string(R"({"a": 01})"), std::string("{} x"), std::string(R"("\ud800")"), std::string(R"("\udc00x")"),
             std::string("\"tab\there\""), std::string(R"({"a": 1e400})"), std::string(R"([1e-400])"),
             std::string("\"\xFF\""), std::string("[tru]"), std::string(R"({'a': 1})"), std::string("NaN"),
             std::string(200, '[') + std::string(200, ']'),
         }) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_tree(text, 127));
    }
    EXPECT_TRUE(parse_tree(std::string(127, '[') + std::string(127, ']'), 127));
    EXPECT_FALSE(parse_tree(std::string(128, '[') + std::string(128, ']'), 127));
}

TEST(Utf8, ValidityAndReplacement) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string repaired;
    };
    // Each bad byte gets its own U+FFFD: the surrogate's three bytes give three, the cut
    // sequence's two give two. One literal is split before "b" because b is a hex digit and would
    // join the escape.
    const Case cases[] = {
        {"plain ascii text that is long enough", true, "plain ascii text that is long enough"},
        {"caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},             // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"cut \xE2\x82", false, "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired) << c.bytes;
    }
}

}  // namespace
}  // namespace bnk::json
