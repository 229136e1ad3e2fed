// plugins.json and plugin-cache.json: strict reading, the file form, saving, setting a
// damaged file aside, normalisation and the catalogue.
#include "plugins/catalog.hpp"
#include "plugins/config.hpp"
#include "plugins/mod.hpp"
#include "log_capture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bnk::plugins {
namespace {

namespace fs = std::filesystem;

// Pins down how the plugin settings and the scan cache are read, written, repaired and listed. The
// reading tests feed text straight to the parsers, where one bad member fails the whole text; the
// Folder tests go through real files, where loading falls back to what can be read and keeps the
// damaged original. Normalisation is a separate step that works on a config already parsed, so
// values the parser lets through, such as an unknown mode, are mended only there. The last tests
// cover the catalogue's order and the standard folders, which depend on the process environment.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The stream closes on return, so the text is on disk before the next call reads it.
void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Gives each test an empty folder of its own and removes it with all its content afterwards, also
// when an assertion ends the test early.
class Folder : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/bnk-plugins-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

// The smallest slot that reads: key, kind, path and uid, with the other members left to their
// defaults.
constexpr const char* kSlot = R"({"key": 4, "kind": "vst3", "path": "/p/a.vst3", "uid": "U"})";

// The tail closes the slot list, micPre, racks and the whole object, in that order.
std::string with_slot(std::string_view slot) {
    return std::string(R"({"racks": {"micPre": {"slots": [)") + std::string(slot) + "]}}}";
}

TEST(PluginsConfigRead, MembersTakeTheirDefaults) {
    auto c = parse_plugins_config(R"({"version": 7, "folders": ["/x"], "nextKey": 9,
        "racks": {"micPost": {"budgetMs": 3, "mode": "fast", "slots": [)" + std::string(kSlot) + "]}}}");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->version, 7u);
    EXPECT_EQ(c->nextKey, 9u);
    EXPECT_EQ(c->folders, std::vector<std::string>{"/x"});
    // A rack the text does not mention equals a default one; it is not an error.
    EXPECT_EQ(c->racks.micPre, Rack{});
    EXPECT_EQ(c->racks.micPost.budgetMs, 3.0f);
    // Parsing keeps a mode it does not know; normalize_plugins_config is what turns "fast" into
    // "same".
    EXPECT_EQ(c->racks.micPost.mode, "fast");
    ASSERT_EQ(c->racks.micPost.slots.size(), 1u);
    const Slot& s = c->racks.micPost.slots[0];
    EXPECT_EQ(s.key, 4u);
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(s.fold, "sum");
    EXPECT_FALSE(s.bypass);
    EXPECT_FALSE(s.state);
    EXPECT_FALSE(s.disabled);
}

TEST(PluginsConfigRead, UnusableFiles) {
    // Each text has one fault, and each must fail the parse as a whole instead of falling back to
    // a default. 4294967296 is one more than a 32-bit key can hold, and 4.0 is refused although
    // its value is whole. The repeated member and the byte-order mark need care because
    // nlohmann::json's default parse accepts both, keeping the last of two equal members.
    const std::string cases[] = {
        with_slot(R"({"key": 4, "kind": "vst3", "path": "/p"})"),                       // no uid
        with_slot(R"({"key": -1, "kind": "vst3", "path": "/p", "uid": "U"})"),          // negative key
        with_slot(R"({"key": 4294967296, "kind": "vst3", "path": "/p", "uid": "U"})"),  // past 32 bits
        with_slot(R"({"key": 4.0, "kind": "vst3", "path": "/p", "uid": "U"})"),         // fraction
        with_slot(R"({"key": 4, "kind": null, "path": "/p", "uid": "U"})"),             // null is no text
        R"({"racks": {"micPre": {"mode": "same", "mode": "next"}}})",                   // member twice
        R"({"racks": {"micPre": {"budgetMs": "3"}}})",                                  // text for a number
        "\xEF\xBB\xBF{}",                                                               // byte-order mark
        "{} x",                                                                         // text after the value
        R"({"blocklist": [{"path": "/p", "reason": "crashed"}]})",                      // no "at"
        "[]",
    };
    for (const auto& text : cases) EXPECT_FALSE(parse_plugins_config(text)) << text;
}

// Null stands for "none" only where a member is optional, as state is; for kind it is an error.
// Members the reader does not know are not carried along, so saving a file that had them loses
// them.
TEST(PluginsConfigRead, NullStateAndUnknownMembersAreDropped) {
    auto c = parse_plugins_config(with_slot(
        R"({"key": 4, "kind": "vst3", "path": "/p", "uid": "U", "state": null, "extra": {"a": [1]}, "disabled": "x"})"));
    ASSERT_TRUE(c) << c.error();
    const Slot& s = c->racks.micPre.slots[0];
    EXPECT_FALSE(s.state);
    EXPECT_EQ(s.disabled, "x");
    const std::string text = plugins_config_text(*c);
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_EQ(text.find("\"state\""), std::string::npos);
}

