#include "json/writer.hpp"

#include "json/record_forms.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>

using bnk::json::f32_text;
using bnk::json::Layout;
using bnk::json::Writer;

TEST(FloatText, Table) {
    struct Case {
        float v;
        const char* text;
    };
    const Case cases[] = {
        {0.1f, "0.1"},
        {80.0f, "80.0"},
        {3.0f, "3.0"},
        {0.7f, "0.7"},
        {1.5f, "1.5"},
        {-12.25f, "-12.25"},
        {100.0f, "100.0"},
        {20000.0f, "20000.0"},
        {0.5f, "0.5"},
        {1e-6f, "0.000001"},
        {1e12f, "1000000000000.0"},
        {1e-7f, "1e-7"},
        {1.5e13f, "1.5e+13"},
        {3.4028235e38f, "3.4028235e+38"},
        {1e-45f, "1e-45"},
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::quiet_NaN(), "null"},
        // Subnormals: the least, a middle one, the largest; then the least normal.
        {-1e-45f, "-1e-45"},
        {3e-39f, "3e-39"},
        {1.1754942e-38f, "1.1754942e-38"},
        {1.1754944e-38f, "1.1754944e-38"},
        // Either side of the switch between the plain and the exponent forms.
        {0x1.0c6f78p-20f, "9.999999e-7"},
        {0.000001234f, "0.000001234"},
        {-0.000025f, "-0.000025"},
        {-1.2345679e-7f, "-1.2345679e-7"},
        {0x1.2309ccp+43f, "9999999000000.0"},
        {-0x1.2309ccp+43f, "-9999999000000.0"},
        // Digits split by the point, or padded with zeros before it.
        {123456.79f, "123456.79"},
        {16777216.0f, "16777216.0"},
        {1e10f, "10000000000.0"},
        {1.0f, "1.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(f32_text(c.v), c.text) << "value " << c.v;
}

TEST(FloatText, RoundTripsEveryDigitCount) {
    // Random-ish floats over many magnitudes must read back bit-exactly.
    unsigned seed = 12345;
    for (int i = 0; i < 20000; ++i) {
        seed = seed * 1103515245u + 12345u;
        std::uint32_t bits = seed;
        float v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        const std::string t = f32_text(v);
        EXPECT_EQ(std::strtof(t.c_str(), nullptr), v) << t;
    }
}

TEST(Writer, CompactAndPrettyLayouts) {
    auto fill = [](Writer& w) {
        w.begin_object()
            .key("a").f32(3.0f)
            .key("empty").begin_object().end_object()
            .key("list").begin_array().u64(1).i64(-2).end_array()
            .key("none").begin_array().end_array()
            .key("name").opt_str(std::nullopt)
            .key("s").str("q\"\\\x1b\n/é")
            .end_object();
    };
    Writer c(Layout::Compact);
    fill(c);
    EXPECT_EQ(c.text(), R"({"a":3.0,"empty":{},"list":[1,-2],"none":[],"name":null,"s":"q\"\\\u001b\n/é"})");
    Writer p(Layout::Pretty);
    fill(p);
    EXPECT_EQ(p.text(),
              "{\n  \"a\": 3.0,\n  \"empty\": {},\n  \"list\": [\n    1,\n    -2\n  ],\n  \"none\": [],\n"
              "  \"name\": null,\n  \"s\": \"q\\\"\\\\\\u001b\\n/é\"\n}");
}

TEST(Writer, PrettyMatchesTreeDumpLayout) {
    const auto tree = nlohmann::json::parse(R"({"b":[1,{"c":[]}],"a":{"x":true}})");
    EXPECT_EQ(bnk::json::dump(tree, Layout::Pretty), tree.dump(2));
    EXPECT_EQ(bnk::json::dump(tree, Layout::Compact), tree.dump());
}

