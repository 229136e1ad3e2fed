#include "settings_files/lenient.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "sample_record.hpp"
#include "settings_files/files.hpp"
#include "support.hpp"

namespace bnk::settings::test {

// Records whose defaults cannot serve as a base for merging.
struct ArrayForm {
    int n = 0;
};
struct BrokenDefaults {
    int n = 0;
};
// Entries that fit only together with others: a list of at most three distinct names,
// and a range whose low end may not pass its high end.
struct Linked {
    std::vector<std::string> names;
    int low = 0;
    int high = 10;
    bool operator==(const Linked&) const = default;
};

}  // namespace bnk::settings::test

template <>
struct bnk::settings::JsonRecord<bnk::settings::test::ArrayForm> {
    static test::ArrayForm defaults() { return {}; }
    static nlohmann::json to_value(const test::ArrayForm& r) { return nlohmann::json::array({r.n}); }
    static Result<test::ArrayForm> read_value(const nlohmann::json& v) {
        if (v.is_array() && v.size() == 1 && v[0].is_number_integer()) return test::ArrayForm{v[0].get<int>()};
        return fail("invalid type, expected struct ArrayForm");
    }
};

template <>
struct bnk::settings::JsonRecord<bnk::settings::test::BrokenDefaults> {
    static test::BrokenDefaults defaults() { return {}; }
    static nlohmann::json to_value(const test::BrokenDefaults&) { return {{"n", "zero"}}; }
    static Result<test::BrokenDefaults> read_value(const nlohmann::json& v) {
        if (v.is_object() && v.contains("n") && v["n"].is_number_integer()) return test::BrokenDefaults{v["n"].get<int>()};
        return fail("missing field `n`");
    }
};

template <>
struct bnk::settings::JsonRecord<bnk::settings::test::Linked> {
    static test::Linked defaults() { return {}; }
    static nlohmann::json to_value(const test::Linked& r) {
        return {{"names", r.names}, {"low", r.low}, {"high", r.high}};
    }
    static Result<test::Linked> read_value(const nlohmann::json& v) {
        if (!v.is_object() || !v.contains("names") || !v.contains("low") || !v.contains("high"))
            return fail("missing field");
        if (!v["names"].is_array() || !v["low"].is_number_integer() || !v["high"].is_number_integer())
            return fail("invalid type");
        test::Linked r;
        for (const auto& n : v["names"]) {
            if (!n.is_string()) return fail("invalid type, expected a string");
            const auto name = n.get<std::string>();
            if (std::find(r.names.begin(), r.names.end(), name) != r.names.end()) return fail("duplicate name");
            r.names.push_back(name);
        }
        if (r.names.size() > 3) return fail("at most three names");
        r.low = v["low"].get<int>();
        r.high = v["high"].get<int>();
        if (r.low > r.high) return fail("low above high");
        return r;
    }
};

namespace bnk::settings::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

Sample with(auto&& change) {
    Sample s;
    change(s);
    return s;
}

// The dropped entries as the loader hands them back: the first few by name, all counted.
void expect_dropped(const BadEntries& got, const std::vector<std::string>& want) {
    const std::size_t named = std::min(want.size(), BadEntries::kNamed);
    EXPECT_EQ(got.named(), std::vector<std::string>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(named)));
    EXPECT_EQ(got.count(), want.size());
}

