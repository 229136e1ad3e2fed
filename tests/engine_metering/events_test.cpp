// "engine:meters": note names, the raw-block detectors, the tick and the record's text.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/capture_loop.hpp"
#include "engine/metering/analysis.hpp"
#include "engine/metering/band_analyser.hpp"
#include "engine/metering/meter_events.hpp"
#include "engine/metering/meters_reader.hpp"
#include "engine_metering/clock.hpp"
#include "json/reader_record.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using engine::MeterAnalysis;
using engine::MeterBlock;
using engine::RowReading;

TEST(NoteNames, NameAndOctave) {
    const struct {
        std::int32_t midi;
        const char* name;
    } cases[] = {{69, "A4"}, {60, "C4"}, {61, "C#4"}, {-1, "B-2"}, {0, "C-1"}, {-12, "C-2"}, {127, "G9"}};
    for (const auto& c : cases) EXPECT_EQ(engine::note_name(c.midi), c.name) << c.midi;
}

MeterBlock tuner_block(bool voiced, float midi, std::optional<std::int32_t> target,
                       std::array<std::optional<std::int32_t>, 4> harmony = {}) {
    MeterBlock b;
    b.chain.tuneStatus.valid = true;
    b.chain.tuneStatus.voiced = voiced;
    b.chain.tuneStatus.midi = midi;
    b.chain.tuneStatus.hz = 440.0f;
    b.chain.tuneStatus.clarity = 0.9f;
    b.chain.tuneStatus.target = target;
    b.chain.tuneStatus.harmony = harmony;
    return b;
}

// The processed mic behind a closed gate: once every band rests on the floor, quiet
// ticks make no transform, and every level reads as the transform would have made it,
// through a tone, its fall, near-silence, exact zeros, a click, a NaN and the tone again.
TEST(BandAnalyser, QuietTicksOnTheFloorMakeNoTransformYetReadTheSame) {
    engine::BandAnalyser skipping, every;
    std::uint32_t seed = 5;
    auto noise = [&](float amp) {
        seed = seed * 1664525u + 1013904223u;
        return (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f) * 2.0f * amp;
    };
    struct Stretch {
        int ticks;
        float tone, floor;
    };
    const Stretch stretches[] = {{10, 0.5f, 1e-7f}, {100, 0.0f, 1e-7f}, {20, 0.0f, 0.0f}, {20, 0.0f, 7e-7f},
                                 {1, 0.0f, 1e-3f},  {60, 0.0f, 1e-7f},  {10, 0.2f, 0.0f}};
    std::size_t n = 0;
    for (const auto& s : stretches)
        for (int t = 0; t < s.ticks; ++t) {
            for (int b = 0; b < 5; ++b) {
                std::vector<float> x(480);
                for (auto& v : x) v = s.tone * std::sin(0.05f * static_cast<float>(n++)) + noise(s.floor);
                skipping.push(x);
                every.push(x);
            }
            skipping.recompute_levels();
            every.recompute();
            ASSERT_EQ(0, std::memcmp(skipping.levels().data(), every.levels().data(), sizeof(float) * engine::BandAnalyser::kBands))
                << "tick " << every.transforms();
        }
    EXPECT_LT(skipping.transforms() + 60, every.transforms());

    // A NaN is never quiet: the transform reads it (and passes it over) for as long as
    // it is in the history, 2048 samples; then the quiet ticks make none again.
    auto tick = [&](bool nan) {
        std::vector<float> x(480, 0.0f);
        if (nan) x[100] = std::numeric_limits<float>::quiet_NaN();
        skipping.push(x);
        every.push(x);
        skipping.recompute_levels();
        every.recompute();
        EXPECT_EQ(0, std::memcmp(skipping.levels().data(), every.levels().data(), sizeof(float) * engine::BandAnalyser::kBands));
    };
    for (int t = 0; t < 60; ++t) tick(false);
    const auto before = skipping.transforms();
    tick(true);
    for (int t = 0; t < 9; ++t) tick(false);
    EXPECT_EQ(skipping.transforms(), before + 5);
}

