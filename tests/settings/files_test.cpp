/*
 * Checks how settings files are named, saved, restored and read on a POSIX system. A save or a
 * restore writes a sibling next to the destination and then puts it in the destination's place, so
 * a failure at any step leaves the old contents whole. The tests compare raw bytes and folder
 * listings, so a change of layout or a file left behind shows up too. The last cases cover
 * reading, which turns down bad UTF-8, anything but regular files, and files above a given size.
 */
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"
#include "settings_files/routing_rules.hpp"
#include "support.hpp"

namespace bnk::settings::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Directory iteration has no fixed order, so the names are sorted to let a test compare a whole
// folder with one list.
std::vector<std::string> names_in(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Siblings, NamesReplaceTheExtension) {
    struct Case {
        const char* path;
        const char* tmp;
        const char* restore;
    };
    // Only the file name's own extension is replaced: /a/b.c/cache.json keeps its b.c folder, and
    // a name without an extension gains .json before the suffix.
    const Case cases[] = {
        {"/a/settings.json", "/a/settings.json.tmp", "/a/settings.json.restore-tmp"},
        {"/a/engine.json", "/a/engine.json.tmp", "/a/engine.json.restore-tmp"},
        {"/a/notes.txt", "/a/notes.json.tmp", "/a/notes.json.restore-tmp"},
        {"/a/plain", "/a/plain.json.tmp", "/a/plain.json.restore-tmp"},
        {"/a/b.c/cache.json", "/a/b.c/cache.json.tmp", "/a/b.c/cache.json.restore-tmp"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(temp_sibling(c.path), fs::path(c.tmp)) << c.path;
        EXPECT_EQ(restore_sibling(c.path), fs::path(c.restore)) << c.path;
    }
}

TEST(PathText, ReplacesInvalidBytes) {
    EXPECT_EQ(path_text("/tmp/caf\xC3\xA9.json"), "/tmp/caf\xC3\xA9.json");
    // The literal is split after \xFF because a hex escape runs on over every hex digit that
    // follows, and b is one. The bytes EF BF BD are U+FFFD, the replacement character.
    EXPECT_EQ(path_text("/tmp/a\xFF" "b.json"), "/tmp/a\xEF\xBF\xBD" "b.json");
    // A two-byte character cut off after its first byte becomes one replacement character.
    EXPECT_EQ(path_text("/tmp/\xC3"), "/tmp/\xEF\xBF\xBD");
}

TEST(Utf8, ValidityTable) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xA4", true},  // é € 🎤
        {"\xEF\xBB\xBF{}", true},
        {"\xFF", false},
        {"\xC0\xAF", false},          // overlong
        {"\xE0\x80\xAF", false},      // overlong
        {"\xED\xA0\x80", false},      // surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\xE2\x82", false},          // cut short
        {"a\x80", false},
    };
    // PrintToString escapes the bytes, so a failure message stays readable even for text that is
    // not UTF-8.
    for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

using AtomicWrite = ScratchDir;

TEST_F(AtomicWrite, CreatesFolderChainAndLeavesNoSibling) {
    auto base = app_data_dir();
    ASSERT_TRUE(base);
    // Asking for the folder does not create it, so the write below has to make the base as well as
    // songs and one.
    EXPECT_FALSE(fs::exists(*base));
    const fs::path dest = *base / "songs" / "one" / "settings.json";

    ASSERT_TRUE(write_json_atomically(dest, json{{"b", 1}, {"a", json::array()}, {"c", json::object()}}));
    // Keys come out sorted although b was given first; the indent is two spaces, empty containers
    // stay on one line and no newline ends the file.
    EXPECT_EQ(read_bytes(dest), "{\n  \"a\": [],\n  \"b\": 1,\n  \"c\": {}\n}");
    EXPECT_EQ(names_in(dest.parent_path()), std::vector<std::string>{"settings.json"});
}

