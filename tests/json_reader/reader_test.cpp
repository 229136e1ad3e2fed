/*
 * Pins down how one record type, Outer with its nested Inner, is read from text and from a parsed
 * nlohmann tree. Both forms share the wording of their type, value and missing-field errors, but
 * the text form adds a line and column and meets faults in document order, while the tree form has
 * no positions and meets them in key order. The tests compare whole messages, so a change of
 * wording or of the place where the reader stops shows up here. The last two tests cover the
 * number texts used in those messages and the lookup of single members by key.
 */
#include "sample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using sample::Inner;
using sample::Outer;

struct TextCase {
    const char* text;
    const char* error;  // nullptr: reads
};

TEST(JsonReaderText, ErrorsCarryTheRulesMessagesAndPositions) {
    // Columns count from 1. A scalar of the wrong kind is reported at its last byte: 300 in the
    // count case fills columns 25 to 27, giving 27. A list or object of the wrong kind is reported
    // just before its bracket: in {"flag": [true]} the bracket is column 10, the error 9. Syntax
    // errors such as a trailing comma point at the byte that does not fit. A duplicate key is
    // reported after the spaces that follow it, hence 21 without spaces and 23 with two.
    const TextCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{}", "missing field `flag` at line 1 column 2"},
        {"{ }  ", "missing field `flag` at line 1 column 3"},
        {"null", "invalid type: null, expected struct Outer at line 1 column 4"},
        {"\"x\"", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
        {"{\"flag\": true, \"flag\": false}", "duplicate field `flag` at line 1 column 21"},
        {"{\"flag\": true, \"flag\"  : false}", "duplicate field `flag` at line 1 column 23"},
        {"{\"name\": null, \"name\": \"a\", \"flag\": true}", "duplicate field `name` at line 1 column 21"},
        {"{\"flag\": \"yes\"}", "invalid type: string \"yes\", expected a boolean at line 1 column 14"},
        {"{\"flag\": 1}", "invalid type: integer `1`, expected a boolean at line 1 column 10"},
        {"{\"flag\": [true]}", "invalid type: sequence, expected a boolean at line 1 column 9"},
        {"{\"flag\": true, \"count\": 300}", "invalid value: integer `300`, expected u8 at line 1 column 27"},
        {"{\"flag\": true, \"count\": -1}", "invalid value: integer `-1`, expected u8 at line 1 column 26"},
        {"{\"flag\": true, \"count\": 2.0}", "invalid type: floating point `2.0`, expected u8 at line 1 column 27"},
        {"{\"flag\": true, \"count\": 2e0}", "invalid type: floating point `2.0`, expected u8 at line 1 column 27"},
        {"{\"flag\": true, \"offset\": 3000000000}",
         "invalid value: integer `3000000000`, expected i32 at line 1 column 35"},
        {"{\"flag\": true, \"inner\": null}", "invalid type: null, expected struct Inner at line 1 column 28"},
        {"{\"flag\": true, \"inner\": {}}", "missing field `on` at line 1 column 26"},
        {"{\"flag\": true, \"inner\": [ ] }", "invalid length 0, expected struct Inner with 2 elements at line 1 column 27"},
        {"{\"flag\": true, \"list\": {}}", "invalid type: map, expected a sequence at line 1 column 23"},
        {"{\"flag\": true, \"list\": [null]}", "invalid type: null, expected struct Inner at line 1 column 28"},
        {"{\"flag\": true, \"values\": [1, \"2\"]}", "invalid type: string \"2\", expected f32 at line 1 column 32"},
        {"[]", "invalid length 0, expected struct Outer with 7 elements at line 1 column 2"},
        {"[true]", "invalid length 1, expected struct Outer with 7 elements at line 1 column 6"},
        {"[true, null, 1, [false], [], [], 0, 5]", "trailing characters at line 1 column 37"},
        {"[true, null, 1, [false], [], [], 0,]", "trailing comma at line 1 column 36"},
        {"{\"flag\": true} x", "trailing characters at line 1 column 16"},
        {"{\"Flag\": true}", "missing field `flag` at line 1 column 14"},
        {"{\n  \"flag\": 1\n}", "invalid type: integer `1`, expected a boolean at line 2 column 11"},
        {"{\"flag\" true}", "expected `:` at line 1 column 9"},
        {"{\"flag\": true,}", "trailing comma at line 1 column 15"},
        {"{flag: true}", "key must be a string at line 1 column 2"},
        {"{\"flag\": tru}", "expected ident at line 1 column 13"},
        {"{\"flag\": true", "EOF while parsing an object at line 1 column 13"},
        {"{\"flag\": true \"x\": 1}", "expected `,` or `}` at line 1 column 15"},
        {"{\"flag\": true, \"count\": 01}", "invalid number at line 1 column 26"},
        {"{\"flag\": true, \"count\": 1e400}", "number out of range at line 1 column 29"},
        {"{\"flag\": true, \"x\": \"a\u0001\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 23"},
        {"{\"flag\": true, \"x\": [1 2]}", "expected `,` or `]` at line 1 column 24"},
        {"{\"flag\": true, \"x\": \"\\q\"}", "invalid escape at line 1 column 23"},
        {"{\"flag\": true, \"x\": [[[[{\"a\": [1, {\"b\": null}]}]]]]}", nullptr},
        {"{\"fl\\u0061g\": true}", nullptr},
        {"[true, null]", nullptr},
        {"[true, \"n\", 3, [false, 2], [[true]], [1, 2.5], -7]", nullptr},
        {" \t\r\n{\"flag\": false}\n ", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = sample::read_text(c.text);
        if (c.error) {
            // This must be fatal, as there is no error to read when the text was accepted. It also
            // ends the whole test, so later cases do not run.
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_TRUE(r.has_value()) << r.error();
        }
    }
}

TEST(JsonReaderText, ValuesAreTakenByKindWithDefaultsForAbsentFields) {
    // Integers are accepted for the f32 list. 1e39 fits a double but not a float, so it becomes
    // infinity without an error, whereas 1e400 does not even fit a double and is refused in the
    // table above.
    auto r = sample::read_text(R"({"values": [2, -3, 1e39, 0.1], "flag": true, "unknown": {"deep": [1]}})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->flag);
    EXPECT_FALSE(r->name.has_value());
    EXPECT_EQ(r->count, 2);
    EXPECT_EQ(r->inner, Inner{});
    ASSERT_EQ(r->values.size(), 4u);
    EXPECT_EQ(r->values[0], 2.0f);
    EXPECT_EQ(r->values[1], -3.0f);
    EXPECT_TRUE(std::isinf(r->values[2]));
    EXPECT_EQ(r->values[3], 0.1f);

    // In the array form the position picks the field: flag, name, count, inner, list, values,
    // offset. Trailing ones may be missing, but not name: the table above reads [true, null] and
    // refuses [true], though the object form can leave name out.
    auto a = sample::read_text(R"([true, "n\u00e9", 7, [true], [[false, 0.25]], [], -2147483648])");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->name, std::optional<std::string>("n\xC3\xA9"));
    EXPECT_EQ(a->count, 7);
    // The one-element array sets only the first member; the second keeps its default, 0.5.
    EXPECT_EQ(a->inner, (Inner{true, 0.5f}));
    ASSERT_EQ(a->list.size(), 1u);
    EXPECT_EQ(a->list[0], (Inner{false, 0.25f}));
    EXPECT_EQ(a->offset, INT32_MIN);
}

TEST(JsonReaderText, NestingAllowanceCountsRecordsAndListsButNotSkippedValues) {
    // The record sits inside `depth` arrays opened by the caller: the record, its list and
    // the list's element take three more levels; at most 127 may be open at once.
    const auto read_at = [](int depth) {
        // The outer arrays are never closed: the codec reads just the record and does not look at
        // what follows it.
        std::string text(static_cast<std::size_t>(depth), '[');
        text += R"({"flag": true, "list": [{"on": true}]})";
        bnk::json::TextReader r(text);
        for (int i = 0; i < depth; ++i) {
            // The caller has to count each level itself before stepping over the bracket, so that
            // the record starts with the allowance already partly used.
            EXPECT_TRUE(r.enter());
            r.eat();
        }
        auto v = bnk::json::Codec<Outer>::text(r);
        return v ? std::string() : v.error().text();
    };
    // 124 + 3 = 127 levels just fit. With 125 the list element would be level 128, and its opening
    // brace is byte 25 of the record, so the error stands at column 125 + 25 = 150.
    EXPECT_EQ(read_at(124), "");
    EXPECT_EQ(read_at(125), "recursion limit exceeded at line 1 column 150");

    // No field is named skip, so its value is passed over, and its 200 levels do not count against
    // the 127.
    std::string deep = R"({"flag": true, "skip": )" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_TRUE(sample::read_text(deep));
}

TEST(JsonReaderValue, SameRecordsWithoutPositionsAndInKeyOrder) {
    using nlohmann::json;
    struct Case {
        json value;
        const char* error;
    };
    // nlohmann keeps object keys sorted, so "count" is reached before "inner" and its fault is the
    // one reported. An array that is too long is described by its full length, 8, where the text
    // form stops at the eighth element with "trailing characters".
    const Case cases[] = {
        {json(nullptr), "invalid type: null, expected struct Outer"},
        {json::object(), "missing field `flag`"},
        {json::array(), "invalid length 0, expected struct Outer with 7 elements"},
        {json::parse("[true, null, 1, [false], [], [], 0, 5]"), "invalid length 8, expected fewer elements in array"},
        {json::parse(R"({"inner": 5, "count": "x", "flag": true})"), "invalid type: string \"x\", expected u8"},
        {json::parse(R"({"flag": true, "count": 2.0})"), "invalid type: floating point `2.0`, expected u8"},
        {json::parse(R"({"flag": true, "count": -1})"), "invalid value: integer `-1`, expected u8"},
        {json::parse(R"({"flag": true, "list": [[true, 1, 2]]})"), "invalid length 3, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto r = sample::read_value(c.value);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), c.error);
    }
    // The text form reports the first fault in document order instead.
    EXPECT_EQ(sample::read_text(R"({"inner": 5, "count": "x", "flag": true})").error(),
              "invalid type: integer `5`, expected struct Inner at line 1 column 11");

    // The document sets each of the seven fields and mixes the forms: inner is an array, the list
    // element an object.
    const char* doc = R"({"flag": true, "name": "a", "count": 9, "inner": [true, 2], "list": [{"on": false}], "values": [1.5], "offset": -4})";
    auto t = sample::read_text(doc);
    auto v = sample::read_value(json::parse(doc));
    ASSERT_TRUE(t && v);
    EXPECT_EQ(*t, *v);
}

TEST(JsonReaderNumbers, DescriptionsUseTheShortestRoundTripForm) {
    using bnk::json::f64_text;
    // The plain form still holds at 1e15 and 0.0001; 1e16 and 1.5e-7 take an exponent, written
    // without a plus sign. A whole number keeps its ".0", so a message never shows a double as an
    // integer.
    EXPECT_EQ(f64_text(2.0), "2.0");
    EXPECT_EQ(f64_text(-0.0), "-0.0");
    EXPECT_EQ(f64_text(0.1), "0.1");
    EXPECT_EQ(f64_text(123.456), "123.456");
    EXPECT_EQ(f64_text(1e15), "1000000000000000.0");
    EXPECT_EQ(f64_text(1e16), "1e16");
    EXPECT_EQ(f64_text(1e39), "1e39");
    EXPECT_EQ(f64_text(0.0001), "0.0001");
    EXPECT_EQ(f64_text(1.5e-7), "1.5e-7");
    EXPECT_EQ(f64_text(-2.5e300), "-2.5e300");

    // An integer has no negative zero, so -0 is described as a floating point number.
    EXPECT_EQ(sample::read_text(R"({"flag": -0})").error(), "invalid type: floating point `-0.0`, expected a boolean at line 1 column 11");
    EXPECT_EQ(sample::read_text(R"({"flag": 18446744073709551615})").error(),
              "invalid type: integer `18446744073709551615`, expected a boolean at line 1 column 29");
    // One more than the largest unsigned 64-bit value no longer fits an integer and is read as a
    // double, which shows in the rounded digits.
    EXPECT_EQ(sample::read_text(R"({"flag": 18446744073709551616})").error(),
              "invalid type: floating point `1.8446744073709552e19`, expected a boolean at line 1 column 29");
}

// The members a follower looks at, as their own text; a key inside a nested object or a
// string is not a member, and text that is not one well-formed object gives none.
TEST(JsonReaderText, MemberTextsOfAnObject) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::string_view>> want;  // "a" and "b"
    };
    using V = std::vector<std::string_view>;
    // An absent key gives an empty text and a null member gives "null", so the two can be told
    // apart. Results follow the order of the keys asked for, not of the document, and come without
    // the spaces around the value. A fault anywhere, even after the closing brace, gives no result
    // at all instead of the members read so far.
    const Case cases[] = {
        {R"({"a":1,"b":{"c":[1,2]}})", V{"1", R"({"c":[1,2]})"}},
        {R"( { "b" : null , "x" : {"a": 3}, "y": "\"a\": 4" } )", V{"", "null"}},
        {R"({"a":"}{","a":false})", V{"false", ""}},  // the last of a repeated key
        {"{}", V{"", ""}},
        {"[1]", std::nullopt},
        {"{\"a\":1", std::nullopt},
        {R"({"a":1} x)", std::nullopt},
        {R"({"a":tru})", std::nullopt},
    };
    static constexpr std::string_view kKeys[] = {"a", "b"};
    for (const auto& c : cases) {
        const auto got = bnk::json::member_texts(c.text, kKeys);
        EXPECT_EQ(got, c.want) << c.text;
    }
}

}  // namespace