TEST(MeterTick, TunerTexts) {
    MeterAnalysis a;
    EXPECT_FALSE(a.tick(MeterBlock{}, 0, RowReading{}).tuner);

    auto t = a.tick(tuner_block(true, 69.4f, 69), 0, RowReading{}).tuner;
    ASSERT_TRUE(t);
    EXPECT_EQ(t->note, "A4");
    EXPECT_NEAR(t->cents, 40.0f, 1e-3f);
    EXPECT_EQ(t->target, "A4");
    EXPECT_EQ(t->targetMidi, 69);
    EXPECT_TRUE(t->harmony.empty());

    t = a.tick(tuner_block(false, 69.4f, std::nullopt, {std::nullopt, 64, std::nullopt, std::nullopt}), 0, RowReading{}).tuner;
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->note);
    EXPECT_EQ(t->cents, 0.0f);
    EXPECT_EQ(t->hz, 440.0f);
    EXPECT_EQ(t->clarity, 0.9f);
    EXPECT_FALSE(t->targetMidi);
    ASSERT_EQ(t->harmony.size(), 4u);
    EXPECT_EQ(t->harmony[1], "E4");
    EXPECT_FALSE(t->harmony[0]);
    // The tuner switched off: the next record has none (the record is reused).
    EXPECT_FALSE(a.tick(MeterBlock{}, 0, RowReading{}).tuner);
}

TEST(MeterTick, SilenceFromTheStartLeavesTheVoiceFiguresAlone) {
    MeterAnalysis a;
    // Before the audio thread's first block the floor is none measured, not 0 dBFS.
    EXPECT_EQ(a.tick(MeterBlock{}, 3, RowReading{}).noiseFloorDb, -100.0f);
    const std::vector<float> silent(480, 0.0f);
    engine::Meters m;
    for (int tick = 0; tick < 10; ++tick) {
        for (int b = 0; b < 5; ++b) a.push_blocks(silent, silent);
        m = a.tick(MeterBlock{}, 3, RowReading{});
    }
    EXPECT_EQ(m.spectralTilt, 0.0f);
    EXPECT_EQ(m.sibilance, 0.0f);
    EXPECT_EQ(m.proximityDb, 0.0f);
    EXPECT_EQ(m.speechRmsDb, -100.0f);
    EXPECT_EQ(m.xruns, 3u);
    ASSERT_EQ(m.spectrum.size(), 32u);
    for (float v : m.spectrum) EXPECT_EQ(v, -100.0f);
    EXPECT_EQ(m.stageUs.size(), 15u);
}

TEST(MeterTick, FallingPeaksDropOneDecibelPerTickAndIgnoreNaN) {
    MeterAnalysis a;
    MeterBlock b;
    b.chain.peakInDb = -6.0f;
    b.chain.peakOutDb = -3.0f;
    auto m = a.tick(b, 0, RowReading{-20.0f, -21.0f, -2.0f});
    EXPECT_EQ(m.peakIn, -6.0f);
    EXPECT_EQ(m.peakOut, -3.0f);
    EXPECT_EQ(m.truePeakOut, -2.0f);
    EXPECT_EQ(m.lufsShort, -20.0f);
    b.chain.peakInDb = std::nanf("");
    b.chain.peakOutDb = -40.0f;
    m = a.tick(b, 0, RowReading{-20.0f, -21.0f, -50.0f});
    EXPECT_EQ(m.peakIn, -7.0f);
    EXPECT_EQ(m.peakOut, -4.0f);
    EXPECT_EQ(m.truePeakOut, -3.0f);
}

// A block of a 50 Hz tone: nearly all its energy is in the low band, a plosive candidate.
std::vector<float> thump(float amp) { return sine(480, 50.0, amp); }

TEST(MeterDetectors, PlosiveOnsetsAreHeldSixteenBlocksApartAndAgeOut) {
    MeterAnalysis a;
    const std::vector<float> quiet(480, 0.0f);
    for (int i = 0; i < 17; ++i) a.detect(thump(0.5f));
    EXPECT_EQ(a.tick(MeterBlock{}, 0, RowReading{}).plosivesPerS, 2.0f);
    // The ring holds the last 100 blocks: the first onset leaves after 100 blocks, the
    // second one second after it came.
    for (int i = 0; i < 84; ++i) a.detect(quiet);
    EXPECT_EQ(a.tick(MeterBlock{}, 0, RowReading{}).plosivesPerS, 1.0f);
    for (int i = 0; i < 15; ++i) a.detect(quiet);
    EXPECT_EQ(a.tick(MeterBlock{}, 0, RowReading{}).plosivesPerS, 1.0f);
    a.detect(quiet);
    EXPECT_EQ(a.tick(MeterBlock{}, 0, RowReading{}).plosivesPerS, 0.0f);
}

