// Writing from the same descriptors the reader uses: key order, number text, omitted
// optionals and empty lists, read-only fields, and what is written reads back as the same record.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <limits>

#include "json/reader_kept.hpp"
#include "sample.hpp"

namespace {

namespace bj = bnk::json;

struct Tagged {
    std::string id;
    std::optional<std::string> note;  // left out when none
    std::optional<float> gain;        // null when none
    std::uint32_t legacy = 7;         // read from old files, never written
    std::vector<std::string> tags;    // left out when empty
    bool operator==(const Tagged&) const = default;
};

const bj::RecordDesc<Tagged>& record_descriptor(std::type_identity<Tagged>) {
    using P = bj::Presence;
    static const bj::FieldDesc<Tagged> f[] = {
        bj::field<&Tagged::id>("id", P::Required),
        bj::field<&Tagged::note>("note", P::Defaulted, bj::Omit::WhenNone),
        bj::field<&Tagged::gain>("gain", P::Defaulted),
        bj::field<&Tagged::tags>("tags", P::Defaulted, bj::Omit::WhenEmpty),
        bj::read_only_field<&Tagged::legacy>("legacy", P::Defaulted),
    };
    static const bj::RecordDesc<Tagged> d{"struct Tagged", "", [] { return Tagged{}; }, f};
    return d;
}

// Read from an object alone.
struct Strict {
    std::uint32_t n = 0;
    std::string name;
    float level = 1.0f;
    bool operator==(const Strict&) const = default;
};

const bj::RecordDesc<Strict>& record_descriptor(std::type_identity<Strict>) {
    using P = bj::Presence;
    static const bj::FieldDesc<Strict> f[] = {
        bj::field<&Strict::n>("n", P::Required),
        bj::field<&Strict::name>("name", P::Required),
        bj::field<&Strict::level>("level", P::Defaulted),
    };
    static const bj::RecordDesc<Strict> d{"struct Strict", "", [] { return Strict{}; }, f, bj::Forms::ObjectOnly};
    return d;
}

// Read from an object alone, its members in the order the input holds them.
struct AsGiven {
    std::uint32_t n = 0;
    std::string name;
    float level = 1.0f;
    bool operator==(const AsGiven&) const = default;
};

const bj::RecordDesc<AsGiven>& record_descriptor(std::type_identity<AsGiven>) {
    using P = bj::Presence;
    static const bj::FieldDesc<AsGiven> f[] = {
        bj::field<&AsGiven::n>("n", P::Required),
        bj::field<&AsGiven::name>("name", P::Required),
        bj::field<&AsGiven::level>("level", P::Defaulted),
    };
    static const bj::RecordDesc<AsGiven> d{"struct AsGiven", "", [] { return AsGiven{}; }, f,
                                           bj::Forms::ObjectAsGiven};
    return d;
}

template <class R>
R read_back_text(const std::string& text) {
    auto r = bj::read_text_document<R>(text, [](bj::TextReader& t) { return bj::Codec<R>::text(t); });
    EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
    return r ? *r : R{};
}

TEST(JsonRecordWrite, KeysInDescriptorOrderWithTheNumberRule) {
    sample::Outer o;
    o.flag = true;
    o.name = "mic";
    o.count = 200;
    o.inner = {true, 0.1f};
    o.list = {{false, 2.0f}, {true, 1e-7f}};
    o.values = {0.3f, -0.0f};
    o.offset = -12;
    EXPECT_EQ(bj::record_text(o, bj::Layout::Compact),
              R"({"flag":true,"name":"mic","count":200,"inner":{"on":true,"level":0.1},)"
              R"("list":[{"on":false,"level":2.0},{"on":true,"level":1e-7}],"values":[0.3,-0.0],"offset":-12})");
    EXPECT_EQ(bj::record_text(sample::Outer{}, bj::Layout::Pretty),
              "{\n  \"flag\": false,\n  \"name\": null,\n  \"count\": 2,\n  \"inner\": {\n    \"on\": false,\n"
              "    \"level\": 0.5\n  },\n  \"list\": [],\n  \"values\": [],\n  \"offset\": 0\n}");
}

TEST(JsonRecordWrite, EveryFormReadsBackAsTheSameRecord) {
    sample::Outer filled;
    filled.flag = true;
    filled.name = "a \"quoted\"\nname";
    filled.count = 255;
    filled.inner = {true, 3.4028235e38f};
    filled.list = {{true, -1.5f}};
    filled.values = {1.0f / 3.0f, 123456789.0f};
    filled.offset = std::numeric_limits<std::int32_t>::min();
    for (const sample::Outer& o : {sample::Outer{}, filled}) {
        for (auto layout : {bj::Layout::Compact, bj::Layout::Pretty})
            EXPECT_EQ(read_back_text<sample::Outer>(bj::record_text(o, layout)), o);
        const nlohmann::json tree = bj::record_tree(o);
        auto from_tree = sample::read_value(tree);
        ASSERT_TRUE(from_tree.has_value()) << from_tree.error();
        EXPECT_EQ(*from_tree, o);
    }
}

TEST(JsonRecordWrite, OmittedOptionalsAndReadOnlyFields) {
    struct Case {
        Tagged rec;
        std::string text;
    };
    const Case cases[] = {
        {{"x", std::nullopt, std::nullopt, 7}, R"({"id":"x","gain":null})"},
        {{"x", "hello", 0.25f, 7}, R"({"id":"x","note":"hello","gain":0.25})"},
        {{"x", "", std::nullopt, 99}, R"({"id":"x","note":"","gain":null})"},
        {{"x", std::nullopt, 1.0f, 7, {"a", ""}}, R"({"id":"x","gain":1.0,"tags":["a",""]})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bj::record_text(c.rec, bj::Layout::Compact), c.text);
        EXPECT_EQ(bj::record_tree(c.rec), nlohmann::json::parse(c.text));
        Tagged expected = c.rec;
        expected.legacy = 7;  // never written, so the default comes back
        EXPECT_EQ(read_back_text<Tagged>(c.text), expected);
    }
    // An old file's read-only field is still read.
    EXPECT_EQ(read_back_text<Tagged>(R"({"id":"y","legacy":3})").legacy, 3u);
}

// A list kept element by element: what reads stays, the record hears of each element
// left out (or of a value that is no list), and the record itself still reads.
struct Kept {
    std::vector<Strict> items;
    std::vector<std::size_t> skipped;
    bool operator==(const Kept&) const = default;
};

void kept_skipped(Kept& k, std::size_t i) { k.skipped.push_back(i); }

const bj::RecordDesc<Kept>& record_descriptor(std::type_identity<Kept>) {
    static const bj::FieldDesc<Kept> f[] = {
        bj::kept_field<&Kept::items, &kept_skipped>("items", bj::Presence::Required, bj::Omit::WhenEmpty),
    };
    static const bj::RecordDesc<Kept> d{"struct Kept", "", [] { return Kept{}; }, f, bj::Forms::ObjectOnly};
    return d;
}

TEST(JsonRecordRead, KeptListsLeaveOutWhatDoesNotRead) {
    struct Case {
        const char* text;
        std::vector<Strict> items;
        std::vector<std::size_t> skipped;
    };
    const Case cases[] = {
        {R"({"items":[{"n":1,"name":"a"},{"n":-1,"name":"b"},7,{"n":2,"name":"c","level":0.5}]})",
         {{1, "a", 1.0f}, {2, "c", 0.5f}},
         {1, 2}},
        {R"({"items":{"n":1}})", {}, {bj::kNotAList}},
        {R"({"items":[]})", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = bj::Codec<Kept>::value(nlohmann::json::parse(c.text));
        auto t = bj::read_text_document<Kept>(c.text, [](bj::TextReader& r) { return bj::Codec<Kept>::text(r); });
        ASSERT_TRUE(v) << v.error().message();
        ASSERT_TRUE(t) << t.error().text();
        EXPECT_EQ(v->items, c.items);
        EXPECT_EQ(v->skipped, c.skipped);
        EXPECT_EQ(*t, *v);
    }
    // Malformed text is still a fault.
    EXPECT_FALSE(bj::read_text_document<Kept>(R"({"items":[1,}])", [](bj::TextReader& r) { return bj::Codec<Kept>::text(r); }));
    // Written: the kept elements only, the list left out when empty (and then not
    // required of the record that wrote it).
    Kept k{{{3, "x", 1.0f}}, {0}};
    EXPECT_EQ(bj::record_text(k, bj::Layout::Compact), R"({"items":[{"n":3,"name":"x","level":1.0}]})");
    EXPECT_EQ(bj::record_text(Kept{}, bj::Layout::Compact), "{}");
    EXPECT_EQ(bj::Codec<Kept>::value(nlohmann::json::object()).value(), Kept{});
}

// An object-only record refuses the sequence form in both forms, and its value form
// names the first fault in field order, whatever order the tree keeps its keys in.
TEST(JsonRecordRead, ObjectOnlyRecords) {
    struct Case {
        const char* text;
        const char* error;  // empty: reads
    };
    const Case cases[] = {
        {R"({"name":"a","n":2})", ""},
        {R"({"n":1,"name":"b","level":0.5,"other":[1]})", ""},
        {R"([1,"a"])", "invalid type: sequence, expected struct Strict"},
        {R"("x")", "invalid type: string \"x\", expected struct Strict"},
        {R"({"name":"a"})", "missing field `n`"},
        // "level" sorts before "n": the fault of "n", first in field order, is named.
        {R"({"level":"loud","n":-1,"name":"a"})", "invalid value: integer `-1`, expected u32"},
        {R"({"level":"loud","n":1})", "missing field `name`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto tree = nlohmann::json::parse(c.text);
        auto v = bj::Codec<Strict>::value(tree);
        auto t = bj::read_text_document<Strict>(c.text, [](bj::TextReader& r) { return bj::Codec<Strict>::text(r); });
        if (*c.error == '\0') {
            ASSERT_TRUE(v) << v.error().message();
            ASSERT_TRUE(t) << t.error().text();
            EXPECT_EQ(*v, *t);
            continue;
        }
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().message(), c.error);
        EXPECT_FALSE(t);
    }
}

// A record read as given refuses the sequence form too, but reads an object's members in
// the input's order (a tree's keys sort), faults first and missing members after them.
TEST(JsonRecordRead, ObjectAsGivenRecords) {
    struct Case {
        const char* text;
        const char* value_error;  // empty: reads
        const char* text_error;   // the text form's message without its position
    };
    const Case cases[] = {
        {R"({"name":"a","n":2,"other":{"x":[1]}})", "", ""},
        {R"([1,"a"])", "invalid type: sequence, expected struct AsGiven",
         "invalid type: sequence, expected struct AsGiven"},
        {R"({"name":"a"})", "missing field `n`", "missing field `n`"},
        // "level" sorts before "n" in the tree; the text meets "n" first.
        {R"({"n":-1,"level":"loud","name":"a"})", "invalid type: string \"loud\", expected f32",
         "invalid value: integer `-1`, expected u32"},
        {R"({"n":1,"level":"loud"})", "invalid type: string \"loud\", expected f32",
         "invalid type: string \"loud\", expected f32"},
        {R"({"n":1,"n":2,"name":"a"})", "", "duplicate field `n`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto tree = nlohmann::json::parse(c.text);
        auto v = bj::Codec<AsGiven>::value(tree);
        auto t = bj::read_text_document<AsGiven>(c.text, [](bj::TextReader& r) { return bj::Codec<AsGiven>::text(r); });
        if (*c.value_error == '\0') {
            ASSERT_TRUE(v) << v.error().message();
        } else {
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().message(), c.value_error);
        }
        if (*c.text_error == '\0') {
            ASSERT_TRUE(t) << t.error().text();
            EXPECT_EQ(*v, *t);
        } else {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().message(), c.text_error);
        }
    }
}

}  // namespace
