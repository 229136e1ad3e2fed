// The producer's advice for a song: the knob checks, the message sent, the reply reader,
// and the exchange with a local Messages API (good, partly refused, prose, refusal, 401,
// slow) as the vocal stage sees it.
#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "producer/messages_server.hpp"
#include "sing/render/advice.hpp"
#include "sing/render/fixtures.hpp"
#include "sing/render/stages.hpp"

namespace bnk::sing::render {
namespace {

using nlohmann::json;

// The starting values matter: from a ratio of 2.0 and a de-esser at 6000 Hz, a change can be
// refused for how far it moves the knob as well as for where it ends up.
TEST(RenderAdvice, EachChangeIsCheckedAgainstTheKnobsRules) {
    VocalSettings v;
    v.compRatio = 2.0f;
    v.deessHz = 6000.0f;
    v.tiltDb = 1.0f;
    const SpaceSettings s;
    struct Case {
        const char* path;
        json value;
        std::string refusal;  // empty: applied
    };
    // Frequency steps are measured in octaves, not hertz: 6000 to 9000 is log2(1.5), about 0.58,
    // and breaks the 0.50 limit, while 6000 to 8000 is about 0.42 and passes. Choice knobs have
    // two refusals, one for text that is not on the list and one for a value that is not text,
    // such as the number 8. Paths match by exact case, so "Tone.tiltDb" is as unknown as
    // "eq.0.gain".
    const std::vector<Case> cases = {
        {"tone.tiltDb", 2, ""},
        {"compressor.threshold", -3, "compressor.threshold: -3 is outside -50..-6 dB"},
        {"compressor.ratio", 5, "compressor.ratio: 2 \u2192 5 moves 3.00 :1, more than the 2.00 allowed in one step"},
        {"deesser.frequency", 9000, "deesser.frequency: 6000 \u2192 9000 moves 0.58 octaves, more than the 0.50 allowed in one step"},
        {"deesser.frequency", 8000, ""},
        {"space.echoDivision", "1/8t", ""},
        {"space.echoDivision", "1/32", "space.echoDivision: \"1/32\" is not one of 1/4, 1/8, 1/8d, 1/8t, 1/16"},
        {"space.echoDivision", 8, "space.echoDivision: needs one of 1/4, 1/8, 1/8d, 1/8t, 1/16"},
        {"space.reverbMix", "lots", "space.reverbMix: needs a number"},
        {"eq.0.gain", 3, "eq.0.gain: not something Sing mode lets the producer move"},
        {"Tone.tiltDb", 2, "Tone.tiltDb: not something Sing mode lets the producer move"},
    };
    for (const auto& c : cases) {
        // Every case starts from the same v and s, because the new settings come back in the
        // result and the inputs are left alone. The order of the table therefore does not matter.
        const auto r = apply_render_advice(v, s, {{c.path, c.value}});
        if (c.refusal.empty()) {
            EXPECT_TRUE(r.refused.empty()) << c.path << ": " << (r.refused.empty() ? "" : r.refused[0]);
            EXPECT_EQ(r.applied.size(), 1u) << c.path;
        } else {
            EXPECT_EQ(r.refused, std::vector<std::string>{c.refusal}) << c.path;
            EXPECT_TRUE(r.applied.empty()) << c.path;
            // A refused change must leave both halves of the settings as they came in, including
            // the half its path does not name.
            EXPECT_EQ(r.vocal.to_value(), v.to_value());
            EXPECT_EQ(r.space.to_value(), s.to_value());
        }
    }
    const auto tilt = apply_render_advice(v, s, {{"tone.tiltDb", 2}});
    EXPECT_EQ(tilt.vocal.tiltDb, 2.0f);
    // This is still 1.0 although the table above already applied a tilt of 2, so v itself was not
    // changed.
    EXPECT_EQ(tilt.applied[0].before, 1.0);
    EXPECT_EQ(tilt.applied[0].after, 2.0);
    EXPECT_EQ(tilt.applied[0].description, "brighter (+) or darker (\u2212) overall (dB)");
    // Each change sees the value left by the one before.
    const auto twice = apply_render_advice(v, s, {{"compressor.ratio", 4}, {"compressor.ratio", 6}});
    // 2 to 4 and 4 to 6 both move exactly 2.00, so the step limit is inclusive. Measured from the
    // original ratio, the second change would be a move of 4.00 and would be refused.
    EXPECT_EQ(twice.applied.size(), 2u);
    EXPECT_EQ(twice.vocal.compRatio, 6.0f);
    EXPECT_EQ(apply_render_advice(v, s, {{"space.echoDivision", "1/16"}}).space.echoDivision, "1/16");
}

TEST(RenderAdvice, TheMessageCarriesTheNoteTheAnalysisAndTheKnobs) {
    // Edge inputs: a note made of blanks is sent as (none), a tempo of 120.4 is rounded to 120,
    // and a missing analysis is worded as a short take.
    AdviceContext c{"Pop", "   \n ", 120.4f, style_preset("pop").space, std::nullopt, style_preset("pop").voice};
    std::string m = advice_user_message(c);
    EXPECT_NE(m.find("Style: Pop\nThe singer's note: (none)\nSong tempo: 120 BPM\nVoice analysis: not available (a short take)\n"
                     "Current settings:\ncompressor.threshold = -26\n"),
              std::string::npos)
        << m;
    // The match runs across the end of one list into the start of the next, so it also fixes the
    // order: space.echoDivision is the last setting, and compressor.threshold opens the knob list.
    EXPECT_NE(m.find("space.echoDivision = 1/8\nKnobs you may move:\n- compressor.threshold: how early the voice gets evened "
                     "out (dB) \u2014 range -50..-6, at most 6 per change\n"),
              std::string::npos)
        << m;
    EXPECT_NE(m.find("- space.echoDivision: echo timing as a note value (1/4, 1/8, 1/8d, 1/8t, 1/16) \u2014 one of 1/4, "
                     "1/8, 1/8d, 1/8t, 1/16\n"),
              std::string::npos);
    // The expected text has a line break straight after 400 letters, so a note cut even one letter
    // later would not match.
    c.note = std::string(1000, 'x');
    c.tempo.reset();
    // The fields are filled by position: tilt, low mids, sibilance, crest, then length in seconds,
    // where 31.6 is sent as 32 s. Reordering the struct would put these numbers in the wrong
    // phrases.
    c.analysis = VoiceAnalysis{-6.2f, 7.0f, -12.3f, 14.0f, 31.6f};
    m = advice_user_message(c);
    EXPECT_NE(m.find("The singer's note: " + std::string(400, 'x') + "\nSong tempo: unknown\n"), std::string::npos);
    EXPECT_NE(m.find("Voice analysis: tilt -6.2 dB/octave (a sung vocal sits near -4.5), low mids +7.0 dB over 1-2 kHz "
                     "(about +6 is usual), sibilance -12.3 dB, crest 14.0 dB, 32 s\n"),
              std::string::npos)
        << m;
}

TEST(RenderAdvice, TheReplyReader) {
    // White space around the object is accepted; the bad replies below show that other text before
    // or after it is not.
    const auto good = read_advice_reply(" {\"changes\":[{\"path\":\"tone.tiltDb\",\"value\":2}],\"explanation\":\"x\"}\n");
    ASSERT_TRUE(good) << good.error();
    EXPECT_EQ(good->changes.size(), 1u);
    EXPECT_EQ(good->explanation, "x");
    // The same answer may come as bare arrays read by position: the outer one holds the changes
    // and then the explanation, and a change holds its path and then its value.
    const auto arrays = read_advice_reply("[[[\"space.echoDivision\",\"1/4\"]],\"y\"]");
    ASSERT_TRUE(arrays) << arrays.error();
    EXPECT_EQ(arrays->changes[0].value, "1/4");
    // An object with neither member is a valid answer that changes nothing, not an error.
    EXPECT_TRUE(read_advice_reply("{}")->changes.empty());
    // One fault per reply: text before the object, text after it, a change without a value, a
    // repeated member, an explanation that is not text, and changes given as an object. The whole
    // reply is refused in these cases.
    for (const char* bad : {"Sure! {\"changes\":[]}", "{\"changes\":[]} thanks", "{\"changes\":[{\"path\":\"a\"}]}",
                            "{\"changes\":[],\"changes\":[]}", "{\"explanation\":3}", "{\"changes\":{}}"}) {
        const auto r = read_advice_reply(bad);
        ASSERT_FALSE(r) << bad;
        // rfind from position 0 can match only at the beginning, so this is a starts-with test
        // that leaves the detail open. The vocal stage quotes this same text in its note when an
        // answer is unreadable.
        EXPECT_EQ(r.error().rfind("The producer's answer could not be read: ", 0), 0u) << r.error();
    }
}

// A voice long enough to analyse, through the vocal stage with an advisor on a local server.
struct AdvisedStage {
    bnk::test::MessagesServer server;
    // Kept as a member so that a test can analyse the same samples after the run and work out
    // which automatic settings the stage started from.
    std::vector<float> take = test::sung_notes({{60, 2.0}, {64, 2.0}});

