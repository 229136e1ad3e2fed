// The live view and the safety-buffer auto-tune, as pure steps over the doctor's fields.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "doctor/live.hpp"

using namespace bnk::doctor;
using K = TuneAction::Kind;

namespace {
constexpr std::uint64_t T0 = 1'767'225'600'000;  // a 15 s boundary
GlitchEntry ev(std::uint64_t at, std::uint8_t source, std::uint8_t kind) { return {at, source, kind}; }
}  // namespace

TEST(AutoTune, DecisionsFromDropouts) {
    struct Case {
        const char* name;
        std::uint32_t safety;
        bool autoTune;
        std::vector<GlitchEntry> events;
        TuneAction want;
    } cases[] = {
        {"three virtual-mic underruns raise 20 to 30", 20, true,
         {ev(T0, 1, 1), ev(T0 + 10, 1, 1), ev(T0 + 20, 1, 1)}, {K::Raise, 20, 30, 3}},
        {"35 goes to the ceiling", 35, true, {ev(T0, 1, 1), ev(T0, 2, 1), ev(T0, 2, 1)}, {K::Raise, 35, 40, 3}},
        {"at the ceiling a notice", 40, true, {ev(T0, 2, 1), ev(T0, 2, 1), ev(T0, 1, 1)}, {K::Notice, 40, 40, 3}},
        {"pinned gives a notice", 10, false, {ev(T0, 1, 1), ev(T0, 1, 1), ev(T0, 1, 1)}, {K::Notice, 10, 10, 3}},
        {"speakers, discontinuities, trims and plugin misses never count", 20, true,
         {ev(T0, 3, 1), ev(T0, 4, 1), ev(T0, 0, 0), ev(T0, 1, 2), ev(T0, 0, 5), ev(T0, 1, 1), ev(T0, 2, 2)},
         {}},
        {"cycles the sound server ran without the program's streams never count", 0, true,
         {ev(T0, 1, 0), ev(T0 + 5, 1, 0), ev(T0 + 10, 2, 0), ev(T0 + 15, 0, 0), ev(T0 + 20, 1, 0)}, {}},
        // What a loaded machine does to the threads: their wakes come late, a block takes
        // longer than its 10 ms; no output ran dry, so more buffer would have saved nothing.
        {"late wakes and blocks over time never count, whichever stream", 0, true,
         {ev(T0, 0, 3), ev(T0, 0, 3), ev(T0, 0, 4), ev(T0, 0, 4), ev(T0, 1, 3), ev(T0, 2, 3), ev(T0, 2, 4)}, {}},
        {"a microphone underrun is no output running dry", 0, true, {ev(T0, 0, 1), ev(T0, 0, 1), ev(T0, 0, 1)}, {}},
        {"dropouts older than a minute fall out", 20, true,
         {ev(T0 - 61'000, 1, 1), ev(T0 - 61'000, 1, 1), ev(T0, 1, 1)}, {}},
    };
    for (const auto& c : cases) {
        TuneFields t;
        EXPECT_EQ(tune_step(t, c.events, T0, true, c.safety, c.autoTune), c.want) << c.name;
    }
}

