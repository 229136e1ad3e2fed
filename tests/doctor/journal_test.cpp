// The repair journal: ids, the cap of 200, the file's form, clearing, and reading back
// files whose records are partly unreadable.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "doctor/journal.hpp"
#include "doctor/temp_folder.hpp"
#include "json/writer.hpp"
#include "settings_files/files.hpp"
#include "support/log_capture.hpp"

using namespace bnk::doctor;
using nlohmann::json;

namespace {
// A missing or broken file makes the parser throw, which fails the test at once.
json read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    return json::parse(in);
}
// The kind is the same for each notice, so the message alone tells two of them apart, which the
// tests of dismissed causes rely on. Both optional action fields stay empty.
RepairInput notice(std::string message) { return {"crackle", std::move(message), false, true, "crackleDoctor", std::nullopt, std::nullopt}; }
}  // namespace

TEST(Journal, KeepsTheNewest200OnDiskAndIdsKeepRisingAfterAClear) {
    bnk::doctor::testing::TempFolder dir;
    const auto path = dir.path() / "sub" / "repairs.json";
    // The folder "sub" does not exist yet, so the journal has to create it before its first write.
    Journal j(path, {});
    // One more than the cap: n1 falls out, n2 becomes the first record and the last one has id
    // 201.
    for (int i = 1; i <= 201; ++i) j.record(notice("n" + std::to_string(i)));
    auto file = read_file(path);
    ASSERT_EQ(file["records"].size(), 200u);
    EXPECT_EQ(file["records"][0]["message"], "n2");
    EXPECT_EQ(file["records"][199]["id"], 201);
    // Every key present, absent ones null, in the file's order.
    const auto& last = file["records"][199];
    // The key is looked for first because reading a missing key from a constant object is
    // undefined in this library. The check also tells an explicit null from an absent key.
    EXPECT_TRUE(last.contains("action") && last["action"].is_null());
    EXPECT_TRUE(last["actionArg"].is_null());
    std::ifstream raw(path);
    std::string text((std::istreambuf_iterator<char>(raw)), {});
    // Checked on the raw text, since the parsed object sorts its keys and would hide both their
    // order and the indentation.
    EXPECT_NE(text.find("\"records\": [\n    {\n      \"id\": 2,\n      \"at\": "), std::string::npos);
    // The time stamp: whole seconds with a numeric offset.
    const std::string at = last["at"];
    // A stamp such as 2026-01-01T00:00:00+00:00 has 25 characters. Fractions of a second would
    // make it longer, and a "Z" in place of the offset shorter.
    EXPECT_EQ(at.size(), 25u) << at;
    EXPECT_EQ(at.find('Z'), std::string::npos);

    j.clear();
    EXPECT_EQ(read_file(path), (json{{"records", json::array()}}));
    // Clearing empties the list but not the counter. Reusing an id would let an old reference
    // point at a new record.
    EXPECT_EQ(j.record(notice("after")).id, 202u);
}

