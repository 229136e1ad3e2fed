// The built-in compatibility table: it parses strictly and whole, reads back in its own
// key order, and the lookups of found games and warning phrases.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "anticheat/compat.hpp"
#include "harness.hpp"

using namespace bnk::anticheat;

namespace {

const AntiCheatInfo& entry(const CompatTable& t, std::string_view id) {
    for (const auto& a : t.antiCheats)
        if (a.id == id) return a;
    throw std::runtime_error("no entry " + std::string(id));
}

}  // namespace

TEST(CompatTable, TheBuiltInTextParsesAndReadsBackInItsOwnOrder) {
    const CompatTable& t = compat_table();
    EXPECT_EQ(&t, &compat_table());
    EXPECT_EQ(t.schema, 1u);
    EXPECT_EQ(t.version, "2026.10.05");
    EXPECT_EQ(t.updated, "2026-10-05");
    EXPECT_EQ(t.brannockDriver, "test-signed (attestation signing pending)");
    ASSERT_EQ(t.antiCheats.size(), 11u);
    ASSERT_EQ(t.games.size(), 21u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : t.statuses) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"needsSignedDriver", "safeMode", "unknown", "works"}));
    for (const auto& a : t.antiCheats) {
        EXPECT_FALSE(a.verified) << a.id;
        EXPECT_EQ(a.lastChecked, "2026-10-05") << a.id;
        EXPECT_FALSE(a.summary.empty()) << a.id;
        EXPECT_FALSE(a.sources.empty()) << a.id;
        EXPECT_FALSE(status_text(t, a).empty()) << a.id;
    }
    for (const char* id : {"ricochet", "vac"}) {
        const auto& a = entry(t, id);
        EXPECT_TRUE(a.services.empty() && a.drivers.empty() && a.processes.empty()) << id;
    }
    for (const auto& g : t.games) {
        EXPECT_NO_THROW(entry(t, g.antiCheat)) << g.id;
        if (g.id == "cs2faceit" || g.id == "bf6") EXPECT_TRUE(g.exes.empty()) << g.id;
        else EXPECT_FALSE(g.exes.empty()) << g.id;
    }
    EXPECT_TRUE(blocks_test_mode(entry(t, "faceit")));  // by Secure Boot
    EXPECT_TRUE(blocks_test_mode(entry(t, "eac")));     // by test mode
    EXPECT_FALSE(blocks_test_mode(entry(t, "esea")));
    EXPECT_FALSE(blocks_test_mode(entry(t, "vac")));

    // Written back, it reads as the same table with the same text.
    const std::string text = compat_table_json(t);
    EXPECT_TRUE(text.starts_with(R"({"schema":1,"version":"2026.10.05","updated":"2026-10-05","brannockDriver":)"));
    EXPECT_NE(text.find(R"("statuses":{"needsSignedDriver":)"), std::string::npos);
    auto again = anticheat_compat_table(text);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(compat_table_json(*again), text);
    // The built-in text itself: two-space layout and a final line break.
    EXPECT_TRUE(anticheat_compat_json().starts_with("{\n  \"schema\": 1,\n"));
    EXPECT_TRUE(anticheat_compat_json().ends_with("}\n"));
}