TEST(MeterDetectors, ClipsCountFromPeakPointNineSixSix) {
    MeterAnalysis a;
    std::vector<float> block(480, 0.1f);
    block[100] = 0.9659f;
    a.detect(block);
    EXPECT_EQ(a.clip_count(), 0u);
    block[100] = -0.966f;
    a.detect(block);
    EXPECT_EQ(a.clip_count(), 1u);
}

TEST(MeterDetectors, SpeechLevelAndVoiceFiguresMoveOnlyWithSpeech) {
    MeterAnalysis a;
    // A voice-like mix: 200 Hz body and a 5 kHz edge.
    std::vector<float> voice(480);
    for (std::size_t i = 0; i < voice.size(); ++i)
        voice[i] = 0.2f * static_cast<float>(std::sin(2 * M_PI * 200 * i / 48000.0) + 0.3 * std::sin(2 * M_PI * 5000 * i / 48000.0));
    MeterBlock b;
    b.chain.noiseFloorDb = -70.0f;
    (void)a.tick(b, 0, RowReading{});
    for (int i = 0; i < 5; ++i) a.push_blocks(voice, voice);
    const auto m = a.tick(b, 0, RowReading{});
    EXPECT_GT(m.speechRmsDb, -20.0f);
    EXPECT_LT(m.speechRmsDb, -10.0f);
    EXPECT_NE(m.spectralTilt, 0.0f);
    EXPECT_GT(m.sibilance, 0.0f);
    // The first proximity measurement is its own average.
    EXPECT_EQ(m.proximityDb, 0.0f);
    // A noise floor too close to the voice: no speech, nothing moves.
    b.chain.noiseFloorDb = -15.0f;
    (void)a.tick(b, 0, RowReading{});
    for (int i = 0; i < 5; ++i) a.push_blocks(voice, voice);
    const auto n = a.tick(b, 0, RowReading{});
    EXPECT_EQ(n.spectralTilt, m.spectralTilt);
    EXPECT_EQ(n.sibilance, m.sibilance);
}

TEST(MetersText, ThirtyKeysInOrderNullForNonFiniteAndReadBack) {
    MeterAnalysis a;
    MeterBlock b;
    b.chain.noiseFloorDb = std::numeric_limits<float>::infinity();
    b.chain.gainDb = 12.3f;
    b.chain.gateOpen = 1;
    auto m = a.tick(tuner_block(true, 60.0f, 62), 7, RowReading{});
    m.noiseFloorDb = std::numeric_limits<float>::infinity();
    m.gainDb = 12.3f;
    const std::string text = engine::meters_to_json(m);
    const auto v = nlohmann::json::parse(text);
    ASSERT_EQ(v.size(), 30u);
    const char* keys[] = {"peakIn",     "rmsIn",        "peakOut",      "rmsOut",       "lufsShort",   "lufsIntegrated",
                          "truePeakOut", "gateOpen",    "gainDb",       "gainReductionDb", "noiseFloorDb", "cpuPercent",
                          "xruns",      "spectrum",     "spectralTilt", "sibilance",    "plosivesPerS", "proximityDb",
                          "clipCount",  "speechActive", "speechRmsDb",  "stageUs",      "totalUs",     "abMatchDb",
                          "monitorRaw", "aecOn",        "aecRef",       "tuner",        "gr",          "compareTrimDb"};
    std::size_t at = 0;
    for (const char* k : keys) {
        const auto pos = text.find(std::string("\"") + k + "\":", at);
        ASSERT_NE(pos, std::string::npos) << k;
        at = pos;
    }
    EXPECT_TRUE(v["noiseFloorDb"].is_null());
    EXPECT_THAT(text, ::testing::HasSubstr("\"gainDb\":12.3,"));
    EXPECT_EQ(v["xruns"], 7);
    EXPECT_EQ(v["tuner"]["targetMidi"], 62);
    EXPECT_EQ(v["tuner"]["note"], "C4");
    // The program's own reader takes it back.
    m.noiseFloorDb = 0.0f;
    auto back = engine::read_meters_json(engine::meters_to_json(m));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, m);
}