TEST(TreeWriter, WidensFloatsAndSortsKeys) {
    bnk::json::TreeWriter t;
    t.begin_object()
        .key("z").f32(0.1f)
        .key("a").begin_array().f32(std::nanf("")).i64(-1).i64(0).end_array()
        .key("m").begin_object().key("k").str("v").end_object()
        .end_object();
    const auto tree = t.take();
    EXPECT_EQ(tree.dump(), R"({"a":[null,-1,0],"m":{"k":"v"},"z":0.10000000149011612})");
    EXPECT_TRUE(tree["a"][2].is_number_unsigned());
    EXPECT_TRUE(tree["a"][1].is_number_integer());
}

// Doubles are written as the tree's own dump writes them; a tree of floats held as their
// text reads back equals the text parsed, number for number.
TEST(TreeWriter, DoublesAsDumpedAndFloatsAsTheirTextReadsBack) {
    const double doubles[] = {0.0, -0.0, 1.0, -2.5, 0.1, 1e21, 1e-7, 123456789012345678.0, 5e-324,
                              1.7976931348623157e308, static_cast<double>(0.1f)};
    for (double d : doubles) {
        bnk::json::Writer w;
        w.f64(d);
        EXPECT_EQ(w.take(), nlohmann::json(d).dump()) << d;
    }
    const float floats[] = {0.1f, -0.0f, 0.0f, 1.0f, 3.4e38f, 1e-45f, 1.17549435e-38f, 16777216.0f, 1e10f, -48000.5f,
                            std::nanf(""), 0.333333343f};
    for (float f : floats) {
        bnk::json::Writer text;
        text.begin_array().f32(f).end_array();
        bnk::json::TreeWriter tree(bnk::json::F32Tree::AsText);
        tree.begin_array().f32(f).end_array();
        const auto parsed = nlohmann::json::parse(text.take());
        const auto built = tree.take();
        EXPECT_EQ(built, parsed) << f;
        EXPECT_EQ(built.dump(), parsed.dump()) << f;
    }
}

// Containers are built in place inside their parents: lists of objects of lists, empty
// ones, a long key, a key written twice (the later value stands), a bare root value.
TEST(TreeWriter, BuildsTheTreeTheTextWriterWrites) {
    const std::string long_key(40, 'k');
    const auto write = [&](auto& w) {
        w.begin_object()
            .key("list").begin_array()
                .begin_object().key("x").begin_array().u64(1).begin_array().end_array().end_array().end_object()
                .begin_object().end_object()
                .begin_array().begin_object().key("y").null().end_object().end_array()
            .end_array()
            .key(long_key).str("long")
            .key("twice").u64(1)
            .key("twice").begin_object().key("z").boolean(true).end_object()
            .key("empty").begin_object().end_object()
            .end_object();
    };
    bnk::json::Writer text;
    write(text);
    bnk::json::TreeWriter tree;
    write(tree);
    const auto built = tree.take();
    EXPECT_EQ(built, nlohmann::json::parse(text.take()));
    EXPECT_EQ(built["twice"], nlohmann::json::parse(R"({"z": true})"));
    bnk::json::TreeWriter bare;
    bare.str("alone");
    EXPECT_EQ(bare.take(), "alone");
}