TEST(ReadLenient, KeepsWhatFitsAndNamesTheRest) {
    struct Case {
        const char* name;
        std::string text;
        Sample expected;
        std::vector<std::string> dropped;
    };
    const std::string full =
        R"({"listenDevice": "Desk", "volume": 0.5, "limiter": {"enabled": false, "ceiling": -3.0}, "presets": [7]})";
    const Case cases[] = {
        {"whole file reads", full,
         with([](Sample& s) {
             s.listen_device = "Desk";
             s.volume = 0.5f;
             s.limiter = {false, -3.0f};
             s.presets = {7};
         }),
         {}},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + full,
         with([](Sample& s) {
             s.listen_device = "Desk";
             s.volume = 0.5f;
             s.limiter = {false, -3.0f};
             s.presets = {7};
         }),
         {}},
        {"missing members take defaults", R"({"volume": 0.25})", with([](Sample& s) { s.volume = 0.25f; }), {}},
        {"wrong type names only that member", R"({"listenDevice": 5, "volume": "loud", "presets": [3]})",
         with([](Sample& s) { s.presets = {3}; }), {"listenDevice", "volume"}},
        {"nested wrong member by dotted path", R"({"limiter": {"ceiling": "high", "enabled": false}, "volume": 1})",
         with([](Sample& s) {
             s.limiter.enabled = false;
             s.volume = 1.0f;
         }),
         {"limiter.ceiling"}},
        {"nested record of the wrong kind", R"({"limiter": [1, 2]})", Sample{}, {"limiter[0]", "limiter[1]", "limiter"}},
        {"array elements kept one by one", R"({"presets": [4, "x", 5, -1, 6]})",
         with([](Sample& s) { s.presets = {4, 5, 6}; }), {"presets[1]", "presets[3]"}},
        {"array with no element kept", R"({"presets": ["x"]})", with([](Sample& s) { s.presets = {}; }),
         {"presets[0]"}},
        {"unknown keys are not dropped", R"({"futureKey": {"a": [1]}, "volume": 0.5})",
         with([](Sample& s) { s.volume = 0.5f; }), {}},
        {"keys taken in byte order", R"({"volume": "x", "limiter": 3, "listenDevice": {}})", Sample{},
         {"limiter", "listenDevice", "volume"}},
        // An empty array that does not fit is left out without a name.
        {"empty array that does not fit", R"({"volume": []})", Sample{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_lenient<Sample>(c.text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->record, c.expected);
        expect_dropped(read->dropped, c.dropped);
    }
    // A loader that asks for it has an empty list named like any other dropped entry;
    // one that fits is no damage.
    auto named = read_lenient<Sample>(R"({"volume": [], "presets": []})", LenientOptions{.name_empty_lists = true});
    ASSERT_TRUE(named);
    expect_dropped(named->dropped, {"volume"});
}

// Members the record does not know are handed back with the file's values, wherever
// an object of the file meets an object of the record; unreadable entries are not
// among them.
TEST(ReadLenient, NamesTheMembersTheRecordDoesNotKnow) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> names;
        json tree;  // null when there are none
    };
    const Case cases[] = {
        {"a misspelt key", R"({"volume": 0.5, "volumme": 0.25})", {"volumme"}, {{"volumme", 0.25}}},
        {"nested in a known object", R"({"limiter": {"enabled": false, "release": [1, {"a": 2}]}})",
         {"limiter.release"}, {{"limiter", {{"release", {1, {{"a", 2}}}}}}}},
        {"beside dropped entries", R"({"volume": "loud", "x": {"y": null}, "limiter": {"ceiling": "high", "z": 1}})",
         {"limiter.z", "x"}, {{"limiter", {{"z", 1}}}, {"x", {{"y", nullptr}}}}},
        {"inside list elements: not looked into", R"({"presets": [1], "listenDevice": "Desk"})", {}, nullptr},
        {"a key with a dot", R"({"apps.discord": true})", {"apps.discord"}, {{"apps.discord", true}}},
        {"no unknown keys", R"({"volume": 0.5})", {}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_lenient<Sample>(c.text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->unknown.names, c.names);
        if (c.tree.is_null()) {
            EXPECT_FALSE(read->unknown.tree);
        } else {
            ASSERT_TRUE(read->unknown.tree);
            EXPECT_EQ(*read->unknown.tree, c.tree);
        }
        EXPECT_EQ(read->unknown.record_members, (std::vector<std::string>{"limiter", "listenDevice", "presets", "volume"}));
    }
    // The sequence form has no keys to keep.
    EXPECT_TRUE(read_lenient<ArrayForm>("[4]").value().unknown.empty());
}

