// The mixer's files: lenient reading, normalisation, the written form, write failures;
// the ducking rules' reader and the checks of an added rule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "fixture.hpp"
#include "mixer/ducking/ducking.hpp"
#include "mixer/files.hpp"
#include "mixer/scenes/restore.hpp"

namespace bnk::test {
namespace {

namespace fs = std::filesystem;
using mixer::AppAssign;
using mixer::ChannelsConfig;

// Binary mode puts the bytes on disk as given, so the byte-order marks and line ends in a case
// reach the reader unchanged. A second write to the same path replaces the old content. The stream
// is a temporary, closed at the end of its statement, so a load on the next line sees the whole
// text.
void write_file(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Read in binary, so the comparison with the written form is byte for byte. A file that cannot be
// opened reads as an empty string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Keeps the order of the channels, so a position in the result stands for a channel: game, chat,
// media, aux.
std::vector<float> volumes(const ChannelsConfig& c) {
    std::vector<float> out;
    for (const auto& ch : c.channels) out.push_back(ch.volume);
    return out;
}

TEST(MixerFiles, ChannelsLoadLenientlyAndNormalise) {
    struct Case {
        const char* name;
        std::string text;  // empty: no file
        std::vector<float> volumes;
        mixer::AppMap<mixer::AppAssign> apps;
        float chat_mix;
        std::string warning;  // part of the one warning expected, empty for none
    };
    // Values out of range or naming an unknown channel are corrected without a warning, while
    // entries of the wrong shape are dropped with one. So volume 3 becomes 1 and -2 becomes 0
    // silently, but a channel without an id is logged by its position in the file. Under
    // "assignments", "a.exe" names no known channel and has no other setting, so nothing of it is
    // expected back; "b.exe" has no channel either but stays for its trim of 0.5. A trim that is
    // left out reads as 1.
    const std::vector<Case> cases = {
        {"no file", "", {1, 1, 1, 1}, {}, 0.0f, ""},
        {"one channel and a stranger",
         R"({"channels":[{"id":"chat","volume":0.5},{"id":"voice","volume":0.1}]})", {1, 0.5f, 1, 1}, {}, 0.0f, ""},
        {"volumes clamped", R"({"channels":[{"id":"game","volume":3},{"id":"aux","volume":-2}]})", {1, 1, 1, 0},
         {}, 0.0f, ""},
        {"a channel without id",
         R"({"channels":[{"id":"game","volume":0.2},{"volume":0.3},{"id":"media","volume":0.4}]})",
         {0.2f, 1, 0.4f, 1}, {}, 0.0f, "dropped unreadable entries: channels[1]"},
        {"assignments",
         R"({"apps":{"a.exe":{"channel":"music"},"b.exe":{"channel":null,"trim":0.5},"c.exe":{"channel":"game"}}})",
         {1, 1, 1, 1}, {{"b.exe", {std::nullopt, 0.5f}}, {"c.exe", {"game", 1.0f}}}, 0.0f, ""},
        {"an unreadable assignment", R"({"apps":{"a.exe":{"trim":"loud"},"b.exe":{"channel":"aux"}}})",
         {1, 1, 1, 1}, {{"b.exe", {"aux", 1.0f}}}, 0.0f, "dropped unreadable entries: apps.a.exe"},
        {"chat mix clamped", R"({"chatMix":1.7})", {1, 1, 1, 1}, {}, 1.0f, ""},
        {"chat mix null", R"({"chatMix":null,"channels":[{"id":"chat","volume":0.5}]})", {1, 0.5f, 1, 1}, {}, 0.0f,
         "dropped unreadable entries: chatMix"},
        {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"chatMix\":-0.25}", {1, 1, 1, 1}, {}, -0.25f, ""},
        {"not JSON", "{chat", {1, 1, 1, 1}, {}, 0.0f, "not valid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so "no file" really finds none and no case reads the text of
        // the one before.
        TempDir dir;
        const auto path = dir.path() / "channels.json";
        if (!c.text.empty()) write_file(path, c.text);
        // The log is emptied just before the load, because the check below demands that a case
        // without a warning logs nothing at all.
        clear_log();
        const ChannelsConfig got = mixer::load_channels_config(path);
        // Four channels come back whatever the file lists. This has to be an ASSERT, since the
        // lines below index up to 3; a failure ends the whole test, not just this case.
        ASSERT_EQ(got.channels.size(), 4u);
        EXPECT_EQ(got.channels[0].id, "game");
        EXPECT_EQ(got.channels[3].id, "aux");
        EXPECT_EQ(volumes(got), c.volumes);
        EXPECT_EQ(got.apps, c.apps);
        EXPECT_EQ(got.chatMix, c.chat_mix);
        // The streamed message is evaluated only when the expectation fails, so front() is not
        // called on an empty list.
        if (c.warning.empty()) EXPECT_TRUE(log_lines().empty()) << log_lines().front();
        else EXPECT_TRUE(logged(c.warning)) << (log_lines().empty() ? "nothing logged" : log_lines().front());
        // An assignment stored under "b.exe" is the Linux process "b"'s, and the other way round.
        for (const auto& [key, assign] : c.apps) {
            // Turns the stored key into its other spelling: "b.exe" loses its last four characters
            // and is looked up as "b". The lookup must find the same assignment although the file
            // holds just one of the two names.
            const std::string other = key.ends_with(".exe") ? key.substr(0, key.size() - 4) : key + ".exe";
            auto it = got.apps.find(other);
            ASSERT_NE(it, got.apps.end()) << other;
            EXPECT_EQ(it->second, assign);
        }
    }
}

TEST(MixerFiles, MixerConfigKeepsWhatReads) {
    TempDir dir;
    const auto path = dir.path() / "mixer.json";
    // The number 5 sits between two good names, to show that one bad element costs only itself and
    // not the list or the output.
    write_file(path, R"({"output":"{x}","pinned":["spotify.exe",5,"discord.exe"]})");
    auto c = mixer::lenient_load_output_pins(path);
    EXPECT_EQ(c.output, "{x}");
    EXPECT_EQ(c.pinned, (std::vector<std::string>{"spotify.exe", "discord.exe"}));
    // The index is the position in the file's list, where 5 is element 1, not a position in the
    // list that was kept.
    EXPECT_TRUE(logged("dropped unreadable entries: pinned[1]"));
    EXPECT_TRUE(c.apps.empty());

    // What is kept for single apps reads back as written, under either name of an app.
    c.apps["python3 (calibre)"] = {0.3f, "{h}"};
    // No volume is set here, only an output, so the equality below also covers an absent volume
    // surviving the write and the read.
    c.apps["spotify.exe"] = {std::nullopt, "{s}"};
    ASSERT_TRUE(mixer::save_mixer_config(path, c));
    const auto back = mixer::lenient_load_output_pins(path);
    EXPECT_EQ(back, c);
    // Stored as "spotify.exe" and found as "spotify": the lookup in the map treats both as one
    // app.
    EXPECT_EQ(back.apps.at("spotify").output, "{s}");

    clear_log();
    // A bare 3 is valid JSON, so it passes the parser and is refused for its type. That gives a
    // different message from text that does not parse, with the same result of plain defaults.
    write_file(path, "3");
    EXPECT_EQ(mixer::lenient_load_output_pins(path), mixer::MixerConfig{});
    EXPECT_TRUE(logged("the file does not hold a JSON object; using defaults"));
}

TEST(MixerFiles, WrittenFormAndWriteFailures) {
    TempDir dir;
    ChannelsConfig c = mixer::default_channels();
    // 0.8 has no exact float value, and widened to double it would print as 0.800000011920929. The
    // expected text holds 0.8, so this channel guards the short form of written floats.
    c.channels[1].volume = 0.8f;
    c.channels[2].output = "{ep}";
    c.apps["discord.exe"] = {"chat", 0.625f, true};
    c.apps["x.exe"] = {std::nullopt, 1.0f};
    c.chatMix = -0.25f;
    // The folder is made when missing.
    const auto path = dir.path() / "gone" / "channels.json";
    ASSERT_TRUE(mixer::save_channels_file(path, c));
    const std::string text = read_file(path);
    // Compares the whole text, which fixes the order of the keys, the indent of two spaces, whole
    // numbers written as 1.0, null for an absent output or channel, and no line end after the last
    // brace.
    EXPECT_EQ(text,
              "{\n  \"channels\": [\n    {\n      \"id\": \"game\",\n      \"volume\": 1.0,\n      \"mute\": false,\n"
              "      \"output\": null\n    },\n    {\n      \"id\": \"chat\",\n      \"volume\": 0.8,\n      \"mute\": "
              "false,\n      \"output\": null\n    },\n    {\n      \"id\": \"media\",\n      \"volume\": 1.0,\n      "
              "\"mute\": false,\n      \"output\": \"{ep}\"\n    },\n    {\n      \"id\": \"aux\",\n      \"volume\": "
              "1.0,\n      \"mute\": false,\n      \"output\": null\n    }\n  ],\n  \"apps\": {\n    \"discord.exe\": {\n"
              "      \"channel\": \"chat\",\n      \"trim\": 0.625,\n      \"mute\": true\n    },\n    \"x.exe\": {\n"
              "      \"channel\": null,\n      \"trim\": 1.0,\n      \"mute\": false\n    }\n  },\n  \"chatMix\": -0.25\n}");
    // Reading the text back gives an equal config, so the short 0.8 still parses to the same
    // float.
    EXPECT_EQ(mixer::load_channels_config(path), c);

    // A target that cannot be replaced keeps the temporary file beside it.
    const auto blocked = dir.path() / "mixer.json";
    // The target is made a folder with something in it, which a file cannot replace. Writing the
    // temporary file still succeeds, so the failure comes at the last step.
    fs::create_directories(blocked / "inside");
    auto r = mixer::save_mixer_config(blocked, mixer::MixerConfig{});
    // Must be an ASSERT, because error() may only be read when the result holds no value.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("could not replace ")) << r.error();
    EXPECT_TRUE(fs::exists(dir.path() / "mixer.json.tmp"));

    // A folder that cannot be made.
    write_file(dir.path() / "file", "x");
    // The parent of the target is an ordinary file, so making the folder fails before anything is
    // written.
    r = mixer::save_mixer_config(dir.path() / "file" / "mixer.json", mixer::MixerConfig{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("could not create ")) << r.error();
}

// A rule as the ducking commands send it.
mixer::DuckRule rule(mixer::DuckTrigger t, std::string priority, std::vector<std::string> targets) {
    mixer::DuckRule r;
    r.trigger = t;
    r.priorityExe = std::move(priority);
    // An empty list stands for everything else, so a case that wants a list with no usable name
    // has to pass blank strings. The list is tested for emptiness before it is moved from.
    r.targetExes = targets.empty() ? mixer::DuckTargets::everything() : mixer::DuckTargets::list(std::move(targets));
    // These four values lie inside the limits, so a case that changes one field is refused for
    // that field alone.
    r.amountDb = 12.0f;
    r.thresholdDb = -40.0f;
    r.attackMs = 200.0f;
    r.releaseMs = 1000.0f;
    return r;
}

TEST(MixerDucking, AddedRulesAreCheckedAndNormalised) {
    using T = mixer::DuckTrigger;
    // NaN compares false with both limits, so a check that only asks "below 0 or above 60" would
    // accept it.
    const float nan = std::nanf("");
    struct Case {
        const char* name;
        mixer::DuckRule rule;
        std::string error;
    };
    // Takes the rule by value and returns the changed copy, which lets a table row alter one field
    // in place.
    auto with = [](mixer::DuckRule r, auto change) {
        change(r);
        return r;
    };
    // Limits are tried from both sides: 60.01 dB is refused and 60 accepted, -90.01 refused and
    // -90 accepted. An attack of 10001 ms passes the shared limit of 30 s and so reaches the
    // attack's own message; likewise 18.5 dB is below 60 and fails only as an unmask rule. Names
    // are compared trimmed and without regard to case, which is why " DISCORD.EXE " matches the
    // priority app "Discord.exe".
    const std::vector<Case> cases = {
        {"no priority app", rule(T::App, "  ", {"spotify.exe"}),
         "the rule needs a priority app (the app that triggers the duck)"},
        {"only blank targets", rule(T::MyVoice, "", {" ", ""}),
         "the rule needs at least one app to turn down (or \"everythingElse\")"},
        {"own priority app", rule(T::App, "Discord.exe", {" DISCORD.EXE "}), "a rule cannot duck its own priority app"},
        {"call app under incoming voice", rule(T::IncomingVoice, "", {"zoom.exe"}),
         "an incoming-voice rule cannot turn down a call app (it is the one you want to hear)"},
        {"amount 60.01", with(rule(T::Soundboard, "", {}), [](auto& r) { r.amountDb = 60.01f; }),
         "amount must be between 0 and 60 dB"},
        {"amount NaN", with(rule(T::Soundboard, "", {}), [&](auto& r) { r.amountDb = nan; }),
         "amount must be between 0 and 60 dB"},
        {"unmask 18.5",
         with(rule(T::MyVoice, "", {}), [](auto& r) { r.mode = mixer::DuckMode::Unmask, r.amountDb = 18.5f; }),
         "an unmask rule dips at most 18 dB"},
        {"threshold 0.01", with(rule(T::MyVoice, "", {}), [](auto& r) { r.thresholdDb = 0.01f; }),
         "threshold must be between -90 and 0 dBFS"},
        {"threshold -90.01", with(rule(T::MyVoice, "", {}), [](auto& r) { r.thresholdDb = -90.01f; }),
         "threshold must be between -90 and 0 dBFS"},
        {"hold -1", with(rule(T::MyVoice, "", {}), [](auto& r) { r.holdMs = -1.0f; }),
         "attack, release and hold must be between 0 and 30 s"},
        {"release 30001", with(rule(T::MyVoice, "", {}), [](auto& r) { r.releaseMs = 30001.0f; }),
         "attack, release and hold must be between 0 and 30 s"},
        {"attack 10001", with(rule(T::MyVoice, "", {}), [](auto& r) { r.attackMs = 10001.0f; }),
         "attack must be between 0 and 10 s"},
        {"limits themselves",
         with(rule(T::MyVoice, "", {}), [](auto& r) { r.amountDb = 60, r.thresholdDb = -90, r.releaseMs = r.holdMs = 30000, r.attackMs = 10000; }),
         ""},
        {"unmask 18", with(rule(T::MyVoice, "", {}), [](auto& r) { r.mode = mixer::DuckMode::Unmask, r.amountDb = 18; }),
         ""},
        {"own app among everything else", rule(T::App, "discord.exe", {}), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = mixer::check_duck_rule(c.rule, 1700000000123);
        if (c.error.empty()) EXPECT_TRUE(r) << r.error();
        else EXPECT_EQ(r ? std::string("accepted") : r.error(), c.error);
    }

    // Four targets become two: the first is trimmed and lowered to "spotify.exe", the second is
    // then a duplicate, the third is blank, and "vlc.exe" stays, in the order given. The priority
    // app is emptied because a myVoice rule is not triggered by an app.
    auto r = mixer::check_duck_rule(rule(T::MyVoice, "Ignored.exe", {" Spotify.EXE ", "spotify.exe", "", "vlc.exe"}),
                                    1700000000123);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->priorityExe, "");
    EXPECT_EQ(r->targetExes.exes, (std::vector<std::string>{"spotify.exe", "vlc.exe"}));
    // A rule that arrives without an id gets one made from the number passed to the check.
    EXPECT_EQ(r->id, "rule-1700000000123");
    auto kept = rule(T::MyVoice, "", {});
    // An id already present is kept exactly, spaces included, and the number is not used.
    kept.id = " mine ";
    EXPECT_EQ(mixer::check_duck_rule(kept, 1)->id, " mine ");
}

TEST(MixerDucking, FileKeepsReadableRules) {
    TempDir dir;
    const auto path = dir.path() / "ducking.json";
    // Leaves out holdMs, enabled and mode, so the expectations on rule "a" below show their
    // defaults: 300 ms, on, and plain ducking.
    const std::string good = R"({"id":"a","trigger":"app","priorityExe":"discord.exe","targetExes":"everythingElse",
        "amountDb":12,"thresholdDb":-40,"attackMs":200,"releaseMs":1000})";
    write_file(path, R"({"enabled":false,"rules":[)" + good +
                         R"(,{"id":"b","trigger":"voice","targetExes":"everythingElse","amountDb":6,"thresholdDb":-40,"attackMs":1,"releaseMs":1},
        {"id":"c","trigger":"soundboard","targetExes":["vlc.exe"],"amountDb":24,"thresholdDb":-40,"attackMs":1,"releaseMs":1,"mode":"unmask"}]})");
    auto c = mixer::load_ducking_config(path);
    EXPECT_FALSE(c.enabled);
    // Rule "b" has an unknown trigger and is dropped, so rules[1] of the config is the file's
    // third rule, "c". The logged rules[1] counts in the file and means "b".
    ASSERT_EQ(c.rules.size(), 2u);
    EXPECT_EQ(c.rules[0].id, "a");
    EXPECT_EQ(c.rules[0].holdMs, 300.0f);
    EXPECT_TRUE(c.rules[0].enabled);
    EXPECT_EQ(c.rules[0].mode, mixer::DuckMode::Duck);
    // Rules from the file are not held to the set request's bounds.
    EXPECT_EQ(c.rules[1].amountDb, 24.0f);
    EXPECT_TRUE(logged("rules[1]"));

