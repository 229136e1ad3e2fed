/*
 * Reads meter readings from JSON text into a Meters record and passes such records through a
 * bounded channel from senders to one receiver. The reader tests build their texts from one valid
 * payload and compare the refusal messages. The channel tests check that an offer returns at once,
 * handing the record back when the channel is full or its receiver is gone, and that each record
 * taken is received, even with several threads sending.
 */
#include "engine/metering/meters_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace bnk::engine;

// The fourteen keys that have no default. Rows below cut pieces out of this text by exact spelling
// and length (16 characters for the spectrum member, 10 for xruns), so a change of spacing here
// breaks them.
const std::string kRequiredMeters =
    R"("peakIn": -3, "rmsIn": -20, "peakOut": -2, "rmsOut": -18, "lufsShort": -16, "lufsIntegrated": -17,)"
    R"( "truePeakOut": -1.5, "gateOpen": true, "gainDb": 3, "gainReductionDb": 2, "noiseFloorDb": -70,)"
    R"( "cpuPercent": 4.5, "xruns": 0, "spectrum": [])";

std::string payload(std::string_view extra = "") {
    std::string s = "{" + kRequiredMeters;
    if (!extra.empty()) s += ", " + std::string(extra);
    return s + "}";
}

// Gives an empty string when the text reads, else the message without its position, so that rows
// need not count columns.
std::string error_of(std::string_view text) {
    auto r = read_meters_json(text);
    if (r) return "";
    const auto at = r.error().rfind(" at line ");
    return at == std::string::npos ? r.error() : r.error().substr(0, at);
}

TEST(MetersReader, RequiredKeysDefaultsAndRefusals) {
    auto m = read_meters_json(payload());
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->speechRmsDb, -100.0f);
    EXPECT_EQ(m->clipCount, 0u);
    EXPECT_TRUE(m->stageUs.empty());
    EXPECT_FALSE(m->tuner);
    EXPECT_EQ(m->gr, GainReduction{});
    EXPECT_TRUE(m->gateOpen);

    // A null stands for an absent tuner but is refused for gr, which has a default yet is not
    // optional. In the array form, values go by place: fourteen are enough for Meters, thirteen
    // are not. A tuner needs nine of its ten, as only the harmony list at the end may be left off.
    // Integers must fit their type: 18446744073709551615 is the largest u64 and reads, while
    // 3000000000 is above the i32 limit of 2147483647.
    const struct {
        std::string text;
        const char* error;
    } rows[] = {
        {R"({"peakIn": 1})", "missing field `rmsIn`"},
        {"{}", "missing field `peakIn`"},
        {payload().replace(payload().find(", \"spectrum\": []"), 16, ""), "missing field `spectrum`"},
        {payload(R"("xruns": -1)"), "duplicate field `xruns`"},
        {payload().replace(payload().find("\"xruns\": 0"), 10, "\"xruns\": -1"), "invalid value: integer `-1`, expected u64"},
        {payload().replace(payload().find("\"xruns\": 0"), 10, "\"xruns\": 2.5"), "invalid type: floating point `2.5`, expected u64"},
        {payload().replace(payload().find("\"xruns\": 0"), 10, "\"xruns\": 18446744073709551615"), ""},
        {payload(R"("tuner": null)"), ""},
        {payload(R"("tuner": {})"), "missing field `voiced`"},
        {payload(R"("tuner": {"voiced": true, "hz": 220, "midi": 57.2, "cents": 3, "clarity": 0.9, "correctionCents": 1, "targetMidi": 60.5})"),
         "invalid type: floating point `60.5`, expected i32"},
        {payload(R"("tuner": {"voiced": true, "hz": 220, "midi": 57, "cents": 3, "clarity": 0.9, "correctionCents": 1, "targetMidi": 3000000000})"),
         "invalid value: integer `3000000000`, expected i32"},
        {payload(R"("gr": null)"), "invalid type: null, expected struct GainReduction"},
        {payload(R"("gr": {"gate": 1, "compressor": 2, "deesser": 3})"), "missing field `limiter`"},
        {payload(R"("note": "C4")"), ""},
        {payload() + "\n", ""},
        {payload() + "x", "trailing characters"},
        {"", "EOF while parsing a value"},
        {"  ", "EOF while parsing a value"},
        {"5", "invalid type: integer `5`, expected struct Meters"},
        {"[-3, -20, -2, -18, -16, -17, -1.5, true, 3, 2, -70, 4.5, 0, [1, 2]]", ""},
        {"[-3, -20, -2, -18, -16, -17, -1.5, true, 3, 2, -70, 4.5, 0]", "invalid length 13, expected struct Meters with 30 elements"},
        {payload(R"("tuner": [true, 220, null, 57, 3, 0.9, null, null, 1])"), ""},
        {payload(R"("tuner": [true, 220, null, 57, 3, 0.9, null, 1])"), "invalid length 8, expected struct TunerMeter with 10 elements"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(error_of(row.text), row.error);
    }

    // A null inside the harmony list stays as an empty entry, so the names after it keep their
    // places.
    auto t = read_meters_json(payload(
        R"("tuner": {"voiced": true, "hz": 220, "midi": 57, "cents": 3, "clarity": 0.9, "correctionCents": 1, "harmony": ["C4", null, "G4"]})"));
    ASSERT_TRUE(t) << t.error();
    ASSERT_TRUE(t->tuner);
    EXPECT_FALSE(t->tuner->note || t->tuner->target || t->tuner->targetMidi);
    ASSERT_EQ(t->tuner->harmony.size(), 3u);
    EXPECT_FALSE(t->tuner->harmony[1]);
    EXPECT_EQ(t->tuner->harmony[2], std::optional<std::string>("G4"));
}