// Entries that depend on each other are judged in file order, each against what was
// kept before it.
TEST(ReadLenient, EntriesThatFitOnlyTogetherAreTakenInOrder) {
    struct Case {
        const char* name;
        std::string text;
        Linked expected;
        std::vector<std::string> dropped;
    };
    const Case cases[] = {
        {"duplicates and a length limit", R"({"names": ["a", "b", "a", 7, "c", "d", "e"]})",
         Linked{{"a", "b", "c"}, 0, 10}, {"names[2]", "names[3]", "names[5]", "names[6]"}},
        // Equal values are judged once, each copy still in its place in the file's order.
        {"repeated values", R"({"names": ["a", 7, "a", 7, "b", "a", "c", "d"]})", Linked{{"a", "b", "c"}, 0, 10},
         {"names[1]", "names[2]", "names[3]", "names[5]", "names[7]"}},
        // "high" comes first in byte order and is kept; "low" then no longer fits.
        {"a range turned round", R"({"low": 5, "high": 1})", Linked{{}, 0, 1}, {"low"}},
        {"a range that fits", R"({"low": 5, "high": 20, "names": [1, "x"]})", Linked{{"x"}, 5, 20}, {"names[0]"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_lenient<Linked>(c.text);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->record, c.expected);
        expect_dropped(read->dropped, c.dropped);
    }
}

// Long lists and many keys: every misfit is found and named in file order.
TEST(ReadLenient, LongListsKeepEveryElementThatFits) {
    struct Case {
        const char* name;
        std::size_t count;
        std::vector<std::size_t> bad;  // positions holding a text instead of a number
    };
    const Case cases[] = {
        {"one bad at the end", 20000, {19999}},
        {"one bad at the start", 20000, {0}},
        {"scattered", 5000, {3, 700, 701, 4998}},
        {"every third", 3000, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::size_t> bad = c.bad;
        if (bad.empty())
            for (std::size_t i = 0; i < c.count; i += 3) bad.push_back(i);
        json presets = json::array();
        for (std::size_t i = 0; i < c.count; ++i) presets.push_back(i);
        for (std::size_t i : bad) presets[i] = "x";
        json file = {{"presets", presets}, {"volume", "loud"}};
        // Keys the record does not know, many of them.
        for (int k = 0; k < 2000; ++k) file["zz" + std::to_string(k)] = k;

        auto read = read_lenient<Sample>(file.dump());
        ASSERT_TRUE(read) << read.error();
        std::vector<std::string> expected_dropped;
        std::vector<std::uint32_t> expected_presets;
        for (std::size_t i = 0, b = 0; i < c.count; ++i) {
            if (b < bad.size() && bad[b] == i) {
                expected_dropped.push_back(fmt::format("presets[{}]", i));
                ++b;
            } else {
                expected_presets.push_back(static_cast<std::uint32_t>(i));
            }
        }
        expected_dropped.push_back("volume");
        EXPECT_EQ(read->record.presets, expected_presets);
        expect_dropped(read->dropped, expected_dropped);
    }
}

TEST(ReadLenient, UnusableTextGivesTheReason) {
    struct Case {
        const char* name;
        std::string text;
        std::string reason_prefix;
        bool whole = false;  // the reason is exactly the prefix
    };
    const Case cases[] = {
        {"empty text", "", "not valid JSON: "},
        {"only marks and blanks", "\xEF\xBB\xBF  \n", "not valid JSON: "},
        {"cut short", R"({"volume": 0.5)", "not valid JSON: "},
        {"trailing text", R"({"volume": 0.5} x)", "not valid JSON: "},
        {"number out of range", R"({"volume": 1e400})", "not valid JSON: "},
        {"too deep", std::string(200, '[') + std::string(200, ']'), "not valid JSON: recursion limit exceeded at line 1 column 128", true},
        {"an array", "[1, 2]", "the file does not hold a JSON object", true},
        {"an empty array", "[]", "the file does not hold a JSON object", true},
        {"a number", "42", "the file does not hold a JSON object", true},
        {"a string", "\"settings\"", "the file does not hold a JSON object", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_lenient<Sample>(c.text);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with(c.reason_prefix)) << read.error();
        if (c.whole) {
            EXPECT_EQ(read.error(), c.reason_prefix);
        } else {
            EXPECT_GT(read.error().size(), c.reason_prefix.size());
        }
    }
    EXPECT_EQ(read_lenient<ArrayForm>(R"({"n": 1})").error(), "this setting type has no object form");
    EXPECT_EQ(read_lenient<ArrayForm>("[4]").value().record.n, 4);
    EXPECT_EQ(read_lenient<BrokenDefaults>(R"({"n": "one"})").error(), "the defaults for this file do not load");
    EXPECT_EQ(read_lenient<BrokenDefaults>(R"({"n": 1})").value().record.n, 1);
}

TEST(ReadLenient, ParserMessageCarriesItsPosition) {
    struct Case {
        std::string text;
        std::string suffix;
    };
    const Case cases[] = {
        {"{\n  \"volume\": tru\n}", " at line 2 column 16"},  // the line break after "tru"
        {"{\"volume\": 0.5", " at line 1 column 14"},         // ran out
        {"", " at line 1 column 0"},
        {"{}\n\n  x", " at line 3 column 3"},
    };
    for (const Case& c : cases) {
        auto read = read_lenient<Sample>(c.text);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().ends_with(c.suffix)) << read.error();
        EXPECT_EQ(read.error().find("[json.exception"), std::string::npos) << read.error();
        EXPECT_EQ(read.error().find("parse error"), std::string::npos) << read.error();
    }
}

class LoadLenient : public ScratchDir {
protected:
    // The copies of the file kept beside it.
    std::vector<fs::path> copies_of(const fs::path& path) const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with(path.filename().string() + ".corrupt-")) out.push_back(e.path());
        return out;
    }
};

