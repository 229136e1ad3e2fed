/*
 * Runs add_missing_members on small JSON texts and compares the results character by character, so
 * indentation and the untouched parts count as much as the content. The extras are followed by key
 * into nested objects, and a member is put in only where the text already has that object and
 * lacks the key.
 */
#include "json/members.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using bnk::json::add_missing_members;
using bnk::json::Layout;
using nlohmann::json;

namespace {

// A record's text as its writer made it, with members of an older file put back.
TEST(AddMissingMembers, PutsMembersWhereTheirObjectsAre) {
    struct Case {
        const char* name;
        std::string text;
        json extras;
        std::string expected;
    };
    // Holds a plain value, an object and a list with an object inside, one for each way an extra
    // can meet the text.
    const std::string record = "{\n  \"a\": 1.0,\n  \"inner\": {\n    \"b\": \"x\"\n  },\n  \"list\": [\n    {\n      \"c\": 1\n    }\n  ]\n}";
    const Case cases[] = {
        {"at the end of the root", record, {{"z", 2}},
         "{\n  \"a\": 1.0,\n  \"inner\": {\n    \"b\": \"x\"\n  },\n  \"list\": [\n    {\n      \"c\": 1\n    }\n  ],\n  \"z\": 2\n}"},
        {"into a nested object, values laid out at its depth", record, {{"inner", {{"d", {{"e", {1, 2}}}}}}},
         "{\n  \"a\": 1.0,\n  \"inner\": {\n    \"b\": \"x\",\n    \"d\": {\n      \"e\": [\n        1,\n        2\n      ]\n    }\n  },\n"
         "  \"list\": [\n    {\n      \"c\": 1\n    }\n  ]\n}"},
        {"the text's own value wins", record, {{"a", 5}, {"inner", {{"b", "old"}}}}, record},
        {"objects inside lists are left alone", record, {{"list", {{"c", 9}}}}, record},
        {"no object is made where the text has none", record, {{"a", {{"q", 1}}}}, record},
        {"an empty object", "{\n  \"inner\": {},\n  \"a\": 1\n}", {{"inner", {{"k", "v"}}}},
         "{\n  \"inner\": {\n    \"k\": \"v\"\n  },\n  \"a\": 1\n}"},
        {"an empty root", "{}", {{"k", true}}, "{\n  \"k\": true\n}"},
        {"escaped keys compare by their text", "{\n  \"q\\\"uote\": 1,\n  \"\\u00e9\": 2\n}",
         {{"q\"uote", 3}, {"\xC3\xA9", 4}, {"n\new", 5}},
         "{\n  \"q\\\"uote\": 1,\n  \"\\u00e9\": 2,\n  \"n\\new\": 5\n}"},
        {"braces inside strings", "{\n  \"s\": \"{ } [ ] , \\\"\"\n}", {{"t", 1}},
         "{\n  \"s\": \"{ } [ ] , \\\"\",\n  \"t\": 1\n}"},
        {"a root that is a list", "[\n  1\n]", {{"k", 1}}, "[\n  1\n]"},
        {"nothing to add", record, json::object(), record},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = add_missing_members(c.text, c.extras, Layout::Pretty);
        EXPECT_EQ(out, c.expected);
        EXPECT_TRUE(json::accept(out)) << out;
    }
    // In the compact layout nothing but the members and their commas is added, here at two depths
    // in one call.
    EXPECT_EQ(add_missing_members(R"({"a":{"b":1}})", {{"a", {{"c", 2}}}, {"d", 3}}, Layout::Compact),
              R"({"a":{"b":1,"c":2},"d":3})");
}

}  // namespace
