#include <gtest/gtest.h>

#include <future>
#include <set>

#include "engine_core/engine_fixture.hpp"
#include "harness.hpp"
#include "lib/commands.hpp"
#include "shell/app.hpp"

using bnk::lib::command_table;
using bnk::lib::find_command;

TEST(CommandTable, ShapeOfTheTable) {
    const auto table = command_table();
    ASSERT_EQ(table.size(), 337u);
    std::set<std::string_view> seen;
    for (const auto& e : table) {
        EXPECT_TRUE(seen.insert(e.name).second) << e.name;
        EXPECT_GE(e.name.size(), 7u) << e.name;
        EXPECT_LE(e.name.size(), 30u) << e.name;
        EXPECT_NE(e.name.size(), 28u) << e.name;
        for (char c : e.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << e.name;
        EXPECT_EQ(find_command(e.name), &e) << e.name;
    }
    // Registration order: first and last entries, and the settings run.
    EXPECT_EQ(table.front().name, "device_list");
    EXPECT_EQ(table.back().name, "mixer_set_default_output");
    EXPECT_EQ(table[3].name, "device_refresh");
}

TEST(CommandTable, ExactLookup) {
    struct Case {
        std::string_view name;
        bool found;
    };
    const Case cases[] = {
        {"engine_start", true},
        {"Engine_start", false},
        {" engine_start", false},
        {"engine_start ", false},
        {"engine_star", false},
        {"compare", false},
        {"compare_state", true},
        {"compare_toggle", true},
        {"compare_copy", true},
        {"compare_keep", true},
        {"device_restore_last_known_good", true},
        {"ab_play", true},
        {"ab_stop", true},
        {"ab_pla", false},
        {"", false},
        {"abcdefghijklmnopqrstuvwxyzabcd_", false},
        {"abcdefghijklmnopqrstuvwxyzab", false},  // 28 characters: no command has that length
        {std::string_view("engine_start\0", 13), false},
        {"settings_get", true},
        {"mixer_set_default_output", true},
        {"history_query", true},
    };
    for (const auto& c : cases) EXPECT_EQ(find_command(c.name) != nullptr, c.found) << c.name;
}

class DispatchThroughShell : public ::testing::Test {
protected:
    bnk::test::Backend backend;
};

TEST_F(DispatchThroughShell, UnknownNameAnswersNotFound) {
    auto r = backend.call("Engine_start");
    ASSERT_TRUE(r.answered);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "Command Engine_start not found");
    r = backend.call("compare");
    EXPECT_EQ(r.error(), "Command compare not found");
}

TEST_F(DispatchThroughShell, EveryKnownNameAnswersWithoutHanging) {
    for (const auto& e : command_table()) {
        // Device time moves meanwhile: some commands wait on the machine's clock (a
        // recording's stop lets the last blocks arrive). A hang is what this catches; a
        // replay save writes and syncs a minute of every track, which a busy disk slows.
        auto r = bnk::test::while_time_moves(backend.sim_audio(), [&] {
            return backend.call(std::string(e.name), nlohmann::json::object(), std::chrono::seconds(30));
        });
        ASSERT_TRUE(r.answered) << e.name;
        EXPECT_NE(r.error(), "Command " + std::string(e.name) + " not found");
    }
}

// A key given as null is told apart from one left out; an optional one given as null is
// simply not given.
TEST_F(DispatchThroughShell, ARequiredKeyGivenAsNullIsRefusedAsNull) {
    using nlohmann::json;
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"mixer_set_app_output", {{"exe", "spotify.exe"}, {"target", nullptr}},
         "command mixer_set_app_output expected a value for key target, which may not be null"},
        {"mixer_set_app_output", {{"exe", "spotify.exe"}}, "command mixer_set_app_output missing required key target"},
        {"takes_transcribe", {{"take", "recording:none"}, {"model", nullptr}, {"language", nullptr}},
         "command takes_transcribe expected a value for key model, which may not be null"},
        {"takes_transcribe", {{"take", "recording:none"}, {"model", "base"}, {"language", nullptr}},
         "There is no recording called \"none\""},
    };
    for (const auto& c : cases) {
        auto r = backend.call(c.command, c.args);
        ASSERT_TRUE(r.answered) << c.command;
        EXPECT_FALSE(r.ok) << c.command;
        EXPECT_EQ(r.error(), c.error) << c.args.dump();
    }
}

// A process where a module did not start (here: none did) answers its commands with a
// text that names the parameter and the command.
TEST(CommandTable, CommandOfAModuleNotRunningNamesParameterAndCommand) {
    auto app = std::make_shared<bnk::shell::App>();
    std::promise<bnk::shell::Outcome> done;
    auto answer = done.get_future();
    ASSERT_TRUE(bnk::lib::dispatch_invoke(
        *app, bnk::shell::InvokeRequest("mixer_state", "main", nlohmann::json::object(),
                                        bnk::shell::Reply("mixer_state", [&](bnk::shell::Outcome o) { done.set_value(o); }))));
    const auto o = answer.get();
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.json.find("`mixer_state`"), std::string::npos) << o.json;
    EXPECT_NE(o.json.find("`state`"), std::string::npos) << o.json;
}

// Every command, given arguments a hostile page could send under every argument name the
// commands read, answers (an error mostly) and leaves the back end standing.
TEST_F(DispatchThroughShell, EveryCommandAnswersHostileArguments) {
    const char* keys[] = {"name", "id", "exe", "path", "on", "enabled", "target", "value", "patch", "mute", "block",
                          "volume", "track", "text", "slot", "rule", "preset", "pinned", "pid", "notes", "from", "flow",
                          "which", "what", "voice", "velocity", "to", "step", "startSecs", "endSecs", "soundName", "raw",
                          "op", "newName", "muted", "mode", "mix", "min", "max", "mic", "mappings", "mapping", "list",
                          "hotkey", "follow", "device", "delta", "db", "curve", "channel", "args", "file", "folder",
                          "index", "key", "note", "action", "source", "kind", "seconds", "count", "layer"};
    nlohmann::json deep = nlohmann::json::array();
    for (int i = 0; i < 100; ++i) deep = nlohmann::json::array({deep});
    const std::vector<nlohmann::json> values = {
        nlohmann::json::object({{"a", {1}}}), std::string(100000, 'A'), "../../../../../../etc/passwd", -1, 1e308,
        18446744073709551615ull, std::string("a\0b", 3), deep, "/dev/zero"};
    for (const auto& e : command_table()) {
        const std::string name(e.name);
        for (std::size_t v = 0; v < values.size(); ++v) {
            nlohmann::json args = nlohmann::json::object();
            for (const char* k : keys) args[k] = values[v];
            auto r = bnk::test::while_time_moves(backend.sim_audio(), [&] {
                return backend.call(name, args, std::chrono::seconds(30));
            });
            ASSERT_TRUE(r.answered) << name << " with value " << v;
        }
    }
    // Still serving.
    EXPECT_TRUE(backend.call("settings_get").answered);
}