// A file the loader could not take whole costs one warning: it is kept beside itself and
// rewritten with what was read, so the next load reads it whole and says nothing.
TEST_F(LoadLenient, ReportsOnceAndRewritesWhatItKept) {
    struct Case {
        const char* name;
        std::string bytes;
        bool create;  // false: no file at all
        Sample expected;
        std::string message;  // after "<path>: "; empty when nothing is logged
        bool kept = false;    // a ".corrupt-*" copy holds the bytes
        bool rewritten = false;
    };
    const Case cases[] = {
        {"missing file", "", false, Sample{}, ""},
        // Not text at all: the defaults, silently; the file is kept aside and left alone.
        {"not UTF-8", "{\"listenDevice\": \"\xFF\", \"volume\": 0.1}", true, Sample{}, "", true},
        {"all good", R"({"volume": 0.1})", true, with([](Sample& s) { s.volume = 0.1f; }), ""},
        {"dropped entries", R"({"volume": "x", "presets": [1, null, 2, {}], "limiter": {"enabled": 1}})", true,
         with([](Sample& s) { s.presets = {1, 2}; }),
         "kept the rest of the file but dropped unreadable entries: limiter.enabled, presets[1], presets[3], volume", true,
         true},
        // Past the first few, dropped entries are counted, not named: a file of thousands
        // gives one short line.
        {"many dropped entries", "{\"presets\": [" + [] {
             std::string nulls = "null";
             for (int i = 1; i < 20; ++i) nulls += ", null";
             return nulls;
         }() + "]}",
         true, with([](Sample& s) { s.presets.clear(); }),
         "kept the rest of the file but dropped unreadable entries: presets[0], presets[1], presets[2], presets[3], "
         "presets[4] and 15 more (the file was kept as ",
         true, true},
        // An empty file holds nothing to keep aside: it is simply written.
        {"empty file", "", true, Sample{}, "not valid JSON: ", false, true},
        {"array file", "[]", true, Sample{}, "the file does not hold a JSON object; using defaults (the file was kept as ",
         true, true},
        {"nested too deep", "{\"volume\": " + std::string(200, '[') + std::string(200, ']') + "}", true, Sample{},
         "not valid JSON: recursion limit exceeded at line 1 column 138; using defaults (the file was kept as ", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / (std::string(c.name) + ".json");
        if (c.create) write_bytes(path, c.bytes);
        clear_log();

        EXPECT_EQ(load_lenient<Sample>(path), c.expected);

        const auto records = logged();
        if (c.message.empty()) {
            EXPECT_TRUE(records.empty());
        } else {
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].level, bnk::log::Level::Warn);
            EXPECT_EQ(records[0].target, "brannock_lib::settings::lenient");
            const std::string head = path.string() + ": " + c.message;
            EXPECT_TRUE(records[0].message.starts_with(head)) << records[0].message;
        }
        if (!c.create) {
            EXPECT_FALSE(fs::exists(path));
            continue;
        }
        const auto copies = copies_of(path);
        ASSERT_EQ(copies.size(), c.kept ? 1u : 0u);
        if (c.kept) {
            EXPECT_EQ(read_bytes(copies[0]), c.bytes);
        }
        if (!c.rewritten) {
            EXPECT_EQ(read_bytes(path), c.bytes);
            continue;
        }
        // What was read is the file now, and it reads whole: the next load costs nothing.
        const auto again = read_lenient<Sample>(read_bytes(path));
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(again->dropped.empty());
        EXPECT_EQ(again->record, c.expected);
        clear_log();
        EXPECT_EQ(load_lenient<Sample>(path), c.expected);
        EXPECT_TRUE(logged().empty());
        EXPECT_EQ(copies_of(path).size(), copies.size());
    }
    for (const auto& e : fs::directory_iterator(dir)) EXPECT_FALSE(e.path().string().ends_with("tmp")) << e.path();
}