TEST_F(AtomicWrite, RecordsAndTextWriteThePrettyLayout) {
    const fs::path dest = dir / "routing.json";
    Rules rules{{{"discord.exe", "Chat", "2025-01-02T03:04:05Z"}}};
    ASSERT_TRUE(write_json_atomically(dest, rules));
    // A record keeps its own field order: addedAt comes last, where sorted keys would put it
    // first.
    const std::string expected =
        "{\n  \"apps\": [\n    {\n      \"exe\": \"discord.exe\",\n      \"target\": \"Chat\",\n"
        "      \"addedAt\": \"2025-01-02T03:04:05Z\"\n    }\n  ]\n}";
    EXPECT_EQ(read_bytes(dest), expected);

    ASSERT_TRUE(write_json_text_atomically(dest, "{\n  \"apps\": []\n}"));
    EXPECT_EQ(read_bytes(dest), "{\n  \"apps\": []\n}");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"routing.json"});
}

TEST_F(AtomicWrite, LeftOverSiblingIsOverwritten) {
    const fs::path dest = dir / "engine.json";
    write_bytes(dest, "{\"old\": true}");
    // The leftover is much longer than the new text, so a write that did not cut the file short
    // would leave x bytes after the closing brace.
    write_bytes(temp_sibling(dest), std::string(10000, 'x'));
    ASSERT_TRUE(write_json_atomically(dest, json{{"new", true}}));
    EXPECT_EQ(read_bytes(dest), "{\n  \"new\": true\n}");
    EXPECT_FALSE(fs::exists(temp_sibling(dest)));
}

// Each failure names its step and path, keeps the old destination whole and removes nothing.
TEST_F(AtomicWrite, FailuresKeepTheOldFile) {
    // arrange puts an obstacle in the way of one step and expected_prefix gives the message for
    // that step. The flag is set only where the failure comes after the sibling was written. The
    // lambdas capture nothing, which lets them convert to these function pointers.
    struct Case {
        const char* name;
        void (*arrange)(const fs::path& dest);
        std::string (*expected_prefix)(const fs::path& dest);
        bool tmp_holds_new_text;
    };
    // The cases block the three steps in turn: making the folder, writing the sibling, replacing
    // the destination. Each obstacle is a file where a folder is needed or the reverse, which
    // stops even a privileged user, unlike permission bits.
    const Case cases[] = {
        {"parent is a file",
         [](const fs::path& dest) { write_bytes(dest.parent_path().parent_path() / "blocker", "x"); },
         [](const fs::path& dest) { return "Could not create " + dest.parent_path().string() + ": "; }, false},
        {"sibling cannot be written",
         [](const fs::path& dest) {
             write_bytes(dest, "{\"old\": 1}");
             write_bytes(temp_sibling(dest) / "inside", "x");
         },
         [](const fs::path& dest) { return "Could not write " + temp_sibling(dest).string() + ": "; },
         false},
        {"destination cannot be replaced",
         [](const fs::path& dest) { write_bytes(dest / "inside", "{\"old\": 1}"); },
         [](const fs::path& dest) { return "Could not replace " + dest.string() + ": "; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir / c.name;
        // The first case needs one more level, so that its arrange step can put a plain file named
        // blocker where the destination's folder should be.
        const fs::path dest = std::string_view(c.name) == "parent is a file" ? folder / "blocker" / "settings.json"
                                                                               : folder / "settings.json";
        fs::create_directories(folder);
        c.arrange(dest);
        const std::string before_dest = fs::is_regular_file(dest) ? read_bytes(dest) : "";

        auto saved = write_json_atomically(dest, json{{"new", 2}});
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().starts_with(c.expected_prefix(dest))) << saved.error();
        // The message must go on after the prefix with the reason the system gave.
        EXPECT_GT(saved.error().size(), c.expected_prefix(dest).size()) << "system reason missing";

        if (fs::is_regular_file(dest)) {
            EXPECT_EQ(read_bytes(dest), before_dest);
        }
        // In the last case the destination is itself a folder, so its old contents are checked
        // through the file inside.
        if (fs::is_directory(dest)) {
            EXPECT_EQ(read_bytes(dest / "inside"), "{\"old\": 1}");
        }
        if (c.tmp_holds_new_text) {
            // The finished sibling stays on disk when only the replacement failed, so the new text
            // can still be found there.
            EXPECT_EQ(read_bytes(temp_sibling(dest)), "{\n  \"new\": 2\n}");
        }
    }
}

TEST_F(AtomicWrite, RestoreWritesBytesUnchangedThroughItsSibling) {
    const fs::path dest = dir / "mixer.json";
    write_bytes(dest, "{}");
    // A byte order mark, uneven spacing, a CRLF and the number 1.50 would not survive parsing and
    // writing again, so equal bytes prove that the backup was copied as it is.
    const std::string backup = "\xEF\xBB\xBF{ \"channels\" :[1,2],\r\n\"x\":1.50 }\n";
    ASSERT_TRUE(restore_file_atomically(dest, backup));
    EXPECT_EQ(read_bytes(dest), backup);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"mixer.json"});

    // The restore goes through mixer.json.restore-tmp, not the save sibling.
    fs::create_directories(restore_sibling(dest) / "blocker");
    auto failed = restore_file_atomically(dest, "{}");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Could not write " + (dir / "mixer.json.restore-tmp").string() + ": "));
    // The failed restore stopped at its sibling, so the file still holds the backup and not the
    // new {}.
    EXPECT_EQ(read_bytes(dest), backup);
}

