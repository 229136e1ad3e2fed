// Configuration backups through the dispatcher: taking, listing, restoring, deleting,
// exporting and importing; the thread on the simulated clock; start-up recovery.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <thread>

#include "platform/sim/sim_clock.hpp"
#include "settings/backups.hpp"
#include "settings_files/files.hpp"
#include "settings_files/record_members.hpp"
#include "settings_files/text.hpp"
#include "shell/app.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"
#include "support/idle_wait.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
using bnk::test::Backend;
using bnk::test::read_file;
using bnk::test::write_file;

namespace {

// Lays out configuration files once the start-up backup is behind us, so that backup
// never races the test for the first id of the second.
void seed_config(Backend& b) {
    auto state = b.app().try_state<bnk::settings::BackupsState>();
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->wait_startup_pass(std::chrono::seconds(10)));
    const fs::path d = b.data_dir();
    write_file(d / "settings.json", R"({"startPage":"mixer"})");
    write_file(d / "profiles" / "studio.json", "[1,2]");
    // Valid JSON, yet a backup lists it neither among its files nor as skipped, whereas bad.json,
    // an object that never closes, is reported as skipped.
    write_file(d / "repairs.json", "{}");
    write_file(d / "bad.json", "{");
}

TEST(BackupCommands, CreateListDeleteAndSameSecondIds) {
    Backend b;
    // Called before seed_config, while there is nothing to copy: the answer is an error, not an
    // empty backup.
    auto r = b.call("backups_create");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "There are no settings files to back up yet.");

    seed_config(b);
    r = b.call("backups_create");
    ASSERT_TRUE(r.ok) << r.error();
    const json& first = r.value["backups"][0];
    EXPECT_EQ(first["reason"], "manual");
    EXPECT_EQ(first["createdAt"], "2026-01-01T00:00:00Z");
    // Files come ordered by path, not by the order they were written. The sizes are those of the
    // seeded texts: [1,2] has 5 bytes and {"startPage":"mixer"} has 21, which makes the 26
    // expected as the total.
    EXPECT_EQ(first["files"], json::parse(R"([{"path":"profiles/studio.json","bytes":5},{"path":"settings.json","bytes":21}])"));
    EXPECT_EQ(first["bytes"], 26);
    EXPECT_EQ(first["skipped"], json::array({"bad.json"}));
    EXPECT_EQ(r.value["keepRecent"], 20);
    EXPECT_EQ(r.value["startupFixes"], json::array());
    const std::string id = first["id"];
    // The id is the creation time in compact form. It can be compared exactly because the time
    // comes from the simulated clock, which this test does not advance.
    EXPECT_EQ(id, "20260101T000000Z");
    const fs::path folder = b.data_dir() / "backups" / "config" / id;
    EXPECT_EQ(read_file(folder / "profiles" / "studio.json"), "[1,2]");
    EXPECT_EQ(bnk::test::file_mode(folder / "settings.json"), 0600u);
    const json manifest = json::parse(read_file(folder / "manifest.json"));
    EXPECT_EQ(manifest["contentHash"].get<std::string>().size(), 16u);
    EXPECT_TRUE(read_file(folder / "manifest.json").starts_with("{\n  \"createdAt\": "));

    // The clock still shows the same second, so the plain id is taken and the next backups get -1
    // and -2. The newest one is listed first, which is why index 0 is read each time.
    r = b.call("backups_create");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["backups"][0]["id"], id + "-1");
    r = b.call("backups_create");
    EXPECT_EQ(r.value["backups"][0]["id"], id + "-2");

    // A name without the form of an id has its own message. The well-formed id after it passes
    // that check and fails later, at the deletion, because no such backup exists.
    r = b.call("backups_delete", {{"id", ".."}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "\"..\" is not a backup name");
    r = b.call("backups_delete", {{"id", "20200101T000000Z"}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error().starts_with("Could not delete backup 20200101T000000Z: ")) << r.error();
    r = b.call("backups_delete", {{"id", id + "-1"}});
    ASSERT_TRUE(r.ok);
    // Three backups were made and one deleted.
    EXPECT_EQ(r.value["backups"].size(), 2u);
}

TEST(BackupCommands, RestoreWritesCopiesTakesUndoAndRestarts) {
    Backend b;
    seed_config(b);
    const auto created = b.call("backups_create");
    ASSERT_TRUE(created.ok && created.value.is_object()) << created.text;
    const std::string id = created.value["backups"][0]["id"];
    // Makes the live file differ from the copy, so that finding "mixer" in it at the end proves
    // the restore wrote it.
    write_file(b.data_dir() / "settings.json", R"({"startPage":"sing"})");
    // A hand-edited manifest entry that leaves the folder is skipped.
    const fs::path folder = b.data_dir() / "backups" / "config" / id;
    json m = json::parse(read_file(folder / "manifest.json"));
    // The entry is added to a manifest that otherwise stays valid. The restore is expected to go
    // on with the two good files and name this one in its skipped list.
    m["files"].push_back({{"path", "../x.json"}, {"bytes", 2}});
    write_file(folder / "manifest.json", m.dump());

    // The dash announces a suffix that is not there, so this counts as a malformed name. The id
    // tried next is well formed but has no folder, and gets the answer for a missing backup
    // instead.
    auto r = b.call("backups_restore", {{"id", "20261215T150307Z-"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "\"20261215T150307Z-\" is not a backup name");
    r = b.call("backups_restore", {{"id", "20200101T000000Z"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "Backup 20200101T000000Z is incomplete or missing.");

    r = b.call("backups_restore", {{"id", id}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value["restored"], json::parse(R"(["profiles/studio.json","settings.json"])"));
    EXPECT_EQ(r.value["skipped"], json::array({"../x.json"}));
    // The undo backup is taken in the same second as `id`; the start-up backup of the
    // "config-backup" thread may have taken the first suffix already.
    const std::string undo = r.value["undoBackup"];
    EXPECT_TRUE(undo.starts_with(id + "-")) << undo;
    // The undo backup is searched for in the whole list, as its place depends on which other
    // backups share its second.
    const json list = b.call("backups_list").value;
    bool listed = false;
    for (const auto& e : list["backups"]) listed = listed || e["id"] == undo;
    EXPECT_TRUE(listed) << undo;
    EXPECT_EQ(read_file(b.data_dir() / "settings.json"), R"({"startPage":"mixer"})");
    EXPECT_EQ(bnk::test::file_mode(b.data_dir() / "settings.json"), 0600u);
    EXPECT_FALSE(b.app().restart_requested());
    // The restart is asked for only once simulated time has moved, hence the check just above that
    // it is not yet requested. The clock is moved in small steps inside the poll because a single
    // advance could come before the waiting side has begun its wait, and would then be lost.
    EXPECT_TRUE(bnk::test::eventually([&] {
        if (b.app().restart_requested()) return true;
        b.clock().advance(std::chrono::milliseconds(100));
        return false;
    }, std::chrono::seconds(20)));
}

TEST(BackupsStore, RestoreNeverPrunesItsSource) {
    bnk::test::TempDir dir;
    const fs::path d = dir.path();
    // Gives the undo backup a live file to copy.
    write_file(d / "a.json", "{}");
    bnk::settings::BackupsState state(d, {});
    // 21 backups on one day: the oldest would be pruned by the undo backup's pruning.
    const auto base = bnk::platform::SystemTime{std::chrono::seconds{1'767'225'600}};
    // The base is 2026-01-01T00:00:00Z, so the ids run from 20260101T000000Z to 20260101T000020Z.
    // With the undo backup at 100 seconds there are 22, more than the 20 recent ones kept, and the
    // restore's source is the oldest of them.
    for (int i = 0; i < 21; ++i) ASSERT_TRUE(bnk::settings::write_backup_manifest(d, {{"a.json", "{}"}}, "manual", {}, base + std::chrono::seconds(i)));
    const std::string oldest = "20260101T000000Z";
    auto report = bnk::settings::restore_backup(state, oldest, base + std::chrono::seconds(100));
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(fs::exists(d / "backups" / "config" / oldest / "manifest.json"));
}

// The manifest is written from its record in the file's layout and read back strictly:
// a manifest that does not read leaves its backup out of the listing and the restores.
TEST(BackupsStore, TheManifestIsWrittenFromItsRecordAndReadStrictly) {
    bnk::test::TempDir dir;
    const fs::path d = dir.path();
    const auto at = bnk::platform::SystemTime{std::chrono::seconds{1'767'225'600}};
    auto made = bnk::settings::write_backup_manifest(d, {{"a.json", "{}"}}, "manual", {"bad.json"}, at);
    ASSERT_TRUE(made) << made.error();
    const fs::path folder = d / "backups" / "config" / made->id;
    const std::string text = read_file(folder / "manifest.json");
    const json v = json::parse(text);
    // Compares the text itself and not just the parsed value, which fixes the member order, the
    // two-space indent and the absence of a final newline. The version and the hash are taken from
    // the parsed manifest because this test does not prescribe their values.
    EXPECT_EQ(text, "{\n  \"createdAt\": \"2026-01-01T00:00:00Z\",\n  \"reason\": \"manual\",\n  \"appVersion\": \"" +
                        v["appVersion"].get<std::string>() + "\",\n  \"contentHash\": \"" +
                        v["contentHash"].get<std::string>() +
                        "\",\n  \"files\": [\n    {\n      \"path\": \"a.json\",\n      \"bytes\": 2\n    }\n  ],\n"
                        "  \"skipped\": [\n    \"bad.json\"\n  ]\n}");
    auto back = bnk::settings::read_backup_manifest(folder);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->files.size(), 1u);
    EXPECT_EQ(back->files[0].bytes, 2u);
    EXPECT_EQ(back->skipped, std::vector<std::string>{"bad.json"});

    const std::string head = R"("createdAt":"c","reason":"manual","appVersion":"1","contentHash":"h")";
    // Each pair holds a manifest and the reason expected for refusing it; an empty reason marks
    // the one that reads. That one has no "skipped" member, so this member may be absent while
    // "reason" and "files" may not. Sizes must be non-negative integers: 2.0 is refused although
    // it is a whole number. A sequence is not accepted in place of a record, neither for a file
    // entry nor for the manifest.
    const std::pair<std::string, std::string> cases[] = {
        {"{" + head + R"(,"files":[{"path":"a.json","bytes":2}]})", ""},
        {R"({"createdAt":"c","appVersion":"1","contentHash":"h","files":[]})", "missing field `reason`"},
        {"{" + head + "}", "missing field `files`"},
        {"{" + head + R"(,"files":[{"path":"a.json","bytes":-1}]})", "invalid value: integer `-1`, expected u64"},
        {"{" + head + R"(,"files":[{"path":"a.json","bytes":2.0}]})", "invalid type: floating point `2.0`, expected u64"},
        {"{" + head + R"(,"files":[["a.json",2]]})", "invalid type: sequence, expected struct BackupFile"},
        {"{" + head + R"(,"files":[],"skipped":[1]})", "invalid type: integer `1`, expected a string"},
        {R"(["c","manual","1","h",[]])", "invalid type: sequence, expected struct Manifest"},
    };
    for (const auto& [manifest, error] : cases) {
        SCOPED_TRACE(manifest);
        write_file(folder / "manifest.json", manifest);
        auto m = bnk::settings::read_backup_manifest(folder);
        if (error.empty()) {
            ASSERT_TRUE(m) << m.error();
            // The folder made above is reused, with just its manifest replaced, so the listing
            // holds one backup or none depending on that manifest alone.
            EXPECT_EQ(bnk::settings::list_config_backups(d).size(), 1u);
            continue;
        }
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), "the manifest does not read: " + error);
        // The listing has no error to hand back: a backup whose manifest does not read is simply
        // absent from it.
        EXPECT_TRUE(bnk::settings::list_config_backups(d).empty());
    }
}

// Copies and their manifest are written through synced siblings: the folder holds
// exactly the copies and the manifest, all readable by the owner only.
// A module file is taken only under its own name, lists and records alike; other names
// in any letter case are taken once.
TEST(BackupsStore, ModuleFilesAreTakenOnlyUnderTheirExactNames) {
    // settings.json, snapshots.json and run-state.json are names of module files, so
    // Run-State.json is refused even though no other spelling of it came first. Notes.json and
    // profiles/Studio.json are not module names, and their capitals do no harm.
    const std::pair<const char*, bool> cases[] = {
        {"settings.json", true},   {"SETTINGS.JSON", false}, {"snapshots.json", true}, {"Snapshots.json", false},
        {"Run-State.json", false}, {"Notes.json", true},     {"profiles/Studio.json", true},
    };
    for (const auto& [name, taken] : cases) {
        // A new set for each name keeps the cases apart. In a shared one settings.json would
        // already be admitted, and SETTINGS.JSON could be refused as a repeat rather than for its
        // spelling.
        bnk::settings::ConfigNameSet names;
        EXPECT_EQ(names.admit(name), taken) << name;
    }
}

TEST(BackupsStore, CopiesAndManifestAreWholeOwnerOnlyFiles) {
    bnk::test::TempDir dir;
    const fs::path d = dir.path();
    const auto t0 = bnk::platform::SystemTime{std::chrono::seconds{1'767'225'600}};
    // Long enough for a copy cut short to show. With its two quotes the file is a valid JSON
    // string of 300,002 bytes, the size checked at the end.
    const std::string big(300000, 'x');
    auto made = bnk::settings::write_backup_manifest(
        d, {{"settings.json", "{\"v\":1}"}, {"profiles/a.json", "\"" + big + "\""}}, "manual", {}, t0);
    ASSERT_TRUE(made) << made.error();
    const fs::path folder = d / "backups" / "config" / "20260101T000000Z";
    std::vector<std::string> names;
    // Walks the whole folder, so a temporary sibling left behind by a write would turn up as an
    // extra name and fail the comparison below.
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        names.push_back(fs::relative(e.path(), folder).generic_string());
        struct stat sb{};
        ASSERT_EQ(::stat(e.path().c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0600u) << names.back();
    }
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"manifest.json", "profiles/a.json", "settings.json"}));
    auto copy = bnk::settings::read_file_bytes(folder / "profiles/a.json");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->size(), big.size() + 2);
}

TEST(BackupsStore, IncompleteFoldersArePrunedOnlyWhenOld) {
    bnk::test::TempDir dir;
    const fs::path store = dir.path() / "backups" / "config";
    const auto now = bnk::platform::SystemTime{std::chrono::seconds{1'767'225'600}};
    // Creates a folder without a manifest, which makes it an incomplete backup, and then sets its
    // modification time back. The folder stays empty because adding a file afterwards would renew
    // that time.
    auto make = [&](const std::string& name, std::chrono::seconds age) {
        fs::create_directories(store / name);
        const auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(now - age);
        fs::last_write_time(store / name, std::chrono::file_clock::from_sys(sys));
    };
    // 540 seconds is 9 minutes and 660 is 11, so the limit is pinned between the two. Age comes
    // from the modification time, not from the name: these names lie in December 2026, long after
    // `now`. The third folder is far older than the limit but stays, because "-x" is not a valid
    // suffix and the folder is therefore not taken for a backup.
    make("20261215T150307Z", std::chrono::seconds(540));
    make("20261215T150308Z", std::chrono::seconds(660));
    make("20261215T150309Z-x", std::chrono::seconds(6600));
    bnk::settings::prune_backups(dir.path(), now);
    EXPECT_TRUE(fs::exists(store / "20261215T150307Z"));
    EXPECT_FALSE(fs::exists(store / "20261215T150308Z"));
    EXPECT_TRUE(fs::exists(store / "20261215T150309Z-x"));
}

// Writes the entries in the given order without checking names, so a test can pass repeats, paths
// that climb out of the folder, or broken UTF-8. A name ending in a slash becomes a directory
// entry. With deflate off the contents are stored as they are, which lets a test find and change
// them inside the finished zip.
std::string make_zip(const fs::path& p, const std::vector<std::pair<std::string, std::string>>& entries,
                     bool deflate = true) {
    archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_set_options(a, deflate ? "zip:compression=deflate" : "zip:compression=store");
    archive_write_open_filename(a, p.c_str());
    for (const auto& [name, bytes] : entries) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, name.ends_with('/') ? AE_IFDIR : AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // Must be set before the header is written: libarchive takes no more data for the entry
        // than the size declared here.
        archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
        archive_write_header(a, e);
        if (!bytes.empty()) archive_write_data(a, bytes.data(), bytes.size());
        archive_entry_free(e);
    }
    // Closing writes the central directory at the end of the zip; the file is complete only from
    // here on.
    archive_write_close(a);
    archive_write_free(a);
    return p.string();
}

TEST(BackupZip, ExportImportRoundTrip) {
    Backend b;
    seed_config(b);
    const json first = b.call("backups_create").value["backups"][0];
    const std::string zip = (b.home() / "out.zip").string();
    auto r = b.call("backups_export", {{"id", first["id"]}, {"path", zip}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(bnk::test::file_mode(zip), 0600u);

    r = b.call("backups_export", {{"id", ".."}, {"path", (b.home() / "x.zip").string()}});
    EXPECT_EQ(r.error(), "\"..\" is not a backup name");
    // A refused export must not leave an empty or partial zip at the target; the same is checked
    // for the unknown id below.
    EXPECT_FALSE(fs::exists(b.home() / "x.zip"));
    r = b.call("backups_export", {{"id", "20200101T000000Z"}, {"path", (b.home() / "x.zip").string()}});
    EXPECT_EQ(r.error(), "Backup 20200101T000000Z is incomplete or missing.");
    EXPECT_FALSE(fs::exists(b.home() / "x.zip"));
    // The folder "no" does not exist, and the export reports this instead of creating it.
    r = b.call("backups_export", {{"id", first["id"]}, {"path", (b.home() / "no" / "x.zip").string()}});
    EXPECT_TRUE(r.error().starts_with("Could not create " + (b.home() / "no" / "x.zip").string() + ": "));

    r = b.call("backups_import", {{"path", zip}});
    ASSERT_TRUE(r.ok) << r.error();
    const json imported = r.value["backups"][0];
    EXPECT_EQ(imported["reason"], "imported");
    // An import becomes a backup of its own beside the source, even when the contents are the
    // same.
    EXPECT_NE(imported["id"], first["id"]);
    EXPECT_EQ(imported["files"], first["files"]);
    // The source backup lists bad.json as skipped. The imported one lists just what the import
    // itself left out, which is nothing here.
    EXPECT_EQ(imported["skipped"], json::array());
    const auto hash = [&](const json& s) {
        return json::parse(read_file(b.data_dir() / "backups" / "config" / s["id"].get<std::string>() / "manifest.json"))["contentHash"];
    };
    // The two backups differ in id, reason and skipped list, so equal hashes show that none of
    // these enters the hash.
    EXPECT_EQ(hash(imported), hash(first));
}

TEST(BackupZip, ImportRefusesUnsafeEntriesAndWritesNothingOnFailure) {
    Backend b;
    const fs::path zip = b.home() / "in.zip";
    // Two entries are taken. The backslash in the profile's name is read as a separator, which
    // makes it profiles/studio.json. The engine.json entry holds a byte order mark and nothing
    // else, so it has no JSON value and is skipped despite its good name. The directory and the
    // manifest are neither taken nor reported.
    make_zip(zip, {{"settings.json", "{}"},
                   {"profiles\\studio.json", "[]"},
                   {"readme.txt", "hi"},
                   {"logs/a.json", "{}"},
                   {"../evil.json", "{}"},
                   {"repairs.json", "{}"},
                   {"engine.json", "\xEF\xBB\xBF"},
                   {"voices/", ""},
                   {"manifest.json", "{}"}},
             false);
    auto r = b.call("backups_import", {{"path", zip.string()}});
    ASSERT_TRUE(r.ok) << r.error();
    ASSERT_TRUE(r.value.is_object() && r.value["backups"][0].is_object()) << r.text;
    const json& got = r.value["backups"][0];
    EXPECT_EQ(got["files"], json::parse(R"([{"path":"profiles/studio.json","bytes":2},{"path":"settings.json","bytes":2}])"));
    // Skipped names keep the order of the zip, whereas the files above are ordered by path.
    EXPECT_EQ(got["skipped"], json::parse(R"(["readme.txt","logs/a.json","../evil.json","repairs.json","engine.json"])"));
    EXPECT_FALSE(fs::exists(b.data_dir() / "evil.json"));
    // This is where "../evil.json" would land if it were joined to the data folder.
    EXPECT_FALSE(fs::exists(b.data_dir().parent_path() / "evil.json"));

    const fs::path only_bad = b.home() / "bad.zip";
    // With the directory and the manifest passed over and engine.json not parsing, no file
    // remains, and the import fails as a whole rather than making an empty backup.
    make_zip(only_bad, {{"voices/", ""}, {"manifest.json", "{}"}, {"engine.json", "{"}});
    r = b.call("backups_import", {{"path", only_bad.string()}});
    EXPECT_EQ(r.error(), "The zip holds no Brannock settings files.");

    write_file(b.home() / "text.zip", "not a zip at all");
    r = b.call("backups_import", {{"path", (b.home() / "text.zip").string()}});
    EXPECT_EQ(r.error(), (b.home() / "text.zip").string() + " is not a Brannock backup zip.");
    // A file of zero bytes gets the same answer as one with other content.
    write_file(b.home() / "empty.zip", "");
    r = b.call("backups_import", {{"path", (b.home() / "empty.zip").string()}});
    EXPECT_EQ(r.error(), (b.home() / "empty.zip").string() + " is not a Brannock backup zip.");

    // A FIFO (or any file that is not a regular file) is refused at once, for reading
    // and for writing: opening it would wait for a peer that never comes.
    const fs::path fifo = b.home() / "pipe.zip";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    r = b.call("backups_import", {{"path", fifo.string()}}, std::chrono::seconds(5));
    EXPECT_EQ(r.error(), fifo.string() + " is not a Brannock backup zip.");
    write_file(b.data_dir() / "settings.json", "{}");
    const auto made = b.call("backups_create");
    ASSERT_TRUE(made.ok && made.value.is_object()) << made.text;
    const std::string id = made.value["backups"][0]["id"];
    // /dev/null opens at once and accepts all data, so without a check for regular files the
    // export would report success with nothing saved.
    for (const fs::path& target : {fifo, fs::path("/dev/null")}) {
        r = b.call("backups_export", {{"id", id}, {"path", target.string()}}, std::chrono::seconds(5));
        // Refused at once; a FIFO without a reader may be told apart by the open itself.
        EXPECT_TRUE(r.error().starts_with("Could not create " + target.string() + ": ")) << r.error();
    }

    // A damaged entry (its checksum fails) ends the import without a new backup.
    const fs::path crc = b.home() / "crc.zip";
    // Stored without compression so that the JSON text can be found in the zip byte for byte.
    make_zip(crc, {{"a.json", "{\"k\":1}"}}, false);
    std::string bytes = read_file(crc);
    const auto at = bytes.find("{\"k\":1}");
    ASSERT_NE(at, std::string::npos);
    // Offset 5 in {"k":1} is the digit. The entry becomes {"k":2}, which has the same length and
    // is still valid JSON, so the checksum is the one thing that gives the change away.
    bytes[at + 5] = '2';
    write_file(crc, bytes);
    const auto listed = b.call("backups_list");
    ASSERT_TRUE(listed.value.is_object()) << listed.text;
    const std::size_t before = listed.value["backups"].size();
    r = b.call("backups_import", {{"path", crc.string()}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error().starts_with("Could not read a.json from the zip: ")) << r.error();
    EXPECT_EQ(b.call("backups_list").value["backups"].size(), before);
}

TEST(BackupZip, ImportTakesEachKnownNameOnceAndStaysBounded) {
    Backend b;
    const fs::path zip = b.home() / "names.zip";
    // The entries cover three different refusals. SETTINGS.JSON is a module name in the wrong
    // case, the second settings.json is a plain repeat, and profiles/studio.json matches the
    // earlier profiles/Studio.json once letter case is ignored. The name with the byte E9 is not
    // valid UTF-8 and is skipped as well.
    make_zip(zip, {{"settings.json", "{\"v\":1}"},
                   {"SETTINGS.JSON", "{}"},
                   {"settings.json", "{\"v\":2}"},
                   {"profiles/Studio.json", "[]"},
                   {"profiles/studio.json", "[1]"},
                   {"profiles/caf\xE9.json", "{}"},
                   {"a.json", "{}"}});
    auto r = b.call("backups_import", {{"path", zip.string()}});
    ASSERT_TRUE(r.ok) << r.error();
    const json& got = r.value["backups"][0];
    EXPECT_EQ(got["files"], json::parse(R"([{"path":"a.json","bytes":2},{"path":"profiles/Studio.json","bytes":2},
                                            {"path":"settings.json","bytes":7}])"));
    // The bad byte is reported as U+FFFD, whose UTF-8 form is EF BF BD. The name has to be
    // repaired before it goes into the manifest or the answer, as nlohmann's dump throws on
    // invalid UTF-8 by default.
    EXPECT_EQ(got["skipped"], json::parse("[\"SETTINGS.JSON\",\"settings.json\",\"profiles/studio.json\","
                                          "\"profiles/caf\xEF\xBF\xBD.json\"]"));
    // The first of two same-named entries is the one kept.
    const fs::path folder = b.data_dir() / "backups" / "config" / got["id"].get<std::string>();
    // Seven bytes, as listed above; the second entry is just as long, so the size alone would not
    // show which one was kept.
    EXPECT_EQ(read_file(folder / "settings.json"), "{\"v\":1}");
    EXPECT_TRUE(json::accept(read_file(folder / "manifest.json")));

    const std::size_t before = b.call("backups_list").value["backups"].size();
    // Too many entries, and too much data in all: refused before anything is written.
    std::vector<std::pair<std::string, std::string>> many;
    // One more than the 2000 entries allowed. Each name and content would be acceptable by itself,
    // so the count is the sole ground for refusal.
    for (int i = 0; i < 2001; ++i) many.emplace_back("profiles/p" + std::to_string(i) + ".json", "{}");
    make_zip(b.home() / "many.zip", many);
    r = b.call("backups_import", {{"path", (b.home() / "many.zip").string()}});
    EXPECT_EQ(r.error(), "The zip holds more than 2000 entries; it is not a Brannock backup.");
    std::vector<std::pair<std::string, std::string>> big;
    // Two spaces are dropped and two braces added, which makes each file exactly 16 MiB of valid
    // JSON. Four of them would come to 64 MiB, and the fifth brings the sum to 80. Runs of spaces
    // deflate to very little, so the limit has to count unpacked bytes and not the size of the
    // zip.
    const std::string filler = "{" + std::string(16u << 20, ' ').substr(2) + "}";
    for (int i = 0; i < 5; ++i) big.emplace_back("profiles/big" + std::to_string(i) + ".json", filler);
    make_zip(b.home() / "big.zip", big);
    r = b.call("backups_import", {{"path", (b.home() / "big.zip").string()}});
    EXPECT_EQ(r.error(), "The zip's settings files add up to more than 64 MiB; it is not a Brannock backup.");
    // Neither refused zip left a backup behind.
    EXPECT_EQ(b.call("backups_list").value["backups"].size(), before);
}

TEST(BackupCommands, RestoreSkipsCaseVariantsAndRepeats) {
    Backend b;
    const auto t0 = bnk::platform::SystemTime{std::chrono::seconds{1'767'225'600}};
    // Writes the backup directly with the names as given. An ordinary backup would not take
    // SETTINGS.JSON, so this is how the test gets one that holds it, and the restore has to check
    // names for itself.
    ASSERT_TRUE(bnk::settings::write_backup_manifest(
        b.data_dir(), {{"settings.json", "{}"}, {"SETTINGS.JSON", "{\"x\":1}"}, {"profiles/a.json", "[]"}}, "manual",
        {}, t0));
    auto r = b.call("backups_restore", {{"id", "20260101T000000Z"}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value["restored"], json::parse(R"(["profiles/a.json","settings.json"])"));
    EXPECT_EQ(r.value["skipped"], json::array({"SETTINGS.JSON"}));
    // The skipped list alone would not prove that nothing was written under this name.
    EXPECT_FALSE(fs::exists(b.data_dir() / "SETTINGS.JSON"));
}

TEST(BackupThread, DailyThenChangeBackupsOnTheSimulatedClock) {
    Backend b;
    auto listing = [&] { return b.call("backups_list").value["backups"]; };
    // Moves simulated time on in steps of 10 seconds, so step(20) makes two advances. The short
    // real pause after each lets the backup thread wake, look at the files and wait again; one big
    // jump would give it a single look. A remainder below 10 seconds is dropped.
    auto step = [&](int seconds) {
        for (int i = 0; i < seconds / 10; ++i) {
            b.clock().advance(std::chrono::seconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the thread's pace between steps
        }
    };
    step(20);
    EXPECT_TRUE(listing().empty());  // nothing to back up yet
    write_file(b.data_dir() / "settings.json", "{}");
    // A backup syncs each file it writes: give the thread time to finish one it began.
    auto listing_of = [&](std::size_t n) {
        // Polls for up to 20 real seconds until there are at least n backups and returns the last
        // listing either way. The size is then compared exactly by the caller, so both a missing
        // backup and one too many fail the test.
        json l;
        (void)bnk::test::eventually(
            [&] {
                l = listing();
                return l.size() >= n;
            },
            std::chrono::seconds(20));
        return l;
    };
    step(30);
    auto list = listing_of(1);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["reason"], "daily");

    write_file(b.data_dir() / "settings.json", "{\"startPage\":\"sing\"}");
    step(20);
    EXPECT_EQ(listing().size(), 1u);  // the change waits for 30 quiet seconds
    // The file has now been left alone for 60 simulated seconds, well past the 30 quiet ones. That
    // is still far from a day, so the second backup must carry the reason "change".
    step(40);
    list = listing_of(2);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["reason"], "change");
}

// What wakes the backup thread: a change to a file a backup takes, or a copied folder
// coming or going; never a module file's temporary sibling, a log or the store itself.
TEST(BackupThread, OnlyChangesToWhatABackupTakesWakeIt) {
    struct Case {
        std::size_t folder;  // 0 the data folder, then profiles, voices, modes, scenes, sounds
        const char* name;
        bool counts;
    };
    // Folder and name decide together. In the data folder, "profiles" and "sounds" count as copied
    // folders but "backups" does not, as a backup would otherwise wake the thread again by writing
    // itself. In the sounds folder the .json file counts and the .wav does not. Index 6 lies past
    // the last folder, so even a .json name there is ignored.
    const Case cases[] = {
        {0, "engine.json", true},          {0, "settings.json", true},
        {0, "engine.json.tmp", false},     {0, "engine.json.crash-tmp", false},
        {0, "producer-log.jsonl", false},  {0, "repairs.json", false},
        {0, "backups", false},             {0, "profiles", true},
        {0, "sounds", true},               {1, "studio.json", true},
        {1, "studio.json.tmp", false},     {5, "pad.json", true},
        {5, "pad.wav", false},             {6, "x.json", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(bnk::settings::backup_watch_counts(c.folder, c.name), c.counts) << c.folder << " " << c.name;
}

TEST(Recovery, DamagedFileIsMovedAsideAndNewestGoodCopyRestored) {
    bnk::test::TempDir dir;
    const fs::path d = dir.path();
    const auto t0 = bnk::platform::SystemTime{std::chrono::seconds{1'767'225'600}};
    // Two backups an hour apart: 20260101T000000Z with "mixer" and 20260101T010000Z with "sing".
    // Left intact, the newer would be the one restored.
    ASSERT_TRUE(
        bnk::settings::write_backup_manifest(d, {{"settings.json", "{\"startPage\":\"mixer\"}"}}, "manual", {}, t0));
    ASSERT_TRUE(bnk::settings::write_backup_manifest(d, {{"settings.json", "{\"startPage\":\"sing\"}"}}, "manual", {},
                                                     t0 + std::chrono::hours(1)));
    // The newer copy is damaged on disk as well.
    write_file(d / "backups" / "config" / "20260101T010000Z" / "settings.json", "{");
    // A byte order mark alone, so there is a file with bytes but no JSON value in it. The file of
    // two spaces below is damaged in the same sense, but no backup holds a copy of it.
    write_file(d / "settings.json", "\xEF\xBB\xBF");
    write_file(d / "profiles" / "lost.json", "  ");
    // A good file among the damaged ones; it must not appear in the fixes.
    write_file(d / "mixer.json", "{}");

    const auto fixes = bnk::settings::check_config_files(d, t0 + std::chrono::hours(2));
    // The fixes are ordered by path, so the profile comes before settings.json.
    ASSERT_EQ(fixes.size(), 2u);
    EXPECT_EQ(fixes[0].file, "profiles/lost.json");
    // A bare file name: the damaged file stays in its own folder. The stamp is the time of the
    // check, two hours after t0, not that of a backup.
    EXPECT_EQ(fixes[0].movedTo, "lost.json.corrupt-20260101T020000Z");
    EXPECT_FALSE(fixes[0].backupId);
    EXPECT_FALSE(fs::exists(d / "profiles" / "lost.json"));
    EXPECT_TRUE(fs::exists(d / "profiles" / "lost.json.corrupt-20260101T020000Z"));
    EXPECT_EQ(fixes[1].file, "settings.json");
    // The newer backup still lists settings.json in its manifest, but its copy no longer parses.
    // The search therefore has to read each copy before choosing it, and goes on to the older
    // backup.
    EXPECT_EQ(fixes[1].backupId, "20260101T000000Z");
    EXPECT_EQ(fixes[1].backupAt, "2026-01-01T00:00:00Z");
    EXPECT_EQ(read_file(d / "settings.json"), "{\"startPage\":\"mixer\"}");
    // The damaged bytes are kept unchanged, so whatever can be saved from them by hand is still
    // there.
    EXPECT_EQ(read_file(d / "settings.json.corrupt-20260101T020000Z"), "\xEF\xBB\xBF");
    EXPECT_EQ(read_file(d / "mixer.json"), "{}");
    EXPECT_TRUE(bnk::settings::describe_startup_fix(fixes[0]).starts_with(
        "profiles/lost.json was damaged and no backup of it existed, so Brannock no longer offers it (the "
        "damaged file was kept as lost.json.corrupt-20260101T020000Z)."));
}

// The check sets aside only what is the program's own, and says of each what became of
// what it held; a damaged file of the user's in the same folders is left as it is.
TEST(Recovery, OnlyTheProgramsOwnFilesAreSetAsideEachSaidForWhatItHeld) {
    bnk::test::TempDir dir;
    const fs::path d = dir.path();
    const auto now = bnk::platform::SystemTime{std::chrono::seconds{1'767'225'600}};
    struct Case {
        const char* file;
        const char* became;  // empty: not the program's, left alone
    };
    // Whether a file is the program's depends on its folder and exact spelling. library.json
    // counts inside sounds but not in the data folder, and VMICS.json is not vmics.json. The test
    // writes both spellings, so it needs a file system that tells letter case apart.
    const Case cases[] = {
        {"vmics.json", "its settings went back to defaults"},
        {"stacked-originals.json", "Brannock starts without what it held"},
        {"sounds/library.json", "Brannock starts without what it held"},
        {"scenes/evening.json", "Brannock no longer offers it"},
        {"notes.json", ""},
        {"VMICS.json", ""},
        {"library.json", ""},
        {"sounds/pad.json", ""},
    };
    for (const auto& c : cases) write_file(d / c.file, "{");
    const auto fixes = bnk::settings::check_config_files(d, now);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Looked up by name because the fixes do not follow the order of this table.
        const auto fix = std::find_if(fixes.begin(), fixes.end(), [&](const auto& f) { return f.file == c.file; });
        if (*c.became == '\0') {
            EXPECT_EQ(fix, fixes.end());
            EXPECT_EQ(read_file(d / c.file), "{");
            continue;
        }
        ASSERT_NE(fix, fixes.end());
        EXPECT_FALSE(fs::exists(d / c.file));
        const std::string kept = fs::path(c.file).filename().string() + ".corrupt-20260101T000000Z";
        EXPECT_EQ(bnk::settings::describe_startup_fix(*fix),
                  std::string(c.file) + " was damaged and no backup of it existed, so " + c.became +
                      " (the damaged file was kept as " + kept + ").");
    }
    // Four of the eight files belong to the program. The count also catches a fix for a file that
    // the table does not name.
    EXPECT_EQ(fixes.size(), 4u);
}

TEST(Recovery, EntriesThatAreNotSettingFilesAreSetAside) {
    bnk::test::TempDir dir;
    const fs::path d = dir.path();
    const auto t0 = bnk::platform::SystemTime{std::chrono::seconds{1'767'225'600}};
    // The copies of settings.json and engine.json are usable. The one of mixer.json parses but is
    // an array, which is the wrong shape for that file.
    ASSERT_TRUE(bnk::settings::write_backup_manifest(
        d, {{"settings.json", "{\"startPage\":\"mixer\"}"}, {"engine.json", "{\"muted\":true}"}, {"mixer.json", "[]"}},
        "manual", {}, t0));
    ASSERT_EQ(::mkfifo((d / "settings.json").c_str(), 0600), 0);  // would hang a reader
    fs::create_symlink("/dev/zero", d / "vmics.json");              // would never end
    write_file(d / "engine.json", "[]");                              // valid JSON of the wrong shape
    write_file(d / "mixer.json", "42");                               // its backup is no better
    write_file(d / "sounds" / "pad.json", "[]");                      // no known shape: left alone
    // Although it is a link, it leads to a regular file that parses, and its name has no known
    // shape to be checked against. It is left alone, unlike the link to /dev/zero above.
    fs::create_symlink(d / "sounds" / "pad.json", d / "linked.json");  // a link to a file is a file

    const auto fixes = bnk::settings::check_config_files(d, t0 + std::chrono::hours(1));
    ASSERT_EQ(fixes.size(), 4u);
    EXPECT_EQ(fixes[0].file, "engine.json");
    EXPECT_EQ(fixes[0].backupId, "20260101T000000Z");
    EXPECT_EQ(read_file(d / "engine.json"), "{\"muted\":true}");
    EXPECT_EQ(read_file(d / "engine.json.corrupt-20260101T010000Z"), "[]");
    EXPECT_EQ(fixes[1].file, "mixer.json");
    // The backup does hold a mixer.json, but a copy of the wrong shape is passed over, so the file
    // is moved aside with nothing put in its place.
    EXPECT_FALSE(fixes[1].backupId);
    EXPECT_EQ(fixes[2].file, "settings.json");
    EXPECT_EQ(read_file(d / "settings.json"), "{\"startPage\":\"mixer\"}");
    // The FIFO itself was renamed. It could be set aside without being opened, and the path was
    // then free for the restored file.
    EXPECT_TRUE(fs::is_fifo(d / "settings.json.corrupt-20260101T010000Z"));
    EXPECT_EQ(fixes[3].file, "vmics.json");
    // symlink_status looks at the link, where a plain exists() on the path would follow it to
    // /dev/zero. The check shows that the link is gone from its old name.
    EXPECT_FALSE(fs::exists(fs::symlink_status(d / "vmics.json")));
    EXPECT_EQ(read_file(d / "sounds" / "pad.json"), "[]");
}

}  // namespace

// A file of the right JSON shape can still hold another file's content: none of its own
// members, or more of another file's than of its own.
TEST(Recovery, WrongRecordReasonTellsFilesApart) {
    const json settings_content = {{"hwWritesAllowed", false}, {"startPage", "mixer"}, {"remotePort", 47100},
                                   {"apiEnabled", false}, {"obsHost", "127.0.0.1"}};
    json mixed = settings_content;
    // One member of engine.json against five of settings.json.
    mixed["muted"] = true;
    struct Case {
        const char* name;
        const char* file;
        json value;
        std::optional<std::string> reason;
    };
    // An empty reason means the value is accepted as that file's content. The fourth case has two
    // members of engine.json and one stray, so its own prevail, while `mixed` has one against five
    // and is refused. A single misspelt key leaves no known member at all. An empty object passes,
    // and so does settings.json as a sequence, but vmics.json as an array does not. A profile has
    // no fixed members, so there is nothing to compare.
    const Case cases[] = {
        {"engine.json holding settings.json's content", "engine.json", settings_content,
         "holds none of its own settings"},
        {"output.json holding settings.json's content", "output.json", settings_content,
         "holds none of its own settings"},
        {"more of another file than its own", "engine.json", mixed, "holds the settings of settings.json"},
        {"its own members and a stray one", "engine.json", {{"muted", true}, {"gain", json::object()}, {"startPage", 1}},
         std::nullopt},
        {"only a misspelt key", "settings.json", {{"hwWritesAlowed", true}}, "holds none of its own settings"},
        {"an empty object", "settings.json", json::object(), std::nullopt},
        {"the sequence form", "settings.json", json::array({false}), std::nullopt},
        {"an empty array", "vmics.json", json::array(), "does not hold a JSON object"},
        {"a number", "mixer.json", 42, "does not hold a JSON object"},
        {"a file with no object record", "profiles/studio.json", settings_content, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(bnk::settings::wrong_record_reason(c.file, c.value), c.reason);
    }
}

TEST(Recovery, AFileHoldingAnotherFilesContentIsSetAsideLikeADamagedOne) {
    bnk::test::TempDir dir;
    const fs::path d = dir.path();
    const auto t0 = bnk::platform::SystemTime{std::chrono::seconds{1'767'225'600}};
    const std::string settings_text = R"({"hwWritesAllowed": false, "startPage": "mixer", "remotePort": 47100})";
    // The older backup holds a good engine.json; the newer one holds the wrong content too.
    ASSERT_TRUE(bnk::settings::write_backup_manifest(d, {{"engine.json", R"({"muted": true})"}}, "manual", {}, t0));
    // This copy parses without error, so reading it is not enough to reject it. The check for
    // another file's content has to apply to the copies too, and then the search falls back to the
    // backup of an hour earlier.
    ASSERT_TRUE(bnk::settings::write_backup_manifest(d, {{"engine.json", settings_text}}, "manual", {},
                                                     t0 + std::chrono::hours(1)));
    write_file(d / "engine.json", settings_text);
    write_file(d / "output.json", settings_text);
    // The same text as in the two files above, but here it is in its proper place and must stay.
    write_file(d / "settings.json", settings_text);

    const auto fixes = bnk::settings::check_config_files(d, t0 + std::chrono::hours(2));
    ASSERT_EQ(fixes.size(), 2u);
    EXPECT_EQ(fixes[0].file, "engine.json");
    EXPECT_EQ(fixes[0].backupId, "20260101T000000Z");
    EXPECT_EQ(read_file(d / "engine.json"), R"({"muted": true})");
    EXPECT_EQ(read_file(d / "engine.json.corrupt-20260101T020000Z"), settings_text);
    EXPECT_EQ(fixes[1].file, "output.json");
    // No backup holds output.json, so it is set aside and nothing is restored; the file is then
    // absent until it is written again.
    EXPECT_FALSE(fixes[1].backupId);
    EXPECT_FALSE(fs::exists(d / "output.json"));
    EXPECT_EQ(read_file(d / "output.json.corrupt-20260101T020000Z"), settings_text);
    EXPECT_EQ(read_file(d / "settings.json"), settings_text);

    // A backup leaves such a file out, so that it never becomes the copy offered.
    write_file(d / "output.json", settings_text);
    auto made = bnk::settings::make_config_backup(d, "manual", t0 + std::chrono::hours(3));
    // The call can succeed and still carry no backup, so both levels are tested before the inner
    // value is used.
    ASSERT_TRUE(made && *made) << (made ? "" : made.error());
    // The exact list also shows that the .corrupt files left by the check are not reported as
    // skipped, and that engine.json, restored above, is fit to be copied again.
    EXPECT_EQ((*made)->skipped, std::vector<std::string>{"output.json"});
}
