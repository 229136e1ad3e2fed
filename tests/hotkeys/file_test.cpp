// hotkeys.json: the exact text written, and what the lenient load keeps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "hotkeys/file.hpp"
#include "support/log_capture.hpp"

namespace bnk::hotkeys {
namespace {

using automation::Action;
using automation::ActionId;

// Pins hotkeys.json in both directions as text: hotkeys_text writes a HotkeyFile as an exact
// string, and load_hotkeys_text reads one back. Loading is lenient at two levels: text that is no
// JSON object gives the defaults, while a bad entry is left out and its neighbours stay. Both
// cases are reported in the log, so the tests call capture_logs before the load whose lines they
// count.
TEST(HotkeysFile, WritesTheDefaultsAsFourLinesWithoutAFinalNewline) {
    EXPECT_EQ(hotkeys_text({}), "{\n  \"pushToTalkEnabled\": false,\n  \"bindings\": []\n}");
}

TEST(HotkeysFile, WritesBindingsInFieldOrderWithTheModeAlways) {
    HotkeyFile f;
    f.pushToTalkEnabled = true;
    f.bindings.push_back({Action{ActionId::VoiceToggle, 0}, "Ctrl+Alt+K", TriggerMode::Press});
    f.bindings.push_back({Action{ActionId::Sound, 7}, "F5", TriggerMode::Toggle});
    // The soundId line is written for the sound only, and the mode is written even when it is
    // press, the value a missing mode reads as.
    EXPECT_EQ(hotkeys_text(f),
              "{\n  \"pushToTalkEnabled\": true,\n  \"bindings\": [\n"
              "    {\n      \"action\": \"voiceToggle\",\n      \"shortcut\": \"Ctrl+Alt+K\",\n      \"mode\": \"press\"\n    },\n"
              "    {\n      \"action\": \"sound\",\n      \"soundId\": 7,\n      \"shortcut\": \"F5\",\n      \"mode\": \"toggle\"\n    }\n"
              "  ]\n}");
}

TEST(HotkeysFile, LoadKeepsWhatReads) {
    struct Case {
        const char* name;
        std::string text;
        HotkeyFile want;
    };
    // The JSON for this binding names no mode, so the Press here is the default the loader fills
    // in.
    const Binding next{Action{ActionId::VoiceNext, 0}, "Ctrl+K", TriggerMode::Press};
    const Binding hold{Action{ActionId::VoiceToggle, 0}, "F6", TriggerMode::Hold};
    // A mode that is present but wrong drops the binding instead of falling back to press. Sound
    // bindings are dropped on load although hotkeys_text can write them, so such a file does not
    // round-trip.
    const std::vector<Case> cases = {
        {"byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"bindings\":[{\"action\":\"voiceNext\",\"shortcut\":\"Ctrl+K\"}]}",
         {false, {next}}},
        {"a wrongly cased or unknown action is dropped alone",
         R"({"pushToTalkEnabled":true,"bindings":[{"action":"VoiceNext","shortcut":"A"},{"action":"nope","shortcut":"B"},)"
         R"({"action":"voiceNext","shortcut":"Ctrl+K"}]})",
         {true, {next}}},
        {"a sound binding never survives, with or without its id",
         R"({"bindings":[{"action":"sound","soundId":3,"shortcut":"F1"},{"action":"sound","shortcut":"F2"},)"
         R"({"action":"voiceToggle","shortcut":"F6","mode":"hold"}]})",
         {false, {hold}}},
        {"a soundId beside another action is ignored",
         R"({"bindings":[{"action":"voiceToggle","soundId":4,"shortcut":"F6","mode":"hold","extra":1}]})",
         {false, {hold}}},
        {"push-to-talk as text is off, the bindings stay",
         R"({"pushToTalkEnabled":"yes","bindings":[{"action":"voiceNext","shortcut":"Ctrl+K"}]})", {false, {next}}},
        {"a bad mode or a missing shortcut drops the binding",
         R"({"bindings":[{"action":"voiceNext","shortcut":"X","mode":"Hold"},{"action":"voiceNext"},)"
         R"({"action":"voiceNext","shortcut":"Ctrl+K"}]})",
         {false, {next}}},
        {"two bindings of one action are both read, in order; a position stands for a name",
         R"({"bindings":[{"action":3,"shortcut":"Ctrl+K"},{"action":"voiceToggle","shortcut":"F6","mode":"hold"}]})",
         {false, {next, hold}}},
    };
    for (const auto& c : cases) EXPECT_EQ(load_hotkeys_text(c.text, "/x/hotkeys.json"), c.want) << c.name;
}

TEST(HotkeysFile, UnusableTextGivesTheDefaultsWithOneWarning) {
    struct Case {
        std::string text;
        std::string reason;
    };
    // Blank text fails in the JSON parser, while "text" and 12 parse well but are not objects,
    // hence the two reasons.
    for (const auto& c : std::vector<Case>{{"", "not valid JSON: "}, {"   ", "not valid JSON: "},
                                          {"\"text\"", "the file does not hold a JSON object"},
                                          {"12", "the file does not hold a JSON object"}}) {
        // Started afresh for each case, so the count below covers this load alone.
        test::capture_logs();
        EXPECT_EQ(load_hotkeys_text(c.text, "/x/hotkeys.json"), HotkeyFile{}) << c.text;
        // Matched by its start, which leaves the parser's own detail after the colon open.
        auto lines = test::logged_starting("hotkeys: ignoring unreadable /x/hotkeys.json: " + c.reason);
        EXPECT_EQ(lines.size(), 1u) << c.text;
    }
}

// A binding left out at load names itself, so a chord the user made is never lost
// without a word; a file that reads whole logs nothing.
TEST(HotkeysFile, DroppedBindingsAreNamedWithTheirShortcut) {
    test::capture_logs();
    (void)load_hotkeys_text(R"({"pushToTalkEnabled":"yes","bindings":[{"action":"voiceNext","shortcut":"Ctrl+K"},)"
                            R"({"action":"nope","shortcut":"Ctrl+Alt+J"},{"action":"voiceNext","mode":"latch"},7]})",
                            "/x/hotkeys.json");
    // Indexes are zero-based positions in the file's array, kept entries included, so the first
    // one dropped is bindings[1]. Each is named by what could be read: chord and action, the
    // action alone when there is no shortcut, or just the index for the bare 7. pushToTalkEnabled
    // comes last although it stands first in the file.
    EXPECT_EQ(test::logged_starting("hotkeys: dropped unreadable entries in /x/hotkeys.json: "),
              std::vector<std::string>{"hotkeys: dropped unreadable entries in /x/hotkeys.json: bindings[1] "
                                       "(\"Ctrl+Alt+J\", \"nope\"), bindings[2] (\"voiceNext\"), bindings[3], "
                                       "pushToTalkEnabled"});
    test::capture_logs();
    (void)load_hotkeys_text(R"({"bindings":[{"action":"voiceNext","shortcut":"Ctrl+K"}]})", "/x/hotkeys.json");
    // No line from any source is allowed here, not only none about dropped entries.
    EXPECT_TRUE(test::logged().empty());
}

TEST(HotkeysFile, ModesReadOnlyByTheirExactNames) {
    EXPECT_EQ(read_trigger_mode("toggle"), TriggerMode::Toggle);
    // "Hold" differs from a valid name only in case and is refused like an unknown word.
    for (const char* bad : {"Hold", "latch"}) {
        auto r = read_trigger_mode(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), std::string("unknown variant `") + bad + "`, expected one of `press`, `hold`, `toggle`");
    }
}

}  // namespace
}  // namespace bnk::hotkeys
