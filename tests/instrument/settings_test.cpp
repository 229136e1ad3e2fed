// The instrument's settings record, its setting paths, the parameter block and the status.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "engine/instrument/mod.hpp"
#include "json/reader_record.hpp"
#include "json/writer.hpp"

namespace {

using namespace bnk::engine::instrument;
using nlohmann::json;

// Taking the buffer out of the writer gives the record's compact text, which serves both as the
// expected form of the defaults and as the input of the round trip.
std::string text_of(const InstrumentSettings& s) {
    bnk::json::Writer w;
    write_json(w, s);
    return w.take();
}

TEST(InstrumentSettings, EmptyObjectReadsAsDefaultsAndWritesEveryKeyInOrder) {
    // An object with no members has to give the same record as the default constructor. The text
    // below then pins the key order, absent names written as null and whole floats written with a
    // decimal point, such as -60.0.
    const InstrumentSettings s = read_instrument_settings(json::object());
    EXPECT_EQ(s, InstrumentSettings{});
    EXPECT_EQ(text_of(s),
              R"({"enabled":false,"device":null,"model":null,"cab":null,"inputDb":0.0,"gate":true,"gateDb":-60.0,)"
              R"("amp":true,"cabOn":true,"normalise":true,"bassDb":0.0,"midDb":0.0,"trebleDb":0.0,"levelDb":0.0,)"
              R"("monitor":true,"monitorDb":0.0})");
}

TEST(InstrumentSettings, ReadingKeepsWhatReadsAndDoesNotClamp) {
    // One bad member does not fail the record: "loud", 7 and null each fall back to their own
    // field's default, and the unknown "extra" is ignored, while the members beside them are kept.
    const auto s = read_instrument_settings(json::parse(
        R"({"enabled":true,"device":"Guitar In","gateDb":5,"bassDb":"loud","model":7,"monitor":null,"extra":1})"));
    EXPECT_TRUE(s.enabled);
    EXPECT_EQ(s.device, "Guitar In");
    EXPECT_EQ(s.gateDb, 5.0f);        // outside the setting range, kept as stored
    EXPECT_EQ(s.bassDb, 0.0f);        // wrong type: default
    EXPECT_EQ(s.model, std::nullopt);
    EXPECT_TRUE(s.monitor);
    // Round trip through the written form.
    EXPECT_EQ(read_instrument_settings(json::parse(text_of(s))), s);
    // The strict form a looper record nests: missing keys default too.
    auto strict = bnk::json::Codec<InstrumentSettings>::value(json::parse(R"({"levelDb":-3})"));
    ASSERT_TRUE(strict);
    EXPECT_EQ(strict->levelDb, -3.0f);
    EXPECT_TRUE(strict->gate);
}

TEST(InstrumentSettings, SettingByPathChecksEveryKind) {
    // The error text is matched in full, so a change to a range, a unit or the wording shows up
    // here.
    struct Case {
        const char* path;
        json value;
        const char* error;  // nullptr: accepted
    };
    // Both ends of a range belong to it: -90 and -20 are accepted for gateDb, while -19.5, and
    // -40.5 for inputDb, fall half a dB outside. Numbers do not stand in for flags, nor texts for
    // numbers. A path that ends at the dot is answered as an unknown setting with an empty name.
    const Case cases[] = {
        {"instrument.gateDb", -20, nullptr},
        {"instrument.gateDb", -90, nullptr},
        {"instrument.gateDb", -19.5, "instrument.gateDb must be between -90 and -20 dB"},
        {"instrument.bassDb", 13, "instrument.bassDb must be between -12 and 12 dB"},
        {"instrument.inputDb", -40.5, "instrument.inputDb must be between -40 and 12 dB"},
        {"instrument.levelDb", "3", "instrument.levelDb must be a number"},
        {"instrument.monitorDb", nullptr, "instrument.monitorDb must be a number"},
        {"instrument.enabled", 1, "instrument.enabled must be true or false"},
        {"instrument.cabOn", "true", "instrument.cabOn must be true or false"},
        {"instrument.model", 3, "instrument.model must be a name or null"},
        {"instrument.device", json::array(), "instrument.device must be a name or null"},
        {"instrument.volume", 1, "Unknown instrument setting \"volume\""},
        {"instrument.", 1, "Unknown instrument setting \"\""},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh record, so a refused value can be checked against the defaults.
        InstrumentSettings s;
        const auto r = set_instrument_setting(s, c.path, c.value);
        if (c.error) {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error(), c.error);
            EXPECT_EQ(s, InstrumentSettings{}) << c.path;  // nothing changed
        } else {
            // The streamed message is evaluated only when the expectation fails, so error() is not
            // asked of an accepted result.
            EXPECT_TRUE(r) << c.path << ": " << r.error();
        }
    }
    // From here a single record is carried from step to step, because clearing a name can only be
    // seen on one that was set before.
    InstrumentSettings s;
    ASSERT_TRUE(set_instrument_setting(s, "instrument.midDb", 4));
    EXPECT_EQ(s.midDb, 4.0f);
    ASSERT_TRUE(set_instrument_setting(s, "instrument.model", "  /x/amp.nam \t"));
    EXPECT_EQ(s.model, "/x/amp.nam");
    // Blanks are trimmed from both ends first. A text of blanks alone leaves nothing, which is
    // stored as no model and not as an empty name.
    ASSERT_TRUE(set_instrument_setting(s, "instrument.model", "   "));
    EXPECT_EQ(s.model, std::nullopt);
    ASSERT_TRUE(set_instrument_setting(s, "instrument.device", "Interface"));
    ASSERT_TRUE(set_instrument_setting(s, "instrument.device", nullptr));
    EXPECT_EQ(s.device, std::nullopt);
    // The default is true, so only setting false can show that the value was stored.
    ASSERT_TRUE(set_instrument_setting(s, "instrument.normalise", false));
    EXPECT_FALSE(s.normalise);
}