// The record's text is written member by member; the descriptor the reader and the tree
// writer use must give the same bytes, for every form a member takes.
TEST(MetersText, TheSameBytesAsTheDescriptorWrites) {
    MeterAnalysis a;
    const engine::Meters base = a.tick(tuner_block(true, 60.0f, 62, {std::nullopt, 64, 67, std::nullopt}), 3, RowReading{});
    ASSERT_TRUE(base.tuner);
    static constexpr float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    using Set = void (*)(engine::Meters&);
    const std::pair<const char*, Set> cases[] = {
        {"a tick's record", [](engine::Meters&) {}},
        {"a new record", [](engine::Meters& m) { m = engine::Meters{}; }},
        {"no tuner", [](engine::Meters& m) { m.tuner.reset(); }},
        {"number forms",
         [](engine::Meters& m) {
             m.peakIn = -0.0f;
             m.rmsIn = 1e-7f;
             m.peakOut = 3.4e12f;
             m.rmsOut = 1e13f;
             m.lufsShort = -23.456789f;
             m.lufsIntegrated = std::numeric_limits<float>::denorm_min();
             m.truePeakOut = -std::numeric_limits<float>::max();
             m.xruns = std::numeric_limits<std::uint64_t>::max();
             m.clipCount = 0;
             m.gateOpen = m.speechActive = m.monitorRaw = m.aecOn = m.aecRef = true;
         }},
        {"non-finite",
         [](engine::Meters& m) {
             m.noiseFloorDb = inf;
             m.cpuPercent = -inf;
             m.spectrum.front() = nan;
             m.stageUs.back() = inf;
             m.gr.deesser = nan;
             m.tuner->hz = nan;
             m.compareTrimDb = -inf;
         }},
        {"empty lists",
         [](engine::Meters& m) {
             m.spectrum.clear();
             m.stageUs.clear();
             m.tuner->harmony.clear();
         }},
        {"tuner without names",
         [](engine::Meters& m) {
             m.tuner->note.reset();
             m.tuner->target.reset();
             m.tuner->targetMidi = std::numeric_limits<std::int32_t>::min();
             m.tuner->harmony.assign(3, std::nullopt);
         }},
        {"texts to escape",
         [](engine::Meters& m) {
             m.tuner->note = std::string("a\"b\\c\n\x01\xc3\xa9");
             m.tuner->target = std::string();
             m.tuner->targetMidi.reset();
             m.tuner->harmony = {std::string("\t"), std::nullopt};
         }},
    };
    for (const auto& [name, set] : cases) {
        engine::Meters m = base;
        set(m);
        EXPECT_EQ(engine::meters_to_json(m), json::record_text(m, json::Layout::Compact)) << name;
    }
}

// A record reads back from its text exactly when every float in it is finite: a null
// where a float belongs fails the read, so a listener handed the record itself must
// drop it just where one reading the text does.
TEST(MetersDelivery, ReadBackMatchesWhatTheTextReads) {
    MeterAnalysis a;
    const engine::Meters base = a.tick(tuner_block(true, 60.0f, 62), 3, RowReading{});
    ASSERT_TRUE(base.tuner);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    using Set = void (*)(engine::Meters&, float);
    const std::pair<const char*, Set> cases[] = {
        {"none", [](engine::Meters&, float) {}},
        {"peakIn", [](engine::Meters& m, float v) { m.peakIn = v; }},
        {"lufsIntegrated", [](engine::Meters& m, float v) { m.lufsIntegrated = v; }},
        {"noiseFloorDb", [](engine::Meters& m, float v) { m.noiseFloorDb = v; }},
        {"cpuPercent", [](engine::Meters& m, float v) { m.cpuPercent = v; }},
        {"compareTrimDb", [](engine::Meters& m, float v) { m.compareTrimDb = v; }},
        {"spectrum", [](engine::Meters& m, float v) { m.spectrum.back() = v; }},
        {"stageUs", [](engine::Meters& m, float v) { m.stageUs.front() = v; }},
        {"gr.limiter", [](engine::Meters& m, float v) { m.gr.limiter = v; }},
        {"tuner.midi", [](engine::Meters& m, float v) { m.tuner->midi = v; }},
        {"tuner.correctionCents", [](engine::Meters& m, float v) { m.tuner->correctionCents = v; }},
        {"no tuner", [](engine::Meters& m, float) { m.tuner.reset(); }},
    };
    for (const auto& [name, set] : cases)
        for (const float v : {inf, -inf, nan}) {
            engine::Meters m = base;
            ASSERT_FALSE(m.spectrum.empty());
            ASSERT_FALSE(m.stageUs.empty());
            set(m, v);
            const auto back = engine::read_meters_json(engine::meters_to_json(m));
            EXPECT_EQ(engine::meters_read_back(m), back.has_value()) << name << " = " << v;
            if (back && engine::meters_read_back(m)) {
                EXPECT_EQ(*back, m) << name;
            }
        }
}