    write_file(path, "{}");
    EXPECT_EQ(mixer::load_ducking_config(path), mixer::DuckingConfig{});

    // Readers' own texts.
    struct Msg {
        const char* json;
        const char* error;
    };
    for (const Msg m : {Msg{R"({"targetExes":"all","amountDb":1,"thresholdDb":1,"attackMs":1,"releaseMs":1})",
                            "targetExes must be \"everythingElse\" or a list of exe names (got \"all\")"},
                        Msg{R"({"targetExes":["a",1],"amountDb":1,"thresholdDb":1,"attackMs":1,"releaseMs":1})",
                            "targetExes entries must be strings"},
                        Msg{R"({"targetExes":3,"amountDb":1,"thresholdDb":1,"attackMs":1,"releaseMs":1})",
                            "targetExes must be \"everythingElse\" or a list of exe names"},
                        Msg{R"({"trigger":"voice","targetExes":"everythingElse","amountDb":1,"thresholdDb":1,"attackMs":1,"releaseMs":1})",
                            "unknown variant `voice`, expected one of `app`, `myVoice`, `incomingVoice`, `soundboard`"},
                        Msg{R"({"targetExes":"everythingElse","thresholdDb":1,"attackMs":1,"releaseMs":1})",
                            "missing field `amountDb`"}}) {
        // Reads one rule directly, so the exact error text can be compared. The threshold of 1 is
        // above the limit for added rules, yet no message mentions it: the reader checks shape,
        // not range.
        auto r = mixer::read_duck_rule(nlohmann::json::parse(m.json));
        EXPECT_EQ(r ? std::string("read") : r.error(), m.error);
    }
    // The written form round-trips, targets as text or list.
    mixer::DuckingConfig round{true, {c.rules[0], c.rules[1]}};
    // One rule targets everything else and the other a list, so both forms of targetExes go
    // through the writer and the reader.
    auto back = mixer::read_ducking_config(mixer::ducking_config_value(round));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, round);
    EXPECT_NE(mixer::ducking_config_text(round).find("\"targetExes\": \"everythingElse\""), std::string::npos);
    EXPECT_NE(mixer::ducking_config_text(round).find("\"amountDb\": 12.0"), std::string::npos);
}

TEST(MixerDucking, RestoreFileEntries) {
    TempDir dir;
    const auto path = dir.path() / "ducking-restore.json";
    // Three forms of savedAt: a valid 12, a negative one, and none at all. The negative one costs
    // the whole entry "b.exe", while the absent one reads as 0, so "c.exe" moves up to position 1.
    write_file(path, R"({"entries":[{"exe":"a.exe","userVolume":0.8,"floor":0.19,"savedAt":12},
        {"exe":"b.exe","userVolume":0.5,"floor":0.1,"savedAt":-3},{"exe":"c.exe","userVolume":0.5,"floor":0.1}]})");
    auto r = mixer::load_ducking_restore(path);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].savedAt, 12u);
    EXPECT_EQ(r.entries[1].exe, "c.exe");
    EXPECT_EQ(r.entries[1].savedAt, 0u);
    EXPECT_TRUE(logged("entries[1]"));
}

}  // namespace
}  // namespace bnk::test