// A file only its owner may read keeps being so when it is rewritten; the unknown
// entries go into the rewritten file too.
TEST_F(LoadLenient, TheRewriteKeepsTheOwnersModeAndTheUnknownEntries) {
    const fs::path path = dir / "private.json";
    write_bytes(path, R"({"volume": "x", "future": {"a": 1}})");
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    clear_log();
    EXPECT_EQ(load_lenient<Sample>(path), Sample{});
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const json v = json::parse(read_bytes(path));
    EXPECT_EQ(v["future"], json({{"a", 1}}));
    EXPECT_EQ(v["volume"], 0.8f);
}

// A key this version does not know survives the saves that follow the load, named
// once in the log; once someone else replaces the file, its own content counts.
TEST_F(LoadLenient, UnknownKeysAreKeptByTheNextSaves) {
    const fs::path path = dir / "sample.json";
    write_bytes(path, R"({"volume": 0.5, "volumme": 0.25, "limiter": {"enabled": false, "knee": {"db": 3}}})");
    clear_log();
    Sample s = load_lenient<Sample>(path);
    EXPECT_EQ(s.volume, 0.5f);
    {
        const auto records = logged();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, bnk::log::Level::Warn);
        EXPECT_EQ(records[0].target, "brannock_lib::settings::lenient");
        EXPECT_EQ(records[0].message,
                  path.string() + ": kept entries that this version does not know, as they are: limiter.knee, volumme");
    }

    // Saved twice: both saves carry the keys, after the record's own members.
    for (float volume : {0.75f, 0.125f}) {
        s.volume = volume;
        ASSERT_TRUE(write_json_atomically(path, sample_value(s)));
        const json saved = json::parse(read_bytes(path));
        EXPECT_EQ(saved["volumme"], 0.25);
        EXPECT_EQ(saved["limiter"]["knee"], json({{"db", 3}}));
        EXPECT_EQ(saved["volume"], volume);
    }
    const std::string text = read_bytes(path);
    EXPECT_TRUE(text.ends_with("\n  \"volume\": 0.125,\n  \"volumme\": 0.25\n}")) << text;
    EXPECT_NE(text.find("\"enabled\": false,\n    \"knee\": {\n      \"db\": 3\n    }\n  },"), std::string::npos) << text;

    // Loading what was saved names nothing again.
    clear_log();
    EXPECT_EQ(load_lenient<Sample>(path).volume, 0.125f);
    EXPECT_TRUE(logged().empty());

    // A record that comes to know the key writes its own value.
    ASSERT_TRUE(write_json_atomically(path, json{{"volume", 0.5}, {"volumme", "own"}}));
    EXPECT_EQ(json::parse(read_bytes(path))["volumme"], "own");

    // Replaced by someone else: the next save writes only the record.
    write_bytes(path, R"({"volume": 0.5})");
    ASSERT_TRUE(write_json_atomically(path, sample_value(Sample{})));
    EXPECT_FALSE(json::parse(read_bytes(path)).contains("volumme"));
    // A file of the same path loaded without unknown keys forgets them as well.
    write_bytes(path, R"({"volumme": 1})");
    (void)load_lenient<Sample>(path);
    write_bytes(path, R"({"volume": 0.5})");
    (void)load_lenient<Sample>(path);
    ASSERT_TRUE(write_json_atomically(path, sample_value(Sample{})));
    EXPECT_FALSE(json::parse(read_bytes(path)).contains("volumme"));
}

