/*
 * Feeds JSON snapshots and engine parameters through the summary types and mirror helpers and
 * compares the small records that come out. Input goes either through a from_value that may refuse
 * it, then from_state and to_value, or straight in from the parameters. Missing and wrongly typed
 * fields are the main subject: loose readers answer with null, zero or an empty list, strict ones
 * return an error. The tests share no state; take_if_changed and RateTimer are the two helpers
 * whose answer depends on earlier calls.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation_shared/status.hpp"
#include "engine/params/params.hpp"

namespace {

using namespace bnk;
using namespace bnk::automation;
using nlohmann::json;
using namespace std::chrono_literals;

TEST(Summaries, RackListFromAnySnapshot) {
    EXPECT_EQ(summarise_racks(json::object()), json::array());
    EXPECT_EQ(summarise_racks(json{{"racks", "x"}}), json::array());
    EXPECT_EQ(summarise_racks(nullptr), json::array());
    // Three kinds of entry: a full rack, one whose only field has the wrong type, and a bare
    // number in place of an object.
    const json state = {{"racks",
                         {{{"id", "micPre"},
                           {"bypass", false},
                           {"status", "running"},
                           {"latencyMs", 12.25},
                           {"slots",
                            {{{"key", 1}, {"name", "A"}, {"bypass", true}, {"loaded", true}, {"disabled", nullptr}},
                             {{"key", 2}, {"name", "B"}, {"bypass", false}, {"loaded", false}, {"disabled", ""}},
                             {{"key", 3}}}}},
                          {{"latencyMs", "x"}},
                          7}}};
    const json out = summarise_racks(state);
    ASSERT_EQ(out.size(), 3u);
    // One decimal, ties away from zero: 12.25 is exact in binary, so 122.5 tenths become 123;
    // rounding ties to even would give 12.2.
    EXPECT_EQ(out[0]["latencyMs"], 12.3);
    EXPECT_EQ(out[0]["rack"], "micPre");
    // The disabled field shrinks to a flag: null or absent reads as false, a string as true.
    EXPECT_EQ(out[0]["plugins"][0]["disabled"], false);
    EXPECT_EQ(out[0]["plugins"][1]["disabled"], true);
    // Absent fields come out as null instead of being dropped, so readers see the same keys on
    // each slot. The extra parentheses keep the macro from splitting its arguments at the commas
    // inside the braces.
    EXPECT_EQ(out[0]["plugins"][2], (json{{"key", 3}, {"name", nullptr}, {"bypass", nullptr}, {"loaded", nullptr},
                                          {"disabled", false}}));
    EXPECT_EQ(out[1], (json{{"rack", nullptr}, {"bypass", nullptr}, {"status", nullptr}, {"latencyMs", 0.0},
                            {"plugins", json::array()}}));
    // Even the bare 7 yields a record, so output positions still match the input list.
    EXPECT_EQ(out[2]["latencyMs"], 0.0);
    EXPECT_EQ(summarise_racks(json{{"racks", {{{"latencyMs", 7.04}}}}})[0]["latencyMs"], 7.0);
}

TEST(Summaries, CompareFocusAndBlocks) {
    auto read = [](json v) { return CompareSummary::from_state(CompareState::from_value(v).value()).to_value(); };
    const json blocks = {{{"id", "eq"}, {"active", "b"}, {"trimDb", 1.5}}, {{"id", "comp"}, {"active", nullptr}, {"trimDb", 0}}};
    const json base = {{"blocks", blocks}, {"available", json::array()}, {"snapshots", json::array()}};
    // With no focus, the active and trimDb of "eq" are not borrowed; open still lists both blocks
    // in their given order.
    EXPECT_EQ(read(base), (json{{"focus", nullptr}, {"active", nullptr}, {"open", {"eq", "comp"}}, {"trimDb", 0.0}}));
    json focused = base;
    focused["focus"] = "eq";
    EXPECT_EQ(read(focused), (json{{"focus", "eq"}, {"active", "b"}, {"open", {"eq", "comp"}}, {"trimDb", 1.5}}));
    // A focus that names no block is kept as given, but there is no block to take an active side
    // from.
    focused["focus"] = "gate";
    EXPECT_EQ(read(focused)["active"], nullptr);
    EXPECT_EQ(read(focused)["focus"], "gate");
    EXPECT_FALSE(CompareState::from_value(json{{"blocks", blocks}}));  // "available" is required
}

TEST(Summaries, EngineSections) {
    engine::EngineParams p;
    // Names repeat after twelve keys: 13 % 12 = 1 gives C#, while the summary's own key field
    // stays 13.
    p.music.key = 13;
    p.music.tempo = 128.0f;
    auto tune = TuneSummary::from_params(p).to_value();
    EXPECT_EQ(tune["keyName"], "C#");
    EXPECT_EQ(tune["key"], 13);
    EXPECT_EQ(tune["hard"], false);
    // The spelled-out first pair fixes the element type, which lets the others be bare braces.
    for (auto [key, name] : {std::pair{0, "C"}, {11, "B"}, {14, "D"}}) EXPECT_EQ(key_name(key), name);

    p.harmony.voices.resize(3);
    p.harmony.voices[0].enabled = p.harmony.voices[2].enabled = true;
    p.harmony.voices[1].enabled = false;
    p.tune.pattern.enabled = false;
    p.tune.pattern.kind = "trill";
    auto harmony = HarmonySummary::from_params(p);
    EXPECT_EQ(harmony.voices, 2u);
    EXPECT_FALSE(harmony.to_value(false).contains("held"));
    // A switched-off pattern reads as null although its kind is still set to "trill".
    EXPECT_EQ(harmony.to_value()["pattern"], nullptr);

    p.cohost.mics.resize(2);
    p.cohost.mics[0].enabled = true;
    // Enabled without a device counts as not enabled in the summary. The index there starts at 1,
    // so mics[1] reports 2.
    p.cohost.mics[0].device.reset();
    p.cohost.mics[1].enabled = true;
    p.cohost.mics[1].device = "usb";
    auto cohost = CohostSummary::from_settings(p.cohost).to_value();
    EXPECT_EQ(cohost["mics"][0]["enabled"], false);
    EXPECT_EQ(cohost["mics"][1]["enabled"], true);
    EXPECT_EQ(cohost["mics"][1]["index"], 2);
    EXPECT_EQ(cohost["active"], nullptr);

    // The summary itself has to turn NaN into null: a json number holding NaN is not equal to
    // nullptr.
    EXPECT_EQ((UnmaskSummary{true, NAN, 1.0f, 2.0f}.to_value()["depthDb"]), nullptr);
}

// A payload from_value accepts without the echo, tempo and key fields. It is returned by value, so
// each case below spoils one field of its own copy.
json music_payload() {
    return {{"ts", 5},         {"enabled", true},  {"listen", "playing"}, {"lockKey", false}, {"follow", true},
            {"status", "locked"}, {"heardS", 1.0}, {"needsS", 6.0},       {"levelDb", -20.0}, {"cpuPercent", 1.0},
            {"carrier", false}, {"sources", json::array()}};
}

TEST(Summaries, MusicStateReadsAndSummarises) {
    auto s = MusicState::from_value(music_payload());
    ASSERT_TRUE(s) << s.error();
    EXPECT_FALSE(s->echo);
    auto summary = MusicSummary::from_state(*s).to_value();
    EXPECT_EQ(summary["key"], nullptr);
    EXPECT_EQ(summary["tempo"], nullptr);

    // Tempo is rounded to whole beats with the half going up: 119.5 gives 120, 119.4 gives 119.
    for (auto [bpm, rounded] : {std::pair{119.5, 120.0}, {119.4, 119.0}}) {
        json p = music_payload();
        p["tempo"] = {{"bpm", bpm}, {"confidence", 1}, {"periodMs", 500}, {"phase", 0}};
        p["key"] = {{"key", 2}, {"keyName", "D"}, {"scale", "minor"}, {"name", "D minor"}, {"confidence", 0.5}};
        // An unknown field is ignored, not refused.
        p["foo"] = 1;
        auto m = MusicSummary::from_state(MusicState::from_value(p).value()).to_value();
        EXPECT_EQ(m["tempo"], rounded);
        EXPECT_EQ(m["keyName"], "D");
        // Written and read back, the record stays the same.
        auto rec = MusicState::from_value(p).value();
        EXPECT_EQ(MusicState::from_value(rec.to_value()).value(), rec);
    }
    json no_sources = music_payload();
    no_sources.erase("sources");
    EXPECT_FALSE(MusicState::from_value(no_sources));
    // Null does not stand in for a required number, whereas a missing tempo or key is allowed.
    json null_heard = music_payload();
    null_heard["heardS"] = nullptr;
    EXPECT_FALSE(MusicState::from_value(null_heard));
    json negative_ts = music_payload();
    negative_ts["ts"] = -1;
    EXPECT_FALSE(MusicState::from_value(negative_ts));
}

TEST(MirrorTools, LookupsFallBack) {
    // -120.0 is the fallback for a null reading and for a snapshot that is not an object; an
    // integer reading is still accepted as a number.
    EXPECT_EQ(meter_value(json{{"rmsIn", nullptr}}, "rmsIn"), -120.0);
    EXPECT_EQ(meter_value("x", "rmsIn"), -120.0);
    EXPECT_EQ(meter_value(json{{"rmsIn", 3}}, "rmsIn"), 3.0);

    const json assistant = {{"macros",
                             {{{"id", "shape"}, {"value", "x"}}, {{"id", "shape"}, {"value", 0.5}}, 3,
                              {{"id", "warmth"}, {"value", -1}}}}};
    EXPECT_EQ(assistant_macro_value(assistant, "shape"), 0.0);  // the first match decides
    // The value is passed on unclamped, so -1 stays -1.
    EXPECT_EQ(assistant_macro_value(assistant, "warmth"), -1.0);
    EXPECT_EQ(assistant_macro_value(assistant, "presence"), 0.0);

    const json devices = {{{"name", "A"}, {"connected", true}}, {{"name", "B"}, {"connected", 1}},
                          {{"name", "C"}, {"connected", "true"}}, {{"connected", true}}, "x"};
    // Only a real boolean true counts as connected, which drops B and C. The connected device
    // without a name keeps its place as null.
    EXPECT_EQ(connected_midi_device_names(devices), (json{"A", nullptr}));
}

TEST(MirrorTools, ChangesAndGates) {
    std::optional<json> slot;
    EXPECT_TRUE(take_if_changed(slot, json(1)));
    EXPECT_FALSE(take_if_changed(slot, json(1)));
    // The library's own == calls 1 and 1.0 equal, so the helper has to compare number types as
    // well, also inside objects as the 2 and 2.0 below show.
    EXPECT_TRUE(take_if_changed(slot, json(1.0)));  // an integer and a float differ
    EXPECT_TRUE(take_if_changed(slot, json{{"a", 1}, {"b", 2}}));
    EXPECT_FALSE(take_if_changed(slot, json::parse(R"({"b":2,"a":1})")));
    EXPECT_TRUE(take_if_changed(slot, json{{"a", 1}, {"b", 2.0}}));
    // parse stores 1 as unsigned while the literal above is a signed int; that difference must not
    // count as a change.
    EXPECT_FALSE(take_if_changed(slot, json::parse(R"({"a":1,"b":2.0})")));  // signed or unsigned, one value

    RateTimer t;
    const platform::SteadyTime zero{};
    std::vector<bool> got;
    // The wait runs from the last accepted call: 100 ms is too soon after 0, 260 passes, and 400
    // fails because only 140 ms have gone since 260. The first call passes even at the clock's
    // zero.
    for (auto at : {0ms, 100ms, 260ms, 400ms}) got.push_back(t.ready(zero + at));
    EXPECT_EQ(got, (std::vector<bool>{true, false, true, false}));
}

}  // namespace
