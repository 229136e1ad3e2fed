// What goes to the language model and what comes back: the catalogue and system text,
// the user messages, the reply reader and the check of one proposed change.
#include <gmock/gmock.h>

#include "producer/prompt.hpp"

namespace bnk::producer {
namespace {

using nlohmann::json;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        out.push_back(text.substr(at, nl - at));
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
}

TEST(ProducerPrompt, CatalogueHasEveryRowInItsForm) {
    const std::string cat = parameter_catalogue_text();
    ASSERT_FALSE(cat.empty());
    EXPECT_EQ(cat.back(), '\n');
    const auto lines = lines_of(cat);
    ASSERT_EQ(lines.size(), 95u);
    EXPECT_EQ(lines.front(), "gate.enabled: true|false");
    const char* golden[] = {
        "gate.threshold: -90..-20 dBFS, max step 6 per change",
        "denoise.strength: 0..1 , max step 0.3 per change",
        "deesser.frequency: 3000..10000 Hz, max step 0.5 octave(s) per change",
        "compressor.ratio: 1..10 :1, max step 2 per change",
        "mic.micGain: 3..20 step, max step 1 per change [hardware, persists to the mic's flash: only when clearly needed]",
        "music.scale: one of major|minor|harmonicMinor|chromatic|dorian|phrygian|lydian|mixolydian|locrian|"
        "majorPentatonic|minorPentatonic|blues",
        "macro.shape: -1..1 (-1 darker .. +1 brighter, 0 = as it was), max step 0.5 per change, only on the user's request",
        "reference.profile: a reference name from the `assistant` line, only on the user's request",
        "reference.enabled: true|false, only on the user's request",
        "gain.trimDb: -24..24 dB, max step 6 per change",
    };
    for (const char* g : golden) EXPECT_THAT(lines, testing::Contains(std::string(g)));
    EXPECT_EQ(lines[93], "plugin.<rack>.<key>.<param id>: 0..1 (the plugin's normalised range), only on the user's request");
    EXPECT_EQ(lines[94], "plugin.<rack>.<key>.bypass: true|false, only on the user's request");

    const std::string sys = producer_system_text();
    EXPECT_THAT(sys, testing::StartsWith("You are the producer for Brannock, a live microphone processing chain"));
    EXPECT_THAT(sys, testing::HasSubstr("(spectral tilt near -4.5 dB/oct)"));
    EXPECT_THAT(sys, testing::HasSubstr(".\n\nParameters (path: range, max step per change):\ngate.enabled: true|false\n"));
    EXPECT_TRUE(sys.ends_with(cat));
}

TEST(ProducerPrompt, UserMessagesAndSchema) {
    EXPECT_EQ(slow_user_message("a\nb"), "Telemetry:\na\nb\n\nReply with the JSON object.");
    const std::string typed = typed_user_message("  make it \"warmer\"\n", "ctx");
    EXPECT_THAT(typed, testing::StartsWith("The user typed this request: \"make it 'warmer'\"\n\nMap it onto parameter"));
    EXPECT_TRUE(typed.ends_with("say so in `summary`.\n\nTelemetry:\nctx\n\nReply with the JSON object."));
    EXPECT_EQ(proposal_schema().dump(),
              R"({"additionalProperties":false,"properties":{"changes":{"items":{"additionalProperties":false,)"
              R"("properties":{"from":{"anyOf":[{"type":"number"},{"type":"boolean"},{"type":"string"}]},)"
              R"("param":{"type":"string"},"reason":{"type":"string"},"to":{"anyOf":[{"type":"number"},)"
              R"({"type":"boolean"},{"type":"string"}]}},"required":["param","from","to","reason"],"type":"object"},)"
              R"("type":"array"},"compare":{"type":"boolean"},"confidence":{"type":"number"},"summary":{"type":"string"}},)"
              R"("required":["changes","confidence","summary"],"type":"object"})");
}

TEST(ProducerPrompt, RepliesReadOrFail) {
    auto full = read_proposals(
        R"( {"changes":[{"param":"gate.threshold","from":-50,"to":-46,"reason":"hiss"},{"param":"x","to":true}],)"
        R"("confidence":0.8,"summary":"Gate up","compare":true,"notes":[1,2]} )");
    ASSERT_TRUE(full) << full.error();
    ASSERT_EQ(full->changes.size(), 2u);
    EXPECT_EQ(full->changes[0].param, "gate.threshold");
    EXPECT_EQ(full->changes[0].to, -46);
    EXPECT_EQ(full->changes[1].from, nullptr);
    EXPECT_EQ(full->changes[1].reason, "");
    EXPECT_FLOAT_EQ(full->confidence, 0.8f);
    EXPECT_EQ(full->summary, "Gate up");
    EXPECT_EQ(full->compare, true);

    auto empty = read_proposals("{}");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->changes.empty());
    EXPECT_EQ(empty->confidence, 0.0f);
    EXPECT_FALSE(empty->summary);
    auto array = read_proposals(R"([[], 0.5, null])");
    ASSERT_TRUE(array);
    EXPECT_FLOAT_EQ(array->confidence, 0.5f);
    EXPECT_FALSE(array->compare);