// A file of thousands of keys this version does not know names a few of them and counts
// the rest, in one short line.
TEST_F(LoadLenient, ManyUnknownKeysGiveOneShortLine) {
    const fs::path path = dir / "future.json";
    json v = {{"volume", 0.5}};
    for (int k = 0; k < 20000; ++k) v[fmt::format("k{:05}", k)] = k;
    write_bytes(path, v.dump());
    clear_log();
    EXPECT_EQ(load_lenient<Sample>(path).volume, 0.5f);
    const auto records = logged();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, path.string() + ": kept entries that this version does not know, as they are: "
                                                  "k00000, k00001, k00002, k00003, k00004 and 19995 more");
}

// A key longer than any version writes (over 1 KB) is damage, not an unknown entry: the
// file is kept beside itself and rewritten without it, once, in a line that quotes it
// short; a key of 1 KB is still an entry kept for the next saves.
TEST_F(LoadLenient, AKeyLongerThanAnyVersionWritesIsDamage) {
    const fs::path path = dir / "sample.json";
    const std::string kept(1024, 'a'), damage(1025, 'b');
    json v = {{"volume", 0.5}, {kept, 1}, {damage, 2}, {"limiter", {{"enabled", false}, {damage, 3}}}};
    write_bytes(path, v.dump());
    clear_log();
    EXPECT_EQ(load_lenient<Sample>(path).volume, 0.5f);
    const std::string cut = std::string(80, 'b') + "\u2026";
    std::vector<std::string> warnings;
    for (const auto& r : logged()) warnings.push_back(r.message);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[1].substr(0, warnings[1].find(" (the file")),
              path.string() + ": kept the rest of the file but dropped unreadable entries: " + cut + ", limiter." + cut);
    EXPECT_LT(warnings[0].size(), 1000u);
    EXPECT_EQ(copies_of(path).size(), 1u);
    const json now = json::parse(read_bytes(path));
    EXPECT_EQ(now[kept], 1);
    EXPECT_FALSE(now.contains(damage));
    EXPECT_FALSE(now["limiter"].contains(damage));
    EXPECT_EQ(now["limiter"]["enabled"], false);
    // Settled: the next load drops nothing.
    clear_log();
    EXPECT_EQ(load_lenient<Sample>(path).volume, 0.5f);
    for (const auto& r : logged()) EXPECT_EQ(r.message.find("dropped"), std::string::npos) << r.message;
    EXPECT_EQ(copies_of(path).size(), 1u);
}

}  // namespace
}  // namespace bnk::settings::test
