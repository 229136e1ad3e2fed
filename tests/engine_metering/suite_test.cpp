// The loudness suite: verdicts against the delivery targets, the report's two JSON
// forms, the compact readout and the cadences of `bnk-meters`.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "engine/metering/analysis.hpp"
#include "engine/metering/meter_activity.hpp"
#include "engine_metering/clock.hpp"

namespace bnk::test {
namespace {

using engine::MeterPoint;
using namespace std::chrono_literals;

engine::MeterSettings custom(float lufs, float limit = -1.0f) {
    engine::MeterSettings s;
    s.target = "custom";
    s.customLufs = lufs;
    s.truePeak = limit;
    return s;
}

TEST(LoudnessVerdict, TargetsBasesAndTheTruePeakMargin) {
    const struct {
        std::optional<float> integrated;
        float short_term, seconds, tp_max;
        engine::MeterSettings settings;
        std::optional<float> delta;
        std::optional<std::string> basis, verdict;
        bool over;
    } cases[] = {
        {-21.04f, -30.0f, 3.0f, -10.0f, custom(-20.0f), -1.0f, "integrated", "on", false},
        {-21.06f, -30.0f, 3.0f, -10.0f, custom(-20.0f), -1.1f, "integrated", "under", false},
        {-12.9f, -30.0f, 5.0f, -10.0f, engine::MeterSettings{}, 3.1f, "integrated", "over", false},
        // Under 3 s the short-term loudness stands in, down to -70.
        {-20.0f, -15.0f, 2.9f, -10.0f, engine::MeterSettings{}, 1.0f, "shortTerm", "on", false},
        {std::nullopt, -71.0f, 1.0f, -10.0f, engine::MeterSettings{}, std::nullopt, std::nullopt, std::nullopt, false},
        // A limit of -1 dBTP has a margin of 0.05 dB.
        {std::nullopt, -71.0f, 1.0f, -0.9f, custom(-16.0f, -1.0f), std::nullopt, std::nullopt, std::nullopt, true},
        {std::nullopt, -71.0f, 1.0f, -1.0f, custom(-16.0f, -1.0f), std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto v = engine::loudness_verdict(c.integrated, c.short_term, c.seconds, c.tp_max, c.settings);
        ASSERT_EQ(v.delta.has_value(), c.delta.has_value());
        if (c.delta) {
            EXPECT_FLOAT_EQ(*v.delta, *c.delta);
        }
        EXPECT_EQ(v.basis, c.basis);
        EXPECT_EQ(v.verdict, c.verdict);
        EXPECT_EQ(v.truePeakOver, c.over);
    }
}

TEST(LoudnessVerdict, TargetLoudnessPerId) {
    const struct {
        const char* id;
        float lufs;
    } cases[] = {{"podcastStereo", -16}, {"podcastMono", -19}, {"stream", -14}, {"youtube", -14},
                 {"apple", -16},         {"custom", -23},      {"edited-by-hand", -16}};
    for (const auto& c : cases) {
        engine::MeterSettings s;
        s.target = c.id;
        s.customLufs = -23.0f;
        EXPECT_EQ(engine::target_lufs(s), c.lufs) << c.id;
    }
}

class Suite : public ::testing::Test {
protected:
    void SetUp() override {
        (void)sim_clock();
        engine::reset_loudness_meters(std::nullopt);
    }
};

TEST_F(Suite, ReportTextAndValueCarryTheSameKeysInTheirOrders) {
    engine::MeterSettings s;
    s.target = "edited-by-hand";
    s.readout = "recorder";
    push_seconds(MeterPoint::MicOut, sine(480, 1000.0, 0.1f), 0.5);
    const auto report = engine::meters_suite_report(true, s);
    const std::string text = engine::meters_suite_text(report);
    // Direct text: declared order; 32-bit floats in their shortest form.
    EXPECT_THAT(text, ::testing::StartsWith(R"x({"points":[{"point":"micRaw","label":"Mic (raw)","live":false,"channels":1,)x"));
    EXPECT_THAT(text, ::testing::HasSubstr(R"x("target":{"id":"edited-by-hand","label":"Podcast (stereo)","lufs":-16.0,"truePeak":-1.0,"readout":"recorder"})x"));
    const auto from_text = nlohmann::json::parse(text);
    const auto tree = engine::serialize_meters_suite(report);
    // The same structure; the tree widens floats, so compare per number.
    EXPECT_EQ(tree["points"].size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& a = from_text["points"][i];
        const auto& b = tree["points"][i];
        for (auto it = a.begin(); it != a.end(); ++it) {
            ASSERT_TRUE(b.contains(it.key())) << it.key();
            if (it->is_number_float()) {
                EXPECT_FLOAT_EQ(it->get<float>(), b[it.key()].get<float>()) << it.key();
            }
        }
        EXPECT_EQ(a.size(), b.size());
    }
    EXPECT_EQ(tree["points"][1]["live"], true);
    EXPECT_EQ(tree["points"][1]["target"]["basis"], "shortTerm");
    EXPECT_EQ(tree["bandEdges"].size(), 65u);
    // A float in the tree is the widened 32-bit value.
    EXPECT_EQ(tree["points"][1]["seconds"].get<double>(), static_cast<double>(0.5f));
}

TEST_F(Suite, ReadoutRoundsAndComparesExactly) {
    push_seconds(MeterPoint::Recorder, sine(480, 1000.0, 0.25f), 1.0);
    auto r = engine::loudness_readout(engine::MeterSettings{});
    ASSERT_EQ(r.points.size(), 4u);
    EXPECT_EQ(r.points[3].point, "recorder");
    EXPECT_TRUE(r.points[3].live);
    EXPECT_EQ(r.points[3].shortTerm, std::round(r.points[3].shortTerm * 10.0f) / 10.0f);
    EXPECT_EQ(r.target, -16.0f);
    EXPECT_EQ(r.readout, "micOut");
    EXPECT_TRUE(engine::same_readout(r, r));
    auto nan = r;
    nan.points[0].momentary = std::nanf("");
    EXPECT_FALSE(engine::same_readout(nan, nan));
    const auto v = engine::serialize_loudness_readout(r);
    EXPECT_EQ(v["points"][3]["verdict"], "under");
    EXPECT_TRUE(v["points"][0]["integrated"].is_null());
}

// Runs `bnk-meters` on this thread for `span` of simulated time (its sleeps as long as
// it asks) and records what it sent, with the bank's time, and the sleeps' lengths.
// `before_sleep` gets the time run so far.
struct Sent {
    std::string event;
    std::uint64_t ms;
    nlohmann::json payload;
};
std::vector<Sent> run_suite(std::chrono::milliseconds span,
                            const std::function<void(std::chrono::milliseconds)>& before_sleep = {},
                            std::vector<std::chrono::milliseconds>* sleeps = nullptr) {
    std::vector<Sent> sent;
    std::chrono::milliseconds ran{0};
    engine::MetersSuiteArgs a;
    a.settings = [] { return engine::MeterSettings{}; };
    a.emit = [&](std::string_view ev, const nlohmann::json& v) {
        sent.push_back({std::string(ev), engine::MeterBank::instance().now_ms(), v});
    };
    a.sleep = [&](std::chrono::milliseconds d) {
        if (before_sleep) before_sleep(ran);
        if (sleeps) sleeps->push_back(d);
        advance(d);
        ran += d;
        return ran <= span;
    };
    engine::run_meters_suite(std::move(a));
    return sent;
}

std::size_t count(const std::vector<Sent>& s, const char* ev) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [&](const Sent& x) { return x.event == ev; }));
}