TEST(Journal, ReadsBothFormsAndDropsOnlyUnreadableRecords) {
    const std::string rec3 = R"({"id":3,"at":"2026-01-01T00:00:00+00:00","kind":"a","message":"m","fixed":false,"ok":true,"trigger":"t"})";
    // The positional form carries the values in member order: id, at, kind, message, fixed, ok,
    // trigger, action, actionArg. Here fixed is true and ok false, so swapping the two would show
    // in the checks below.
    const std::string rec9 = R"([9,"2026-01-01T00:00:00+00:00","b","m",true,false,"t","openHealth",null])";
    const std::string rec4 = R"({"id":4,"at":"x","kind":"c","message":"m","fixed":false,"ok":true,"trigger":"t","action":null})";
    // The text "true" is not a boolean. The record is dropped and not converted, while its
    // neighbours are kept.
    const std::string bad_fixed = R"({"id":5,"at":"x","kind":"c","message":"m","fixed":"true","ok":true,"trigger":"t"})";
    const std::string no_at = R"({"id":6,"kind":"c","message":"m","fixed":false,"ok":true,"trigger":"t"})";
    struct Case {
        std::string text;
        std::vector<std::uint64_t> ids;
    } cases[] = {
        {R"({"records":[)" + rec3 + "," + rec9 + "," + rec4 + "]}", {3, 9, 4}},
        {"[[" + rec3 + "," + bad_fixed + "," + no_at + "," + rec4 + "]]", {3, 4}},
        {R"({"records":[]})", {}},
        {"{}", {}},
        {"not json", {}},
        {R"({"records":7})", {}},
        // A stray "dismissed" leaves the record undismissed; ids are whole and not negative;
        // the positional form holds exactly nine values.
        {R"({"records":[{"id":7,"at":"x","kind":"c","message":"m","fixed":false,"ok":true,"trigger":"t","dismissed":"yes"},)"
         R"({"id":5.5,"at":"x","kind":"c","message":"m","fixed":false,"ok":true,"trigger":"t"},)"
         R"({"id":-1,"at":"x","kind":"c","message":"m","fixed":false,"ok":true,"trigger":"t"},)"
         R"([8,"x","b","m",true,false,"t",null,null,true],[8,"x","b","m",true,false,"t",null]]})",
         {7}},
    };
    for (const auto& c : cases) {
        auto got = read_history_text(c.text, "repairs.json");
        std::vector<std::uint64_t> ids;
        for (const auto& r : got) ids.push_back(r.id);
        // Records keep the file's order and are not sorted by id: the first row expects 3, 9, 4.
        EXPECT_EQ(ids, c.ids) << c.text;
    }
    auto got = read_history_text(R"({"records":[)" + rec9 + "]}", "repairs.json");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].action, "openHealth");
    EXPECT_FALSE(got[0].actionArg);
    EXPECT_TRUE(got[0].fixed);
    EXPECT_FALSE(got[0].ok);

    // The record's text: every member in order, the optional ones as null, "dismissed" only when set.
    RepairRecord shown = got[0];
    shown.dismissed = true;
    EXPECT_EQ(repair_record_json(shown),
              R"({"id":9,"at":"2026-01-01T00:00:00+00:00","kind":"b","message":"m","fixed":true,"ok":false,)"
              R"("trigger":"t","action":"openHealth","actionArg":null,"dismissed":true})");
    // What is written can be read back whole, including the dismissed mark that was set above.
    EXPECT_EQ(read_history_text(R"({"records":[)" + repair_record_json(shown) + "]}", "x"), std::vector<RepairRecord>{shown});

    // The next id follows the largest loaded one.
    Journal j(std::nullopt, read_history_text(R"({"records":[)" + rec3 + "," + rec9 + "," + rec4 + "]}", "x"));
    // The largest loaded id is 9 although the last record in the file has 4, so the next is 10.
    // Counting on from the last one would hand out 5 and sooner or later repeat the 9.
    EXPECT_EQ(j.record(notice("next")).id, 10u);
}

TEST(Journal, WithoutAFolderRecordsStayInMemory) {
    Journal j(std::nullopt, {});
    j.record(notice("one"));
    j.record({"bufferTune", "two", true, true, "crackleDoctor", "openHealth", std::nullopt});
    const auto h = j.history();
    ASSERT_EQ(h.size(), 2u);
    // Ids start at 1 when nothing was loaded, with or without a file.
    EXPECT_EQ(h[1].id, 2u);
    EXPECT_EQ(repair_record_json(h[1]).substr(0, 7), R"({"id":2)");
}

TEST(Journal, AnUnwritableFileKeepsTheRecordInMemory) {
    bnk::doctor::testing::TempFolder dir;
    const auto blocker = dir.path() / "file";
    std::ofstream(blocker) << "x";
    // The parent of this path is a regular file, so neither the folder nor the journal file can be
    // created, even by a privileged user. Recording must get through the failed write without
    // throwing or losing the record.
    Journal j(blocker / "repairs.json", {});
    j.record(notice("kept"));
    EXPECT_EQ(j.history().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(blocker / "repairs.json"));
}