// A field without a setter rule is set by no path: one added to the record without a
// rule could be stored and never set.
TEST(InstrumentSettings, EveryFieldOfTheRecordIsASettingPath) {
    for (const std::string& key : bnk::json::field_keys(bnk::json::descriptor_of<InstrumentSettings>())) {
        InstrumentSettings s;
        // No kind of setting takes an object, so a key that has a rule must answer with its "must
        // be" text, whereas a key without one would answer "Unknown instrument setting".
        const auto r = set_instrument_setting(s, "instrument." + key, json::object());
        ASSERT_FALSE(r) << key;
        // With a start position of 0, rfind can match only at the beginning, so a result of 0
        // means the error starts with this text.
        EXPECT_EQ(r.error().rfind("instrument." + key + " must be ", 0), 0u) << r.error();
    }
}

TEST(InstrumentSettings, ParameterBlockAndMonitorGain) {
    InstrumentSettings s;
    s.gateDb = -50.0f;
    s.trebleDb = 3.0f;
    s.cabOn = false;
    // The attack, release and floor checked below have no key in the settings record; the block
    // supplies them itself. The second argument comes through as ampGain only while normalise is
    // on, and with it off the gain is 1.
    const auto p = instrument_param_block(s, 0.501f);
    EXPECT_EQ(p.gateDb, -50.0f);
    EXPECT_EQ(p.attackMs, 1.0f);
    EXPECT_EQ(p.releaseMs, 80.0f);
    EXPECT_EQ(p.floorDb, -60.0f);
    EXPECT_EQ(p.ampGain, 0.501f);
    EXPECT_EQ(p.trebleDb, 3.0f);
    EXPECT_FALSE(p.cabOn);
    s.normalise = false;
    EXPECT_EQ(instrument_param_block(s, 0.501f).ampGain, 1.0f);

    EXPECT_FLOAT_EQ(instrument_monitor_gain(s), 1.0f);
    // A level in dB becomes a factor of 10^(dB/20): -6 gives 10^-0.3, about 0.501187. Switching
    // the monitor off gives exactly 0, whatever monitorDb holds.
    s.monitorDb = -6.0f;
    EXPECT_NEAR(instrument_monitor_gain(s), 0.501187f, 1e-6f);
    s.monitor = false;
    EXPECT_EQ(instrument_monitor_gain(s), 0.0f);
}

TEST(InstrumentStatus, WritesKeysInOrderWithPeaksAndLatency) {
    InstrumentSettings s;
    s.enabled = true;
    s.device = "Line 1";
    InstrumentState state;
    state.model = ModelInfo{"amp", "LSTM", 44100.0f, std::nullopt, 8, std::string("note")};
    // There is an error but no cab, so the status must write null for the cab next to the text of
    // its error.
    state.cabError = "bad cab";
    InstrumentFigures f;
    f.inPeak = 0.5f;
    f.outPeak = 1e-11f;
    f.targetFill = 720;
    f.costUs = 42;
    f.underruns = 3;
    f.live = true;
    const auto st = make_instrument_status(s, InstrumentCapture{true, std::nullopt}, state, f, 5.0f);
    // At 48 samples per millisecond a fill of 720 is 15 ms; with the fixed 10 and the 5 passed in,
    // that makes 30 ms. The peaks are converted to dB: 0.5 gives about -6.02, and 1e-11, which
    // would be -220, stops at -100.
    EXPECT_FLOAT_EQ(st.latencyMs, 720.0f / 48.0f + 10.0f + 5.0f);
    bnk::json::Writer w;
    write_json(w, st);
    EXPECT_EQ(w.text(),
              R"({"enabled":true,"device":"Line 1","running":true,"live":true,"error":null,)"
              R"("model":{"name":"amp","architecture":"LSTM","sampleRate":44100.0,"loudnessDb":null,"macsPerSample":8,"note":"note"},)"
              R"("modelError":null,"cab":null,"cabError":"bad cab","inPeakDb":-6.0206003,"outPeakDb":-100.0,"latencyMs":30.0,)"
              R"("costUs":42,"underruns":3})");
    // The figures are the same as before, fill included, so the latency of 0 comes from the
    // capture not running. The capture also supplies the error text.
    const auto stopped = make_instrument_status(s, InstrumentCapture{false, std::string("gone")}, state, f, 5.0f);
    EXPECT_EQ(stopped.latencyMs, 0.0f);
    EXPECT_EQ(stopped.error, "gone");
    EXPECT_EQ(peak_db(0.0f), -100.0f);
    EXPECT_EQ(peak_db(1e-6f), -100.0f);  // 20·log10 gives -120: never below -100
    EXPECT_FLOAT_EQ(peak_db(1.0f), 0.0f);
}

}  // namespace
