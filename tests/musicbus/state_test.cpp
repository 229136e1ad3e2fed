// The music state record: its JSON text, the key view, and when a state is published.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "automation_shared/status.hpp"
#include "engine/params/params.hpp"
#include "musicbus/state.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using musicbus::MusicState;

// The whole text is compared, so field order, number format and the nulls written for unset fields
// are all pinned; a field added to the record has to be added here in its place. `ts` gets a fixed
// value to make that possible.
TEST(MusicStateRecord, FreshStateText) {
    engine::EngineParams p;
    auto s = musicbus::musicbus_build_state(p);
    s.ts = 1234;
    EXPECT_EQ(musicbus::serialize_music_state(s),
              R"({"ts":1234,"enabled":false,"listen":"playing","lockKey":false,"follow":false,"status":"off",)"
              R"("note":null,"capturing":null,"captureMode":null,"key":null,"hearing":null,"tempo":null,)"
              R"("heardS":0.0,"needsS":6.0,"levelDb":-100.0,"cpuPercent":0.0,"carrier":false,"echo":false,"sources":[]})");
    // The automation mirror reads the same text back into the same record.
    EXPECT_EQ(automation::MusicState::from_value(nlohmann::json::parse(musicbus::serialize_music_state(s))).value(), s);
}

TEST(MusicStateRecord, ReadsTheArrayFormToo) {
    auto s = musicbus::musicbus_build_state(engine::EngineParams{});
    s.key = musicbus::key_view({0.8f, 0.9f, musicbus::KeyMode::Major, 7});
    s.tempo = automation::TempoView{98.5f, 0.5f, 609.1f, 0.25f};
    s.sources = {{"playing", "Whatever is playing", true}};
    const auto object = nlohmann::json::parse(musicbus::serialize_music_state(s));
    nlohmann::json array;
    // In the array form a field is known by its position alone, so this list must keep the
    // record's own field order.
    const char* order[] = {"ts", "enabled", "listen", "lockKey", "follow", "status", "note", "capturing",
                           "captureMode", "key", "hearing", "tempo", "heardS", "needsS", "levelDb",
                           "cpuPercent", "carrier", "echo", "sources"};
    array = nlohmann::json::array();
    for (const char* k : order) array.push_back(object[k]);
    // Index 9 is `key`, counting `ts` as 0. The nested record takes its array form too, while
    // `tempo` and `sources` stay as they were, so both forms are read within one record.
    array[9] = nlohmann::json::array({7, "G", "major", "G major", 0.9});
    EXPECT_EQ(automation::MusicState::from_value(array).value(), automation::MusicState::from_value(object).value());
    // Without `sources` 18 of the 19 elements are left: a short array is refused, not filled up
    // with defaults.
    array.erase(array.size() - 1);
    const auto short_one = automation::MusicState::from_value(array);
    ASSERT_FALSE(short_one);
    EXPECT_NE(short_one.error().find("struct MusicState with 19 elements"), std::string::npos);
}

TEST(MusicStateRecord, KeyView) {
    // The second number is the one that becomes the confidence, rounded to two decimals: 0.876
    // gives 0.88. Keys count semitones up from C, so 1 is C# and the 7 used above is G.
    const auto v = musicbus::key_view({0.7f, 0.876f, musicbus::KeyMode::Minor, 1});
    EXPECT_EQ(v.key, 1);
    EXPECT_EQ(v.keyName, "C#");
    EXPECT_EQ(v.scale, "minor");
    EXPECT_EQ(v.name, "C# minor");
    EXPECT_FLOAT_EQ(v.confidence, 0.88f);
}

TEST(MusicStateRecord, PublishesChangesAtOnceAndTheRestOnTheHeartbeat) {
    musicbus::MusicBus bus(nullptr);
    int sent = 0;
    bus.set_emitter([&](const MusicState&) { ++sent; });
    musicbus::PublisherMemory memory;
    // Time is passed in with each publish, so the test needs no sleeping and any origin will do.
    const platform::SteadyTime t0{};
    MusicState s = musicbus::musicbus_build_state(engine::EngineParams{});
    s.status = "hearing";
    s.levelDb = -20.3f;
    s.tempo = automation::TempoView{120.2f, 0.8f, 499.2f, 0.1f};
    bus.publish(s, true, memory, t0);
    EXPECT_EQ(sent, 1);

    // `at` counts from `t0`, not from the step before, and `sent_after` is the running total, with
    // the first publish above as 1.
    struct Step {
        platform::Nanos at;
        float level, bpm;
        bool force;
        int sent_after;
    };
    // The steps share one memory, so their order matters: the heartbeat at 250ms is measured from
    // the send at 0ms, and the last step comes 640ms after the send at 260ms, yet stays silent.
    const Step steps[] = {
        {100ms, -20.5f, 120.2f, true, 1},   // only the level moved: waits for the heartbeat
        {200ms, -20.5f, 120.4f, true, 1},   // 120.2 and 120.4 both round to 120
        {250ms, -20.5f, 120.4f, true, 2},   // the heartbeat
        {260ms, -20.5f, 120.6f, true, 3},   // 121 now: at once
        {900ms, -30.0f, 120.6f, false, 3},  // analysis off: no heartbeat
    };
    for (const auto& st : steps) {
        s.levelDb = st.level;
        s.tempo->bpm = st.bpm;
        bus.publish(s, st.force, memory, t0 + st.at);
        EXPECT_EQ(sent, st.sent_after) << st.at.count();
    }
    // The bus keeps the tempo unrounded; the rounding to 121 only decides whether it counts as a
    // change.
    EXPECT_EQ(bus.stored().tempo->bpm, 120.6f);
}

}  // namespace
}  // namespace bnk::test