    // Sends the take through the vocal stage with an advisor whose endpoint is the local server,
    // so the request, the reply reader and the knob checks are tested together. Set the server's
    // answer first, since the exchange takes place inside this call.
    Result<StageOutput> run(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
                            std::string note = "more air please") {
        producer::LlmEndpoint ep;
        ep.base = server.base();
        ep.timeout = timeout;
        auto advisor = std::make_shared<const RenderAdvisor>("sk-test", ep);
        VocalInput in{take, &style_preset("pop"), std::move(note), 96.0f, advisor, nullptr};
        return song_render_stages().vocal(in);
    }
};

TEST(RenderAdvice, TheVocalStageAppliesAGoodAnswerAndReportsRefusals) {
    AdvisedStage a;
    // One change is in range and one is not: the threshold's range ends at -6, so -3 is refused.
    // The blanks around the explanation must be trimmed.
    const std::string answer =
        R"({"changes":[{"path":"tone.tiltDb","value":3},{"path":"compressor.threshold","value":-3}],"explanation":"  I brightened your voice a little.  "})";
    a.server.answer({200, bnk::test::messages_reply(answer)});
    auto out = a.run(std::chrono::milliseconds(5000), std::string(1000, 'n'));
    ASSERT_TRUE(out) << out.error();
    // A partly refused answer still counts as the producer's work. The note member stays null
    // because it carries a problem with the advice as a whole; single refusals go to the details.
    EXPECT_EQ(out->members.at("engine"), "ai");
    EXPECT_EQ(out->members.at("explanation"), "I brightened your voice a little.");
    EXPECT_TRUE(out->members.at("note").is_null());
    EXPECT_EQ(out->members.at("voice").at("tiltDb"), 3.0);
    EXPECT_EQ(out->samples.size(), a.take.size());
    const auto has = [&](const std::string& line) {
        return std::find(out->details.begin(), out->details.end(), line) != out->details.end();
    };
    // The advice is applied on top of the automatic settings, so the "before" figure in the detail
    // line depends on the take. It is worked out again here from the same preset and analysis.
    const auto automatic = automatic_vocal_settings(style_preset("pop"), analyse_take_voice(a.take));
    EXPECT_TRUE(has("AI producer: tone.tiltDb " + bnk::json::f32_number(automatic.settings.tiltDb).dump() + " \u2192 3.0"))
        << json(out->details).dump();
    EXPECT_TRUE(has("AI producer's change not used: compressor.threshold: -3 is outside -50..-6 dB"));
    EXPECT_EQ(out->words.back(), "Evened out your loud and quiet moments and softened sharp \"s\" sounds for a Pop sound.");

    // What was sent: the model, the answer's size, the schema, and only 400 characters of the note.
    const std::string req = a.server.last_request();
    const json body = json::parse(req.substr(req.find("\r\n\r\n") + 4));
    EXPECT_EQ(body.at("model"), "claude-fable-5-1");
    EXPECT_EQ(body.at("max_tokens"), 1200);
    EXPECT_NE(req.find("x-api-key: sk-test"), std::string::npos);
    EXPECT_NE(body.dump().find(std::string(400, 'n')), std::string::npos);
    // Finding a run of 400 letters but none of 401 pins the cut exactly, although the note passed
    // in had 1000.
    EXPECT_EQ(body.dump().find(std::string(401, 'n')), std::string::npos);
}

// None of these failures is an error for the stage: it still returns a result, and the reason goes
// into the note member.
TEST(RenderAdvice, AFailedOrUnreadableAnswerKeepsTheAutomaticSettings) {
    struct Case {
        bnk::test::MessagesServer::Answer answer;
        std::string note_start;
        // The default leaves the first three cases time to fail for their own reason. The slow
        // case waits 300 ms for an answer held back for 1500.
        int timeout_ms = 10000;
    };
    // Three of the four replies carry status 200, so the status alone does not show that there is
    // advice to use.
    const std::vector<Case> cases = {
        {{200, bnk::test::messages_reply("Here you go: {\"changes\":[]}")},
         "The AI producer could not be reached (The producer's answer could not be read: "},
        {{401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})"},
         "The AI producer could not be reached (Claude API rejected the key (401)."},
        {{200, json{{"model", "m"}, {"stop_reason", "refusal"}, {"content", json::array()}}.dump()},
         "The AI producer could not be reached (Claude declined the request"},
        {{200, bnk::test::messages_reply(R"({"changes":[],"explanation":"ok"})"), "application/json", 1500},
         "The AI producer could not be reached (", 300},
    };
    for (const auto& c : cases) {
        // A new fixture brings a new server, so an answer left from one case cannot reach the
        // next.
        AdvisedStage a;
        a.server.answer(c.answer);
        auto out = a.run(std::chrono::milliseconds(c.timeout_ms));
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(out->members.at("engine"), "automatic");
        const std::string note = out->members.at("note").get<std::string>();
        EXPECT_EQ(note.rfind(c.note_start, 0), 0u) << note;
        // The start and the end are checked separately because the text between them describes the
        // failure and is not pinned in full.
        EXPECT_TRUE(note.ends_with("), so the automatic settings were used.")) << note;
        EXPECT_TRUE(out->members.at("explanation").is_null());
        const auto automatic = automatic_vocal_settings(style_preset("pop"), analyse_take_voice(a.take));
        // The whole voice object is compared, so a half-applied answer would show up here.
        EXPECT_EQ(out->members.at("voice"), automatic.settings.to_value());
    }
}

TEST(RenderAdvice, WithoutAnAdvisorTheNoteIsReadForKeywordsOnly) {
    const auto take = test::sung_notes({{60, 2.0}, {64, 2.0}});
    const auto stages = song_render_stages();
    // The blanks around this note must be gone when it is quoted back in the words below.
    auto understood = stages.vocal(VocalInput{take, &style_preset("auto"), " more echo ", std::nullopt, nullptr, nullptr});
    ASSERT_TRUE(understood);
    EXPECT_TRUE(understood->members.at("note").is_null());
    EXPECT_NE(std::find(understood->words.begin(), understood->words.end(), "Read your note for: more echo."),
              understood->words.end());
    EXPECT_EQ(understood->words.back(),
              "Evened out your loud and quiet moments and softened sharp \"s\" sounds for a clean, balanced sound.");
    // No keyword is recognised here, so the stage says that the note was not used, and why,
    // instead of dropping it silently.
    auto unknown = stages.vocal(VocalInput{take, &style_preset("auto"), "like Freddie", std::nullopt, nullptr, nullptr});
    EXPECT_EQ(unknown->members.at("note"),
              "Your note needs the AI producer, which uses your own Anthropic key (Producer page); without one it was "
              "not used.");
    // A note of blanks counts as no note, so unlike the case above there is nothing to report.
    auto empty = stages.vocal(VocalInput{take, &style_preset("auto"), "  ", std::nullopt, nullptr, nullptr});
    EXPECT_TRUE(empty->members.at("note").is_null());
    EXPECT_EQ(empty->members.at("engine"), "automatic");
}

}  // namespace
}  // namespace bnk::sing::render