// Compares the whole text, so member order, the two-space indent, "2.0" rather than "2", and the
// absence of a final line break are all fixed. A new member with a default that gets written must
// be added here.
TEST(PluginsConfigWrite, DefaultFileForm) {
    EXPECT_EQ(plugins_config_text(PluginsConfig{}),
              "{\n"
              "  \"version\": 1,\n"
              "  \"racks\": {\n"
              "    \"micPre\": {\n      \"bypass\": false,\n      \"mode\": \"same\",\n      \"budgetMs\": 2.0,\n"
              "      \"slots\": []\n    },\n"
              "    \"micPost\": {\n      \"bypass\": false,\n      \"mode\": \"same\",\n      \"budgetMs\": 2.0,\n"
              "      \"slots\": []\n    },\n"
              "    \"speakers\": {\n      \"bypass\": false,\n      \"mode\": \"same\",\n      \"budgetMs\": 2.0,\n"
              "      \"slots\": []\n    }\n"
              "  },\n"
              "  \"folders\": [],\n"
              "  \"blocklist\": [],\n"
              "  \"nextKey\": 1\n"
              "}");
}

TEST(PluginsConfigWrite, RoundTripAndSlotValue) {
    PluginsConfig c;
    // The path holds backslashes, which must be escaped on writing and come back single. disabled
    // has no value and must be left out of the output, not written as null.
    Slot s{.key = 3, .kind = "clap", .path = "C:\\P\\x.clap", .uid = "u", .name = "N", .vendor = "V",
           .bypass = true, .fold = "left", .state = "AAEC", .disabled = std::nullopt};
    c.racks.speakers.slots = {s};
    // 1.25 has an exact binary form, so the comparison after the round trip can be exact.
    c.racks.speakers.budgetMs = 1.25f;
    c.blocklist = {{"/b", "crashed while scanning", "2026-12-17T10:00:00Z"}};
    auto back = parse_plugins_config(plugins_config_text(c));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, c);
    // The same slots also travel as a bare JSON list, without the file around them, and must come
    // back equal by that way too.
    const nlohmann::json v = slot_list_to_value(c.racks.speakers.slots);
    EXPECT_EQ(v[0]["fold"], "left");
    EXPECT_EQ(v[0]["state"], "AAEC");
    EXPECT_FALSE(v[0].contains("disabled"));
    auto slots = slot_list_from_value(v);
    ASSERT_TRUE(slots);
    EXPECT_EQ(*slots, c.racks.speakers.slots);
}

TEST(ScanCacheFile, ReadAndWrite) {
    const std::string cls =
        R"({"kind":"vst3","path":"/a","uid":"U","name":"N","vendor":"V","version":"1","category":"Fx",)"
        R"("inputs":2,"outputs":2,"latency":0,"hasEditor":true,"params":3})";
    auto c = parse_scan_cache(R"({"entries":[{"path":"/a","size":10,"mtime":5,"classes":[)" + cls + "]}]}");
    ASSERT_TRUE(c) << c.error();
    ASSERT_EQ(c->entries.size(), 1u);
    // mono_ok and skipped are absent from the text and take defaults, unlike mtime and hasEditor,
    // which are required.
    EXPECT_FALSE(c->entries[0].classes[0].mono_ok);
    EXPECT_TRUE(c->entries[0].skipped.empty());
    const std::string text = scan_cache_text(*c);
    // Here a missing value is written as null, where a slot's state is left out. The reader must
    // therefore accept null for both, which the parse of the written text confirms.
    EXPECT_NE(text.find("\"error\": null"), std::string::npos);
    EXPECT_NE(text.find("\"scannedAt\": null"), std::string::npos);
    ASSERT_TRUE(parse_scan_cache(text));
    // A missing mtime, or a class without hasEditor, spoils the whole cache.
    EXPECT_FALSE(parse_scan_cache(R"({"entries":[{"path":"/a","size":10}]})"));
    std::string no_editor = cls;
    // 17 is the length of the removed text with its leading comma, so what remains is still valid
    // JSON and only the missing member can cause the failure.
    no_editor.replace(no_editor.find(",\"hasEditor\":true"), 17, "");
    EXPECT_FALSE(parse_scan_cache(R"({"entries":[{"path":"/a","size":1,"mtime":1,"classes":[)" + no_editor + "]}]}"));
}

