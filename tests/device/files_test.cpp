// The microphone's files: last-known-good, profiles (names, listing, rename), the
// automatic backups and their pruning.
#include <gtest/gtest.h>

#include <fstream>

#include "device/files.hpp"
#include "device/sim_mic.hpp"
#include "json/writer.hpp"
#include "harness/harness.hpp"
#include "log_capture.hpp"

namespace bnk::device {
namespace {

namespace fs = std::filesystem;

// Exercises the functions that store microphone states as JSON files, each test in a temporary
// folder of its own. The tests write a state, then compare the raw text as well as the value read
// back, because the layout and the error messages are part of what must stay the same. Damaged or
// oddly named files are placed by hand to see whether they are refused, skipped or left alone. Two
// small helpers read and write raw text, and a third builds a state that looks like a connected
// device.
std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Missing parent folders are created, so a test can place a file in a folder that nothing has made
// yet. The temporary stream closes the file before the function returns.
void write_text(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << s;
}

// Both live flags are switched on deliberately: a writer that should clear them, or keep them, can
// only be caught if they start out true.
MicState live_mic(const char* serial = "SIM0001") {
    MicState s = plausible_state("1.3.0.0");
    s.serial = serial;
    s.connected = true;
    s.hwWritesEnabled = true;
    return s;
}

TEST(LastKnownGood, WrittenPrettyAndReadBack) {
    test::TempDir dir;
    ASSERT_TRUE(write_last_known_good(dir.path(), live_mic(), "2024-03-07T09:05:01Z"));
    const std::string text = read_text(dir.path() / "last-known-good.json");
    EXPECT_TRUE(text.starts_with("{\n  \"serial\": \"SIM0001\",\n  \"savedAt\": \"2024-03-07T09:05:01Z\",\n  \"state\": {"));
    // The text goes to a temporary name first and is then renamed, so a leftover here would mean
    // that the last step did not happen.
    EXPECT_FALSE(fs::exists(dir.path() / "last-known-good.json.tmp"));
    auto back = load_last_known_good(dir.path());
    // There are two layers to test: the outer one says whether reading worked, the inner one
    // whether there was a file at all.
    ASSERT_TRUE(back && *back);
    EXPECT_FALSE((*back)->state.connected);
    EXPECT_FALSE((*back)->state.hwWritesEnabled);
    MicState want = live_mic();
    // Apart from the two live flags, which are cleared on the way to disk, the state must come
    // back equal.
    want.connected = want.hwWritesEnabled = false;
    EXPECT_EQ((*back)->state, want);

    // The array form of three elements reads too; a missing file is nothing.
    test::TempDir other;
    EXPECT_TRUE(load_last_known_good(other.path()) && !*load_last_known_good(other.path()));
    write_text(other.path() / "last-known-good.json",
               "[\"S\", \"2024-01-01T00:00:00Z\", " + MicState{}.to_json_compact() + "]");
    auto arr = load_last_known_good(other.path());
    ASSERT_TRUE(arr && *arr);
    EXPECT_EQ((*arr)->serial, "S");

    write_text(other.path() / "last-known-good.json", R"({"serial":"S","savedAt":"x"})");
    auto bad = load_last_known_good(other.path());
    ASSERT_FALSE(bad);
    // The object is 28 characters long and the missing field is noticed at its closing brace,
    // hence column 28. Only the start is compared, since the name of the kept copy goes on with a
    // part that varies.
    EXPECT_TRUE(bad.error().starts_with((other.path() / "last-known-good.json").string() +
                                        " is not a valid last-known-good file: missing field `state` at line 1 "
                                        "column 28 (the file was kept as last-known-good.json.corrupt-"))
        << bad.error();
    // Kept once, however often it is read.
    (void)load_last_known_good(other.path());
    int copies = 0;
    // Each comparison adds 0 or 1, so the sum is the number of kept copies.
    for (const auto& e : std::filesystem::directory_iterator(other.path()))
        copies += e.path().filename().string().starts_with("last-known-good.json.corrupt-");
    EXPECT_EQ(copies, 1);
}

TEST(LastKnownGood, FailedRenameKeepsTheOldFile) {
    test::TempDir dir;
    ASSERT_TRUE(write_last_known_good(dir.path(), live_mic(), "2024-03-07T09:05:01Z"));
    const std::string before = read_text(dir.path() / "last-known-good.json");
    // A folder where the temporary file goes makes the write fail before the rename.
    fs::create_directories(dir.path() / "last-known-good.json.tmp");
    // The new state has another serial and time, so even a partial overwrite would show in the
    // comparison below.
    auto w = write_last_known_good(dir.path(), live_mic("OTHER"), "2025-01-01T00:00:00Z");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().starts_with("could not write ")) << w.error();
    EXPECT_EQ(read_text(dir.path() / "last-known-good.json"), before);
}

TEST(LastKnownGood, DifferingPathsIgnoreFirmwareAndUseTolerance) {
    MicState saved = live_mic();
    MicState live = saved;
    live.firmware = "2.0.0.1";
    live.suppressor.amount = saved.suppressor.amount + 0.001f;
    // A firmware update must not count as a change of settings, nor must a drift of 0.001, which a
    // float can pick up on its way through the device.
    EXPECT_TRUE(differing_paths(saved, live).empty());
    live.micGain = 5;
    // Cutting the list to three bands leaves band 3 in the saved state only. A band without a
    // partner counts as different in all of its five fields.
    live.eq.advanced.bands.resize(3);
    auto diff = differing_paths(saved, live);
    ASSERT_FALSE(diff.empty());
    EXPECT_EQ(diff.front(), "micGain");
    EXPECT_EQ(std::count_if(diff.begin(), diff.end(), [](const auto& p) { return p.starts_with("eq.advanced.bands.3."); }), 5);
}

class Profiles : public ::testing::Test {
protected:
    Profiles() { test::capture_logs(); }
    fs::path folder() const { return dir.path() / "profiles"; }
    // The name inside the file can be made to differ from the file's own name, which shows which
    // of the two a function uses.
    void save(const std::string& name, const std::string& stored_name = "") {
        Profile p{stored_name.empty() ? name : stored_name, "2024-01-01T00:00:00Z", MicState{}};
        ASSERT_TRUE(write_profile_file(folder() / (name + ".json"), p));
    }
    test::TempDir dir;
};

TEST_F(Profiles, ListSortsSkipsAndUsesFileNames) {
    save("beta");
    save("Alpha");
    save("gamma", "stored-name");
    write_text(folder() / "broken.json", "{");
    write_text(folder() / "caps.JSON", "{}");
    write_text(folder() / ".json", "{}");
    write_text(folder() / "notes.txt", "x");
    auto list = list_device_profiles(folder());
    ASSERT_TRUE(list);
    std::vector<std::string> names;
    for (const auto& p : *list) names.push_back(p.name);
    // The third profile is listed as "gamma" although its content says "stored-name": the list
    // goes by file names, so what it shows can be passed on to load, rename or delete.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    // Only broken.json is worth a log line. The entries with another extension or no stem are not
    // taken for profiles and are passed over silently.
    EXPECT_EQ(test::logged_starting("skipping profile: ").size(), 1u);

    // Loading by name finds the file; the stored name comes with it.
    auto loaded = load_device_profile(folder(), "  gamma ");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name, "stored-name");
    EXPECT_EQ(load_device_profile(folder(), "nope").error(), "no profile named \"nope\"");
    // The name is checked before a path is built from it, so the slash cannot lead into another
    // folder.
    EXPECT_EQ(load_device_profile(folder(), "a/b").error(),
              "profile name contains characters that are not allowed in a file name");

