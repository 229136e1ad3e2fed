// snapshots.json: its exact form, the name rules, the cap, unreadable files, and loading
// and comparing through the A/B.
#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "compare/mod.hpp"
#include "compare/snapshots.hpp"
#include "fake_host.hpp"
#include "harness.hpp"
#include "settings_files/paths.hpp"
#include "support/log_capture.hpp"

namespace bnk::compare {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs the snapshot functions on a scripted host and a real snapshots.json in a temporary home.
// The host holds only gain and eq, so a saved chain has just these two sections.
class Snapshots : public ::testing::Test {
protected:
    void SetUp() override {
        host = std::make_shared<test::FakeHost>();
        host->values["gain"] = {{"trimDb", 1.5}};
        // json::array makes this a list of one object, the form the exact file text below expects
        // for eq.
        host->values["eq"] = json::array({{{"gain", 0.0}}});
        shared = std::make_shared<CompareShared>(host);
        // Counts the states announced, so a test can tell that one operation announces once.
        shared->on_state = [this](const CompareState&) { ++events; };
        file = *settings::app_data_dir() / "snapshots.json";
    }
    // A file that cannot be opened reads as an empty string.
    std::string read_file() {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // A test may write before any save has made the directory, so it is created here.
    void write_file(const std::string& text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // The names in file order. A failed load gives an empty list too, so an empty result alone
    // does not prove that the load succeeded.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        const auto list = load_snapshots();
        if (list)
            for (const auto& s : *list) out.push_back(s.name);
        return out;
    }

    // Members are built in this order: the guard takes its path from home, so home must stand
    // first. Both exist before SetUp asks for the data directory.
    test::TempDir home;
    test::HomeGuard guard{home.path()};
    std::shared_ptr<test::FakeHost> host;
    std::shared_ptr<CompareShared> shared;
    fs::path file;
    int events = 0;
};

// With no file yet, loading gives an empty list and no error. The time comes from the returned
// state because it changes with each run; the rest is fixed: two-space indent, eq before gain in
// the chain, and no newline at the end.
TEST_F(Snapshots, FirstSaveWritesTheFileInItsExactForm) {
    EXPECT_TRUE(load_snapshots()->empty());
    auto r = save_snapshot(*shared, "  Warm  ");
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(r->snapshots.size(), 1u);
    EXPECT_EQ(r->snapshots[0].name, "Warm");
    EXPECT_EQ(events, 1);
    const std::string saved = r->snapshots[0].savedAt;
    EXPECT_THAT(saved, ::testing::EndsWith("+00:00"));
    EXPECT_EQ(read_file(), "{\n  \"version\": 1,\n  \"snapshots\": [\n    {\n      \"name\": \"Warm\",\n"
                           "      \"savedAt\": \"" + saved + "\",\n      \"chain\": {\n        \"eq\": [\n"
                           "          {\n            \"gain\": 0.0\n          }\n        ],\n"
                           "        \"gain\": {\n          \"trimDb\": 1.5\n        }\n      }\n    }\n  ]\n}");
}

TEST_F(Snapshots, TimesAreUtcWithTheFractionOnlyWhenNeeded) {
    using namespace std::chrono;
    // 20454 whole days after 1970, so midnight exactly. The fraction then grows in groups of three
    // digits: 250 ms gives .250, 5 µs gives .000005 and 7 ns needs all nine.
    const platform::SystemTime t{seconds{1'767'225'600}};
    EXPECT_EQ(snapshot_time_text(t), "2026-01-01T00:00:00+00:00");
    EXPECT_EQ(snapshot_time_text(t + milliseconds{250}), "2026-01-01T00:00:00.250+00:00");
    EXPECT_EQ(snapshot_time_text(t + microseconds{5}), "2026-01-01T00:00:00.000005+00:00");
    EXPECT_EQ(snapshot_time_text(t + nanoseconds{7}), "2026-01-01T00:00:00.000000007+00:00");
}

TEST_F(Snapshots, NamesAreTrimmedLimitedAndMatchedWithAsciiFolding) {
    const std::string sixty(60, 'x');
    std::string sixty_wide;
    for (int i = 0; i < 60; ++i) sixty_wide += "\xC3\xA9";  // é, 120 bytes
    // Length is counted in characters, so sixty é pass with their 120 bytes. Trimming comes before
    // the check for control characters: a tab at the end passes, one inside is refused, and so is
    // the control character U+0085 between two words. A name of spaces trims to nothing and is
    // refused as empty.
    const struct {
        std::string name;
        bool ok;
    } cases[] = {{sixty, true},      {sixty_wide, true},       {sixty + "y", false}, {"a\tb", false},
                 {"tab at end\t", true}, {"   ", false},       {"", false},          {"c1 \xC2\x85 x", false}};
    for (const auto& c : cases) {
        auto r = save_snapshot(*shared, c.name);
        EXPECT_EQ(bool(r), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_EQ(r.error(), "A snapshot name is 1 to 60 characters") << c.name;
        }
    }
    // Letter case A-Z folds; the new save stands first with its own spelling.
    ASSERT_TRUE(save_snapshot(*shared, "Warm"));
    // Saved between the two spellings, so that WARM in first place shows the replaced entry moving
    // to the front. The names accepted in the loop are still in the list, hence checks on the
    // front and on counts only.
    ASSERT_TRUE(save_snapshot(*shared, "Bright"));
    ASSERT_TRUE(save_snapshot(*shared, "WARM"));
    auto list = names();
    EXPECT_EQ(list[0], "WARM");
    EXPECT_EQ(std::count(list.begin(), list.end(), "Warm"), 0);
    // Other letters do not fold.
    ASSERT_TRUE(save_snapshot(*shared, "\xC3\x84"));  // Ä
    ASSERT_TRUE(save_snapshot(*shared, "\xC3\xA4"));  // ä
    list = names();
    EXPECT_EQ(list[0], "\xC3\xA4");
    EXPECT_EQ(list[1], "\xC3\x84");

    // The name is trimmed before it is looked up and quoted. An empty name is answered as not
    // found here, not with the length rule that saving applies.
    EXPECT_EQ(delete_snapshot(*shared, " nothing ").error(), "No snapshot called \"nothing\"");
    EXPECT_EQ(apply_snapshot(*shared, "").error(), "No snapshot called \"\"");
    auto gone = delete_snapshot(*shared, "warm");
    ASSERT_TRUE(gone);
    for (const auto& s : gone->snapshots) EXPECT_NE(s.name, "WARM");
}

TEST_F(Snapshots, FiftyAtMostButAStoredNameCanStillBeSaved) {
    json list = json::array();
    for (int i = 0; i < 50; ++i) list.push_back({{"name", "s" + std::to_string(i)}, {"savedAt", "t"}, {"chain", {}}});
    write_file(json{{"version", 1}, {"snapshots", list}}.dump());
    EXPECT_EQ(save_snapshot(*shared, "new").error(), "50 snapshots at most: delete one first");
    // S7 folds onto the stored s7 and replaces it, so the count stays at 50 and the cap does not
    // apply.
    ASSERT_TRUE(save_snapshot(*shared, "S7"));
    EXPECT_EQ(names().size(), 50u);
    EXPECT_EQ(names()[0], "S7");
}

// A damaged file is said once: what reads is kept, the file as it was is kept beside it,
// and from then on it reads whole, so saving works again.
TEST_F(Snapshots, ADamagedFileIsSettledOnceAndSavingWorksAgain) {
    const std::string good = R"({"name":"a","savedAt":"t","chain":{"gain":{"trimDb":3.0}}})";
    // Entries are judged one by one and named by their index from zero, so a good entry survives a
    // bad neighbour. Column 22 is the closing quote of the second version key. Text after the
    // closing brace makes the whole file invalid JSON, and nothing is kept.
    const struct {
        std::string text;
        std::vector<std::string> kept;  // the names that survive
        const char* said;
    } cases[] = {
        {R"({"version":1,"snapshots":[)" + good + ",0]}", {"a"},
         "kept the rest of the file but dropped unreadable entries: snapshots[1]"},
        {R"({"version":1,"snapshots":[)" + good + R"(,{"name":7,"savedAt":"u","chain":{}}]})", {"a"},
         "kept the rest of the file but dropped unreadable entries: snapshots[1]"},
        {R"({"version":1,"snapshots":[{"name":"a","savedAt":"t"}]})", {},
         "kept the rest of the file but dropped unreadable entries: snapshots[0]"},
        {R"({"version":-1,"snapshots":[]})", {}, "kept the rest of the file but dropped unreadable entries: version"},
        {R"({"version":1,"version":1,"snapshots":[)" + good + "]}", {"a"},
         "snapshots.json: duplicate field `version` at line 1 column 22; kept what could be read"},
        {R"({"snapshots":[]} x)", {}, "not valid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Clears the copies left by the previous case, so the count of one below belongs to this
        // case alone.
        fs::remove_all(file.parent_path());
        write_file(c.text);
        test::capture_logs();
        // This load does the settling: it logs the message, sets the copy aside and leaves a
        // readable file. The log capture must start before it.
        EXPECT_EQ(names(), c.kept);
        const auto said = test::logged_starting(file.string() + ": ");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_THAT(said[0], ::testing::StartsWith(file.string() + ": " + c.said));
        std::vector<fs::path> copies;
        for (const auto& e : fs::directory_iterator(file.parent_path()))
            if (e.path().filename().string().starts_with("snapshots.json.corrupt-")) copies.push_back(e.path());
        ASSERT_EQ(copies.size(), 1u);
        std::ifstream in(copies[0]);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
        // Whole now: silent, and a save goes through.
        test::capture_logs();
        auto saved = save_snapshot(*shared, "b");
        ASSERT_TRUE(saved) << saved.error();
        std::vector<std::string> after{"b"};
        after.insert(after.end(), c.kept.begin(), c.kept.end());
        EXPECT_EQ(names(), after);
        EXPECT_TRUE(test::logged_starting(file.string()).empty());
    }
}

TEST_F(Snapshots, UnknownKeysAndDuplicateNames) {
    // Unknown keys are read past and dropped by the next save; duplicates go together.
    write_file(R"({"extra":1,"snapshots":[{"name":"a","savedAt":"t","chain":{"gain":{"trimDb":3.0}},"x":2},)"
               R"({"name":"A","savedAt":"u","chain":7}]})");
    // The names a and A are the same to a lookup, and the first in the file wins, hence the time
    // t. The second entry's chain of 7 does not make the file damaged.
    auto first = find_snapshot("a");
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->savedAt, "t");
    ASSERT_TRUE(delete_snapshot(*shared, "a"));
    // One delete removed both entries. The file had no version, which reads as 0 and is written
    // back as 0, while a newly made file gets 1.
    EXPECT_EQ(read_file(), "{\n  \"version\": 0,\n  \"snapshots\": []\n}");
}

// The trim shows which chain is live: 1.5 is the snapshot's and -4.0 the one set after saving. The
// eq A/B is opened first to show that neither comparing nor loading closes it.
TEST_F(Snapshots, LoadWritesTheChainAndCompareOpensAnAbOnIt) {
    ASSERT_TRUE(save_snapshot(*shared, "Loud"));
    host->values["gain"] = {{"trimDb", -4.0}};
    ASSERT_TRUE(compare_set_slot(*shared, "eq", SlotRequest::Toggle));

    // The snapshot becomes side B of a chain A/B and is heard at once, so 1.5 is live. Side A
    // keeps the chain that was playing, and switching to it below brings -4.0 back.
    auto cmp = compare_snapshot(*shared, "loud");
    ASSERT_TRUE(cmp) << cmp.error();
    EXPECT_EQ(host->values["gain"]["trimDb"], 1.5);
    EXPECT_EQ(cmp->focus, "chain");
    ASSERT_EQ(cmp->blocks.size(), 2u);  // eq stays open beside the chain
    EXPECT_EQ(cmp->blocks[1].id, "chain");
    EXPECT_TRUE(cmp->blocks[1].differs);
    ASSERT_TRUE(compare_set_slot(*shared, "chain", SlotRequest::A));
    EXPECT_EQ(host->values["gain"]["trimDb"], -4.0);

    // Loading writes the snapshot for good: the chain's own A/B is closed and the focus cleared,
    // leaving only eq open.
    auto loaded = apply_snapshot(*shared, "Loud");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(host->values["gain"]["trimDb"], 1.5);
    ASSERT_EQ(loaded->blocks.size(), 1u);
    EXPECT_EQ(loaded->blocks[0].id, "eq");
    EXPECT_FALSE(loaded->focus);

    // The host's refusal reaches the caller word for word.
    host->refuse_write = "inputDevice cannot be part of an A/B or a snapshot";
    EXPECT_EQ(apply_snapshot(*shared, "Loud").error(), "inputDevice cannot be part of an A/B or a snapshot");
}

}  // namespace
}  // namespace bnk::compare
