/*
 * Checks how the sound library is read from JSON text, written back, kept on disk and added to,
 * and how its cache of decoded clips evicts. The text tests pass strings straight to
 * read_library_text and library_text, with BadEntries collecting a note for entries that are
 * dropped. The disk tests share a fixture on a temporary folder and call load() again to see what
 * a next start would find there. The cache test needs no library entries, because it inserts its
 * clips by hand.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "harness.hpp"
#include "settings_files/files.hpp"
#include "soundboard/fixtures.hpp"
#include "soundboard/mod.hpp"
#include "support/log_capture.hpp"

namespace bnk::soundboard {
namespace {

using test::TempDir;

// Binary mode keeps line ends as they are, so contents can be compared byte for byte. A file that
// cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Copies of the library kept beside it: name -> bytes.
std::map<std::string, std::string> kept_copies(const std::filesystem::path& folder) {
    // Keyed and ordered by name, so two snapshots of the folder can be compared with ==. The
    // folder must exist, since directory_iterator throws on a missing one.
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().starts_with("library.json.corrupt-"))
            out[e.path().filename().string()] = read_text(e.path());
    return out;
}

TEST(LibraryFile, ReadsEntryByEntry) {
    settings::BadEntries notes;
    auto lib = read_library_text(R"({"nextId": 3, "sounds": [
        {"id": 7, "name": "a", "file": "7-a.wav", "volume": 3.5, "hotkey": "", "extra": [1]},
        {"id": 2, "name": "b", "file": "2-b.wav", "volume": "loud"},
        {"id": 2, "name": "c", "file": "2-c.wav", "chop": {"root": 61.5}},
        {"id": 0, "name": "zero", "file": "z.wav"},
        {"id": 4, "name": "empty", "file": ""},
        {"id": 5, "name": "up", "file": "../../x.wav"},
        {"id": 6, "name": "no file"},
        {"id": -1, "name": "neg", "file": "n.wav"}
    ]})",
                                 notes);
    ASSERT_TRUE(lib) << lib.error();
    // The stored 3 is too low for the kept sounds, so it is raised to one above the highest id: 7
    // + 1 = 8.
    EXPECT_EQ(lib->nextId, 8u);
    // Only indexes 0 and 2 survive. Index 2 has the same id as index 1, but index 1 was dropped
    // for its volume and so does not claim the id.
    ASSERT_EQ(lib->sounds.size(), 2u);
    // A number out of range is limited (3.5 becomes 2.0) and the entry stays, whereas a value of
    // the wrong type costs the whole entry.
    EXPECT_EQ(lib->sounds[0].volume, 2.0f);
    EXPECT_FALSE(lib->sounds[0].hotkey);
    EXPECT_EQ(lib->sounds[1].name, "c");
    ASSERT_TRUE(lib->sounds[1].chop);
    // Only root was given; the other four fields take their defaults.
    EXPECT_EQ(*lib->sounds[1].chop, (ChopInfo{61.5f, false, true, 60, 81}));
    // The bad entries are named; id 0 and empty file names go silently.
    ASSERT_EQ(notes.count(), 4u);
    // The number in a note is the zero-based position in the file's array, not the id: "sound 1"
    // is the entry with id 2. Dropped entries still count towards it.
    const auto& named = notes.named();
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message free.
    EXPECT_EQ(named[0].rfind("sound 1: invalid type: string \"loud\"", 0), 0u) << named[0];
    EXPECT_EQ(named[1].rfind("sound 5: file \"../../x.wav\"", 0), 0u) << named[1];
    EXPECT_EQ(named[2], "sound 6: missing field `file`");

    // The read as a whole fails only for a top level that is no object, or for broken JSON.
    EXPECT_FALSE(read_library_text("[1, 2]", notes));
    EXPECT_FALSE(read_library_text("{\"nextId\": ", notes));
    // A missing sounds list is no fault. nextId 0 is raised to 1, which fits with id 0 being
    // dropped above.
    auto empty = read_library_text(R"({"nextId": 0})", notes);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->nextId, 1u);
}

// What a dropped entry is named with: the first fault in the entry's key order, a missing
// id, name or file after that; an entry is an object only.
TEST(LibraryFile, NamesTheFaultOfEachDroppedEntry) {
    struct Case {
        const char* entry;
        const char* note;
    };
    // The key order is alphabetical, not the order of the text: in the first case name comes first
    // with a bad value, yet id is named, and in the chop case low is named before root. A wrong
    // type also goes before a missing field, as the volume case without an id shows.
    const Case cases[] = {
        {R"({"name":5,"id":"x","file":"f"})", "sound 0: invalid type: string \"x\", expected u32"},
        {R"({"volume":"x","name":"a"})", "sound 0: invalid type: string \"x\", expected f32"},
        {R"({"name":"a","file":"f"})", "sound 0: missing field `id`"},
        {R"({"id":1,"name":"a","file":"f","chop":{"low":300}})", "sound 0: invalid value: integer `300`, expected u8"},
        {R"({"id":1,"name":"a","file":"f","chop":{"root":"C","low":-1}})",
         "sound 0: invalid value: integer `-1`, expected u8"},
        {R"({"id":1,"name":"a","file":"f","chop":[60.0]})", "sound 0: invalid type: sequence, expected struct ChopInfo"},
        {R"({"id":1,"name":"a","file":"f","hotkey":false})", "sound 0: invalid type: boolean `false`, expected a string"},
        {R"([1,"a","f"])", "sound 0: invalid type: sequence, expected struct Sound"},
    };
    for (const auto& c : cases) {
        settings::BadEntries notes;
        // Each entry is the only one in its list, so each note starts with "sound 0".
        auto lib = read_library_text(std::string(R"({"sounds":[)") + c.entry + "]}", notes);
        ASSERT_TRUE(lib) << c.entry;
        EXPECT_TRUE(lib->sounds.empty()) << c.entry;
        // Comparing the whole list also proves that an entry with two faults gives one note.
        EXPECT_EQ(notes.named(), std::vector<std::string>{c.note}) << c.entry;
    }
    settings::BadEntries notes;
    // A top-level key of the wrong type is noted under its own name and the read still succeeds.
    auto lib = read_library_text(R"({"nextId":"3","sounds":{}})", notes);
    ASSERT_TRUE(lib);
    EXPECT_EQ(notes.named(), (std::vector<std::string>{"nextId: invalid type: string \"3\", expected u32",
                                               "sounds: invalid type: map, expected a sequence"}));
}

TEST(LibraryFile, WritesThePrettyLayout) {
    Library lib;
    lib.nextId = 3;
    Sound a;
    a.id = 1;
    a.name = "Laugh";
    a.file = "1-Laugh.mp3";
    a.volume = 0.8f;
    a.durationSecs = 2.5f;
    a.addedAt = "2026-12-16T01:46:59Z";
    // The copy keeps the same file name, and the round trip below returns both sounds, so only ids
    // have to differ.
    Sound b = a;
    b.id = 2;
    b.volume = 1.0f;
    b.hotkey = "Ctrl+1";
    b.chop = ChopInfo{};
    lib.sounds = {a, b};
    // An unset hotkey is written as null, but an unset chop leaves its key out. The float 0.8f
    // must come out as 0.8, not with the digits of its double value, and 1.0 keeps its fraction.
    EXPECT_EQ(library_text(lib), R"({
  "nextId": 3,
  "sounds": [
    {
      "id": 1,
      "name": "Laugh",
      "file": "1-Laugh.mp3",
      "volume": 0.8,
      "hotkey": null,
      "hold": false,
      "loop": false,
      "durationSecs": 2.5,
      "addedAt": "2026-12-16T01:46:59Z"
    },
    {
      "id": 2,
      "name": "Laugh",
      "file": "1-Laugh.mp3",
      "volume": 1.0,
      "hotkey": "Ctrl+1",
      "hold": false,
      "loop": false,
      "durationSecs": 2.5,
      "addedAt": "2026-12-16T01:46:59Z",
      "chop": {
        "root": null,
        "formant": false,
        "midi": true,
        "low": 60,
        "high": 81
      }
    }
  ]
})");
    // An empty list stays on one line, and the text ends without a newline.
    EXPECT_EQ(library_text(Library{}), "{\n  \"nextId\": 1,\n  \"sounds\": []\n}");
    settings::BadEntries notes;
    // Reading back must give equal sounds, including floats such as 0.8f, or each save and load
    // would change the library a little.
    auto back = read_library_text(library_text(lib), notes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sounds, lib.sounds);
}

TEST(LibraryText, SlugsNamesAndTimes) {
    // Outer spaces are trimmed, inner ones become "-", and a tab or punctuation becomes "_", while
    // letters outside ASCII stay. The limit is 40 bytes, not characters: in the last pair the
    // first three-byte character no longer fits whole, so it goes entirely.
    const std::pair<std::string, std::string> slugs[] = {
        {"", "sound"},
        {"a b", "a-b"},
        {"a\tb", "a_b"},
        {"  Hello, world!  ", "Hello_-world_"},
        {"???", "___"},
        {"My laugh!", "My-laugh_"},
        {"日本 語", "日本-語"},
        {std::string(50, 'x'), std::string(40, 'x')},
        {"yyyyyyyyyyyyy日本語", "yyyyyyyyyyyyy日本語"},
        // A cut inside a character goes back to its start.
        {"yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy日本", "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"},
    };
    for (const auto& [in, want] : slugs) EXPECT_EQ(sound_file_slug(in), want) << in;

    using namespace std::chrono;
    // Parts of a second are cut off, so 900 ms is still second 0.
    EXPECT_EQ(utc_text(platform::SystemTime{milliseconds(900)}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(utc_text(platform::SystemTime{seconds(1709251199)}), "2024-02-29T23:59:59Z");
    // Times before 1970 are held at the epoch.
    EXPECT_EQ(utc_text(platform::SystemTime{seconds(-5)}), "1970-01-01T00:00:00Z");

    EXPECT_EQ(trim_unicode("\u00a0 x y \n"), "x y");
    EXPECT_EQ(first_chars("aé日b", 3), "aé日");
    // Bytes, not characters: "a" and "é" take 1 + 2 = 3, and the next character would end at byte
    // 6, so it is left out.
    EXPECT_EQ(first_bytes("aé日b", 4), "aé");
    EXPECT_EQ(lower_unicode("MP3ÄΣ"), "mp3äς");  // full lower-casing: a final sigma
}

class LibraryOnDisk : public ::testing::Test {
protected:
    TempDir dir;
    // Only a path: a test that writes here by hand has to create the folder first.
    std::filesystem::path folder() const { return dir.path() / "sounds"; }
    // Each call builds a new state from what is on disk, so a second call stands for the next
    // start.
    std::shared_ptr<SoundboardState> load() { return SoundLibrary::load_from(folder(), nullptr); }
};

TEST_F(LibraryOnDisk, LoadsAndSavesLibraryJson) {
    std::filesystem::create_directories(folder());
    {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before load() reads it.
        std::ofstream(folder() / "library.json") << R"({"nextId": 3, "sounds": [{"id": 7, "name": "a", "file": "7-a.wav", "hotkey": ""}]})";
    }
    auto s = load();
    EXPECT_EQ(s->library.lib.nextId, 8u);
    {
        // The library's mutex is held while the save reads it.
        std::lock_guard g(s->library.m);
        ASSERT_TRUE(SoundLibrary::save(folder(), s->library.lib));
    }
    EXPECT_NE(read_text(folder() / "library.json").find("\"hotkey\": null"), std::string::npos);
    auto got = SoundLibrary::get(*s, 42);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "No sound with id 42");

    // A rename that cannot happen leaves the temporary file beside the old library.
    const auto before = read_text(folder() / "library.json");
    std::filesystem::remove(folder() / "library.json");
    // A directory holding a file now stands where library.json belongs, so the temporary file
    // cannot be moved over it.
    std::filesystem::create_directory(folder() / "library.json");
    std::ofstream(folder() / "library.json" / "keep") << "x";
    auto saved = SoundLibrary::save(folder(), s->library.lib);
    ASSERT_FALSE(saved);
    // Only the prefix is compared, because what follows the colon depends on the system.
    EXPECT_EQ(saved.error().rfind("Could not replace " + (folder() / "library.json").string() + ": ", 0), 0u);
    EXPECT_TRUE(std::filesystem::exists(folder() / "library.json.tmp"));

    // An unreadable file leaves an empty library in its place (the next start reads it
    // silently) and the file as it was in a copy beside it that no save replaces.
    std::filesystem::remove_all(folder() / "library.json");
    std::ofstream(folder() / "library.json") << "{ not json";
    auto bad = load();
    EXPECT_TRUE(bad->library.lib.sounds.empty());
    // The load itself already wrote the empty library; no save was called.
    EXPECT_EQ(read_text(folder() / "library.json"), library_text(Library{}));
    const auto copies = kept_copies(folder());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.begin()->second, "{ not json");
}

// Thousands of bad entries among good sounds: one short warning names the first few and
// counts the rest, the file as it was is kept beside it, and what was kept is written
// back, so the next start reads the good sounds and has nothing to say.
TEST_F(LibraryOnDisk, BadEntriesAreReportedInBriefAndSetAside) {
    std::filesystem::create_directories(folder());
    const auto path = folder() / "library.json";
    std::string text = R"({"nextId": 3, "sounds": [{"id": 1, "name": "a", "file": "1-a.wav"})";
    // Bare numbers are not objects, so positions 1 to 20000 are bad and the good sounds sit at 0
    // and 20001.
    for (int i = 0; i < 20000; ++i) text += ",1";
    text += R"(,{"id": 2, "name": "b", "file": "2-b.wav"}]})";
    std::ofstream(path, std::ios::binary) << text;

    test::capture_logs();
    auto s = load();
    ASSERT_EQ(s->library.lib.sounds.size(), 2u);
    EXPECT_EQ(s->library.lib.sounds[1].name, "b");
    const auto lines = test::logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, kLibraryLog);
    const std::string& line = lines[0].message;
    // Five entries are named, sounds 1 to 5, which leaves 20000 - 5 = 19995 for the count at the
    // end.
    EXPECT_TRUE(line.starts_with("soundboard: ignoring 20000 unreadable parts of " + path.string() + ": sound 1: ")) << line;
    EXPECT_NE(line.find("; sound 5: "), std::string::npos) << line;
    EXPECT_EQ(line.find("sound 6: "), std::string::npos) << line;
    EXPECT_NE(line.find(" and 19995 more (the file was kept as library.json.corrupt-"), std::string::npos) << line;
    EXPECT_LT(line.size(), 1000u);

    const auto copies = kept_copies(folder());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies.begin()->second, text);
    EXPECT_EQ(read_text(path), library_text(s->library.lib));

    // Capturing again makes logged() speak for the second load alone.
    test::capture_logs();
    auto again = load();
    EXPECT_EQ(again->library.lib.sounds, s->library.lib.sounds);
    EXPECT_TRUE(test::logged().empty());
    EXPECT_EQ(kept_copies(folder()), copies);
}

TEST_F(LibraryOnDisk, AddClipWritesAWavAndNeverOverwrites) {
    auto s = load();
    s->library.lib.nextId = 5;
    // A blank name falls back to "Recording". 96000 samples last 2 seconds, so clips run at 48000
    // samples a second.
    auto a = SoundLibrary::add_clip(*s, "   ", std::vector<float>(96000, 0.25f));
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->id, 5u);
    EXPECT_EQ(a->name, "Recording");
    EXPECT_EQ(a->file, "5-Recording.wav");
    EXPECT_EQ(a->durationSecs, 2.0f);
    // 384000 bytes of samples after the float header (its RF64 room included).
    EXPECT_EQ(std::filesystem::file_size(folder() / "5-Recording.wav"), 384104u);
    EXPECT_TRUE(s->cache.contains(5));
    EXPECT_EQ(s->cache.bytes(), 384000u);

    // This clip takes id 6; its name is cut to 60 characters.
    auto long_name = SoundLibrary::add_clip(*s, std::string(80, 'n'), std::vector<float>(100, 0.0f));
    ASSERT_TRUE(long_name);
    EXPECT_EQ(long_name->name, std::string(60, 'n'));

    // A file already there under the next id's name is skipped, not replaced.
    std::ofstream(folder() / "7-Recording.wav") << "mine";
    auto c = SoundLibrary::add_clip(*s, "", std::vector<float>(100, 0.0f));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, 8u);
    EXPECT_EQ(read_text(folder() / "7-Recording.wav"), "mine");

    // add_clip saved the library itself: ids 5, 6 and 8 are on disk, and nextId is 8 + 1.
    auto reloaded = load();
    EXPECT_EQ(reloaded->library.lib.sounds.size(), 3u);
    EXPECT_EQ(reloaded->library.lib.nextId, 9u);
}

TEST(LibraryNoFolder, AnswersInsteadOfWritingToTheWorkingFolder) {
    auto s = SoundLibrary::load_from(std::nullopt, nullptr);
    auto r = SoundLibrary::add_clip(*s, "x", std::vector<float>(100, 0.0f));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not locate the user's application data directory");
    // A relative path, so this looks in the working folder.
    EXPECT_FALSE(std::filesystem::exists("sounds"));
}

TEST(SoundCache, EvictsLeastRecentlyUsed) {
    TempDir dir;
    // The last argument is the cache's cap in bytes; a sample takes 4.
    auto s = make_soundboard_state(Library{}, dir.path(), nullptr, 1000);
    auto& c = s->cache;
    const auto clip = [](std::size_t n) { return std::make_shared<const DecodedClip>(DecodedClip{"c", std::vector<float>(n)}); };
    c.insert(1, clip(100));  // 400 bytes
    c.insert(2, clip(100));
    c.insert(1, clip(50));   // replaced: counts only the new clip
    EXPECT_EQ(c.bytes(), 600u);
    EXPECT_EQ(c.order(), (std::vector<std::uint32_t>{2, 1}));
    auto playing = clip(100);
    c.insert(3, playing);    // 1000: at the cap, nothing goes
    // A hit is answered from the cache although the library is empty, and it makes 2 the most
    // recent: the order is now 1, 3, 2.
    auto hit = c.get_or_decode(*s, 2);
    ASSERT_TRUE(hit);
    // 1400 is over the cap: dropping 1 leaves 1200, dropping 3 leaves 800, and there it stops.
    c.insert(4, clip(100));  // 1400: the least recent (1, then 3) go
    EXPECT_EQ(c.order(), (std::vector<std::uint32_t>{2, 4}));
    EXPECT_EQ(c.bytes(), 800u);
    EXPECT_EQ(playing->samples.size(), 100u);  // evicted, still held by its player
    // The newest clip is never evicted to meet the cap, so 1600 bytes may stay.
    c.insert(5, clip(400));  // larger than the cap alone: stays, alone
    EXPECT_EQ(c.order(), (std::vector<std::uint32_t>{5}));
    EXPECT_EQ(c.bytes(), 1600u);
    c.remove(5);
    EXPECT_EQ(c.bytes(), 0u);
    EXPECT_TRUE(c.order().empty());

    auto missing = c.get_or_decode(*s, 7);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No sound with id 7");
    EXPECT_FALSE(c.contains(7));
}

}  // namespace
}  // namespace bnk::soundboard