TEST_F(AtomicWrite, OwnerOnlyFilesAreNotReadableByOthers) {
    const fs::path dest = dir / "remote.json";
    // The leftover sibling is readable by others. A mode given at creation has no effect on a file
    // that already exists, so the save has to tighten it or replace the file.
    write_bytes(temp_sibling(dest), "old");
    ::chmod(temp_sibling(dest).c_str(), 0644);
    ASSERT_TRUE(write_json_atomically(dest, json{{"token", "abc"}}, {.owner_only = true}));
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // The mask removes the file type bits, leaving exactly read and write for the owner.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AtomicWrite, ReadUtf8FileReportsWhyItFailed) {
    EXPECT_EQ(read_utf8_file(dir / "missing.json").error(), "No such file or directory");
    write_bytes(dir / "bad.json", "{\"a\": \"\xFF\"}");
    EXPECT_EQ(read_utf8_file(dir / "bad.json").error(), "stream did not contain valid UTF-8");
    write_bytes(dir / "good.json", "{\"a\": \"\xC3\xA9\"}");
    EXPECT_EQ(read_utf8_file(dir / "good.json").value(), "{\"a\": \"\xC3\xA9\"}");
}

TEST_F(AtomicWrite, ReadsOnlyRegularFilesUpToTheCap) {
    // A FIFO with no writer would block a plain open for ever; a link to a device never ends.
    ASSERT_EQ(::mkfifo((dir / "settings.json").c_str(), 0600), 0);
    EXPECT_EQ(read_file_bytes(dir / "settings.json").error(), "not a regular file");
    // The type check follows links: this one leads to a device and is refused, while linked.json
    // below leads to a regular file and passes.
    fs::create_symlink("/dev/zero", dir / "engine.json");
    EXPECT_EQ(read_utf8_file(dir / "engine.json").error(), "not a regular file");
    EXPECT_FALSE(is_regular_data_file(dir / "engine.json"));

    // One byte over the cap: 2u << 20 is 2,097,152, so the file has 2,097,153 bytes. The capped
    // read refuses it, and the read without that argument returns it whole.
    write_bytes(dir / "big.json", std::string((2u << 20) + 1, ' '));
    EXPECT_EQ(read_file_bytes(dir / "big.json", 2u << 20).error(), "the file is larger than 2 MiB");
    EXPECT_EQ(read_file_bytes(dir / "big.json")->size(), (2u << 20) + 1);
    fs::create_symlink(dir / "big.json", dir / "linked.json");
    EXPECT_TRUE(is_regular_data_file(dir / "linked.json"));
}

}  // namespace
}  // namespace bnk::settings::test