TEST(Journal, ADismissedCauseStaysDismissedOverARestartUntilItHasGone) {
    bnk::doctor::testing::TempFolder dir;
    const auto path = dir.path() / "repairs.json";
    {
        // Lives in its own block so that it is gone before the file is read again, which stands
        // for a restart.
        Journal j(path, {});
        const auto first = j.record(notice("The replay buffer records Spotify"));
        EXPECT_FALSE(first.dismissed);
        // An id that belongs to no record changes nothing and is reported as false.
        EXPECT_FALSE(j.dismiss(first.id + 100));
        ASSERT_TRUE(j.dismiss(first.id));
        EXPECT_TRUE(j.history().back().dismissed);
        EXPECT_NE(repair_record_json(j.history().back()).find(R"("dismissed":true)"), std::string::npos);
        // The same cause again in this run: recorded, marked.
        EXPECT_TRUE(j.record(notice("The replay buffer records Spotify")).dismissed);
    }
    // The next start reads the dismissed causes back; a clear keeps them.
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Records and dismissed causes are read separately from the same text, and the journal needs
    // both. With the records alone, the causes would be forgotten on the next write.
    Journal j(path, read_history_text(text, path), read_dismissed_text(text));
    j.clear();
    EXPECT_TRUE(j.record(notice("The replay buffer records Spotify")).dismissed);
    // Another kind with the same words, or another message, is a new cause.
    EXPECT_FALSE(j.record({"dmca", "The replay buffer records Spotify", false, true, "dmca", std::nullopt, std::nullopt}).dismissed);
    EXPECT_FALSE(j.record(notice("The replay buffer records VLC")).dismissed);
    // An undismissed record keeps the file's shape.
    EXPECT_EQ(repair_record_json(j.history().back()).find("dismissed"), std::string::npos);

    // The cause went away: its return is shown again, in this run and the next; the
    // records already dismissed stay so.
    j.resolved("crackle", "The replay buffer records Spotify");
    // Resolving a cause that is not in the dismissed list must do no harm.
    j.resolved("crackle", "never dismissed");
    EXPECT_FALSE(j.record(notice("The replay buffer records Spotify")).dismissed);
    const auto h = j.history();
    // The clear above left an empty list, and four records followed. Only the first was made while
    // the cause was dismissed; resolving it changes what later records get and does not touch that
    // mark.
    EXPECT_EQ(std::count_if(h.begin(), h.end(), [](const RepairRecord& r) { return r.dismissed; }), 1);
    std::ifstream again(path);
    const std::string after((std::istreambuf_iterator<char>(again)), {});
    // The cause must be gone from the file as well, or the next start would hide it again.
    EXPECT_TRUE(read_dismissed_text(after).empty()) << after;
}

TEST(Journal, DismissedCausesAreReadLenientlyAndCapped) {
    std::string many = R"({"records":[],"dismissed":[)";
    // Five causes over the cap, so m0 to m4 fall out and the newest ones stay. The comma after
    // each entry is closed off by the entries added next.
    for (std::size_t i = 0; i < kDismissedCap + 5; ++i) many += fmt::format(R"({{"kind":"k","message":"m{}"}},)", i);
    // One entry without a message, one that is no object, and a repeat of m0. The last cause is
    // still the loop's final one, so the repeat is recognised even though m0 itself is lost to the
    // cap; otherwise it would stand at the end.
    many += R"({"kind":"k"},7,{"kind":"k","message":"m0"}]})";
    const auto got = read_dismissed_text(many);
    ASSERT_EQ(got.size(), kDismissedCap);
    EXPECT_EQ(got.back().message, fmt::format("m{}", kDismissedCap + 4));
    EXPECT_TRUE(read_dismissed_text("not json").empty());
    EXPECT_TRUE(read_dismissed_text(R"({"records":[]})").empty());
}