// During a delivery the very payload (its characters where the emitter put them, moved
// into the event) answers the record; an equal copy, another payload or the same one
// after the delivery answers none, and is read from its text.
TEST(MetersDelivery, OnlyThePayloadInDeliveryAnswersItsRecord) {
    MeterAnalysis a;
    engine::Meters m = a.tick(MeterBlock{}, 5, RowReading{});
    std::string text = engine::meters_to_json(m);
    const std::string copy = text;
    EXPECT_EQ(engine::delivered_meters(text), nullptr);
    {
        const engine::MetersDelivery d(m, text);
        const std::string moved = std::move(text);
        EXPECT_EQ(engine::delivered_meters(moved), &m);
        EXPECT_EQ(engine::delivered_meters(copy), nullptr);
        EXPECT_EQ(engine::delivered_meters(std::string_view(moved).substr(1)), nullptr);
        engine::Meters inner = m;
        {
            const engine::MetersDelivery nested(inner, copy);
            EXPECT_EQ(engine::delivered_meters(copy), &inner);
            EXPECT_EQ(engine::delivered_meters(moved), nullptr);
        }
        EXPECT_EQ(engine::delivered_meters(moved), &m);
        // Another thread delivers nothing.
        const engine::Meters* elsewhere = &m;
        std::thread([&] { elsewhere = engine::delivered_meters(moved); }).join();
        EXPECT_EQ(elsewhere, nullptr);
    }
    EXPECT_EQ(engine::delivered_meters(copy), nullptr);
}

// The analysis thread measures the blocks waiting in its rings in one go before each
// tick: the tick's record covers every block that came before it, however many waited
// (up to a tick's worth). The blocks are queued from the previous tick, so none can
// arrive while the thread is at work.
TEST(AnalysisThread, EachTickComesAfterEveryBlockQueuedBeforeIt) {
    auto raw = rt::make_sample_ring(engine::kAnalysisRingSamples);
    auto processed = rt::make_sample_ring(engine::kAnalysisRingSamples);
    auto meters = rt::make_triple_buffer<MeterBlock>();
    const std::size_t batches[] = {1, 3, 5, 7};
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        std::size_t blocks = 0;
        std::size_t ticks = 0;
        std::vector<std::pair<std::size_t, std::size_t>> at_tick;  // blocks measured, blocks queued
        std::size_t queued = 0;
    };
    auto seen = std::make_shared<Seen>();
    auto hooks = std::make_shared<engine::AnalysisHooks>();
    hooks->on_block = [seen](std::span<const float>, std::span<const float>) {
        std::lock_guard g(seen->m);
        ++seen->blocks;
    };
    const std::vector<float> block(480, 0.1f);
    hooks->on_tick = [&, seen](const MeterBlock&, std::uint64_t) {
        std::lock_guard g(seen->m);
        if (seen->ticks > 0) seen->at_tick.emplace_back(seen->blocks, seen->queued);
        if (seen->ticks < std::size(batches)) {
            for (std::size_t i = 0; i < batches[seen->ticks]; ++i) {
                raw.producer.push(std::span<const float>(block));
                processed.producer.push(std::span<const float>(block));
            }
            seen->queued += batches[seen->ticks];
        }
        ++seen->ticks;
        seen->cv.notify_all();
    };
    engine::AnalysisArgs args;
    args.meters = std::move(meters.reader);
    args.raw = std::move(raw.consumer);
    args.processed = std::move(processed.consumer);
    args.fault.stop = std::make_shared<std::atomic<bool>>(false);
    args.hooks = hooks;
    // Its own ticks on real time (this executable's process clock stands still).
    platform::SystemClock real;
    args.clock = &real;
    auto stop = args.fault.stop;
    std::thread t([a = std::move(args)]() mutable { engine::run_analysis_thread(std::move(a)); });
    {
        std::unique_lock lk(seen->m);
        EXPECT_TRUE(seen->cv.wait_for(lk, 30s, [&] { return seen->ticks > std::size(batches); }));
    }
    stop->store(true);
    t.join();
    std::lock_guard g(seen->m);
    ASSERT_EQ(seen->at_tick.size(), std::size(batches));
    for (std::size_t i = 0; i < std::size(batches); ++i)
        EXPECT_EQ(seen->at_tick[i].first, seen->at_tick[i].second) << "tick after a batch of " << batches[i];
}

}  // namespace
}  // namespace bnk::test