    test::TempDir empty;
    // The folder does not exist before the first save, so a missing one is an empty list and not
    // an error.
    auto none = list_device_profiles(empty.path() / "profiles");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST_F(Profiles, RenameNeverReplacesAnotherProfile) {
    save("Show");
    save("show");  // a case-distinct name is a file of its own here
    save("Talk");
    auto taken = rename_device_profile(folder(), "Show", "show");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "a profile named \"show\" already exists");
    EXPECT_EQ(rename_device_profile(folder(), "Show", "Talk").error(), "a profile named \"Talk\" already exists");

    // The target exists here too, but it is the profile itself, so the check for a taken name must
    // not refuse it.
    auto same = rename_device_profile(folder(), "Talk", "Talk");
    ASSERT_TRUE(same);
    EXPECT_TRUE(fs::exists(folder() / "Talk.json"));

    // Nothing named "TALK" exists, so this is an ordinary rename: the old file goes, the new one
    // carries the new name inside, and the saved time is kept.
    auto renamed = rename_device_profile(folder(), "Talk", "TALK");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "TALK");
    EXPECT_FALSE(fs::exists(folder() / "Talk.json"));
    EXPECT_TRUE(fs::exists(folder() / "TALK.json"));
    EXPECT_EQ(renamed->savedAt, "2024-01-01T00:00:00Z");

    EXPECT_EQ(rename_device_profile(folder(), "ghost", "x").error(), "no profile named \"ghost\"");
    ASSERT_TRUE(delete_device_profile(folder(), "show"));
    EXPECT_EQ(delete_device_profile(folder(), "show").error(), "no profile named \"show\"");
}