// The file record: its text in the file's layout ("dismissed" only when there are causes),
// read back whole, and the names the loader's warning gives for what it left out.
TEST(Journal, TheFileIsWrittenFromItsRecordAndReadBackNamingWhatWasLeftOut) {
    const RepairRecord rec{1, "t", "k", "m", false, true, "tr", std::nullopt, std::nullopt, false};
    const std::string record_text =
        "    {\n      \"id\": 1,\n      \"at\": \"t\",\n      \"kind\": \"k\",\n      \"message\": \"m\",\n"
        "      \"fixed\": false,\n      \"ok\": true,\n      \"trigger\": \"tr\",\n      \"action\": null,\n"
        "      \"actionArg\": null\n    }";
    struct Written {
        HistoryFile file;
        std::string text;
    } written[] = {
        {{{rec}, {{"k", "m"}, {"k", "other"}}},
         "{\n  \"records\": [\n" + record_text +
             "\n  ],\n  \"dismissed\": [\n    {\n      \"kind\": \"k\",\n      \"message\": \"m\"\n    },\n"
             "    {\n      \"kind\": \"k\",\n      \"message\": \"other\"\n    }\n  ]\n}"},
        {{{rec}, {}}, "{\n  \"records\": [\n" + record_text + "\n  ]\n}"},
        {{{}, {}}, "{\n  \"records\": []\n}"},
    };
    for (const auto& w : written) {
        bnk::json::Writer out(bnk::json::Layout::Pretty);
        write_json(out, w.file);
        // The layout is compared character by character. With no dismissed causes the key is left
        // out altogether, and an empty record list is written as [] on one line.
        EXPECT_EQ(out.text(), w.text);
        // The two readers together must undo the writer, each taking its own part of the same
        // text.
        EXPECT_EQ(read_history_text(out.text(), "x"), w.file.records);
        EXPECT_EQ(read_dismissed_text(out.text()), w.file.dismissed);
    }

    const std::string good = R"({"id":3,"at":"x","kind":"a","message":"m","fixed":false,"ok":true,"trigger":"t"})";
    struct Read {
        std::string text;
        std::size_t records;
        std::vector<DismissedKey> dismissed;
        std::string warning;  // empty: none
    } reads[] = {
        {R"({"records":[)" + good + R"(,5,{"id":1},[1,"x","a","m",false,true,"t",null]],"dismissed":[{"kind":"a"}]})", 1,
         {}, "kept the rest of the file but dropped unreadable entries: records[1], records[2], records[3]"},
        {R"({"records":{"0":1},"dismissed":[{"kind":"a","message":"m"},["a","m"]]})", 0, {{"a", "m"}},
         "kept the rest of the file but dropped unreadable entries: records"},
        // The sequence form: [records, dismissed].
        {"[[" + good + R"(,true],[{"kind":"a","message":"m"}]])", 1, {{"a", "m"}},
         "kept the rest of the file but dropped unreadable entries: records[1]"},
        {"[[],[],[]]", 0, {}, "the file does not hold a JSON object; using defaults"},
        {R"("records")", 0, {}, "the file does not hold a JSON object; using defaults"},
        {R"({"records":[)" + good + R"(],"dismissed":7})", 1, {}, ""},
    };
    for (const auto& r : reads) {
        SCOPED_TRACE(r.text);
        // Started again for each row, so a warning from an earlier row, which has the same path in
        // front, is not counted here.
        bnk::test::capture_logs();
        // The name passed in is what the warning begins with, and the prefix below picks it out.
        // Only this reader is given a name, so the list compared below holds its one warning for
        // the file.
        EXPECT_EQ(read_history_text(r.text, "/none/repairs.json").size(), r.records);
        EXPECT_EQ(read_dismissed_text(r.text), r.dismissed);
        const auto warnings = bnk::test::logged_starting("/none/repairs.json: ");
        // An unreadable "dismissed" part gives no warning of its own: the last row has a number
        // there and expects silence, and the first row names only the records it dropped.
        if (r.warning.empty()) EXPECT_TRUE(warnings.empty());
        else EXPECT_EQ(warnings, std::vector<std::string>{"/none/repairs.json: " + r.warning});
    }
}
