// anticheat.json read leniently and written atomically, the safe-mode texts, and the
// selections of what safe mode moves and puts back.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "anticheat/config.hpp"
#include "harness.hpp"

using namespace bnk::anticheat;

namespace {

AntiCheatConfig load_text(const bnk::test::TempDir& dir, const std::string& text) {
    const auto path = dir.path() / "anticheat.json";
    std::ofstream(path, std::ios::binary) << text;
    return load_anticheat_file(path);
}

const AppMove kMove{"game.exe", "{spk}", "Brannock Speakers (Brannock Virtual Audio)", "{real}"};

}  // namespace

TEST(AntiCheatConfigFile, LenientLoadKeepsWhatReads) {
    bnk::test::TempDir dir;
    const std::string move = R"x({"exe":"game.exe","fromId":"{spk}","fromName":"Brannock Speakers (Brannock Virtual Audio)","to":"{real}"})x";
    struct Case {
        std::string text;
        AntiCheatConfig want;
    };
    const std::vector<Case> cases = {
        {"{}", {}},
        {R"({"mode":"sometimes","journal":[)" + move + "]}", {AntiCheatMode::Auto, {kMove}}},
        {R"({"mode":"off","journal":[{"exe":"a.exe","fromId":"x","fromName":"y"},)" + move + "]}", {AntiCheatMode::Off, {kMove}}},
        {R"({"mode":{"always":null},"other":1})", {AntiCheatMode::Always, {}}},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" R"({"mode":"always"})", {AntiCheatMode::Always, {}}},
        {R"x(["off",[["game.exe","{spk}","Brannock Speakers (Brannock Virtual Audio)","{real}"]]])x", {AntiCheatMode::Off, {kMove}}},
        {"not json", {}},
        {"[1,2,3]", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(load_text(dir, c.text), c.want) << c.text;
    EXPECT_EQ(load_anticheat_file(dir.path() / "missing.json"), AntiCheatConfig{});
    EXPECT_EQ(load_anticheat_file(std::nullopt), AntiCheatConfig{});

    // The strict readers name what they expect.
    auto bad_mode = load_anticheat_mode(nlohmann::json("sometimes"));
    ASSERT_FALSE(bad_mode);
    EXPECT_NE(bad_mode.error().find("`off`, `auto`, `always`"), std::string::npos) << bad_mode.error();
    auto wrong = load_anticheat_mode(nlohmann::json(3));
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("off | auto | always"), std::string::npos) << wrong.error();
    auto five = load_app_move(nlohmann::json::array({"a", "b", "c", "d", "e"}));
    EXPECT_FALSE(five);
    auto dup = load_anticheat_config(nlohmann::json::parse(R"({"mode":"off","journal":[],"mode":"auto"})"));
    EXPECT_TRUE(dup) << "a value tree keeps one of a repeated key";
}

TEST(AntiCheatConfigFile, SavedPrettyAndReadBack) {
    bnk::test::TempDir dir;
    const auto path = dir.path() / "sub" / "anticheat.json";
    const AntiCheatConfig c{AntiCheatMode::Always, {kMove}};
    ASSERT_TRUE(save_anticheat_config(path, c));
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(text.starts_with("{\n  \"mode\": \"always\",\n  \"journal\": [\n    {\n      \"exe\": \"game.exe\",")) << text;
    EXPECT_EQ(load_anticheat_file(path), c);
    EXPECT_TRUE(save_anticheat_config(std::nullopt, c));

    // A folder where the file should be: the write fails with the file's name.
    const auto blocked = dir.path() / "blocked.json";
    std::filesystem::create_directories(blocked);
    auto r = save_anticheat_config(blocked, c);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("blocked.json"), std::string::npos) << r.error();
}

TEST(AntiCheatConfigFile, SafeModeTextsAndTheMovesOfSafeMode) {
    struct Case {
        const char* text;
        std::optional<AntiCheatMode> mode;
    };
    const std::vector<Case> cases = {{"off", AntiCheatMode::Off},       {"auto", AntiCheatMode::Auto},
                                     {"automatic", AntiCheatMode::Auto}, {"always", AntiCheatMode::Always},
                                     {"on", AntiCheatMode::Always},      {"Auto", std::nullopt},
                                     {"", std::nullopt}};
    for (const auto& c : cases) {
        auto m = parse_safe_mode(c.text);
        if (c.mode) {
            ASSERT_TRUE(m) << c.text;
            EXPECT_EQ(*m, *c.mode);
        } else {
            ASSERT_FALSE(m);
            EXPECT_EQ(m.error(), std::string("Safe mode must be \"off\", \"auto\" or \"always\", not \"") + c.text + "\"");
        }
    }

    const std::vector<AppRoute> routes = {
        {"game.exe", "endpoint", "{spk}", "Brannock Speakers (Brannock Virtual Audio)"},
        {"loop.exe", "endpoint", "{loop}", "Brannock Speakers (Loopback) (Brannock Virtual Audio)"},
        {"chat.exe", "channel", "{spk}", "Brannock Speakers (Brannock Virtual Audio)"},
        {"half.exe", "endpoint", "{spk}", std::nullopt},
        {"music.exe", "endpoint", "{real}", "Speakers (Realtek(R) Audio)"},
    };
    const auto ep = anticheat_endpoint_routes(routes);
    ASSERT_EQ(ep.size(), 3u);
    const auto moves = anticheat_own_speakers(ep, "{real}");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0], kMove);

    // Put back: gone from the routes, or still where safe mode sent it; not when the user
    // routed it elsewhere since, nor when it has no endpoint now.
    const std::vector<AppMove> journal = {kMove, {"b.exe", "{b}", "B", "{real}"}, {"c.exe", "{c}", "C", "{real}"},
                                          {"d.exe", "{d}", "D", "{real}"}};
    const std::vector<RouteNow> now = {{"game.exe", std::string("{real}")},
                                       {"c.exe", std::string("{other}")},
                                       {"d.exe", std::nullopt}};
    const auto undo = anticheat_moves_to_undo(journal, now);
    const std::vector<std::pair<std::string, std::string>> want = {{"game.exe", "{spk}"}, {"b.exe", "{b}"}};
    EXPECT_EQ(undo, want);
}