// The tree text writer writes what the TreeWriter's tree dumps to, call for call: keys
// out of order at every depth (the escaped form of a key sorts otherwise than its bytes),
// bytes past ASCII after all of it, a key written twice (the later value stands, where
// the key sorts), widened floats with their signs and nulls, trees put in whole.
TEST(TreeTextWriter, WritesTheTreesDump) {
    using Calls = std::function<void(Writer&, bnk::json::TreeWriter&)>;
    // The same calls on both writers.
    const auto both = [](auto write) -> Calls {
        return [write](Writer& text, bnk::json::TreeWriter& tree) {
            write(text);
            write(tree);
        };
    };
    const std::string cases_long_key(40, 'k');
    const std::vector<std::pair<const char*, Calls>> cases = {
        {"keys out of order, nested", both([](auto& w) {
             w.begin_object()
                 .key("z").begin_object().key("y").u64(1).key("b").begin_array().begin_object()
                 .key("q").null().key("p").boolean(false).end_object().end_array().end_object()
                 .key("a").i64(-3)
                 .key("m").begin_object().end_object()
                 .end_object();
         })},
        {"escapes and bytes past ASCII", both([](auto& w) {
             w.begin_object()
                 .key("a ").u64(1).key("a\n").u64(2).key("a\"").u64(3).key("\xc3\xa9").u64(4).key("a\x01").u64(5)
                 .key("").str("empty key")
                 .end_object();
         })},
        {"a key twice", both([&](auto& w) {
             w.begin_object()
                 .key("twice").u64(1).key(cases_long_key).str("long").key("a").u64(0)
                 .key("twice").begin_object().key("z").boolean(true).key("c").f32(0.5f).end_object()
                 .key("b").u64(2)
                 .end_object();
         })},
        {"floats", both([](auto& w) {
             w.begin_array()
                 .f32(0.1f).f32(-0.0f).f32(0.0f).f32(std::nanf("")).f32(1e-45f).f32(3.4e38f).f32(-48000.5f)
                 .f64(0.1).f64(-0.0).f64(std::numeric_limits<double>::infinity())
                 .f32_list({0.7f, 1e10f})
                 .end_array();
         })},
        {"integers and texts", both([](auto& w) {
             w.begin_object()
                 .key("u").u64(std::numeric_limits<std::uint64_t>::max()).key("i").i64(std::numeric_limits<std::int64_t>::min())
                 .key("s").str("q\"\\\x1b\n/").key("o").opt_str(std::nullopt).key("n").opt_str("x")
                 .end_object();
         })},
        {"trees put in", both([](auto& w) {
             w.begin_object()
                 .key("tree").value(nlohmann::json::parse(R"({"b":[1,-2,2.5,{"d":null,"c":"x"}],"a":{}})"))
                 .key("after").value(nlohmann::json("text"))
                 .end_object();
         })},
        {"a bare value", both([](auto& w) { w.f32(0.3f); })},
    };
    for (const auto& [name, calls] : cases) {
        Writer text = Writer::tree_text();
        bnk::json::TreeWriter tree;
        calls(text, tree);
        EXPECT_EQ(text.take(), bnk::json::dump(tree.take(), Layout::Compact)) << name;
    }
    // Floats held as their text reads back, from where the writer is told so.
    Writer text = Writer::tree_text();
    bnk::json::TreeWriter tree(bnk::json::F32Tree::AsText);
    const auto floats = [](auto& w) { w.f32(0.1f).f32(1e-6f).f32(-0.0f).f32(std::nanf("")).f32(0.333333343f); };
    text.begin_array();
    EXPECT_EQ(text.tree_floats(bnk::json::F32Tree::AsText), bnk::json::F32Tree::Exact);
    floats(text);
    text.end_array();
    tree.begin_array();
    floats(tree);
    tree.end_array();
    EXPECT_EQ(text.take(), bnk::json::dump(tree.take(), Layout::Compact));
}

// Files once dumped by nlohmann with U+FFFD for bad UTF-8 keep their bytes: whatever
// the bytes (cut sequences, overlong forms, surrogates, stray continuations, a cut
// sequence before a quote, an escape or the end), in keys and strings, the Writer's text
// with replace_bad_utf8 is nlohmann's replacing dump.
TEST(Writer, BadUtf8IsReplacedAsNlohmannReplacesIt) {
    const std::string texts[] = {
        "plain", "\xc3\xa9t\xc3\xa9",  "a\xff" "b",       "\xe2\x82",      "\xe2\x82" "A",  "\xe2\x82\n",
        "\xc0\xaf",  "\xed\xa0\x80",     "\xf4\x90\x80\x80", "\x80\x80\x80", "\xf0\x9f\x98",  "\xf0\x9f\x98\x80\xf0",
        "\xe2\x28\xa1", "q\"\xe2\"",     "\xc3\xa9\xe2\x82\xc3\xa9", "\xfe\xfe\xc3",  "x\xe0\x80\x80y",
    };
    for (const auto& t : texts) {
        for (const Layout layout : {Layout::Compact, Layout::Pretty}) {
            Writer w(layout);
            w.begin_object().key(t).str(t).key("list").begin_array().str(t).str("ok").end_array().end_object();
            nlohmann::ordered_json want;
            want[t] = t;
            want["list"] = {t, "ok"};
            EXPECT_EQ(bnk::json::replace_bad_utf8(w.take()),
                      want.dump(layout == Layout::Pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace))
                << t;
        }
    }
}

