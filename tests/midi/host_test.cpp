// The host's decoding, message handling (curves, ranges, pickup, buttons, learn, note
// routing), the clock follower and the pacing step, with a recording bridge and
// instants on a simulated time line.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "fake_bridge.hpp"
#include "midi/clock.hpp"
#include "midi/host.hpp"

namespace bnk::midi {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeBridge;

// Lies 1000 s past the default Instant, so a time that was never set is well before the instants
// these tests build by adding to t0.
const Instant t0 = Instant{} + 1000s;

// Builds a message the way a port would hand it over. length counts the bytes passed in, while at
// most three are copied, so a short message differs from a complete one by its length and not by a
// zero in data.
platform::RawMidiMessage raw(std::vector<std::uint8_t> bytes, std::uint64_t stamp = 0, std::string dev = "Pad A") {
    platform::RawMidiMessage m;
    m.device = std::make_shared<const std::string>(std::move(dev));
    m.stamp = stamp;
    m.length = static_cast<std::uint8_t>(bytes.size());
    for (std::size_t i = 0; i < bytes.size() && i < 3; ++i) m.data[i] = bytes[i];
    return m;
}

// Starts from CC 7 driving gain.db and lets extra replace whole top-level keys. Nested objects are
// not merged, so a new source or target has to be given complete. The result passes through the
// JSON reader: keys left out take the reader's defaults, and a refusal fails the test with the
// reader's own text.
Mapping mapping(json extra) {
    json m = {{"id", 1}, {"source", {{"type", "cc"}, {"number", 7}}}, {"target", {{"kind", "param"}, {"path", "gain.db"}}}};
    for (auto it = extra.begin(); it != extra.end(); ++it) m[it.key()] = it.value();
    auto r = Mapping::read_json_value(m);
    EXPECT_TRUE(r) << r.error();
    return *r;
}

// One host state with its own recorder. send only dispatches and does not flush, so parameter
// moves stay in s.pendingWrites where a test can look at them, while notes, actions and commands
// reach b straight away.
struct Host {
    HostState s;
    FakeBridge b;
    void send(std::vector<std::uint8_t> bytes, Instant at = t0, std::string dev = "Pad A") {
        dispatch_raw(s, b, raw(std::move(bytes), 0, std::move(dev)), at);
    }
};

TEST(MidiDecoding, ChannelMessagesByStatusAndLength) {
    // An empty kind means the decoder must refuse the bytes, and the remaining fields are then not
    // looked at. An empty number stands for messages that carry no note or controller, such as
    // pitch bend.
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::optional<EventKind> kind;
        std::uint8_t channel = 0;
        std::optional<std::uint8_t> number;
        std::uint16_t value = 0;
    };
    // Channels count from 0 and come from the low half of the status byte: 0x92 is channel 2. A
    // note-on with velocity 0 decodes as a note-off. Pitch bend joins two 7-bit halves, low one
    // first, so 0x00 0x40 is 64 * 128 = 8192 and 0x7F 0x7F is 16383. A data byte of 200 loses its
    // top bit and becomes 72. A note-off may lack its velocity, but a note-on or CC may not.
    const std::vector<Case> cases = {
        {{0x92, 60, 0}, EventKind::NoteOff, 2, 60, 0},
        {{0x90, 0x3C}, std::nullopt},
        {{0x80, 0x3C}, EventKind::NoteOff, 0, 60, 0},
        {{0xE0, 0x00, 0x40}, EventKind::PitchBend, 0, std::nullopt, 8192},
        {{0xE0, 0x7F, 0x7F}, EventKind::PitchBend, 0, std::nullopt, 16383},
        {{0xD5, 0x64}, EventKind::Aftertouch, 5, std::nullopt, 100},
        {{0xB1, 7, 200}, EventKind::Cc, 1, 7, 72},  // data bytes are masked
        {{0xC0, 5}, EventKind::Program, 0, 5, 0},
        {{0xA0, 60, 10}, EventKind::PolyAftertouch, 0, 60, 10},
        {{0xB0, 7}, std::nullopt},
        {{0x40, 7, 7}, std::nullopt},
        {{0xF8}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto e = decode_channel_message(raw(c.bytes));
        // Stops the test on a mismatch, because the lines below read both optionals.
        ASSERT_EQ(e.has_value(), c.kind.has_value()) << int(c.bytes[0]);
        if (!e) continue;
        EXPECT_EQ(e->kind, *c.kind);
        EXPECT_EQ(e->channel, c.channel);
        EXPECT_EQ(e->number, c.number);
        EXPECT_EQ(e->value, c.value);
    }
}

TEST(MidiHandling, RangesCurvesAndInvertShapeTheValue) {
    // queued is the expected parameter value times 100, so 75 stands for 0.75 on a parameter
    // running from 0 to 1.
    struct Case {
        json extra;
        std::uint8_t value;
        float queued;
    };
    // "soundboard.micVolume" spans 0..2; x50 gives a 0..100 range.
    const std::vector<Case> cases = {
        {{{"min", 0.25}, {"max", 0.75}}, 127, 75.0f},
        {{{"min", 0.25}, {"max", 0.75}}, 0, 25.0f},
        {{{"min", 0.25}, {"max", 0.75}, {"invert", true}}, 127, 25.0f},
        {{{"min", 0.25}, {"max", 0.75}, {"curve", "sCurve"}}, 64, 50.295f},
        {{{"min", 0.75}, {"max", 0.25}}, 127, 25.0f},
    };
    for (const auto& c : cases) {
        // A fresh host for each case, so a write left by one case cannot be counted in the next.
        Host h;
        json extra = c.extra;
        // Without pickup the first message is queued at once, so only the shaping of the value is
        // under test.
        extra["pickup"] = false;
        extra["channel"] = 0;
        extra["target"] = {{"kind", "param"}, {"path", "voice.neural.indexRate"}};
        h.s.config.mappings.push_back(mapping(extra));
        h.send({0xB0, 7, c.value});
        ASSERT_EQ(h.s.pendingWrites.size(), 1u) << extra.dump();
        // The S curve case traced: 64 / 127 = 0.5039, and 3x² - 2x³ gives 0.5059. Placed between
        // 0.25 and 0.75 that is 0.25 + 0.5 * 0.5059 = 0.50295, or 50.295 here. A min above max is
        // not swapped: 127 lands on max, 0.25.
        EXPECT_NEAR(h.s.pendingWrites[0].second * 100.0f, c.queued, 0.01f) << extra.dump();
    }
    Host h;
    h.s.config.mappings.push_back(mapping({{"pickup", false}, {"target", {{"kind", "param"}, {"path", "eq.0.frequency"}}}}));
    h.send({0xB0, 7, 64});
    h.send({0xE0, 0, 0});  // no mapping: nothing queued
    ASSERT_EQ(h.s.pendingWrites.size(), 1u);
    // Frequency moves by ratio and not by equal steps: the control spans 20 to 20000, a factor of
    // 1000, so 64 gives 20 * 1000^0.504, about 650.
    EXPECT_NEAR(h.s.pendingWrites[0].second, 20.0f * std::pow(1000.0f, 64.0f / 127.0f), 0.05f);
    // A fast fader leaves one write per path.
    for (std::uint8_t v = 0; v < 100; ++v) h.send({0xB0, 7, v});
    // A newer value takes the place of the one already waiting for that path, so a hundred moves
    // between two flushes still cost one write.
    EXPECT_EQ(h.s.pendingWrites.size(), 1u);

    // The JSON reader accepts this path. The refusal comes only when a message arrives, and it
    // shows in lastError with nothing queued.
    Host unknown;
    unknown.s.config.mappings.push_back(mapping({{"target", {{"kind", "param"}, {"path", "monitorFx.enabled"}}}}));
    unknown.send({0xB0, 7, 64});
    EXPECT_TRUE(unknown.s.pendingWrites.empty());
    EXPECT_EQ(unknown.s.lastError, "monitorFx.enabled cannot be moved by MIDI");
}

TEST(MidiHandling, SoftTakeoverWaitsForTheControlToReachTheParameter) {
    // Pickup is left at its default here, which is on. Nothing is flushed, so the bridge's value
    // changes only where the test sets it.
    Host h;
    h.s.config.mappings.push_back(mapping({{"target", {{"kind", "param"}, {"path", "voice.neural.indexRate"}}}}));
    h.b.values["voice.neural.indexRate"] = 0.8f;
    // Clears the queue before each message, so the result tells whether this one message was let
    // through and with which value.
    const auto at = [&](int v, Instant when) {
        h.s.pendingWrites.clear();
        h.send({0xB0, 7, static_cast<std::uint8_t>(v)}, when);
        return h.s.pendingWrites.empty() ? std::optional<float>() : std::optional(h.s.pendingWrites[0].second);
    };
    EXPECT_FALSE(at(13, t0));            // 0.1
    EXPECT_FALSE(at(64, t0 + 10ms));     // 0.5: same side
    // 103 / 127 = 0.811 is 0.011 away from the parameter's 0.8, close enough to take over.
    auto set = at(103, t0 + 20ms);       // 0.81: within 0.02
    ASSERT_TRUE(set);
    EXPECT_NEAR(*set, 0.811f, 0.001f);
    // Something else moves the parameter; the next message comes after the cache aged.
    h.b.values["voice.neural.indexRate"] = 0.3f;
    // The takeover does not last once the parameter has gone elsewhere: 110 / 127 = 0.87 and 120 /
    // 127 = 0.94 both lie above 0.3, so the control has to come back to it first.
    EXPECT_FALSE(at(110, t0 + 500ms));
    EXPECT_FALSE(at(120, t0 + 900ms));

    Host x;  // crossing in one step engages
    x.s.config.mappings.push_back(mapping({{"target", {{"kind", "param"}, {"path", "voice.neural.indexRate"}}}}));
    x.b.values["voice.neural.indexRate"] = 0.5f;
    // 51 gives 0.40 and 76 gives 0.60. Neither is within 0.02 of 0.5, so only the change of side
    // between the two messages can engage the control.
    x.send({0xB0, 7, 51}, t0);
    EXPECT_TRUE(x.s.pendingWrites.empty());
    x.send({0xB0, 7, 76}, t0 + 400ms);
    EXPECT_EQ(x.s.pendingWrites.size(), 1u);

    Host none;  // no value to read: the parameter counts as where the control is
    none.s.config.mappings.push_back(mapping({{"target", {{"kind", "param"}, {"path", "voice.neural.indexRate"}}}}));
    none.send({0xB0, 7, 20});
    EXPECT_EQ(none.s.pendingWrites.size(), 1u);
}

TEST(MidiHandling, ButtonsActionsAndCommands) {
    Host h;
    h.s.config.mappings.push_back(mapping({{"id", 1}, {"target", {{"kind", "action"}, {"action", "tuneToggle"}}}, {"mode", "hold"}}));
    // Only changes of state count: the opening 0 is no release because nothing was pressed, and
    // the second 127 is no second press.
    for (std::uint8_t v : {0, 127, 127, 0}) h.send({0xB0, 7, v});
    EXPECT_EQ(h.b.actions, (std::vector<std::string>{"tuneToggle down hold", "tuneToggle up hold"}));

    Host p;
    p.s.config.mappings.push_back(mapping({{"source", {{"type", "program"}, {"number", 3}}}, {"target", {{"kind", "action"}, {"action", "tuneToggle"}}}}));
    // A program change has no matching release message, so this one message has to produce both
    // the press and the release.
    p.send({0xC0, 3});
    EXPECT_EQ(p.b.actions, (std::vector<std::string>{"tuneToggle down press", "tuneToggle up press"}));
    p.b.fail_action = "busy";
    p.send({0xC0, 3});
    // Two entries come from the first message and one from the refused press, which the bridge
    // records before it fails.
    EXPECT_EQ(p.b.actions.size(), 3u);  // no release after a failed press
    EXPECT_EQ(p.s.lastError, "busy");

    Host c;
    c.s.config.mappings.push_back(mapping({{"id", 1}, {"source", {{"type", "note"}, {"number", 60}}},
                                           {"target", {{"kind", "command"}, {"command", "scene.apply"}, {"arg", "Stream"}}}}));
    c.s.config.mappings.push_back(mapping({{"id", 2}, {"target", {{"kind", "command"}, {"command", "voice.load"}, {"arg", "Robot"}}}}));
    // A command runs on the press alone, so the note-off that follows adds nothing.
    c.send({0x90, 60, 100});
    c.send({0x80, 60, 0});
    // The button is down from 64 upward. 70 presses, 90 keeps it down, 20 releases and 100 presses
    // again, which makes two loads.
    for (std::uint8_t v : {10, 70, 90, 20, 100}) c.send({0xB0, 7, v});
    EXPECT_EQ(c.b.commands, (std::vector<std::string>{"scene.apply Stream", "voice.load Robot", "voice.load Robot"}));

    Host two;
    two.s.config.mappings.push_back(mapping({{"id", 4}, {"pickup", false}}));
    two.s.config.mappings.push_back(mapping({{"id", 9}, {"pickup", false}, {"target", {{"kind", "param"}, {"path", "gate.threshold"}}}}));
    // Listens on channel 3 only, so the message on channel 0 passes it by and its id is absent
    // from the activity.
    two.s.config.mappings.push_back(mapping({{"id", 5}, {"channel", 3}}));
    two.send({0xB0, 7, 50});
    EXPECT_EQ(two.s.activity->mapped, (std::vector<std::uint32_t>{4, 9}));
    EXPECT_EQ(two.s.pendingWrites.size(), 2u);
    // Activity reports channels counted from 1 for display, while mappings and decoded events
    // count from 0.
    EXPECT_EQ(two.s.activity->channel, 1);
    EXPECT_TRUE(two.s.activityWaiting);
}

TEST(MidiHandling, LearnMakesAMappingFromTheNextFittingControl) {
    Host h;
    h.s.config.mappings.push_back(mapping({{"id", 3}, {"device", "Pad A"}, {"channel", 2}, {"source", {{"type", "cc"}, {"number", 21}}}}));
    h.s.config.mappings.push_back(mapping({{"id", 4}, {"channel", 2}, {"source", {{"type", "cc"}, {"number", 21}}}}));
    // The mappings were pushed in directly, which does not advance the numbering, so the next id
    // is set by hand.
    h.s.config.nextId = 10;
    LearnRequest req;
    req.target.kind = Target::Kind::Param;
    req.target.path = "gate.threshold";
    h.s.learn.emplace(req, t0);
    // An unsuitable control is passed over and learning stays armed for the next message.
    h.send({0x92, 60, 100}, t0 + 1s);  // a note cannot drive a parameter
    EXPECT_TRUE(h.s.learn);
    h.send({0xB2, 21, 5}, t0 + 2s);
    EXPECT_FALSE(h.s.learn);
    EXPECT_TRUE(h.s.configChanged);
    // A learned mapping replaces an older one with the same device, channel and source. Id 4 has
    // the same channel and source but names no device, so it counts as a different one: ids 4 and
    // 10 remain.
    ASSERT_EQ(h.s.config.mappings.size(), 2u);  // the older one for Pad A is replaced; any-device stays
    const auto& m = h.s.config.mappings.back();
    EXPECT_EQ(m.id, 10u);
    EXPECT_EQ(m.device, "Pad A");
    EXPECT_EQ(m.channel, 2);
    EXPECT_EQ(m.source, (Source{Source::Type::Cc, 21}));
    EXPECT_EQ(h.s.config.nextId, 11u);
    const auto learned = h.b.events_named("midi:learn");
    ASSERT_EQ(learned.size(), 1u);
    EXPECT_EQ(learned[0]["mapping"]["id"], 10);
    EXPECT_TRUE(h.s.pendingWrites.empty());  // the message was used up

    Host full;
    // The list is full at 256. These sit on CC 100, so learning CC 22 replaces none of them, and
    // room has to be made by dropping the oldest, id 1.
    for (std::uint32_t i = 1; i <= 256; ++i) full.s.config.mappings.push_back(mapping({{"id", i}, {"source", {{"type", "cc"}, {"number", 100}}}}));
    // With thisDevice off, the learned mapping names no device and so fits the control on
    // whichever port it comes from.
    req.thisDevice = false;
    req.target = Target{Target::Kind::Action, "", json("tuneToggle"), "", ""};
    full.s.config.nextId = 300;
    full.s.learn.emplace(req, t0);
    full.send({0xB0, 22, 10});  // below 64: no button press to learn
    EXPECT_TRUE(full.s.learn);
    full.send({0xB0, 22, 100});
    EXPECT_EQ(full.s.config.mappings.size(), 256u);
    EXPECT_EQ(full.s.config.mappings.front().id, 2u);
    EXPECT_FALSE(full.s.config.mappings.back().device);

    Host late;
    late.s.config.mappings.push_back(mapping({{"pickup", false}}));
    late.s.learn.emplace(req, t0);
    // A value of 100 counts as a press and would be learned in time. After 61 s the request is
    // dropped first, and the same message then goes on to the existing mapping.
    late.send({0xB0, 7, 100}, t0 + 61s);
    EXPECT_FALSE(late.s.learn);
    ASSERT_EQ(late.b.events_named("midi:learn").size(), 1u);
    EXPECT_EQ(late.b.events_named("midi:learn")[0], (json{{"armed", false}, {"timedOut", true}}));
    EXPECT_EQ(late.s.pendingWrites.size(), 1u);  // handled normally
}

TEST(MidiNotes, RoutingStealsSustainsAndWeighsVelocity) {
    Host h;
    h.s.config.notes.enabled = true;
    h.s.config.notes.to = "both";
    // Four notes fill the four harmony slots in order. 74 then replaces 60 in slot 0, and the tune
    // target follows the newest note as well.
    for (std::uint8_t n : {60, 64, 67, 71, 74}) h.send({0x90, n, 100});
    ASSERT_FALSE(h.b.harmony.empty());
    // A reference into the recorder's vector: sending more to h could move the entries and leave
    // it dangling.
    const auto& last = h.b.harmony.back().first;
    EXPECT_EQ(last[0], 74);  // the fifth note takes the oldest slot
    EXPECT_EQ(h.b.tunes.back(), 74);

    Host p;
    p.s.config.notes.enabled = true;
    // CC 64 is the sustain pedal. While it is down a note-off leaves the slot filled, and lifting
    // the pedal empties it.
    p.send({0xB0, 64, 127});
    p.send({0x90, 60, 127});
    p.send({0x80, 60, 0});
    EXPECT_EQ(p.b.harmony.back().first[0], 60);  // held by the pedal
    p.send({0xB0, 64, 0});
    EXPECT_FALSE(p.b.harmony.back().first[0]);
    p.send({0xB0, 64, 127});
    p.send({0x90, 62, 127});
    p.send({0x80, 62, 0});
    // The new strike makes the key held again, so lifting the pedal no longer lets go of 62.
    p.send({0x90, 62, 127});  // struck again while sustained
    p.send({0xB0, 64, 0});
    EXPECT_EQ(p.b.harmony.back().first[0], 62);

    Host v;
    v.s.config.notes.enabled = true;
    v.send({0x90, 60, 10});
    v.send({0x90, 62, 127});
    // Velocity is not taken in proportion: 10 / 127 would be 0.079, but the gain is 0.03. Full
    // velocity gives 1, and a slot without a note also reads 1.
    EXPECT_NEAR(v.b.harmony.back().second[0], 0.03f, 1e-6);
    EXPECT_NEAR(v.b.harmony.back().second[1], 1.0f, 1e-6);
    EXPECT_FLOAT_EQ(v.b.harmony.back().second[2], 1.0f);
    EXPECT_TRUE(v.b.tunes.empty());  // "harmony" only
    v.send({0xB0, 1, 127});
    // Vibrato waits in the state for the pacing step and does not go to the bridge here. A full
    // wheel is 40 cents.
    EXPECT_TRUE(v.s.pendingVibratoSet);
    EXPECT_FLOAT_EQ(v.s.pendingVibrato, 40.0f);
    // Nothing flushes in this test, so the flag is cleared by hand to show that the next message
    // leaves it alone.
    v.s.pendingVibratoSet = false;
    v.s.config.notes.modWheel = false;
    v.send({0xB0, 1, 127});
    EXPECT_FALSE(v.s.pendingVibratoSet);

    Host pad;
    pad.s.config.notes.enabled = true;
    pad.b.pad = std::pair{48, 69};
    // A note taken by a pad goes no further. 70 is one above the pad's range and so reaches the
    // harmony.
    pad.send({0x90, 50, 100});
    EXPECT_TRUE(pad.b.harmony.empty());
    pad.send({0x90, 70, 100});
    EXPECT_EQ(pad.b.harmony.size(), 1u);

    Host off;  // routing off: nothing reaches the engine
    off.send({0x90, 60, 100});
    EXPECT_TRUE(off.b.harmony.empty());
}

TEST(MidiClock, TempoFromTwentyFiveTicksAndTheSourceRules) {
    HostState s;
    // A beat has 24 ticks, and 24 intervals need 25 of them, so the first 24 give no tempo. Each
    // tick passes the same t0: the tempo comes from the stamps, in microseconds.
    for (int i = 0; i < 24; ++i) clock_tick(s, "A", 1000 + i * 20'833ull, t0);
    EXPECT_FALSE(s.clockBpm);
    clock_tick(s, "A", 1000 + 24 * 20'833ull, t0);
    ASSERT_TRUE(s.clockBpm);
    // 24 * 20833 = 499992 us per beat is 120.002 bpm, so the reported tempo has been rounded.
    EXPECT_FLOAT_EQ(*s.clockBpm, 120.0f);
    EXPECT_TRUE(s.pendingTempoSet);

    HostState slow;
    // Ticks 2 s apart would be 1.25 bpm, and no tempo is formed from them.
    for (int i = 0; i < 30; ++i) clock_tick(slow, "A", i * 2'000'000ull, t0);
    EXPECT_FALSE(slow.clockBpm);

    HostState fast;  // 450 bpm is refused
    for (int i = 0; i < 30; ++i) clock_tick(fast, "A", i * 5'555ull, t0);
    EXPECT_FALSE(fast.clockBpm);

    // Port B's ticks are ignored while A's clock lives; then B takes over.
    clock_tick(s, "B", 1000 + 24 * 20'833ull + 1'000'000ull, t0);
    // Exactly one second after A's last tick A still owns the clock. One microsecond later B may
    // take it, and its tick is then the only one in the ring.
    EXPECT_EQ(s.clockSource, "A");
    clock_tick(s, "B", 1000 + 24 * 20'833ull + 1'000'001ull, t0);
    EXPECT_EQ(s.clockSource, "B");
    EXPECT_EQ(s.ringCount, 1u);
    EXPECT_FLOAT_EQ(*s.clockBpm, 120.0f);  // stays visible until a new measurement

    Host h;  // ticks still count with MIDI off; Start restarts the beat
    h.s.config.enabled = false;
    h.s.config.mappings.push_back(mapping({{"pickup", false}}));
    for (int i = 0; i < 25; ++i) dispatch_raw(h.s, h.b, raw({0xF8}, i * 20'833ull), t0);
    h.send({0xB0, 7, 50});
    h.send({0xFA});
    h.send({0xFB});
    h.send({0xFC});
    EXPECT_TRUE(h.s.clockBpm);
    EXPECT_TRUE(h.s.pendingWrites.empty());
    // Only 0xFA restarts the beat. Continue (0xFB) and Stop (0xFC) leave the phase alone.
    EXPECT_EQ(h.b.restarts, 1);
}

TEST(MidiPacing, OutputsLeaveAtTheirRates) {
    HostState s;
    FakeBridge b;
    // Activity: the first at once, then the newest after 66 ms.
    for (int i = 0; i < 3; ++i) {
        s.activity = MidiActivity{"A", "cc", 1, static_cast<std::uint8_t>(i), 0, {}};
        s.activityWaiting = true;
        flush_outputs(s, b, t0 + i * 10ms);
    }
    // One millisecond short of the interval, so nothing leaves. The flush at 66 ms sends the
    // newest activity, and the one numbered 1 is never shown.
    flush_outputs(s, b, t0 + 65ms);
    flush_outputs(s, b, t0 + 66ms);
    auto acts = b.events_named("midi:activity");
    ASSERT_EQ(acts.size(), 2u);
    EXPECT_EQ(acts[1]["number"], 2);

    // Clock tempo: 0.1 bpm apart in f32 and half a second apart.
    s.pendingTempoSet = true, s.pendingTempo = 120.0f;
    flush_outputs(s, b, t0);
    // 120.1f is stored as slightly less than 120.1, so its distance from 120 falls just under 0.1
    // and it is held back. 120.2 goes out at 2 s. 121 is far enough away but has to wait until 500
    // ms after that.
    const std::vector<std::pair<float, Instant>> tries = {
        {120.05f, t0 + 2s}, {120.1f, t0 + 2s}, {120.2f, t0 + 2s}, {121.0f, t0 + 2300ms}, {121.0f, t0 + 2500ms}};
    for (auto [bpm, when] : tries) {
        s.pendingTempoSet = true, s.pendingTempo = bpm;
        flush_outputs(s, b, when);
    }
    EXPECT_EQ(b.tempos, (std::vector<float>{120.0f, 120.2f, 121.0f}));

    // Ten writes 50 ms apart: light saves at most every 150 ms, one persisting save.
    FakeBridge w;
    HostState ws;
    Instant last_light{};
    std::vector<Instant> light;
    Instant now = t0;
    for (int i = 0; i < 10; ++i, now += 50ms) {
        ws.pendingWrites.emplace_back("gain.db", float(i));
        // Comparing the count around the flush shows at which instants a save was made.
        const auto before = w.saves.size();
        flush_outputs(ws, w, now);
        if (w.saves.size() > before) light.push_back(now);
    }
    // Another 600 ms without new writes. The persisting save waits for the moves to stop, so it
    // has to come here, once and after the light ones.
    for (int i = 0; i < 30; ++i, now += 20ms) flush_outputs(ws, w, now);
    EXPECT_EQ(w.sets.size(), 10u);
    ASSERT_FALSE(w.saves.empty());
    EXPECT_EQ(std::count(w.saves.begin(), w.saves.end(), true), 1);
    EXPECT_TRUE(w.saves.back());
    for (std::size_t i = 1; i < light.size(); ++i) EXPECT_GE(light[i] - light[i - 1], 150ms);
    (void)last_light;
}

// The host thread sleeps until a message arrives or the pacing step's next due time:
// flushing only then sends what flushing every millisecond sends, at the same instants,
// and afterwards nothing is left due.
TEST(MidiPacing, SleepingUntilDueSendsWhatPollingSends) {
    using Change = std::function<void(HostState&)>;
    // Queues a parameter write and an activity together, so two outputs with different intervals
    // are pending at once.
    const auto move = [](float v) -> Change {
        return [v](HostState& s) {
            s.pendingWrites.emplace_back("gain.db", v);
            s.activity = MidiActivity{"A", "cc", 1, 7, 0, {}};
            s.activityWaiting = true;
        };
    };
    const auto tempo = [](float bpm) -> Change {
        return [bpm](HostState& s) { s.pendingTempoSet = true, s.pendingTempo = bpm; };
    };
    // Must stay sorted by time, because run walks the list once with a single index.
    const std::vector<std::pair<std::chrono::milliseconds, Change>> arrivals = {
        {0ms, move(0.1f)},       {0ms, tempo(120.0f)},  {10ms, move(0.2f)},
        {40ms, move(0.3f)},      {45ms, tempo(120.05f)}, {90ms, tempo(121.0f)},
        {100ms, [](HostState& s) { s.pendingVibratoSet = true, s.pendingVibrato = 20.0f; }},
        {1500ms, move(0.4f)},    {1510ms, tempo(119.0f)},
    };
    // What the bridge was asked, each line with the step's instant in ms after t0.
    const auto run = [&](bool sleeping) {
        HostState s;
        FakeBridge b;
        std::vector<std::string> log;
        std::size_t next = 0;
        for (Instant now = t0; now <= t0 + 5s;) {
            while (next < arrivals.size() && t0 + arrivals[next].first <= now) arrivals[next++].second(s);
            // Remembering the sizes before the flush lets the log take just the calls made at this
            // instant.
            const auto sets = b.sets.size(), saves = b.saves.size(), tempos = b.tempos.size(),
                       vibrato = b.vibrato.size(), events = b.events.size();
            flush_outputs(s, b, now);
            const auto ms = std::to_string((now - t0) / 1ms) + " ";
            for (auto i = sets; i < b.sets.size(); ++i) log.push_back(ms + "set " + std::to_string(b.sets[i].second));
            for (auto i = saves; i < b.saves.size(); ++i) log.push_back(ms + (b.saves[i] ? "save" : "light save"));
            for (auto i = tempos; i < b.tempos.size(); ++i) log.push_back(ms + "tempo " + std::to_string(b.tempos[i]));
            for (auto i = vibrato; i < b.vibrato.size(); ++i) log.push_back(ms + "vibrato");
            for (auto i = events; i < b.events.size(); ++i) log.push_back(ms + b.events[i].first);
            if (!sleeping) {
                now += 1ms;
                continue;
            }
            auto wake = next_flush_due(s, now);
            if (wake) {
                // A due time at or before now would mean the flush left something behind that it
                // should have sent.
                EXPECT_GT(*wake, now) << "due but not sent at " << ms;
            }
            // Ends the run in that case, since the loop would otherwise stay at the same instant
            // for good.
            if (wake && *wake <= now) break;
            // An arrival cuts the sleep short, as a message does for the host thread.
            if (next < arrivals.size() && (!wake || t0 + arrivals[next].first < *wake)) wake = t0 + arrivals[next].first;
            if (!wake) break;
            now = *wake;
        }
        // Guards against a run that ended early and so compared only part of the story.
        EXPECT_EQ(next, arrivals.size());
        EXPECT_FALSE(next_flush_due(s, t0 + 5s));
        return log;
    };
    const auto polled = run(false);
    EXPECT_EQ(run(true), polled);
    // Two empty logs would also be equal, so the polled run has to show real traffic.
    EXPECT_GT(polled.size(), 15u);
}

}  // namespace
}  // namespace bnk::midi