TEST(AutoTune, SpacingOfRaisesNoticesAndLowerings) {
    TuneFields t;
    std::vector<GlitchEntry> burst = {ev(T0, 1, 1), ev(T0, 1, 1), ev(T0, 1, 1)};
    ASSERT_EQ(tune_step(t, burst, T0, true, 20, true).kind, K::Raise);
    // Three more 10 s later: no second raise until 30 s after the first.
    std::vector<GlitchEntry> later = {ev(T0 + 10'000, 1, 1), ev(T0 + 10'000, 1, 1), ev(T0 + 10'000, 1, 1)};
    EXPECT_EQ(tune_step(t, later, T0 + 10'000, true, 30, true).kind, K::None);
    EXPECT_EQ(tune_step(t, {}, T0 + 30'000, true, 30, true), (TuneAction{K::Raise, 30, 40, 3}));

    // Notices at most every 30 minutes.
    TuneFields n;
    EXPECT_EQ(tune_step(n, burst, T0, true, 40, true).kind, K::Notice);
    std::vector<GlitchEntry> again = {ev(T0 + 60'000, 2, 1), ev(T0 + 60'000, 2, 1), ev(T0 + 60'000, 2, 1)};
    EXPECT_EQ(tune_step(n, again, T0 + 60'000, true, 40, true).kind, K::None);

    // A size kept from before this run: 30 clean minutes lower 5 to 0; at 0 nothing more.
    TuneFields q;
    EXPECT_EQ(tune_step(q, {}, T0, true, 5, true).kind, K::None);
    EXPECT_EQ(tune_step(q, {}, T0 + 1'799'999, true, 5, true).kind, K::None);
    TuneAction lower{K::Lower, 5, 0, 0};
    lower.quietMinutes = 30;
    EXPECT_EQ(tune_step(q, {}, T0 + 1'800'000, true, 5, true), lower);
    EXPECT_EQ(tune_step(q, {}, T0 + 4'000'000, true, 0, true).kind, K::None);

    // A dropout 29 minutes in restarts the 30 minutes from it.
    TuneFields r;
    tune_step(r, {}, T0, true, 20, true);
    tune_step(r, std::vector<GlitchEntry>{ev(T0 + 29 * 60'000, 1, 1)}, T0 + 29 * 60'000, true, 20, true);
    EXPECT_EQ(tune_step(r, {}, T0 + 31 * 60'000, true, 20, true).kind, K::None);
    EXPECT_EQ(tune_step(r, {}, T0 + 59 * 60'000, true, 20, true).kind, K::Lower);

    // A stopped engine empties the window and the clean time.
    TuneFields s;
    tune_step(s, std::vector<GlitchEntry>{ev(T0, 1, 1), ev(T0, 1, 1)}, T0, true, 20, true);
    EXPECT_EQ(tune_step(s, {}, T0 + 1000, false, 20, true).kind, K::None);
    const auto view = tune_view(s, T0 + 1000, 20, true);
    EXPECT_FALSE(view.cleanForS.has_value());
    EXPECT_EQ(view.windowCount, 0u);
}

// What a burst of dropouts raised goes back once the burst has gone: a step every two
// clean minutes, all of it within minutes (not after 30 clean minutes a step), and no
// further than where the tuning found the buffer. A dropout meanwhile starts the two
// minutes again; what is left of a size kept from before waits for 30 clean minutes.
TEST(AutoTune, WhatABurstRaisedGoesBackWithinMinutesOnceItHasGone) {
    TuneFields t;
    std::uint32_t safety = 10;  // kept from before this run
    std::uint64_t now = T0;
    tune_step(t, {}, now, true, safety, true);
    // A burst: raised four times, 30 s apart, to the ceiling.
    for (int k = 0; k < 3; ++k) {
        now += 30'000;
        const std::vector<GlitchEntry> burst = {ev(now, 1, 1), ev(now, 2, 1), ev(now, 1, 1)};
        const auto a = tune_step(t, burst, now, true, safety, true);
        ASSERT_EQ(a.kind, K::Raise) << k;
        safety = a.to;
    }
    ASSERT_EQ(safety, 40u);
    const std::uint64_t burst_end = now;
    EXPECT_EQ(tune_view(t, now, safety, true).lowerAfterS, 120u);
    // A dropout a minute after the burst: the two minutes start from it.
    tune_step(t, std::vector<GlitchEntry>{ev(burst_end + 60'000, 1, 1)}, burst_end + 60'000, true, safety, true);
    const std::uint64_t quiet_from = burst_end + 60'000;
    EXPECT_EQ(tune_step(t, {}, quiet_from + 119'999, true, safety, true).kind, K::None);
    std::vector<std::uint64_t> lowered_at;
    for (now = quiet_from + 120'000; now < quiet_from + 20 * 60'000 && safety > 10; now += 1'000) {
        const auto a = tune_step(t, {}, now, true, safety, true);
        if (a.kind == K::None) continue;
        ASSERT_EQ(a.kind, K::Lower);
        EXPECT_EQ(a.to, a.from - 10);
        EXPECT_EQ(a.quietMinutes, 2u);
        EXPECT_EQ(tune_reason(a), "2 minutes without dropouts");
        lowered_at.push_back(now - quiet_from);
        safety = a.to;
    }
    EXPECT_EQ(lowered_at, (std::vector<std::uint64_t>{120'000, 240'000, 360'000}));
    // Back where it was: the rest waits for 30 clean minutes as before.
    EXPECT_EQ(safety, 10u);
    EXPECT_EQ(tune_view(t, now, safety, true).lowerAfterS, 1800u);
    EXPECT_EQ(tune_step(t, {}, quiet_from + 360'000 + 1'799'000, true, safety, true).kind, K::None);
    EXPECT_EQ(tune_step(t, {}, quiet_from + 360'000 + 1'800'000, true, safety, true).kind, K::Lower);

    // A size chosen by hand meanwhile keeps only what is left of the raise in it.
    TuneFields c;
    tune_step(c, {}, T0, true, 0, true);
    ASSERT_EQ(tune_step(c, std::vector<GlitchEntry>{ev(T0, 1, 1), ev(T0, 1, 1), ev(T0, 1, 1)}, T0, true, 0, true).to, 10u);
    EXPECT_EQ(tune_step(c, {}, T0 + 60'000, true, 0, true).kind, K::None);  // the user went back to 0
    tune_step(c, {}, T0 + 61'000, true, 20, true);                          // and then chose 20
    EXPECT_EQ(tune_step(c, {}, T0 + 10 * 60'000, true, 20, true).kind, K::None);
    EXPECT_EQ(tune_view(c, T0 + 10 * 60'000, 20, true).lowerAfterS, 1800u);
}

// The note beside every latency figure says why the buffer has its size and when the
// tuning lowers it: at that minute, not before, if no dropout comes.
TEST(AutoTune, SafetyNoteSaysWhyAndWhenTheTuningLowersIt) {
    EXPECT_EQ(safety_note(TuneFields{}, 0, true), (SafetyNote{0, std::nullopt, std::nullopt}));
    EXPECT_EQ(safety_note(TuneFields{}, 20, false), (SafetyNote{20, "pinned on the Health page", std::nullopt}));
    // Kept from an earlier run, chain stopped: no clock runs toward the lowering.
    EXPECT_EQ(safety_note(TuneFields{}, 40, true),
              (SafetyNote{40, "auto-tune raised it after dropouts before this start", std::nullopt}));

    TuneFields t;
    std::vector<GlitchEntry> burst = {ev(T0 + 500, 1, 1), ev(T0 + 500, 1, 1), ev(T0 + 500, 1, 1)};
    ASSERT_EQ(tune_step(t, burst, T0 + 500, true, 20, true), (TuneAction{K::Raise, 20, 30, 3}));
    t.lastChange = SafetyChange{T0 + 500, 20, 30, "3 dropouts in a minute"};  // as the doctor records it
    auto n = safety_note(t, 30, true);
    EXPECT_EQ(n.reason, "auto-tune raised it from 20 ms after 3 dropouts in a minute");
    ASSERT_TRUE(n.downAtMs);
    EXPECT_EQ(*n.downAtMs, T0 + 3 * 60'000);  // two minutes after, up to the whole minute
    EXPECT_EQ(tune_step(t, {}, T0 + 2 * 60'000, true, 30, true).kind, K::None);
    EXPECT_EQ(tune_step(t, {}, *n.downAtMs, true, 30, true).kind, K::Lower);

    // A dropout puts the lowering two minutes after it.
    TuneFields d;
    tune_step(d, burst, T0 + 500, true, 20, true);
    tune_step(d, std::vector<GlitchEntry>{ev(T0 + 10 * 60'000, 1, 1)}, T0 + 10 * 60'000, true, 30, true);
    EXPECT_EQ(safety_note(d, 30, true).downAtMs, T0 + 12 * 60'000);

    t.lastChange = SafetyChange{T0, 30, 20, "2 minutes without dropouts"};
    EXPECT_EQ(safety_note(t, 20, true).reason, "auto-tune lowered it from 30 ms after 2 minutes without dropouts");
}

TEST(LiveView, EmptyTimelineBucketsAndLimits) {
    LiveFields f;
    TuneFields t;
    f.sinceMs = T0;
    std::array<std::uint64_t, kCounters> counters{};
    auto l = live_view(f, t, counters, T0, 0, true);
    ASSERT_EQ(l.sources.size(), 5u);
    EXPECT_EQ(l.timeline.size(), 240u);
    EXPECT_EQ(l.timeline.back().t, static_cast<std::int64_t>(T0 / 1000));
    EXPECT_EQ(l.timeline.front().t, static_cast<std::int64_t>(T0 / 1000) - 3585);
    EXPECT_TRUE(l.recent.empty());
    const auto j = nlohmann::json::parse(live_counters_json(l));
    EXPECT_EQ(j["sources"][4]["source"], "speakersOut");
    EXPECT_EQ(j["sources"][0]["label"], "Microphone input");
    EXPECT_NE(live_counters_json(l).find("\"glitches\":0.0"), std::string::npos);
    EXPECT_TRUE(j["autoTune"]["lastChange"].is_null());

    // Counters below the baseline read 0; the row totals add up.
    f.baseline[0 * 6 + 1] = 5;
    counters[0 * 6 + 1] = 3;
    counters[1 * 6 + 3] = 4;
    counters[4 * 6 + 5] = 2;
    l = live_view(f, t, counters, T0, 0, true);
    EXPECT_EQ(l.sources[0].total, 0u);
    EXPECT_EQ(l.sources[1].counts[3], 4u);
    EXPECT_EQ(l.total, 6u);

    // 60 events in the last minute: recent keeps 50, lastMinute never exceeds them.
    std::vector<GlitchEntry> many(60, ev(T0 + 500, 1, 1));
    live_absorb(f, many, T0 + 1000);
    l = live_view(f, t, counters, T0 + 1000, 0, true);
    EXPECT_EQ(l.recent.size(), 50u);
    EXPECT_EQ(l.lastMinute, 50u);
    EXPECT_EQ(l.lastHour, 60u);
    EXPECT_EQ(l.timeline.back().glitches, 60.0f);

    // An event before the reset still joins the timeline but not the last minute.
    LiveFields g;
    g.sinceMs = T0 + 5000;
    live_absorb(g, std::vector<GlitchEntry>{ev(T0, 0, 1)}, T0 + 6000);
    l = live_view(g, t, counters, T0 + 6000, 0, true);
    EXPECT_EQ(l.lastMinute, 0u);
    EXPECT_EQ(l.lastHour, 1u);

    // Out of time order: a new bucket after the newest; the point shows the first one.
    LiveFields o;
    live_absorb(o, std::vector<GlitchEntry>{ev(T0, 0, 1), ev(T0 + 15'000, 0, 1), ev(T0 + 1, 0, 1)}, T0 + 16'000);
    ASSERT_EQ(o.timeline.size(), 3u);
    l = live_view(o, t, counters, T0 + 16'000, 0, true);
    EXPECT_EQ(l.timeline[238].glitches, 1.0f);

    // Buckets older than an hour go.
    live_absorb(o, {}, T0 + 3'700'000);
    EXPECT_TRUE(o.timeline.empty());
}

TEST(ChainResets, EachIsTakenInOnceAndCountedUntilTheCountersAreReset) {
    LiveFields f;
    TuneFields t;
    const std::array<std::uint64_t, kCounters> counters{};
    EXPECT_FALSE(chain_resets_absorb(f.resets, 0, 0, T0).any());
    auto j = nlohmann::json::parse(live_counters_json(live_view(f, t, counters, T0, 0, true)));
    EXPECT_EQ(j["chainResets"], nlohmann::json::parse(R"({"count":0,"lastAtMs":null})"));

    const auto silent = chain_resets_absorb(f.resets, 1, 0, T0 + 1000);
    EXPECT_EQ(silent.silent, 1u);
    EXPECT_EQ(chain_reset_message(silent),
              "Your voice went silent in the mic chain while your mic was hearing you, so Brannock reset the chain's "
              "filters and effects. Your voice is back with your settings unchanged.");
    EXPECT_FALSE(chain_resets_absorb(f.resets, 1, 0, T0 + 2000).any()) << "a reset is news once";
    const auto broken = chain_resets_absorb(f.resets, 1, 2, T0 + 3000);
    EXPECT_EQ(broken.broken, 2u);
    EXPECT_EQ(chain_reset_message(broken),
              "Your mic's processing produced broken sound, so Brannock reset the chain's filters and effects. Your "
              "voice is back with your settings unchanged.");
    j = nlohmann::json::parse(live_counters_json(live_view(f, t, counters, T0 + 3000, 0, true)));
    EXPECT_EQ(j["chainResets"]["count"], 3);
    EXPECT_EQ(j["chainResets"]["lastAtMs"], T0 + 3000);

    // What the counters' reset does: the count starts again from the resets seen so far.
    f.resets.baseline = f.resets.silent + f.resets.broken;
    EXPECT_EQ(chain_resets_view(f.resets).count, 0u);
    EXPECT_TRUE(chain_reset_message({}).empty());
}
