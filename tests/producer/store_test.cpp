// The producer's settings file and action log as they read back.
#include <gmock/gmock.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "harness/harness.hpp"
#include "producer/action_log.hpp"
#include "producer/producer.hpp"
#include "producer/settings.hpp"

namespace bnk::producer {
namespace {

// One row of the settings table: the text to parse and the complete result expected from it. Each
// row spells out all six values, so a key the text leaves out must come back as its default (20,
// 240, 1024, -16, true, true), not as zero.
struct SettingsCase {
    const char* name;
    std::string text;
    // Expected values when the text is usable.
    std::uint32_t interval, calls, tokens;
    float lufs;
    bool noise, plosives;
};

// Each entry is judged by itself: a value of the wrong kind gives that entry its default, while a
// number of the right kind outside its range moves to the nearest limit. So an interval of 5
// becomes 10, but -1 and 45.5 become the default 20, and the other keys in the same text still
// count.
TEST(ProducerSettingsFile, UsableTextsReadLenientlyAndSanitised) {
    const std::string bom = "\xEF\xBB\xBF";
    const SettingsCase cases[] = {
        {"empty object", "{}", 20, 240, 1024, -16, true, true},
        {"byte-order marks", bom + bom + R"({"slowIntervalS": 30})", 30, 240, 1024, -16, true, true},
        {"out of range", R"({"slowIntervalS": 5, "targetLufs": -30, "callsPerHourCap": 0, "maxTokensPerCall": 100000})",
         10, 1, 4096, -24, true, true},
        {"fraction drops one entry", R"({"slowIntervalS": 45.5, "targetLufs": -14})", 20, 240, 1024, -14, true, true},
        {"negative drops one entry", R"({"slowIntervalS": -1, "callsPerHourCap": 7})", 20, 7, 1024, -16, true, true},
        {"one bad flag", R"({"auto": {"noise": false, "plosives": "yes"}})", 20, 240, 1024, -16, false, true},
        {"null is not a value", R"({"auto": {"noise": null}, "targetLufs": null})", 20, 240, 1024, -16, true, true},
        {"huge float", R"({"targetLufs": 1e300})", 20, 240, 1024, -16, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = parse_settings_text(c.text);
        ASSERT_TRUE(s.has_value()) << s.error();
        EXPECT_EQ(s->slowIntervalS, c.interval);
        EXPECT_EQ(s->callsPerHourCap, c.calls);
        EXPECT_EQ(s->maxTokensPerCall, c.tokens);
        EXPECT_FLOAT_EQ(s->targetLufs, c.lufs);
        EXPECT_EQ(s->autoFlags.noise, c.noise);
        EXPECT_EQ(s->autoFlags.plosives, c.plosives);
        // No row's text names this flag, so it has to keep its default.
        EXPECT_TRUE(s->autoFlags.headroom);
    }
}

TEST(ProducerSettingsFile, UnusableTextsGiveTheReason) {
    const std::pair<std::string, std::string> cases[] = {
        {"[1, 2]", "the file does not hold a JSON object"},
        {"true", "the file does not hold a JSON object"},
        {R"({"slowIntervalS": 3)", "not valid JSON: "},
    };
    for (const auto& [text, reason] : cases) {
        SCOPED_TRACE(text);
        auto s = parse_settings_text(text);
        ASSERT_FALSE(s.has_value());
        // Only the start is compared, so the parser's own detail may follow the colon.
        EXPECT_THAT(s.error(), testing::StartsWith(reason));
    }
}

TEST(ProducerSettingsFile, FileTextKeepsKeyOrderAndReadsBack) {
    ProducerSettings s;
    s.autoFlags.sibilance = false;
    s.slowIntervalS = 45;
    const std::string text = settings_file_text(s);
    // Sorted keys would put "headroom" ahead of "noise", so this start shows that the keys stay in
    // their written order, with two spaces of indent a level.
    EXPECT_THAT(text, testing::StartsWith("{\n  \"auto\": {\n    \"noise\": true,\n    \"sibilance\": false,"));
    EXPECT_LT(text.find("\"slowEnabled\""), text.find("\"maxTokensPerCall\""));
    auto back = parse_settings_text(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
}

// Builds one log line without its newline. `extra` lands just before the closing brace, so it must
// be empty or start with a comma, as in `,"undoOf":9`. The line is always written with applied
// true.
std::string line(std::uint64_t id, std::string_view extra = "", std::string_view source = "fast") {
    return fmt::format(R"({{"id":{},"at":"2026-01-01T00:00:00.000Z","atMs":1,"source":"{}","param":"gate.threshold",)"
                       R"("from":-50,"to":-45,"reason":"r","applied":true{}}})",
                       id, source, extra);
}

// 1200 lines go in and the last 500 stay: 1200 - 500 + 1 = 701 is the oldest id kept.
TEST(ProducerLogFile, KeepsTheNewest500AndNumbersOnFromTheLargestId) {
    std::string text;
    for (int i = 1; i <= 1200; ++i) text += line(i) + "\n";
    auto back = read_producer_log_text(text);
    ASSERT_EQ(back.actions.size(), 500u);
    EXPECT_EQ(back.actions.front().id, 701u);
    EXPECT_EQ(back.actions.back().id, 1200u);
    EXPECT_EQ(back.next_id, 1201u);

    // The next id comes from the largest id, 90, not from the last line's 40; counting on from 41
    // would run into an id already in the file.
    auto out_of_order = read_producer_log_text(line(90) + "\n" + line(40));
    EXPECT_EQ(out_of_order.next_id, 91u);
}

TEST(ProducerLogFile, LinesThatDoNotReadAreSkipped) {
    const std::string text = line(1) + "\r\n\r\n" +                                   // CRLF, empty line
                             line(2, "", "auto") + "\n" +                            // unknown source
                             R"({"id":3,"at":"x","atMs":1,"source":"user","param":"p","from":1,"to":2,"reason":"r"})" +
                             "\n" +                                                  // no applied
                             "{broken\n" + line(4, R"(,"undoOf":9,"hardware":true)") + "\n" +
                             line(5, R"(,"undoOf":-1)");
    auto back = read_producer_log_text(text);
    ASSERT_EQ(back.actions.size(), 2u);
    EXPECT_EQ(back.actions[0].id, 1u);
    EXPECT_FALSE(back.actions[0].undone);
    EXPECT_FALSE(back.actions[0].undoOf.has_value());
    EXPECT_FALSE(back.actions[0].hardware);
    EXPECT_EQ(back.actions[1].id, 4u);
    EXPECT_EQ(back.actions[1].undoOf, 9u);
    EXPECT_TRUE(back.actions[1].hardware);
}

TEST(ProducerLogFile, AnAppliedUndoInTheFileMarksWhatItUndid) {
    const std::string refused_undo =
        R"({"id":2,"at":"x","atMs":1,"source":"user","param":"gate.threshold","from":-45,"to":-50,"reason":"undo #1",)"
        R"("applied":false,"undoOf":1})";
    const std::string text = line(1) + "\n" + refused_undo + "\n" + line(3) + "\n" +
                             line(4, R"(,"undoOf":3)", "user") + "\n" + line(5, R"(,"undoOf":77)", "user") + "\n";
    auto back = read_producer_log_text(text);
    ASSERT_EQ(back.actions.size(), 5u);
    EXPECT_FALSE(back.actions[0].undone);  // its undo was refused
    EXPECT_TRUE(back.actions[2].undone);
    EXPECT_FALSE(back.actions[3].undone);

    // After the restart the same action cannot be put back twice.
    auto p = std::make_shared<Producer>(ProducerDeps{});
    // The flag on action 3 came from the file, so the refusal below depends on what the reader
    // restored.
    p->actions = std::move(back.actions);
    auto again = producer_undo_action(*p, 3);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Action #3 is already undone");
}

TEST(ProducerLogFile, WrittenLineKeepsKeyOrderAndReadsBack) {
    ProducerAction a;
    a.id = 7;
    a.at = "2026-01-01T10:00:00.000+01:00";
    a.atMs = 5;
    a.source = ProducerSource::UserNl;
    a.param = "eq.0.gain";
    a.from = nullptr;
    a.to = 1.5;
    a.reason = "warmer \"please\"";
    const std::string text = a.write_json();
    EXPECT_EQ(text, R"({"id":7,"at":"2026-01-01T10:00:00.000+01:00","atMs":5,"source":"user-nl","param":"eq.0.gain",)"
                    R"("from":null,"to":1.5,"reason":"warmer \"please\"","applied":false,"undone":false,)"
                    R"("undoOf":null,"hardware":false})");
    auto back = read_action_line(text);
    ASSERT_TRUE(back.has_value());
    // Writing the action again and comparing the texts covers every written member at once.
    EXPECT_EQ(back->write_json(), text);
}

// Each member keeps its kind: a line with one member of the wrong kind, or without a
// required one, is skipped; the optional ones may be left out, "undoOf" may be null, and
// a repeated key keeps its last value.
TEST(ProducerLogFile, EachMemberOfALineKeepsItsKind) {
    const std::string base = line(1);
    // ordered_json keeps the members in place, so the result differs from the base line only by
    // the missing key.
    const auto without = [&](std::string_view key) {
        nlohmann::ordered_json v = nlohmann::ordered_json::parse(base);
        v.erase(std::string(key));
        return v.dump();
    };
    // Replaces a member where it stands or adds a new one at the end. `value` is parsed as JSON,
    // so 1.0 arrives as a float and a quoted 1 as a string.
    const auto with = [&](std::string_view key, std::string_view value) {
        nlohmann::ordered_json v = nlohmann::ordered_json::parse(base);
        v[std::string(key)] = nlohmann::ordered_json::parse(value);
        return v.dump();
    };
    // 1.0 is refused although it equals a whole number: the kind of the JSON number counts, not
    // its value. An array holding the values in order is no line either.
    const std::string refused[] = {
        with("id", "1.0"),      with("id", "-3"),          with("id", R"("1")"),     with("atMs", "-1"),
        with("at", "1"),        with("param", "null"),     with("reason", "[]"),     with("applied", "1"),
        with("source", "3"),    with("undone", "null"),    with("undoOf", "2.5"),    with("hardware", R"("yes")"),
        without("id"),          without("at"),             without("atMs"),          without("source"),
        without("param"),       without("from"),           without("to"),            without("reason"),
        R"([1,"x",1,"fast","p",1,2,"r",true])",            "null",                   "",
    };
    for (const auto& text : refused) EXPECT_FALSE(read_action_line(text)) << text;

    // A lambda that returns a value cannot use ASSERT, so a failed read is reported and an empty
    // action lets the other checks run.
    const auto read = [](const std::string& text) {
        auto a = read_action_line(text);
        EXPECT_TRUE(a) << text;
        return a.value_or(ProducerAction{});
    };
    EXPECT_EQ(read(with("undoOf", "null")).undoOf, std::nullopt);
    EXPECT_EQ(read(with("from", R"({"b":[1,null],"a":"x"})")).from, nlohmann::json::parse(R"({"a":"x","b":[1,null]})"));
    EXPECT_TRUE(read(with("to", "null")).to.is_null());
    EXPECT_EQ(read(with("extra", "{}")).id, 1u);
    // Drops the closing brace and adds a second "id", so the key stands twice: 1, then 9.
    EXPECT_EQ(read(base.substr(0, base.size() - 1) + R"(,"id":9})").id, 9u);
}

// Text that is not UTF-8 (a reason, a value, a key inside one) is written with U+FFFD as
// nlohmann's replacing dump writes it, so the line is kept and the file stays readable.
TEST(ProducerLogFile, BadUtf8IsWrittenAsTheReplacementCharacter) {
    ProducerAction a;
    a.id = 2;
    a.at = "t";
    a.param = "preset";
    a.from = nlohmann::json{{"name\xff", "ok"}};
    // Two of the three bytes of a character. The pair becomes one U+FFFD, not one for each byte.
    a.to = std::string("Mic \xe2\x82");
    a.reason = "cut \xc3";
    const std::string text = a.write_json();
    EXPECT_EQ(text,
              "{\"id\":2,\"at\":\"t\",\"atMs\":0,\"source\":\"user\",\"param\":\"preset\","
              "\"from\":{\"name\xef\xbf\xbd\":\"ok\"},\"to\":\"Mic \xef\xbf\xbd\",\"reason\":\"cut \xef\xbf\xbd\","
              "\"applied\":false,\"undone\":false,\"undoOf\":null,\"hardware\":false}");
    test::TempDir dir;
    const std::filesystem::path path = dir.path() / "producer-log.jsonl";
    append_action_line(path, a);
    const auto back = read_producer_log(path);
    ASSERT_EQ(back.actions.size(), 1u);
    EXPECT_EQ(back.actions[0].reason, "cut \xef\xbf\xbd");
    // U+FFFD is valid UTF-8 itself, so a second write changes nothing more.
    EXPECT_EQ(back.actions[0].write_json(), text);
}

TEST(ProducerLogFile, ALineCutShortByACrashDoesNotSwallowTheNext) {
    test::TempDir dir;
    const std::filesystem::path path = dir.path() / "producer-log.jsonl";
    {
        std::ofstream out(path, std::ios::binary);
        // The second line stops after 40 characters with no newline, so the append below has to
        // start a new line first; otherwise action 3 would be glued to the fragment and lost with
        // it.
        out << line(1) << "\n" << line(2).substr(0, 40);
    }
    ProducerAction a;
    a.id = 3;
    a.at = "2026-01-01T00:00:00.000Z";
    a.param = "gate.threshold";
    append_action_line(path, a);
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto back = read_producer_log_text(text);
    ASSERT_EQ(back.actions.size(), 2u);
    EXPECT_EQ(back.actions[0].id, 1u);
    EXPECT_EQ(back.actions[1].id, 3u);
}

// The file is never shortened: a history past the size that is read whole still gives
// its newest lines back, numbered on from the largest id.
TEST(ProducerLogFile, ALongHistoryReadsBackItsEnd) {
    test::TempDir dir;
    const std::filesystem::path path = dir.path() / "producer-log.jsonl";
    {
        std::ofstream out(path, std::ios::binary);
        out << line(1) << "\n";
    }
    std::filesystem::resize_file(path, 80ull << 20);  // sparse: older lines would be here
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << "\n";
        for (int i = 2; i <= 700; ++i) out << line(i) << "\n";
    }
    const auto back = read_producer_log(path);
    ASSERT_EQ(back.actions.size(), 500u);
    EXPECT_EQ(back.actions.front().id, 201u);
    EXPECT_EQ(back.actions.back().id, 700u);
    EXPECT_EQ(back.next_id, 701u);
}

}  // namespace
}  // namespace bnk::producer