// Both files are written from their records in the layout they always had (the state
// nested as its own writer writes it), and refused with the shared reader's messages.
TEST_F(Profiles, WrittenFromTheirRecordsAndRefusedWithTheReadersMessages) {
    const MicState state = live_mic();
    // Builds the expected text step by step with the JSON writer instead of a literal. The two
    // kinds of file differ only in their first key, so one helper serves both.
    auto nested = [&](const char* first_key, const char* first) {
        json::Writer w(json::Layout::Pretty);
        w.begin_object();
        w.key(first_key).str(first);
        w.key("savedAt").str("t");
        w.key("state");
        write_json(w, state);
        w.end_object();
        return w.take();
    };
    const Profile p{"n", "t", state};
    EXPECT_EQ(profile_json(p), R"({"name":"n","savedAt":"t","state":)" + state.to_json_compact() + "}");
    ASSERT_TRUE(write_profile_file(folder() / "n.json", p));
    EXPECT_EQ(read_text(folder() / "n.json"), nested("name", "n"));
    EXPECT_EQ(read_profile_file(folder() / "n.json").value().state, state);
    EXPECT_EQ(last_known_good_text({"S1", "t", state}), nested("serial", "S1"));

    const std::string compact = state.to_json_compact();
    struct Case {
        std::string text;
        std::string error;
    };
    // Columns count from 1 and point at the last character read. In {"name":7 the digit is the
    // ninth character. In the second case 20 characters precede the state and the closing brace
    // follows it, which gives 21 plus the state's length.
    const Case cases[] = {
        {R"({"name":7,"savedAt":"t","state":)" + compact + "}", "invalid type: integer `7`, expected a string at line 1 column 9"},
        {R"({"name":"n","state":)" + compact + "}",
         "missing field `savedAt` at line 1 column " + std::to_string(21 + compact.size())},
        {R"(["n","t"])", "invalid length 2, expected struct Profile with 3 elements at line 1 column 9"},
        {R"({"name":"n","savedAt":"t","state":[]})", "invalid length 0, expected struct MicState with 16 elements at line 1 column 36"},
        {R"("n")", "invalid type: string \"n\", expected struct Profile at line 1 column 3"},
    };
    for (const auto& c : cases) {
        write_text(folder() / "bad.json", c.text);
        auto r = read_profile_file(folder() / "bad.json");
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), (folder() / "bad.json").string() + " is not a valid profile: " + c.error) << c.text;
    }
}

TEST(Backups, NamesStemsAndPruning) {
    // Only letters and digits of a serial go into the file name, since the dash separates the
    // serial from the time stamp. A serial with none of them becomes "unknown", so the stem is not
    // empty.
    EXPECT_EQ(backup_stem("AB-12 34"), "AB1234");
    EXPECT_EQ(backup_stem("-- !"), "unknown");
    // Each rejected name breaks one rule: an empty stem, a stamp without seconds, no stamp, a stem
    // with an underscore, and an ending after .json.
    const struct {
        const char* name;
        bool is;
    } names[] = {{"AB1234-20240307T090501Z.json", true},  {"-20240307T090501Z.json", false},
                 {"AB-20240307T0905Z.json", false},        {"notes.json", false},
                 {"A_B-20240307T090501Z.json", false},     {"x-20240307T090501Z.json.tmp", false}};
    for (const auto& n : names) EXPECT_EQ(is_backup_file_name(n.name), n.is) << n.name;

    test::TempDir dir;
    const fs::path folder = dir.path() / "backups";
    // Makes 24 backups for the days 01 to 24, even indexes under SIM1 and odd ones under OTHER.
    // The zero is added up to index 8, which is day 09, so that the names sort by date.
    for (int i = 0; i < 24; ++i)
        write_text(folder / ((i % 2 ? "OTHER" : "SIM1") + std::string("-202401") + (i < 9 ? "0" : "") +
                             std::to_string(i + 1) + "T000000Z.json"),
                   "{}");
    write_text(folder / "notes.json", "{}");
    // Its stamp is later than all others. If it were counted as a backup it would take one of the
    // places that are kept.
    write_text(folder / "-20990101T000000Z.json", "{}");
    fs::create_directories(folder / "config");
    const auto when = platform::SystemTime{std::chrono::seconds{1'767'225'600}};  // 2026-01-01T00:00:00Z
    auto path = write_backup(folder, live_mic("AB-12 34"), when);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->filename(), "AB1234-20260101T000000Z.json");
    auto prof = read_profile_file(*path);
    ASSERT_TRUE(prof);
    EXPECT_EQ(prof->name, "backup 2026-01-01T00:00:00Z");
    // Unlike the last-known-good file, a backup keeps the state as it was, live flag included.
    EXPECT_TRUE(prof->state.connected);

    std::size_t backups = 0;
    for (const auto& e : fs::directory_iterator(folder)) backups += is_backup_file_name(e.path().filename().string());
    // 24 old files and the new one make 25, and 20 are kept. Days 01 to 05 go, which are three
    // files of SIM1 and two of OTHER, so the limit holds for the folder and not for each serial.
    EXPECT_EQ(backups, 20u);
    // With the new one 25: the five oldest stamps went, whatever their serials; other entries stay.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(fs::exists(folder / ((i % 2 ? "OTHER" : "SIM1") + std::string("-2024010") + std::to_string(i + 1) +
                                       "T000000Z.json")),
                  i >= 5)
            << i;
    // Pruning must touch only names that pass the backup check, as other files and folders may
    // live beside the backups.
    EXPECT_TRUE(fs::exists(folder / "notes.json"));
    EXPECT_TRUE(fs::exists(folder / "-20990101T000000Z.json"));
    EXPECT_TRUE(fs::exists(folder / "config"));
}

}  // namespace
}  // namespace bnk::device
