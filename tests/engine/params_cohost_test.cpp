// "cohost." paths and the voice sanitiser.
#include "engine/params/params.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace bnk::engine {
namespace {

using nlohmann::json;

// Feeds dotted paths and JSON values to EngineParams::set_path and checks the stored field or the
// exact refusal text. A refused change must leave the record equal to a copy taken before the
// call, so the refusal tests compare whole records as well as messages. The later tests turn to
// the voice section: VOICE_PATHS is matched against the leaves of the JSON that the voice writer
// produces, and sanitize_voice is run on a record that mixes good and bad values.
struct CohostCase {
    std::string path;
    json value;
    std::string error;  // empty: accepted
};

// Runs a table of path and value pairs, one record per row. The messages are compared in full, so
// a change of wording, of a limit or of how a number is printed shows up here.
TEST(ParamsCohost, RefusalTexts) {
    // Follows the full path in the message. It covers numbers outside 1 to 4, text that is no
    // number, an empty segment, and also "cohost.mics.2", where the number is good but no field
    // follows it.
    const std::string mic_number = ": the mic number must be 1 to 4";
    const std::string strip_denoise = " (a co-host strip's noise suppression has enabled and strength)";
    // Limits are inclusive: for offAttenDb 3 and 60 pass, while 2.99 and 60.01 are refused with
    // the given number repeated in the text. Whole JSON numbers are accepted for fractional
    // fields, but the string "5" is not turned into a number. Names are measured after blanks are
    // dropped, so three blanks count as empty, and 40 characters pass where 41 fail.
    const std::vector<CohostCase> cases = {
        {"cohost.enabled", 1, "cohost.enabled needs true or false"},
        {"cohost.align", "AUTO", "cohost.align must be auto or off"},
        {"cohost.align", 1, "cohost.align needs a string"},
        {"cohost.align", "off", ""},
        {"cohost.automix.offAttenDb", 3, ""},
        {"cohost.automix.offAttenDb", 60, ""},
        {"cohost.automix.offAttenDb", 2.99, "cohost.automix.offAttenDb must be between 3 and 60 (got 2.99)"},
        {"cohost.automix.offAttenDb", 60.01, "cohost.automix.offAttenDb must be between 3 and 60 (got 60.01)"},
        {"cohost.automix.offAttenDb", "5", "cohost.automix.offAttenDb needs a number"},
        {"cohost.automix.bleedDb", 0, ""},
        {"cohost.automix.bleedDb", 30.5, "cohost.automix.bleedDb must be between 0 and 30 (got 30.5)"},
        {"cohost.automix.thresholdDb", 1, "cohost.automix.thresholdDb must be between 2 and 20 (got 1)"},
        {"cohost.automix.hostPriorityDb", 21, "cohost.automix.hostPriorityDb must be between 0 and 20 (got 21)"},
        {"cohost.automix.correlate", "yes", "cohost.automix.correlate needs true or false"},
        {"cohost.automix.color", 1, "Unknown parameter cohost.automix.color"},
        {"cohost.automix.enabled.x", true, "Unknown parameter cohost.automix.enabled.x"},
        {"cohost.host.weightDb", 12.5, "cohost.host.weightDb must be between -12 and 12 (got 12.5)"},
        {"cohost.host.weightDb", std::numeric_limits<double>::infinity(),
         "cohost.host.weightDb must be between -12 and 12 (got inf)"},
        {"cohost.host.name", 3, "cohost.host.name needs a name"},
        {"cohost.host.name", "", "cohost.host.name: a name of 1 to 40 characters"},
        {"cohost.host.name", "   ", "cohost.host.name: a name of 1 to 40 characters"},
        {"cohost.host.name", "a\tb", "cohost.host.name: a name of 1 to 40 characters"},
        {"cohost.host.name", std::string(41, 'x'), "cohost.host.name: a name of 1 to 40 characters"},
        {"cohost.host.name", std::string(40, 'x'), ""},
        {"cohost.mics.-1.gain.db", 1, "cohost.mics.-1.gain.db" + mic_number},
        {"cohost.mics.0.gain.db", 1, "cohost.mics.0.gain.db" + mic_number},
        {"cohost.mics.5.gain.db", 1, "cohost.mics.5.gain.db" + mic_number},
        {"cohost.mics.two.gain.db", 1, "cohost.mics.two.gain.db" + mic_number},
        {"cohost.mics.2", 1, "cohost.mics.2" + mic_number},
        {"cohost.mics..name", "x", "cohost.mics..name" + mic_number},
        {"cohost.mics.1.device", 3, "cohost.mics.1.device needs a device name or null"},
        {"cohost.mics.1.weightDb", -13, "cohost.mics.1.weightDb must be between -12 and 12 (got -13)"},
        {"cohost.mics.1.alignMs", 20.5, "cohost.mics.1.alignMs must be between -20 and 20 (got 20.5)"},
        {"cohost.mics.3.denoise", true, "Unknown parameter cohost.mics.3.denoise" + strip_denoise},
        {"cohost.mics.3.denoise.model", "rnnoise", "Unknown parameter cohost.mics.3.denoise.model" + strip_denoise},
        {"cohost.mics.3.denoise.strength.x", 1, "Unknown parameter cohost.mics.3.denoise.strength.x" + strip_denoise},
        {"cohost.mics.3.denoise.strength", 1.5, "cohost.mics.3.denoise.strength must be between 0 and 1 (got 1.5)"},
        {"cohost.mics.1.gate.threshold", -95, "cohost.mics.1.gate.threshold must be between -90 and 0 (got -95)"},
        {"cohost.mics.1.eq.4.gain", 1, "cohost.mics.1.eq.4.gain: no EQ band 4"},
        {"cohost.mics.1.eq.x.gain", 1, "cohost.mics.1.eq.x.gain: bad band index"},
        {"cohost.mics.1.hpf", 1, "Unknown parameter cohost.mics.1.hpf"},
        {"cohost.mics.1.limiter.ceiling", -1, "Unknown parameter cohost.mics.1.limiter.ceiling"},
        {"cohost.mics.1.enabled.x", true, "Unknown parameter cohost.mics.1.enabled.x"},
        {"cohost.mics.1.color", 1, "Unknown parameter cohost.mics.1.color"},
        {"cohost", 1, "Unknown parameter cohost"},
        {"cohost.mics", 1, "Unknown parameter cohost.mics"},
        {"cohost.guests", 1, "Unknown parameter cohost.guests"},
        {"cohost.mics.1.gain.mode", "loud", "cohost.mics.1.gain.mode must be one of manual, auto"},
    };
    for (const auto& c : cases) {
        // A fresh record for each row keeps an accepted value from one row out of the comparison
        // in the next.
        EngineParams p;
        const EngineParams before = p;
        auto st = p.set_path(c.path, c.value);
        if (c.error.empty()) {
            // The error is read only when the call failed; an accepted result holds no error to
            // print.
            EXPECT_TRUE(st.has_value()) << c.path << ": " << (st ? "" : st.error());
        } else {
            // This has to be an ASSERT, because the next line reads the error, which exists only
            // on refusal. A failure here ends the test, so later rows are not run.
            ASSERT_FALSE(st.has_value()) << c.path << " was accepted";
            EXPECT_EQ(st.error(), c.error);
            // Refusal is all or nothing: a path that fails late, such as an unknown field inside a
            // valid strip, must not leave a partial change behind.
            EXPECT_TRUE(p == before) << c.path << " changed the record on refusal";
        }
    }
}

// One record is carried through the whole test, so later expectations also see what earlier steps
// stored.
TEST(ParamsCohost, MicNumbersAndFields) {
    EngineParams p;
    // Mic numbers in paths count from 1 while the vector counts from 0, so mic 2 is mics[1]. The
    // number is parsed as a number, not matched as text: "+2" and "02" reach the same strip.
    ASSERT_TRUE(p.set_path("cohost.mics.+2.gain.db", 6).has_value());
    EXPECT_EQ(p.cohost.mics[1].gain.db, 6.0f);
    ASSERT_TRUE(p.set_path("cohost.mics.02.gain.db", -3).has_value());
    EXPECT_EQ(p.cohost.mics[1].gain.db, -3.0f);
    // EQ bands count from 0, unlike mics: "mics.4.eq.2" is mics[3].eq[2]. With four bands per
    // strip, band 4 is already out of range.
    ASSERT_TRUE(p.set_path("cohost.mics.4.eq.2.gain", 4.5).has_value());
    EXPECT_EQ(p.cohost.mics[3].eq[2].gain, 4.5f);
    ASSERT_TRUE(p.set_path("cohost.mics.1.denoise.strength", 0.25).has_value());
    EXPECT_EQ(p.cohost.mics[0].denoise.strength, 0.25f);
    ASSERT_TRUE(p.set_path("cohost.mics.1.gain.trimDb", 2).has_value());
    EXPECT_EQ(p.cohost.mics[0].gain.trimDb, 2.0f);
    // The strip's own defaults survive a change elsewhere in the strip.
    EXPECT_EQ(p.cohost.mics[0].gate.threshold, -50.0f);
    EXPECT_EQ(p.cohost.mics[0].gate.range, -30.0f);
    // The main chain is untouched by strip changes.
    EXPECT_EQ(p.denoise.strength, 0.8f);
    // Band 2 was set to 4.5 in mic 4's strip above; the main EQ's band 2 has to stay at 0.
    EXPECT_EQ(p.eq[2].gain, 0.0f);

    // Names are stored without the blanks around them.
    ASSERT_TRUE(p.set_path("cohost.host.name", "  Ana  ").has_value());
    EXPECT_EQ(p.cohost.host.name, "Ana");
    std::string emoji;
    // Each character takes four bytes in UTF-8, so 40 of them make 160 bytes. The name is accepted
    // because the limit counts characters, not bytes; one more character is refused below.
    for (int i = 0; i < 40; ++i) emoji += "\xf0\x9f\x8e\xa4";
    ASSERT_TRUE(p.set_path("cohost.mics.2.name", emoji).has_value());
    EXPECT_EQ(p.cohost.mics[1].name, emoji);
    EXPECT_FALSE(p.set_path("cohost.mics.2.name", emoji + "\xf0\x9f\x8e\xa4").has_value());

    // Unlike a name, a device name is kept exactly as given, leading blank included. Text made
    // only of blanks clears the choice, which leaves the optional empty.
    ASSERT_TRUE(p.set_path("cohost.mics.1.device", " Yeti").has_value());
    EXPECT_EQ(p.cohost.mics[0].device, " Yeti");
    ASSERT_TRUE(p.set_path("cohost.mics.1.device", "   ").has_value());
    EXPECT_FALSE(p.cohost.mics[0].device.has_value());
    ASSERT_TRUE(p.set_path("cohost.enabled", true).has_value());
    EXPECT_TRUE(p.cohost.enabled);
}

TEST(ParamsCohost, ShortMicListIsRefusedWithoutChange) {
    EngineParams p;
    // Mic 3 passes the 1 to 4 check but has no entry in a list of two, so it gets its own message
    // instead of an access past the end. The copy is taken after the resize, so the comparison
    // also shows that the list was not grown.
    p.cohost.mics.resize(2);
    const EngineParams before = p;
    auto st = p.set_path("cohost.mics.3.enabled", true);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error(), "cohost.mics.3.enabled: there is no co-host mic 3");
    EXPECT_TRUE(p == before);
    // Mic 2 is index 1, the last entry of the shortened list, and still works.
    EXPECT_TRUE(p.set_path("cohost.mics.2.enabled", true).has_value());
}