    for (const char* bad : {R"({"confidence":null})", R"({"summary":"a","summary":"b"})",
                            R"({"changes":[{"param":"a","to":1,"to":2}]})", R"({"changes":[{"to":1}]})",
                            R"({"changes":[{"param":"a"}]})", R"({"changes":{}})", R"({} x)", R"([[],0,null,null,5])",
                            R"("text")", R"({"compare":"yes"})", ""})
        EXPECT_FALSE(read_proposals(bad)) << bad;
}

TEST(ProducerPrompt, ChangeChecksByRowKind) {
    const std::vector<std::string> curves{"Warm broadcast", "Bright YouTube", "Neutral podcast"};
    struct Case {
        const char* path;
        json current, proposed;
        const char* refusal;  // nullptr: accepted
        std::optional<WatchKind> watch;
    };
    const Case cases[] = {
        {"gate.threshold", -40, -46, nullptr, WatchKind::Noise},
        {"gate.threshold", -40, -47, "gate.threshold: -40 \u2192 -47 moves 7.00 dBFS, more than the 6.00 allowed in one step"},
        {"hpf.frequency", 80, 120, nullptr, WatchKind::Plosives},
        {"deesser.frequency", 6000, 8000, nullptr, WatchKind::Sibilance},
        {"deesser.frequency", 6000, 9000,
         "deesser.frequency: 6000 \u2192 9000 moves 0.58 octaves, more than the 0.50 allowed in one step"},
        {"eq.0.frequency", 0, 60, "eq.0.frequency: 0 \u2192 60 moves 15.87 octaves, more than the 1.00 allowed in one step"},
        {"gate.threshold", nullptr, -80, nullptr, WatchKind::Noise},
        {"gate.threshold", "x", -80, nullptr, WatchKind::Noise},
        {"gate.threshold", -40, -95, "gate.threshold: -95 is outside -90..-20 dBFS"},
        {"compressor.ratio", true, 2.5, nullptr, WatchKind::Level},
        {"denoise.strength", 0.5, "0.5", "denoise.strength: needs a number"},
        {"gain.maxDb", 10, 12, nullptr, WatchKind::Level},
        {"gate.enabled", true, 1, "gate.enabled: needs true or false"},
        {"gate.enabled", true, false, nullptr, WatchKind::Noise},
        {"reference.profile", nullptr, "warm BROADCAST", nullptr, WatchKind::Assistant},
        {"reference.profile", nullptr, "Cold", "reference.profile: \"Cold\" is not one of Warm broadcast, Bright YouTube, Neutral podcast"},
        {"reference.profile", nullptr, 3, "reference.profile: needs a reference name (Warm broadcast, Bright YouTube, Neutral podcast)"},
        {"music.scale", "major", "Minor",
         "music.scale: \"Minor\" is not one of major, minor, harmonicMinor, chromatic, dorian, phrygian, lydian, "
         "mixolydian, locrian, majorPentatonic, minorPentatonic, blues"},
        {"harmony.preset", "third", 1, "harmony.preset: needs one of third, fifth, thirdFifth, octaveDown, choir"},
        {"harmony.preset", "third", "fifth", nullptr},
        {"plugin.micPre.3.17", 0.2, 1.5, "plugin.micPre.3.17: 1.5 is outside 0..1 "},
        {"plugin.micPre.3.17", 0.2, 0.9, nullptr, WatchKind::Music},
        {"plugin.micPre.3.bypass", false, 1, "plugin.micPre.3.bypass: needs true or false"},
        {"no.such", 1, 2, "no.such: not a parameter the producer may change"},
        {"macro.warmth", 0, 0.5, nullptr, WatchKind::Assistant},
    };
    for (const auto& c : cases) {
        auto r = validate_producer_change(c.path, c.current, c.proposed, curves);
        if (c.refusal) {
            EXPECT_EQ(r ? std::string("(accepted)") : r.error(), c.refusal) << c.path;
        } else {
            ASSERT_TRUE(r) << c.path << ": " << r.error();
            if (c.watch) {
                EXPECT_EQ(r->watch, *c.watch) << c.path;
            }
        }
    }
    // Without a running assistant the built-in curves are the names.
    EXPECT_TRUE(validate_producer_change("reference.profile", nullptr, "Neutral podcast", nullptr));
}

}  // namespace
}  // namespace bnk::producer
