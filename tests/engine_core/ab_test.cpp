// Before/after takes through the commands on a running engine, and the headphones
// device they play on.
#include <gmock/gmock.h>

#include <thread>

#include "engine/ab.hpp"
#include "engine_fixture.hpp"
#include "settings/mod.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMicId = "{0.0.1.00000000}.{sim-usb-mic}";
constexpr const char* kSpeakers = "Speakers (Realtek(R) Audio)";
constexpr const char* kSpeakersId = "{0.0.0.00000000}.{sim-speakers}";
constexpr const char* kPhones = "Headphones (Sim Headset)";
constexpr const char* kFeedId = "{0.0.0.00000000}.{sim-brannock-mic-feed}";

class AbTakes : public EngineOnSim {
protected:
    std::vector<nlohmann::json> states() {
        std::vector<nlohmann::json> out;
        for (auto& e : backend->events())
            if (e.name == "ab:state") out.push_back(e.value());
        return out;
    }
    nlohmann::json ab() { return backend->call("ab_state").value; }
    // Moves device time until the recorder or player is done (at most `limit`).
    void until_idle(std::chrono::milliseconds limit) {
        for (auto t = 0ms; t < limit; t += 10ms) {
            audio->advance(10ms);
            // The analysis thread and the recorder are not stream threads: give them a
            // moment of real time to keep up with the device.
            std::this_thread::sleep_for(1ms);
            if (!engine->ab->busy.load()) return;
        }
    }
};

