// speak.json and the rules for typed texts, phrases and patches.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "harness.hpp"
#include "speak/settings.hpp"
#include "support/log_capture.hpp"

namespace bnk::speak {
namespace {

namespace fs = std::filesystem;

TEST(SpeakText, CleaningAndLimits) {
    struct Case {
        std::string in;
        std::string out;  // empty: refused with `error`
        std::string error;
    };
    const std::string five_hundred(500, 'a');
    std::string accented;
    for (int i = 0; i < 250; ++i) accented += "\u00e9";
    const Case cases[] = {
        {"  hello \t\n  world  ", "hello world", ""},
        {"a\u00A0\u2003b\u0007c", "a b c", ""},
        {"\n\r\n", "", "Type something to say first"},
        {"", "", "Type something to say first"},
        {five_hundred, five_hundred, ""},
        {five_hundred + "b", "", "That is 501 characters; typed speech says up to 500 at a time"},
        // Characters are code points, not bytes: 500 of them in 750 bytes pass.
        {std::string(250, 'x') + accented, "", ""},
        {"<speak>[[h@l'oU]]</speak>", "<speak>[[h@l'oU]]</speak>", ""},
    };
    for (const auto& c : cases) {
        auto r = clean_speech_text(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.in << ": " << r.error();
            if (!c.out.empty()) {
                EXPECT_EQ(*r, c.out);
            }
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(SpeakText, PhraseLists) {
    auto tidy = normalize_phrases({{"", "  two    words "}});
    ASSERT_TRUE(tidy) << tidy.error();
    EXPECT_EQ((*tidy)[0], (Phrase{"two words", "two words"}));

    // A label over 40 code points ends on its last whole word with an ellipsis (40 at most).
    const auto times = [](std::string_view piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::string e = "\u00e9";
    const std::pair<std::string, std::string> cuts[] = {
        {"Back in five minutes, grab a drink meanw", "Back in five minutes, grab a drink meanw"},  // 40: kept
        {"I can't talk right now, but I can hear you", "I can't talk right now, but I can hear\u2026"},
        // The 39th character ends a word: that word stays.
        {"Good night all, and thanks for watching it all", "Good night all, and thanks for watching\u2026"},
        // A comma before the cut goes with it.
        {"Hold on, hold on, hold on, hold on, hold on", "Hold on, hold on, hold on, hold on\u2026"},
        // One long word is cut inside it.
        {std::string(60, 'L'), std::string(39, 'L') + "\u2026"},
        // Code points, not bytes.
        {times(e, 30) + " " + times(e, 14), times(e, 30) + "\u2026"},
    };
    for (const auto& [label, shown] : cuts) {
        auto r = normalize_phrases({{label, "say it"}});
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ((*r)[0].label, shown) << label;
    }

    std::vector<Phrase> many(25, Phrase{"a", "b"});
    EXPECT_EQ(normalize_phrases(many).error(), "Up to 24 quick phrases");
    many.resize(24);
    EXPECT_TRUE(normalize_phrases(many));
    EXPECT_EQ(normalize_phrases({{"a", "b"}, {"c", "   "}}).error(), "Phrase 2: Type something to say first");
    EXPECT_TRUE(normalize_phrases({}));
}

TEST(SpeakSettings, PatchesAreCheckedWhole) {
    struct Case {
        nlohmann::json patch;
        std::string error;  // empty: accepted
    };
    const Case cases[] = {
        {{{"rate", 3}}, ""},
        {{{"rate", 3.01}}, "The speaking rate must be between 0.5 and 3"},
        {{{"rate", 9}}, "The speaking rate must be between 0.5 and 3"},
        {{{"pitch", -0.1}}, "The pitch must be between 0 and 2"},
        {{{"monitor", 1.5}}, "The headphone level must be between 0 and 1"},
        {{{"volume", 0.5}, {"pitch", 5}}, "The pitch must be between 0 and 2"},
        {{{"phrases", nlohmann::json::array({{{"label", "a"}, {"text", "b"}}, {{"label", "c"}, {"text", ""}}})}},
         "Phrase 2: Type something to say first"},
    };
    for (const auto& c : cases) {
        SpeakPatch patch;
        ASSERT_FALSE(read_arg(c.patch, patch)) << c.patch;
        auto r = patched_settings(SpeakSettings{}, patch);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.patch << r.error();
        } else {
            ASSERT_FALSE(r) << c.patch;
            EXPECT_EQ(r.error(), c.error);
        }
    }
    // Voice: blank or null is the default voice; another text is kept as given.
    for (const auto& [v, want] : std::vector<std::pair<nlohmann::json, std::optional<std::string>>>{
             {"   ", std::nullopt}, {nullptr, std::nullopt}, {" id-1", " id-1"}}) {
        SpeakSettings start;
        start.voice = "before";
        SpeakPatch patch;
        ASSERT_FALSE(read_arg(nlohmann::json{{"voice", v}}, patch));
        EXPECT_EQ(patched_settings(start, patch)->voice, want) << v;
    }
    SpeakPatch bad;
    EXPECT_TRUE(read_arg(nlohmann::json{{"rate", "fast"}}, bad).has_value()) << "a text is not a number";
}

class SpeakFile : public ::testing::Test {
protected:
    fs::path file() const { return dir.path() / "speak.json"; }
    void write(const std::string& text) { std::ofstream(file()) << text; }
    test::TempDir dir;
};

TEST_F(SpeakFile, MissingFileGivesTheDefaults) {
    const SpeakSettings s = load_speak_settings(file());
    ASSERT_EQ(s.phrases.size(), 6u);
    EXPECT_EQ(s.phrases[1], (Phrase{"One moment, I'm typing", "One moment, I'm typing"}));
    // Loading tidies the phrases: the longest default label ends on a whole word.
    EXPECT_EQ(s.phrases[5].label, "I can't talk right now, but I can hear\u2026");
    EXPECT_EQ(s.phrases[5].text, "I can't talk right now, but I can hear you");
    EXPECT_EQ(s.rate, 1.0f);
    EXPECT_EQ(s.voice, std::nullopt);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SpeakFile, LoadingClampsAndKeepsWhatReads) {
    struct Case {
        std::string text;
        float rate, monitor;
        std::size_t phrases;
    };
    const std::string p25 = [] {
        nlohmann::json a = nlohmann::json::array();
        for (int i = 0; i < 25; ++i) a.push_back({{"label", "l"}, {"text", "t"}});
        return a.dump();
    }();
    const Case cases[] = {
        {R"({"rate": 7})", 3.0f, 0.8f, 6},
        {R"({"rate": 1e39})", 1.0f, 0.8f, 6},
        {R"({"monitor": -2})", 1.0f, 0.0f, 6},
        {R"({"phrases": )" + p25 + "}", 1.0f, 0.8f, 0},
        {R"({"phrases": 3})", 1.0f, 0.8f, 6},
        {R"({"phrases": []})", 1.0f, 0.8f, 0},
        {R"({"phrases": [{"label":"a","text":"b"},{"label":"c","text":"   "}]})", 1.0f, 0.8f, 0},
    };
    for (const auto& c : cases) {
        write(c.text);
        const SpeakSettings s = load_speak_settings(file());
        EXPECT_EQ(s.rate, c.rate) << c.text;
        EXPECT_EQ(s.monitor, c.monitor) << c.text;
        EXPECT_EQ(s.phrases.size(), c.phrases) << c.text;
    }
}

TEST_F(SpeakFile, UnreadableEntriesAreDroppedAndNamed) {
    test::capture_logs();
    write(R"({"rate": "fast", "volume": 0.5, "phrases": [{"label":"a","text":"b"},{"label":"c","text":"d"},{"label":"e"}]})");
    const SpeakSettings s = load_speak_settings(file());
    EXPECT_EQ(s.rate, 1.0f);
    EXPECT_EQ(s.volume, 0.5f);
    EXPECT_EQ(s.phrases.size(), 2u);
    bool named = false;
    for (const auto& line : test::logged()) {
        named = named || (line.message.find("speak.json: kept the rest of the file but dropped unreadable entries: "
                                    "phrases[2], rate") != std::string::npos);
    }
    EXPECT_TRUE(named);
}

TEST(SpeakSettings, FileTextIsPrettyWithWholeNumbersKept) {
    SpeakSettings s;
    s.phrases = {{"Hi", "Hello"}};
    EXPECT_EQ(settings_file_text(s),
              "{\n  \"voice\": null,\n  \"rate\": 1.0,\n  \"pitch\": 1.0,\n  \"volume\": 1.0,\n  \"raw\": false,\n"
              "  \"autoMute\": true,\n  \"monitor\": 0.8,\n  \"phrases\": [\n    {\n      \"label\": \"Hi\",\n"
              "      \"text\": \"Hello\"\n    }\n  ]\n}");
    s.phrases.clear();
    EXPECT_NE(settings_compact(s).find("\"phrases\":[]"), std::string::npos);
}

}  // namespace
}  // namespace bnk::speak