TEST_F(Suite, TheSuiteFlowsWhileWatchedAndTheReadoutFourTimesASecond) {
    auto& bank = engine::MeterBank::instance();
    bank.watch_deadline_ms = bank.now_ms() + 6000;
    // One second: a suite every 100 ms, a readout every 250 ms (something is live).
    const auto push = [&](std::chrono::milliseconds) { bank.push_block(MeterPoint::MicOut, sine(480, 1000.0, 0.1f)); };
    auto sent = run_suite(1000ms, push);
    EXPECT_EQ(count(sent, "meters:suite"), 10u);
    EXPECT_EQ(count(sent, "meters:loudness"), 4u);  // the first tick sends both
    EXPECT_EQ(sent.front().payload["points"][1]["spectrum"].size(), 64u);

    // Unwatched: no suite from the next tick on.
    bank.watch_deadline_ms = 0;
    sent = run_suite(1000ms, push);
    EXPECT_EQ(count(sent, "meters:suite"), 0u);

    // Slow meters: a suite at most every 500 ms, a readout at most every second.
    bank.watch_deadline_ms = bank.now_ms() + 6000;
    engine::SLOW_METERS = true;
    sent = run_suite(2000ms, push);
    engine::SLOW_METERS = false;
    EXPECT_EQ(count(sent, "meters:suite"), 4u);
    EXPECT_EQ(count(sent, "meters:loudness"), 2u);
    bank.watch_deadline_ms = 0;
}