// A damaged file keeps what still reads (here nothing but a slot that lacks its uid was
// in it), is kept beside itself and rewritten with what was read, so the next start reads
// it whole.
TEST_F(Folder, LoadingKeepsWhatReadsAndKeepsADamagedFileAside) {
    // In an empty folder both loads give defaults. Finding just one set-aside copy of each file
    // further down also shows that these first loads left none behind.
    EXPECT_EQ(load_plugins_config(dir), PluginsConfig{});
    EXPECT_TRUE(load_scan_cache(dir).entries.empty());
    const std::string bad = with_slot(R"({"key": 4, "kind": "vst3", "path": "/p"})");
    write_file(dir / "plugins.json", bad);
    write_file(dir / "plugin-cache.json", "{\"entries\": 5}");
    EXPECT_EQ(load_plugins_config(dir), PluginsConfig{});
    EXPECT_TRUE(load_scan_cache(dir).entries.empty());
    for (const auto& [name, text] : {std::pair<std::string, std::string>{"plugins.json", bad},
                                     std::pair<std::string, std::string>{"plugin-cache.json", "{\"entries\": 5}"}}) {
        SCOPED_TRACE(name);
        int kept = 0;
        for (const auto& e : fs::directory_iterator(dir)) {
            // The name goes on after "corrupt-" with a part the test does not know, so it searches
            // by prefix and then compares the content with the damaged text byte for byte.
            if (e.path().filename().string().starts_with(name + ".corrupt-")) {
                ++kept;
                EXPECT_EQ(read_file(e.path()), text);
            }
        }
        EXPECT_EQ(kept, 1);
    }
    // Nothing usable was in either file, so the rewritten ones match the text of default values
    // exactly.
    EXPECT_EQ(read_file(dir / "plugins.json"), plugins_config_text(PluginsConfig{}));
    EXPECT_EQ(read_file(dir / "plugin-cache.json"), scan_cache_text(ScanCache{}));
    EXPECT_EQ(load_plugins_config(dir), PluginsConfig{});
}

TEST_F(Folder, SaveWritesThroughTheTemporaryFileAndRecreatesTheFolder) {
    PluginManager m;
    // Neither "gone" nor "Brannock" exists yet, so saving has to create both levels.
    m.data_folder = dir / "gone" / "Brannock";
    m.config.nextKey = 12;
    save_plugins_config(m);
    EXPECT_EQ(read_file(m.data_folder / "plugins.json"), plugins_config_text(m.config));
    // The temporary file must not outlive a successful save.
    EXPECT_FALSE(fs::exists(m.data_folder / "plugins.json.tmp"));
    EXPECT_EQ(load_plugins_config(m.data_folder).nextKey, 12u);
}