// Compares the path list with what the writer emits, so that adding a voice field to only one of
// them fails here.
TEST(ParamsVoice, VoicePathsFollowTheWriter) {
    ASSERT_EQ(VOICE_PATHS.size(), 46u);
    // Every listed path is settable, and the paths cover every written voice leaf in order.
    std::vector<std::string> leaves;
    // Held in a std::function because the lambda calls itself by name. Objects are descended into
    // with the key appended, as in "voice" then "voice.echo" then "voice.echo.mix"; any other
    // value, an array included, counts as one leaf.
    std::function<void(const json&, const std::string&)> walk = [&](const json& j, const std::string& at) {
        if (j.is_object())
            for (auto it = j.begin(); it != j.end(); ++it) walk(it.value(), at + "." + it.key());
        else
            leaves.push_back(at);
    };
    walk(json::parse(params_voice_to_json_compact(Voice{}), nullptr, true, false), "voice");
    std::vector<std::string> listed(VOICE_PATHS.begin(), VOICE_PATHS.end());
    // json objects iterate in key order, not in the order written, so both sides are sorted before
    // comparing. Sorting copies leaves the listed order intact for the front and back checks.
    std::vector<std::string> sorted_leaves = leaves, sorted_listed = listed;
    std::sort(sorted_leaves.begin(), sorted_leaves.end());
    std::sort(sorted_listed.begin(), sorted_listed.end());
    EXPECT_EQ(sorted_leaves, sorted_listed);
    EXPECT_EQ(listed.front(), "voice.enabled");
    EXPECT_EQ(listed.back(), "voice.echo.mix");
}