// The thread sleeps until its next pass is due: with something live and nobody watching,
// a readout at each wake; watched, the suite's and the readout's times.
TEST_F(Suite, TheThreadSleepsUntilItsNextPassIsDue) {
    auto& bank = engine::MeterBank::instance();
    const auto sleeps_of = [&](std::chrono::milliseconds span) {
        std::vector<std::chrono::milliseconds> sleeps;
        run_suite(span, [&](std::chrono::milliseconds) { bank.push_block(MeterPoint::MicOut, sine(480, 1000.0, 0.1f)); },
                  &sleeps);
        return sleeps;
    };
    using V = std::vector<std::chrono::milliseconds>;
    EXPECT_EQ(sleeps_of(1000ms), (V{50ms, 250ms, 250ms, 250ms, 250ms}));
    bank.watch_deadline_ms = bank.now_ms() + 6000;
    // Suites at 50, 150, 250, 350 and 450 ms, readouts at 50 and 300.
    EXPECT_EQ(sleeps_of(500ms), (V{50ms, 100ms, 100ms, 50ms, 50ms, 100ms, 100ms}));
    bank.watch_deadline_ms = 0;
}

TEST_F(Suite, WhenNothingIsLiveOneLastReadoutThenNothingUntilAChange) {
    advance(std::chrono::milliseconds(1500));
    auto sent = run_suite(2000ms);
    // The first readout of the thread (nothing live, but it differs from the last one
    // stored or there is none), then silence.
    EXPECT_EQ(count(sent, "meters:loudness"), 1u);
    for (const auto& s : sent)
        for (const auto& p : s.payload["points"]) EXPECT_EQ(p["live"], false);
    // A reset changes the readout: exactly one more.
    bool pushed = false;
    sent = run_suite(1000ms, [&](std::chrono::milliseconds ran) {
        if (!pushed && ran >= 250ms) {
            pushed = true;
            engine::MeterBank::instance().push_block(MeterPoint::Recorder, sine(480, 1000.0, 0.5f));
            advance(std::chrono::milliseconds(1000));
        }
    });
    EXPECT_EQ(count(sent, "meters:loudness"), 1u);
    const auto last = engine::last_loudness_readout();
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->points[3].live);
}

TEST_F(Suite, OnceNothingIsLeftToSendItSaysSoAndAPushEndsTheSleep) {
    advance(std::chrono::milliseconds(1500));
    (void)engine::take_suite_quiet();
    auto& bank = engine::MeterBank::instance();
    std::vector<Sent> sent;
    int quiet = 0, n = 0;
    engine::MetersSuiteArgs a;
    a.settings = [] { return engine::MeterSettings{}; };
    a.emit = [&](std::string_view ev, const nlohmann::json& v) { sent.push_back({std::string(ev), bank.now_ms(), v}); };
    a.sleep = [&](std::chrono::milliseconds d) {
        if (auto seen = engine::take_suite_quiet()) {
            if (++quiet > 1) return false;  // the second quiet sleep ends the run
            // A block arrives from another thread while the suite sleeps: the sleep ends.
            std::thread pusher([&] { bank.push_block(MeterPoint::Recorder, sine(480, 1000.0, 0.5f)); });
            engine::wait_for_meter_activity(*seen);
            pusher.join();
        }
        advance(d);
        return ++n <= 200;
    };
    engine::run_meters_suite(std::move(a));
    // Quiet once nothing was live; after the push live readouts for a second, then the
    // readout that says nothing is live any more, and quiet again.
    EXPECT_EQ(quiet, 2);
    const auto live = std::count_if(sent.begin(), sent.end(), [](const Sent& s) {
        return s.event == "meters:loudness" && s.payload["points"][3]["live"].get<bool>();
    });
    EXPECT_GE(live, 3);
    ASSERT_FALSE(sent.empty());
    EXPECT_FALSE(sent.back().payload["points"][3]["live"].get<bool>());
    EXPECT_EQ(count(sent, "meters:suite"), 0u);
}

}  // namespace
}  // namespace bnk::test