TEST(CompatTable, ParsingIsStrictAndWhole) {
    const std::string game = R"({"id":"g","name":"G","antiCheat":"x","exes":[],"installNames":[]})";
    const std::string ac = R"({"id":"x","name":"X","vendor":"V","services":[],"drivers":[],"processes":[],"testMode":"unknown",)"
                           R"("secureBoot":"unknown","status":"nope","summary":"","brannock":"","lastChecked":"2026-10-05","sources":[]})";
    auto table = [&](const std::string& a, const std::string& g, const std::string& extra = "") {
        return R"({"schema":1,"version":"v","updated":"u","brannockDriver":"d","note":"n","statuses":{"b":"B","a":"A"},)" +
               extra + R"("antiCheats":[)" + a + R"(],"games":[)" + g + "]}";
    };
    // An entry without "verified" is not verified; an unknown status has no text; an
    // unknown key anywhere is skipped.
    auto ok = anticheat_compat_table(table(ac, game, R"("later":{"x":[1,2]},)") + " \n\t");
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_FALSE(ok->antiCheats[0].verified);
    EXPECT_EQ(status_text(*ok, ok->antiCheats[0]), "");

    struct Bad {
        std::string text;
        std::string part;
    };
    const std::vector<Bad> bad = {
        {table(R"({"id":"x","id":"y"})", game), "duplicate field `id`"},
        {table(ac, R"({"id":"g","name":"G","antiCheat":"x","exes":[]})"), "missing field `installNames`"},
        {table(ac, "7"), "expected struct GameInfo"},
        {table("[]", game), "expected struct AntiCheatInfo"},
        {table(ac, R"({"id":"g","name":"G","antiCheat":"x","exes":[],"installNames":[]})") + "x", "trailing characters"},
        {R"({"schema":-1})", "u32"},
        {R"({"statuses":[]})", "a map"},
        {"{", "EOF"},
    };
    for (const auto& b : bad) {
        auto r = anticheat_compat_table(b.text);
        ASSERT_FALSE(r) << b.text;
        EXPECT_TRUE(r.error().starts_with("The compatibility list does not parse: ")) << r.error();
        EXPECT_NE(r.error().find(b.part), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
    // The entry's sources must hold both keys.
    auto src = anticheat_compat_table(table(
        R"({"id":"x","name":"X","vendor":"V","services":[],"drivers":[],"processes":[],"testMode":"u","secureBoot":"u",)"
        R"("status":"s","summary":"","brannock":"","lastChecked":"d","sources":[{"title":"t"}]})",
        game));
    ASSERT_FALSE(src);
    EXPECT_NE(src.error().find("missing field `url`"), std::string::npos) << src.error();
}

TEST(CompatLookups, FoundGamesAndWarningPhrases) {
    const CompatTable& t = compat_table();
    const auto& vanguard = entry(t, "vanguard");
    auto games = compat_found_games(t, vanguard, {"valorant", "rust"}, {"league of legends.exe", "valorant.exe"});
    ASSERT_EQ(games.size(), 2u);
    EXPECT_EQ(games[0], (DetectedGame{"valorant", "VALORANT", true, true}));
    EXPECT_EQ(games[1], (DetectedGame{"lol", "League of Legends", false, true}));
    EXPECT_TRUE(compat_found_games(t, vanguard, {"Valorant"}, {"VALORANT.EXE"}).empty());  // exact names only

    struct Case {
        std::vector<AffectedAntiCheat> detected;
        std::string text;
    };
    const DetectedGame fortnite{"fortnite", "Fortnite", true, false};
    const DetectedGame same{"x", "Same", true, false};
    const std::vector<Case> cases = {
        {{{"Riot Vanguard", games}}, "VALORANT and League of Legends"},
        {{{"Riot Vanguard", {}}}, "games with Riot Vanguard"},
        {{{"BattlEye", {}}, {"Easy Anti-Cheat", {fortnite}}}, "games with BattlEye and Fortnite"},
        {{{"A", {}}, {"B", {}}, {"C", {}}}, "games with A, games with B and games with C"},
        {{{"A", {same}}, {"B", {same}}}, "Same"},
        {{{"A", {same}}, {"B", {fortnite}}, {"C", {same}}}, "Same, Fortnite and Same"},
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(compat_affected_games(c.detected), c.text);
    EXPECT_EQ(join_with_and({"A"}), "A");
    EXPECT_EQ(join_with_and({"A", "B"}), "A and B");
}

TEST(CompatLookups, TheCommandAnswersTheWholeTable) {
    bnk::test::Backend b;
    auto r = b.call("anticheat_compat");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, compat_table_json(compat_table()));
    EXPECT_EQ(r.value["games"].size(), 21u);
}
