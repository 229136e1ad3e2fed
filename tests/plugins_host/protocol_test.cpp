/*
 * Checks the host's line protocol by what goes in and what comes out. A line goes through
 * parse_line, whose result carries a JSON value and a list of repeated members; read_slot_specs
 * then turns such a value into typed slots or one error text. Most tests are tables of input and
 * expected result, and the input is streamed into the failure message so that a failing row names
 * itself. The writers are checked the other way round, by exact output and by round trips. The
 * random tests use fixed seeds, so the same inputs come back on each run.
 */
#include "plugins/host/protocol.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace bnk::plugins::host {
namespace {

using nlohmann::json;

TEST(LineFraming, AcceptsAndRefusesLines) {
    struct Case {
        std::string line;
        bool parses;
    };
    // The prefix is case-sensitive, must stand at the very start and needs a space after it; the
    // rest must be exactly one JSON value, of whatever type. The row with an embedded NUL passes
    // its length, 9, because a plain literal would end at the NUL and become the valid line "BNP
    // {}". 1e400 is refused because it overflows a double.
    const Case cases[] = {
        {"BNP {\"cmd\":\"ping\"}", true},
        {"BNP {\"cmd\":\"ping\"}\r\n", true},
        {"BNP {\"cmd\":\"ping\"}\r\r\n\n", true},
        {"BNP   { \"cmd\" : \"ping\" }  ", true},
        {"BNP []", true},
        {"BNP 5", true},
        {"BNP", false},
        {"BNP ", false},
        {"BNP{\"cmd\":\"ping\"}", false},
        {"bnp {\"cmd\":\"ping\"}", false},
        {"", false},
        {"BNP {\"cmd\":", false},
        {"BNP {} x", false},
        {"BNP {}{}", false},
        {" BNP {}", false},
        {std::string("BNP {}\0{}", 9), false},
        {"BNP {\"v\":1e400}", false},
        {"BNP {\"v\":NaN}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_line(c.line).has_value(), c.parses) << c.line;
}

TEST(LineFraming, WrittenLinesAreAlwaysUtf8) {
    // 0xFF and 0xFE cannot occur in UTF-8, so each becomes its own U+FFFD (EF BF BD): two bad
    // bytes give two replacement characters instead of an exception.
    const std::string line = format_line(json{{"name", "Gain \xff\xfe X"}});
    EXPECT_EQ(line, "BNP {\"name\":\"Gain \xEF\xBF\xBD\xEF\xBF\xBD X\"}\n");
}

TEST(LineFraming, NestingLimitIs128) {
    // A depth of 2 gives "BNP [[]]". The depth of 100000 below shows that the limit stops the
    // reader before deep nesting can exhaust the stack.
    auto nested = [](int depth) { return "BNP " + std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_line(nested(128)).has_value());
    EXPECT_FALSE(parse_line(nested(129)).has_value());
    EXPECT_FALSE(parse_line(nested(100000)).has_value());
}

TEST(LineFraming, WritesSortedCompactJsonWithFloatRule) {
    // The members are given out of order to show the sorting. 1.0 keeps its ".0", so it reads back
    // as a float, NaN becomes null, and the newline is escaped so that the output stays one line.
    json v = {{"ok", true}, {"id", "a"}, {"result", {{"value", 0.5}, {"one", 1.0}, {"nan", NAN}, {"text", "é\"\n"}}}};
    EXPECT_EQ(format_line(v),
              "BNP {\"id\":\"a\",\"ok\":true,\"result\":{\"nan\":null,\"one\":1.0,\"text\":\"é\\\"\\n\",\"value\":0.5}}\n");
}

TEST(LineFraming, NotesDuplicateMembersByPointer) {
    // A slash inside a member name is written as ~1 in a JSON pointer, so "a/b" appears as "a~1b"
    // and cannot be taken for two levels.
    auto p = parse_line(R"(BNP {"slots":[{"key":1,"key":2},{"a/b":{"x":1,"x":2}}]})");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->duplicates.size(), 2u);
    EXPECT_EQ(p->duplicates[0], (std::pair<std::string, std::string>{"/slots/0", "key"}));
    EXPECT_EQ(p->duplicates[1], (std::pair<std::string, std::string>{"/slots/1/a~1b", "x"}));
}

TEST(SlotSpecs, ReadsObjectsAndArrays) {
    // The array form is positional: key, kind, path, uid, then optionally bypass, fold and state.
    // The object form ignores the unknown "extra" and reads a null state as absent.
    auto p = parse_line(R"(BNP [{"key":7,"kind":"internal","path":"","uid":"gain","bypass":true,"fold":"left","state":null,"extra":1},
                               [8,"vst3","/p.vst3","ABC"],
                               [9,"clap","/x.clap","id",false,"sum","AAAA"]])");
    ASSERT_TRUE(p);
    auto specs = read_slot_specs(p->value);
    ASSERT_TRUE(specs) << specs.error();
    ASSERT_EQ(specs->size(), 3u);
    EXPECT_EQ((*specs)[0].key, 7u);
    EXPECT_TRUE((*specs)[0].bypass);
    EXPECT_EQ((*specs)[0].fold, "left");
    EXPECT_FALSE((*specs)[0].state);
    EXPECT_EQ((*specs)[1].uid, "ABC");
    EXPECT_FALSE((*specs)[1].bypass);
    EXPECT_EQ((*specs)[2].state, "AAAA");
}

TEST(SlotSpecs, DescribesTheFirstProblem) {
    struct Case {
        std::string slots;
        std::string error;
    };
    // The key must be written as an integer from 0 to 4294967295: 3.0 is refused though it is
    // whole. A null is refused for bypass and fold, while the state accepts it.
    const Case cases[] = {
        {R"({"a":1})", "invalid type: map, expected a sequence"},
        {R"([{"key":1,"kind":"internal","path":""}])", "missing field `uid`"},
        {R"([{"key":"1","kind":"internal","path":"","uid":"g"}])", "invalid type: string \"1\", expected u32"},
        {R"([{"key":3.0,"kind":"internal","path":"","uid":"g"}])", "invalid type: floating point `3.0`, expected u32"},
        {R"([{"key":-1,"kind":"internal","path":"","uid":"g"}])", "invalid value: integer `-1`, expected u32"},
        {R"([{"key":4294967296,"kind":"internal","path":"","uid":"g"}])",
         "invalid value: integer `4294967296`, expected u32"},
        {R"([{"key":1,"kind":"internal","path":"","uid":"g","bypass":null}])", "invalid type: null, expected a boolean"},
        {R"([{"key":1,"kind":"internal","path":"","uid":"g","fold":null}])", "invalid type: null, expected a string"},
        {R"([{"key":1,"kind":"internal","path":"","uid":"g","state":5}])", "invalid type: integer `5`, expected a string"},
        {R"([{"key":1,"key":2,"kind":"internal","path":"","uid":"g"}])", "duplicate field `key`"},
        {R"([[1,"internal",""]])", "invalid length 3, expected struct SlotSpec with 4 to 7 elements"},
        {R"([[1,"internal","","g",false,"",null,0]])", "invalid length 8, expected struct SlotSpec with 4 to 7 elements"},
        {R"(["gain"])", "invalid type: string \"gain\", expected struct SlotSpec"},
    };
    for (const auto& c : cases) {
        auto p = parse_line("BNP {\"slots\":" + c.slots + "}");
        ASSERT_TRUE(p) << c.slots;
        // The duplicates were noted by pointers from the root of the line, but the reader gets
        // only the inner array. The "/slots" prefix lets it match "/slots/0" to its slot 0.
        auto specs = read_slot_specs(p->value["slots"], p->duplicates, "/slots");
        ASSERT_FALSE(specs) << c.slots;
        EXPECT_EQ(specs.error(), c.error) << c.slots;
    }
}

TEST(StateText, DecodesLeniently) {
    struct Case {
        std::string text;
        std::optional<std::vector<std::uint8_t>> bytes;
    };
    using B = std::vector<std::uint8_t>;
    // Spaces, CR, LF and "=" are skipped wherever they stand, but a tab is refused. Left-over bits
    // are dropped: "AA" holds 12 bits and gives one byte, "A" holds 6 and gives none. In "/w=="
    // the values 63 and 48 make 111111 110000, whose first eight bits are 0xFF.
    const Case cases[] = {
        {"", B{}},
        {"AAAA", B{0, 0, 0}},
        {"AA", B{0}},
        {"AA==", B{0}},
        {"====", B{}},
        {"A A\r\n=A A", B{0, 0, 0}},
        {"A", B{}},
        {"/w==", B{0xFF}},
        {"AA-A", std::nullopt},
        {"AA\tA", std::nullopt},
        {"AA_A", std::nullopt},
        {"AAé", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

TEST(StateText, RoundTrips) {
    std::mt19937 rng(7);
    // Lengths 0 to 39 cover all three remainders modulo 3, and so each form of padding.
    for (int n = 0; n < 40; ++n) {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n));
        for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
        std::string text = base64_encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64_decode(text), bytes);
    }
    EXPECT_EQ(base64_encode(std::vector<std::uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
}

// Random and mutated lines never crash the reader, and what it accepts reads back.
TEST(LineFraming, FuzzedLinesAreHandledSafely) {
    std::mt19937 rng(12345);
    const std::string seeds[] = {
        R"(BNP {"cmd":"setRack","id":1,"slots":[{"key":1,"kind":"internal","path":"","uid":"gain"}]})",
        R"(BNP {"cmd":"setParam","key":1,"param":0,"value":0.25,"id":[1,{"a":null}]})",
        R"(BNP ["x",1.5e300,-0,true,false,null,"\u00e9\ud83d\ude00"])",
    };
    const std::string alphabet = "{}[]\",:\\ 0123456789.eE+-truefalsnBNP\r\n\t\x01\xff\xc3\xa9u";
    for (int i = 0; i < 20000; ++i) {
        std::string line = seeds[static_cast<std::size_t>(rng() % 3)];
        int edits = 1 + static_cast<int>(rng() % 6);
        // An erase can empty the line, and the modulo by its size below would then divide by zero.
        for (int e = 0; e < edits && !line.empty(); ++e) {
            std::size_t at = rng() % line.size();
            switch (rng() % 3) {
                case 0: line[at] = alphabet[rng() % alphabet.size()]; break;
                case 1: line.erase(at, 1 + rng() % 4); break;
                default: line.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
            }
        }
        // Each seventh line is replaced by up to 59 random characters behind a valid prefix, so
        // that the noise reaches the JSON reader instead of failing at the prefix.
        if (i % 7 == 0) {
            line = "BNP ";
            for (int k = static_cast<int>(rng() % 60); k > 0; --k) line += alphabet[rng() % alphabet.size()];
        }
        auto p = parse_line(line);
        if (p) {
            auto again = parse_line(format_line(p->value));
            ASSERT_TRUE(again) << line;
            // The slot reader's verdict is discarded; the call only has to return.
            if (p->value.is_object() && p->value.contains("slots")) {
                (void)read_slot_specs(p->value["slots"], p->duplicates);
            }
        }
    }
}

}  // namespace
}  // namespace bnk::plugins::host