namespace {

struct Widened {
    float level = 0.0f;
    bool seen = false;
};

const bnk::json::RecordDesc<Widened>& record_descriptor(std::type_identity<Widened>) {
    static const bnk::json::FieldDesc<Widened> fields[] = {
        bnk::json::field<&Widened::level, bnk::json::WideF32>("level", bnk::json::Presence::Required),
        bnk::json::write_only_field<&Widened::seen>("seen"),
    };
    static const bnk::json::RecordDesc<Widened> desc{"struct Widened", "", [] { return Widened{}; }, fields,
                                                     bnk::json::Forms::ObjectOnly};
    return desc;
}

// Fields out of key order, one left out while empty, members kept from a newer version.
struct Unordered {
    std::string zeta = "z";
    float alpha = 0.1f;
    std::optional<std::string> middle;
    std::vector<Widened> list{Widened{0.5f, true}, Widened{-0.0f, false}};
    nlohmann::json kept;
};

const bnk::json::RecordDesc<Unordered>& record_descriptor(std::type_identity<Unordered>) {
    static const bnk::json::FieldDesc<Unordered> fields[] = {
        bnk::json::field<&Unordered::zeta>("zeta", bnk::json::Presence::Defaulted),
        bnk::json::field<&Unordered::alpha>("alpha", bnk::json::Presence::Defaulted),
        bnk::json::field<&Unordered::middle>("middle", bnk::json::Presence::Defaulted, bnk::json::Omit::WhenNone),
        bnk::json::field<&Unordered::list>("list", bnk::json::Presence::Defaulted),
    };
    static const bnk::json::RecordDesc<Unordered> desc{"struct Unordered", "", [] { return Unordered{}; }, fields,
                                                       bnk::json::Forms::ObjectOnly, {}, &Unordered::kept};
    return desc;
}

}  // namespace

// A record written by the tree text writer is the dump of its tree: fields in key order,
// the left-out one left out, kept members among them where their keys sort.
TEST(TreeTextWriter, WritesARecordsTree) {
    Unordered with;
    with.middle = "m";
    with.kept = nlohmann::json::parse(R"({"beta":1,"omega":[2],"aa":{"y":1,"x":2}})");
    for (const Unordered& rec : {Unordered{}, with}) {
        Writer text = Writer::tree_text();
        bnk::json::Codec<Unordered>::write(text, rec);
        EXPECT_EQ(text.take(), bnk::json::dump(bnk::json::record_tree(rec), Layout::Compact));
    }
}

// The widened float writes the double of its exact value in both writers; a written-only
// member is written, and whatever the text holds there the record still reads.
TEST(RecordForms, WidenedFloatAndAWrittenOnlyMember) {
    const Widened w{0.1f, true};
    EXPECT_EQ(bnk::json::record_text(w, Layout::Compact), R"({"level":0.10000000149011612,"seen":true})");
    EXPECT_EQ(bnk::json::record_tree(w).dump(), R"({"level":0.10000000149011612,"seen":true})");
    EXPECT_EQ(bnk::json::record_text(Widened{std::nanf(""), false}, Layout::Compact), R"({"level":null,"seen":false})");
    for (const char* text : {R"({"level":0.5,"seen":"yes"})", R"({"seen":[1,{}],"level":0.5})", R"({"level":0.5})"}) {
        const auto tree = bnk::json::Codec<Widened>::value(nlohmann::json::parse(text));
        const auto streamed = bnk::json::read_text_document<Widened>(
            text, [](bnk::json::TextReader& r) { return bnk::json::Codec<Widened>::text(r); });
        for (const auto* back : {&tree, &streamed}) {
            ASSERT_TRUE(*back) << text;
            EXPECT_EQ((*back)->level, 0.5f);
            EXPECT_FALSE((*back)->seen) << text;
        }
    }
}