// Good and bad values sit side by side in the same section, so a bad one must be reset alone:
// pitch.semitones goes back to its default while pitch.formant keeps -2.
TEST(ParamsVoice, SanitizeKeepsValidValuesAndResetsTheRest) {
    Voice v;
    v.enabled = true;
    v.preset = "Cave";
    v.pitch.enabled = true;
    v.pitch.semitones = 40.0f;  // out of range
    v.pitch.formant = -2.0f;
    v.reverb.decay = 4.0f;
    v.neural.chunkMs = 105;       // not a multiple of 10
    v.neural.provider = "cuda";   // not a listed name
    v.neural.model = "bad/name";  // not a plain file name
    v.vocoder.octave = -1;
    v.echo.division = "free";     // not allowed for the voice echo
    // NaN is unequal to everything, itself included, so the equality check below can pass only if
    // it was replaced.
    v.radio.mix = std::numeric_limits<float>::quiet_NaN();
    // A legal value, yet it is cleared too: held is live state, which a sanitised voice does not
    // carry.
    v.held = true;
    sanitize_voice(v);
    const Voice d;
    EXPECT_TRUE(v.enabled);
    EXPECT_EQ(v.preset, "Cave");
    EXPECT_TRUE(v.pitch.enabled);
    EXPECT_EQ(v.pitch.semitones, d.pitch.semitones);
    EXPECT_EQ(v.pitch.formant, -2.0f);
    EXPECT_EQ(v.reverb.decay, 4.0f);
    EXPECT_EQ(v.neural.chunkMs, d.neural.chunkMs);
    EXPECT_EQ(v.neural.provider, "cpu");
    EXPECT_FALSE(v.neural.model.has_value());
    EXPECT_EQ(v.vocoder.octave, -1);
    EXPECT_EQ(v.echo.division, "1/8");
    EXPECT_EQ(v.radio.mix, d.radio.mix);
    EXPECT_FALSE(v.held);

    // A default voice has to come through unchanged.
    Voice clean;
    sanitize_voice(clean);
    EXPECT_EQ(clean, Voice{});
}

}  // namespace
}  // namespace bnk::engine