TEST(MetersFeed, OffersNeverWaitAndDropWhenFullOrClosed) {
    // Two places: the third offer finds the channel full, and one receive makes room for exactly
    // one more.
    auto channel = make_meters_channel(2);
    EXPECT_TRUE(producer_on_meters_event(channel.sender, payload()));
    EXPECT_TRUE(producer_on_meters_event(channel.sender, payload()));
    EXPECT_FALSE(producer_on_meters_event(channel.sender, payload()));  // full: dropped
    EXPECT_FALSE(producer_on_meters_event(channel.sender, "{"));        // unreadable: dropped
    EXPECT_TRUE(channel.receiver.try_receive());
    EXPECT_TRUE(producer_on_meters_event(channel.sender, payload()));
    EXPECT_TRUE(channel.receiver.try_receive());
    EXPECT_TRUE(channel.receiver.try_receive());
    EXPECT_FALSE(channel.receiver.try_receive());

    // The sender is copied out first, then the receiver is moved into a scope that ends at once.
    // Its destruction closes the channel.
    MetersSender sender = channel.sender;
    { MetersReceiver gone = std::move(channel.receiver); }
    Meters m;
    m.xruns = 7;
    // An offer gives back the record it could not place, and an empty result means it was taken.
    auto back = sender.offer(m);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->xruns, 7u);
}

TEST(MetersFeed, ManySendersOneReceiverLoseNothingThatWasTaken) {
    // With 4 x 2000 = 8000 offers and 64 places, some offers may be refused. Only the accepted
    // ones are counted and must come out again.
    auto channel = make_meters_channel(64);
    std::atomic<int> taken{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < 2000; ++i) {
                Meters m;
                m.xruns = static_cast<std::uint64_t>(s * 10000 + i);
                if (!channel.sender.offer(std::move(m))) taken.fetch_add(1);
            }
        });
    }
    int received = 0;
    std::atomic<bool> done{false};
    // Seeing done is not enough to stop: a record may arrive between an empty receive and the load
    // of done. The last loop drains what is left.
    std::thread receiver([&] {
        for (;;) {
            if (channel.receiver.try_receive()) ++received;
            else if (done.load()) break;
        }
        while (channel.receiver.try_receive()) ++received;
    });
    // The senders must have ended before done is set, since the receiver takes it to mean that
    // nothing more will come. Joining the receiver then makes its plain counter readable here.
    for (auto& t : senders) t.join();
    done = true;
    receiver.join();
    EXPECT_EQ(received, taken.load());
    EXPECT_GT(received, 0);
}

}  // namespace
