#include "settings_files/routing_rules.hpp"

#include <nlohmann/json.hpp>

#include "settings_files/files.hpp"
#include "support.hpp"

namespace bnk::settings::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const AppRule kDiscord{"discord.exe", "Chat", "2025-01-01T10:00:00Z"};
const AppRule kSpotify{"spotify.exe", "Music", "2025-01-02T10:00:00Z"};

TEST(RoutingRules, StrictReaderForms) {
    struct Case {
        const char* text;
        Result<Rules> expected;
    };
    const Case cases[] = {
        {R"({})", Rules{}},
        {R"({"apps": [], "other": 1})", Rules{}},
        {R"({"apps": [{"exe": "discord.exe", "target": "Chat", "addedAt": "2025-01-01T10:00:00Z", "x": 0}]})",
         Rules{{kDiscord}}},
        {R"([])", Rules{}},
        {R"([[["discord.exe", "Chat", "2025-01-01T10:00:00Z"]]])", Rules{{kDiscord}}},
        {R"([[], []])", fail("invalid length 2, expected fewer elements in array")},
        {R"("apps")", fail("invalid type: string \"apps\", expected struct Rules")},
        {R"(null)", fail("invalid type: null, expected struct Rules")},
        {R"({"apps": 3})", fail("invalid type: integer `3`, expected a sequence")},
        {R"({"apps": {}})", fail("invalid type: map, expected a sequence")},
        {R"({"apps": [{"exe": "a", "addedAt": "t"}]})", fail("missing field `target`")},
        {R"({"apps": [{}]})", fail("missing field `exe`")},
        {R"({"apps": [{"target": 1.5}]})", fail("invalid type: floating point `1.5`, expected a string")},
        {R"({"apps": [{"exe": true, "target": "t", "addedAt": "t"}]})",
         fail("invalid type: boolean `true`, expected a string")},
        {R"({"apps": [["a", "b"]]})", fail("invalid length 2, expected struct AppRule with 3 elements")},
        {R"({"apps": [["a", "b", "c", "d"]]})", fail("invalid length 4, expected fewer elements in array")},
        {R"({"apps": [["a", -2, "c", "d"]]})", fail("invalid type: integer `-2`, expected a string")},
        {R"({"apps": [7]})", fail("invalid type: integer `7`, expected struct AppRule")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read_rules(json::parse(c.text)), c.expected);
    }
}

TEST(RoutingRules, ObjectFormOfTheDefaultReadsBack) {
    const json form = JsonRecord<Rules>::to_value(Rules{});
    EXPECT_EQ(form, json({{"apps", json::array()}}));
    const Rules two{{kDiscord, kSpotify}};
    EXPECT_EQ(read_rules(JsonRecord<Rules>::to_value(two)), two);
}

using RoutingFile = ScratchDir;

TEST_F(RoutingFile, UnreadableRulesAreDroppedOneByOne) {
    struct Case {
        const char* name;
        std::string text;
        Rules expected;
        std::string message;  // after "<path>: "
    };
    const Case cases[] = {
        {"second rule lacks its target",
         R"({"apps": [
              {"exe": "discord.exe", "target": "Chat", "addedAt": "2025-01-01T10:00:00Z"},
              {"exe": "obs64.exe", "addedAt": "2025-01-03T10:00:00Z"},
              {"exe": "spotify.exe", "target": "Music", "addedAt": "2025-01-02T10:00:00Z"}]})",
         Rules{{kDiscord, kSpotify}}, "kept the rest of the file but dropped unreadable entries: apps[1]"},
        {"no rule reads", R"({"apps": [1, "x"]})", Rules{},
         "kept the rest of the file but dropped unreadable entries: apps[0], apps[1]"},
        {"apps of the wrong kind", R"({"apps": "none"})", Rules{},
         "kept the rest of the file but dropped unreadable entries: apps"},
        {"positional form", R"([[["spotify.exe", "Music", "2025-01-02T10:00:00Z"]]])", Rules{{kSpotify}}, ""},
        {"two-element array", R"([[], []])", Rules{}, "the file does not hold a JSON object; using defaults"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / "routing.json";
        write_bytes(path, c.text);
        clear_log();
        EXPECT_EQ(lenient_load_routing(path), c.expected);
        const auto records = logged();
        if (c.message.empty()) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].target, "brannock_lib::settings::lenient");
            // A file refused whole is kept beside itself, which the message names.
            EXPECT_TRUE(records[0].message.starts_with(path.string() + ": " + c.message)) << records[0].message;
        }
        if (c.message.empty()) {
            EXPECT_EQ(read_bytes(path), c.text);
            continue;
        }
        // Rewritten with what was kept: the next load reads it whole.
        clear_log();
        EXPECT_EQ(lenient_load_routing(path), c.expected);
        EXPECT_TRUE(logged().empty());
    }
}

TEST_F(RoutingFile, SavedRulesLoadBackWithoutWarnings) {
    const fs::path path = dir / "Brannock" / "routing.json";
    const Rules rules{{kSpotify, kDiscord}};
    ASSERT_TRUE(write_json_atomically(path, rules));
    EXPECT_EQ(lenient_load_routing(path), rules);
    EXPECT_TRUE(logged().empty());
}

}  // namespace
}  // namespace bnk::settings::test