TEST_F(Folder, SaveFailuresAreLoggedNotThrown) {
    // Capturing has to start before the save whose message is wanted.
    test::capture_logs();
    PluginManager m;
    write_file(dir / "file", "x");
    m.data_folder = dir / "file" / "Brannock";  // a file stands where a folder must be
    save_plugins_config(m);
    // The save returns normally and leaves a single line, which must carry the system's error
    // number as well as the text.
    auto lines = test::logged_starting("plugins: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("(os error "), std::string::npos) << lines[0];

    m.data_folder = dir;
    fs::create_directory(dir / "plugins.json");  // a folder cannot be replaced by the file
    fs::create_directory(dir / "plugins.json" / "x");
    save_plugins_config(m);
    lines = test::logged_starting("plugins: Could not save the plugin settings: ");
    EXPECT_EQ(lines.size(), 1u);
}

// ---- normalisation ---------------------------------------------------------------

Slot slot(std::uint32_t key, std::string path = "/p", std::string fold = "sum") {
    return Slot{.key = key, .kind = "vst3", .path = std::move(path), .uid = "u", .fold = std::move(fold)};
}

// Keeps the slots' order, so comparing the result checks their order as well as their keys.
std::vector<std::uint32_t> keys(const Rack& r) {
    std::vector<std::uint32_t> k;
    for (const auto& s : r.slots) k.push_back(s.key);
    return k;
}

TEST(Normalize, ModesBudgetsAndFolds) {
    struct Case {
        std::string mode;
        float budget;
        std::string want_mode;
        float want_budget;
    };
    // Finite budgets are held between 0.5 and 5 ms: 0.1 becomes 0.5 and 9 becomes 5. NAN and
    // INFINITY go to the default of 2 instead, so INFINITY does not end up at the upper bound. A
    // bad mode and a bad budget are mended independently, as "next" with INFINITY shows by keeping
    // its mode.
    const Case cases[] = {{"Same", 0.1f, "same", 0.5f}, {"", 9.0f, "same", 5.0f}, {"next", 0.5f, "next", 0.5f},
                          {"same", 5.0f, "same", 5.0f}, {"fast", NAN, "same", 2.0f}, {"next", INFINITY, "next", 2.0f}};
    for (const auto& k : cases) {
        PluginsConfig c;
        c.racks.micPost.mode = k.mode;
        c.racks.micPost.budgetMs = k.budget;
        // Fold names match exactly: "left" stays, while "Left" and the empty text both fall back
        // to "sum".
        c.racks.micPost.slots = {slot(1, "/a", "left"), slot(2, "/b", "Left"), slot(3, "/c", "")};
        normalize_plugins_config(c);
        EXPECT_EQ(c.racks.micPost.mode, k.want_mode);
        EXPECT_EQ(c.racks.micPost.budgetMs, k.want_budget);
        EXPECT_EQ(c.racks.micPost.slots[0].fold, "left");
        EXPECT_EQ(c.racks.micPost.slots[1].fold, "sum");
        EXPECT_EQ(c.racks.micPost.slots[2].fold, "sum");
    }
}

TEST(Normalize, EmptySlotsGoAndRacksHoldEight) {
    PluginsConfig c;
    // Key 2 gets no path here, and index 4, which is key 5, loses its kind below.
    for (std::uint32_t k = 1; k <= 10; ++k) c.racks.micPre.slots.push_back(slot(k, k == 2 ? "" : "/p"));
    c.racks.micPre.slots[4].kind.clear();
    normalize_plugins_config(c);
    // Unusable slots go before the rack is cut to eight. Of ten slots two are dropped and the
    // other eight just fit; cutting first would have lost keys 9 and 10.
    EXPECT_EQ(keys(c.racks.micPre), (std::vector<std::uint32_t>{1, 3, 4, 6, 7, 8, 9, 10}));
}

TEST(Normalize, KeysAreUniqueAndNextKeyLiesAbove) {
    struct Case {
        std::uint32_t next;
        std::vector<std::uint32_t> pre, speakers;
        std::vector<std::uint32_t> want_pre, want_speakers;
        std::uint32_t want_next;
    };
    // A key of 0 means none yet, and a repeated key stays with the first slot that has it. With
    // next 5 and keys 7 and 0, the 7 stays, the 0 becomes 5, and next moves to 8, above both. With
    // keys 0 and 1, the first slot cannot take 1 because a later slot holds it, so it gets 2:
    // existing keys must be known before new ones are given out. Keys are unique across racks, so
    // the second 4, in speakers, becomes 1. A next of 100 is never lowered.
    const Case cases[] = {
        {1, {1, 0}, {}, {1, 2}, {}, 3},
        {5, {7, 0}, {}, {7, 5}, {}, 8},
        {1, {0, 1}, {}, {1, 2}, {}, 3},
        {0, {}, {}, {}, {}, 1},
        {1, {4}, {4}, {4}, {1}, 5},
        {100, {}, {}, {}, {}, 100},
    };
    for (const auto& k : cases) {
        PluginsConfig c;
        c.nextKey = k.next;
        for (auto key : k.pre) c.racks.micPre.slots.push_back(slot(key));
        for (auto key : k.speakers) c.racks.speakers.slots.push_back(slot(key));
        normalize_plugins_config(c);
        EXPECT_EQ(keys(c.racks.micPre), k.want_pre);
        EXPECT_EQ(keys(c.racks.speakers), k.want_speakers);
        EXPECT_EQ(c.nextKey, k.want_next);
        // A second run changes nothing.
        PluginsConfig again = c;
        normalize_plugins_config(again);
        EXPECT_EQ(again, c);
    }
}

TEST(Normalize, Folders) {
    PluginsConfig c;
    // Blank entries go, including one made of a space outside ASCII. Only neighbouring repeats are
    // merged: the second "C:\A" goes, but the last one stays because " C:\A " stands before it.
    // Entries are not trimmed, so that one keeps its spaces and counts as a different folder.
    c.folders = {"", "\t", "C:\\A", "C:\\A", "C:\\B", "\xE3\x80\x80", " C:\\A ", "C:\\A"};
    normalize_plugins_config(c);
    EXPECT_EQ(c.folders, (std::vector<std::string>{"C:\\A", "C:\\B", " C:\\A ", "C:\\A"}));
}

TEST(Normalize, BudgetMicroseconds) {
    // 2.5 ms times 1000 gives 2500. The other inputs do not fit an unsigned 32-bit number, and
    // converting such a float directly is undefined in C++, so they must be caught first: negative
    // and NAN give 0, too large gives the maximum.
    EXPECT_EQ(budget_us(2.5f), 2500u);
    EXPECT_EQ(budget_us(-1.0f), 0u);
    EXPECT_EQ(budget_us(NAN), 0u);
    EXPECT_EQ(budget_us(1e12f), 4294967295u);
}

// ---- catalogue and folders -------------------------------------------------------

ScannedClass cls(std::string vendor, std::string name, std::string uid) {
    ScannedClass c;
    c.vendor = std::move(vendor);
    c.name = std::move(name);
    c.uid = std::move(uid);
    return c;
}

TEST(Catalog, SortedByVendorThenNameKeepingCacheOrder) {
    std::vector<CacheEntry> entries(3);
    entries[0].classes = {cls("Zeta", "Alpha", "1"), cls("acme", "beta", "2")};
    // An entry with an error adds nothing to the catalogue even if it lists classes. Its vendor
    // "aaa" would sort first, so a leak would show at once.
    entries[1].error = "crashed while scanning";
    entries[1].classes = {cls("aaa", "x", "skip")};
    entries[2].classes = {cls("Acme", "Beta", "3"), cls("acme", "beta", "4"), cls("\xC3\x89lan", "a", "5")};
    std::vector<std::string> uids;
    for (const auto& c : build_catalog(entries)) uids.push_back(c.uid);
    // Vendor and name are compared without regard to case, which puts "acme" before "Zeta". Names
    // equal that way are ordered by their exact text, so "Acme" (3) precedes "acme" (2 and 4), and
    // full ties keep the cache's order, 2 before 4. The vendor with a non-ASCII first letter comes
    // after "Zeta".
    EXPECT_EQ(uids, (std::vector<std::string>{"3", "2", "4", "1", "5"}));
    EXPECT_TRUE(build_catalog({}).empty());
}

TEST(Catalog, StandardFoldersAreTheLinuxPlacesWithClapPath) {
    // Copies the value, because the pointer from getenv may not survive the setenv calls that
    // follow.
    auto saved = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
    };
    const auto home = saved("HOME"), clap_path = saved("CLAP_PATH");
    // An absent variable is removed, not set to empty text, since the two are different states.
    auto restore = [](const char* name, const std::optional<std::string>& v) {
        if (v) setenv(name, v->c_str(), 1);
        else unsetenv(name);
    };
    const std::vector<std::string> system_vst3 = {"/usr/lib/vst3", "/usr/local/lib/vst3", "/usr/lib64/vst3",
                                                  "/usr/local/lib64/vst3"};
    const std::vector<std::string> system_clap = {"/usr/lib/clap", "/usr/local/lib/clap", "/usr/lib64/clap",
                                                  "/usr/local/lib64/clap"};
    auto joined = [](std::initializer_list<std::vector<std::string>> parts) {
        std::vector<std::string> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    // A trailing slash on HOME must not be doubled, and without HOME the user's own folders are
    // left out. In the last case the empty part between the two colons is dropped, and
    // "/home/u/.clap" and "/usr/lib/clap" keep the place CLAP_PATH gave them instead of appearing
    // again later. CLAP_PATH does not affect the VST3 folders, which stay in front.
    struct Case {
        std::optional<std::string> home, clap_path;
        std::vector<std::string> want;
    } cases[] = {
        {std::nullopt, std::nullopt, joined({system_vst3, system_clap})},
        {"/home/u/", std::nullopt, joined({{"/home/u/.vst3"}, system_vst3, {"/home/u/.clap"}, system_clap})},
        // CLAP_PATH's folders come first among the CLAP ones; empty parts and repeats go.
        {"/home/u", "/opt/clap::/home/u/.clap:/usr/lib/clap",
         joined({{"/home/u/.vst3"}, system_vst3, {"/opt/clap", "/home/u/.clap", "/usr/lib/clap"},
                 {"/usr/local/lib/clap", "/usr/lib64/clap", "/usr/local/lib64/clap"}})},
    };
    for (const auto& c : cases) {
        restore("HOME", c.home);
        restore("CLAP_PATH", c.clap_path);
        // EXPECT rather than ASSERT, so that a mismatch does not leave the test before the
        // variables are put back.
        EXPECT_EQ(default_plugin_folders(), c.want) << c.home.value_or("-") << " " << c.clap_path.value_or("-");
    }
    // The environment belongs to the whole process, so tests that run later would otherwise see
    // the last case's values.
    restore("HOME", home);
    restore("CLAP_PATH", clap_path);
}

}  // namespace
}  // namespace bnk::plugins