TEST_F(AbTakes, RefusalsComeWithTheirTexts) {
    auto r = call("ab_record", {{"seconds", 2}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "Start the chain first: the take is recorded from it");
    r = call("ab_play", {{"which", "raw"}});
    EXPECT_EQ(r.error(), "Record a before/after take first");

    ASSERT_TRUE(call("engine_start").ok);
    for (int s : {2, 31}) {
        r = call("ab_record", {{"seconds", s}});
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error(), "A take is 3 to 30 seconds long");
    }
    EXPECT_FALSE(call("ab_record", {{"seconds", -1}}).ok);  // the argument reader's own text
    r = call("ab_play", {{"which", "Raw"}});
    EXPECT_EQ(r.error(), "Play \"both\", \"raw\" or \"processed\"");
    EXPECT_FALSE(call("ab_play").ok);
    // Nothing changed.
    EXPECT_EQ(ab()["phase"], "idle");
    EXPECT_EQ(ab()["hasTake"], false);

    // Without "seconds" a take is 10 s long; a second one is refused while it runs.
    r = call("ab_record", {{"seconds", nullptr}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["phase"], "recording");
    EXPECT_EQ(r.value["durationS"], 10.0);
    EXPECT_EQ(r.value["device"], kSpeakers);
    EXPECT_EQ(call("ab_record", {{"seconds", 3}}).error(), "A before/after take is already running");
    // A stop ends the recording quickly and without an error.
    auto stop = call("ab_stop");
    ASSERT_TRUE(stop.ok);
    until_idle(300ms);
    EXPECT_FALSE(engine->ab->busy.load());
    EXPECT_EQ(ab()["phase"], "idle");
    EXPECT_TRUE(ab()["error"].is_null());
    EXPECT_EQ(ab()["hasTake"], false);
}

TEST_F(AbTakes, ATakeIsRecordedMatchedAndPlayedRawThenProcessed) {
    audio->set_source(kMicId, platform::sim::sine_source(300.0, 0.2f));
    ASSERT_TRUE(call("engine_set", {{"path", "denoise.enabled"}, {"value", false}}).ok);
    ASSERT_TRUE(call("engine_start").ok);
    run_for(300ms);
    backend->clear_events();
    auto r = call("ab_record", {{"seconds", 3}});
    ASSERT_TRUE(r.ok) << r.text;
    audio->clear_rendered(kSpeakersId);
    until_idle(20s);
    ASSERT_FALSE(engine->ab->busy.load());

    const auto s = ab();
    EXPECT_EQ(s["phase"], "idle");
    EXPECT_TRUE(s["error"].is_null()) << s.dump();
    EXPECT_EQ(s["hasTake"], true);
    EXPECT_GE(s["takeSeconds"].get<double>(), 3.0);
    EXPECT_LT(s["takeSeconds"].get<double>(), 3.0 + 480.0 / 48000.0);
    EXPECT_TRUE(s["matchDb"].is_number());
    EXPECT_GT(s["recordedAtMs"].get<std::int64_t>(), 1'700'000'000'000);
    {
        std::lock_guard g(engine->ab->m);
        ASSERT_TRUE(engine->ab->take);
        EXPECT_EQ(engine->ab->take->raw.size(), engine->ab->take->processed.size());
    }

    // Progress while recording, then raw, then processed, then idle.
    std::vector<std::string> seen;
    for (const auto& st : states()) {
        std::string tag = st["phase"].get<std::string>();
        if (st["playing"].is_string()) tag += ":" + st["playing"].get<std::string>();
        if (seen.empty() || seen.back() != tag) seen.push_back(tag);
    }
    EXPECT_THAT(seen, ::testing::ElementsAre("recording", "playing:raw", "playing:processed", "idle"));
    EXPECT_GT(states().size(), 6u);  // progress events while recording
    // Both halves played on the default output.
    float peak = 0.0f;
    for (float v : audio->rendered(kSpeakersId)) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.05f);

    // Play one half again; meanwhile a new take is refused.
    backend->clear_events();
    r = call("ab_play", {{"which", "processed"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(call("ab_record", {{"seconds", 3}}).error(), "A before/after take is already running");
    until_idle(10s);
    seen.clear();
    for (const auto& st : states()) seen.push_back(st["playing"].is_string() ? st["playing"].get<std::string>() : "-");
    EXPECT_THAT(seen, ::testing::ElementsAre("processed", "-"));
}

TEST_F(AbTakes, StopDuringRawSkipsProcessedAndKeepsTheTake) {
    audio->set_source(kMicId, platform::sim::sine_source(300.0, 0.2f));
    ASSERT_TRUE(call("engine_start").ok);
    run_for(300ms);
    ASSERT_TRUE(call("ab_record", {{"seconds", 3}}).ok);
    until_idle(20s);
    backend->clear_events();
    ASSERT_TRUE(call("ab_play", {{"which", "both"}}).ok);
    // Into the raw half (the player is not a stream thread: give it real time).
    for (int i = 0; i < 10000 && ab()["playing"] != "raw"; ++i) {
        audio->advance(10ms);
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(ab()["playing"], "raw");
    run_for(300ms);
    ASSERT_TRUE(call("ab_stop").ok);
    until_idle(2s);
    std::vector<std::string> seen;
    for (const auto& st : states()) seen.push_back(st["playing"].is_string() ? st["playing"].get<std::string>() : "-");
    EXPECT_THAT(seen, ::testing::ElementsAre("raw", "-"));
    EXPECT_EQ(ab()["hasTake"], true);
}

TEST_F(AbTakes, ThePreviewDeviceFollowsMonitorListeningDeviceAndDefault) {
    using engine::resolve_preview_output;
    auto r = resolve_preview_output(*engine);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, kSpeakers);

    // A remembered listening device wins over the default.
    settings::Settings s;
    s.listenDevice = settings::ListenDevice{"{0.0.0.00000000}.{sim-headset}", kPhones};
    settings::Settings::publish_globals(s);
    r = resolve_preview_output(*engine);
    settings::Settings::publish_globals(settings::Settings{});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, kPhones);

    // A virtual cable as the default output is refused; no default at all too.
    audio->set_default(platform::Flow::Render, kFeedId);
    r = resolve_preview_output(*engine);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith("Choose a monitor (your headphones) on the Chain page first"));
    audio->clear_default(platform::Flow::Render);
    EXPECT_EQ(resolve_preview_output(*engine).error(), "No playback device found");

    // The monitor device is taken as it is, unless the running monitor holds it exclusively.
    ASSERT_TRUE(call("engine_set", {{"path", "monitorDevice"}, {"value", "Gone Headphones"}}).ok);
    EXPECT_EQ(*resolve_preview_output(*engine), "Gone Headphones");
    ASSERT_TRUE(call("engine_set", {{"path", "monitorDevice"}, {"value", kPhones}}).ok);
    ASSERT_TRUE(call("engine_set", {{"path", "sidetone.deviceMode"}, {"value", "exclusive"}}).ok);
    ASSERT_TRUE(call("engine_start").ok);
    r = resolve_preview_output(*engine);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), ::testing::StartsWith("The monitor is open in exclusive mode"));
}

}  // namespace
}  // namespace bnk::test
