// Sing mode through its commands in the running program on the simulated machine: a
// voice song with a 120 BPM click starts the speakers output and karaoke's player on the
// click, keeps the replaced values once and gives them all back when it closes; a take
// is recorded and kept, its render job replaced by a second request, the take played,
// sought and switched while playing; the song actions answer over the local API.
#include <gtest/gtest.h>

#include <thread>

#include "automation/localapi.hpp"
#include "engine/engine.hpp"
#include "engine_core/engine_fixture.hpp"
#include "karaoke/mod.hpp"
#include "platform/sim/sim_audio.hpp"
#include "remote/client.hpp"
#include "replay/wav.hpp"
#include "sing/module.hpp"
#include "sing/session.hpp"

namespace bnk::sing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kHeadset = "Headphones (Sim Headset)";

class SingModeOnSim : public test::EngineOnSim {
protected:
    void SetUp() override {
        test::EngineOnSim::SetUp();
        session = backend->app().try_state<SingSession>();
        ASSERT_TRUE(session);
        ASSERT_TRUE(call("output_set", {{"path", "outputDevice"}, {"value", kHeadset}}).ok);
        // Someone singing into the USB mic.
        audio->set_source("{0.0.1.00000000}.{sim-usb-mic}", platform::sim::sine_source(220.0, 0.2f));
    }
    json param(std::string_view path) { return engine::engine_read_param_path(*engine, path).value_or(json("<absent>")); }
    // Moves device time until `done` holds (at most `limit` of it).
    template <class F>
    bool step_until(F&& done, std::chrono::milliseconds limit) {
        for (auto t = 0ms; t < limit; t += 10ms) {
            if (done()) return true;
            audio->advance(10ms);
            std::this_thread::sleep_for(1ms);  // for the threads outside the streams to act on it
        }
        return done();
    }
    std::shared_ptr<SingSession> session;
};

TEST_F(SingModeOnSim, ClickSongBorrowsOnceRecordsRendersPlaysAndGivesEverythingBack) {
    auto karaoke = backend->app().try_state<karaoke::Karaoke>();
    ASSERT_TRUE(karaoke);
    // The user's own values before Sing mode.
    ASSERT_TRUE(call("engine_set", {{"path", "monitorFx.enabled"}, {"value", false}}).ok);
    const json wet_before = param("monitorFx.wetTo");
    const json reverb_before = param("monitorFx.reverb.enabled");
    const auto karaoke_before = karaoke->settings();

    auto started = call("sing_start", {{"req", {{"source", "voice"}, {"clickBpm", 120}, {"name", "Click song"}}}});
    ASSERT_TRUE(started.ok) << started.text;
    const fs::path folder = backend->home() / "Music" / "Brannock" / "Click song";
    EXPECT_EQ(started.value["song"]["name"], "Click song");
    EXPECT_EQ(started.value["song"]["musicReady"], true);
    EXPECT_EQ(started.value["ready"]["music"]["state"], "ok");
    // The click: 16 beats of 24 000 frames, looped by karaoke's player.
    auto click = replay::wav_open_reader(folder / ".work" / "click 120.wav");
    ASSERT_TRUE(click);
    EXPECT_EQ(click->total_frames(), 384000u);
    EXPECT_EQ(click->channels, 2u);
    const auto k = karaoke->settings();
    EXPECT_TRUE(karaoke->is_on());
    EXPECT_EQ(k.source, "file");
    EXPECT_EQ(k.player.file, (folder / ".work" / "click 120.wav").string());
    EXPECT_TRUE(k.player.loopOn);
    EXPECT_FLOAT_EQ(k.player.loopEndS, 8.0f);
    EXPECT_EQ(param("monitorFx.enabled"), true);
    EXPECT_EQ(param("monitorFx.wetTo"), "monitor");
    // Each replaced value is kept once, with the value from before the first change.
    ASSERT_TRUE(call("sing_set", {{"path", "reverbMonitor"}, {"value", true}}).ok);
    {
        std::lock_guard g(session->m);
        int enabled = 0;
        for (const auto& [p, v] : session->engine_record)
            if (p == "monitorFx.enabled") {
                ++enabled;
                EXPECT_EQ(v, false);
            }
        EXPECT_EQ(enabled, 1);
        ASSERT_TRUE(session->karaoke_snapshot);
        EXPECT_EQ(session->karaoke_snapshot->source, karaoke_before.source);
    }
    EXPECT_TRUE(fs::exists(backend->data_dir() / kPutBackFile));

    // A take of the running mic, kept.
    ASSERT_TRUE(call("sing_record").ok);
    ASSERT_EQ(call("sing_record").error(), "Something is already running (a take, the level check or a render)");
    ASSERT_TRUE(step_until([&] { return session->build_state().recording.value_or(RecordingView{}).elapsedS >= 2.0f; },
                           20s));
    ASSERT_TRUE(call("sing_stop").ok);
    ASSERT_TRUE(step_until([&] { return session->build_state().lastTake.has_value(); }, 20s));
    auto kept = call("sing_keep", {{"take", nullptr}});
    ASSERT_TRUE(kept.ok) << kept.text;
    EXPECT_EQ(kept.value["song"]["chosen"], 1);
    EXPECT_TRUE(kept.value["lastTake"].is_null());

    // Make it pro, then at once a new adjustment: the first job is replaced.
    auto pro = call("sing_make_pro", {{"style", "pop"}, {"notes", nullptr}, {"take", nullptr}});
    ASSERT_TRUE(pro.ok) << pro.text;
    // The recorder thread may already have seen the job start.
    EXPECT_TRUE(pro.value["job"]["state"] == "queued" || pro.value["job"]["state"] == "running") << pro.text;
    const auto first = pro.value["job"]["id"].get<std::uint64_t>();
    // Queuing put everything back: the render works on the user's own settings.
    EXPECT_EQ(param("monitorFx.enabled"), false);
    EXPECT_FALSE(karaoke->is_on());
    auto again = call("sing_adjust", {{"voice", 0.5}, {"echo", nullptr}, {"tuning", nullptr}, {"nudge", nullptr}});
    ASSERT_TRUE(again.ok) << again.text;
    const auto second = again.value["job"]["id"].get<std::uint64_t>();
    EXPECT_NE(first, second);
    // Only the second can give a result: the first ends cancelled.
    std::string first_state, label;
    json jobs;
    ASSERT_TRUE(step_until([&] {
        jobs = call("takes_state").value["jobs"];
        for (const auto& j : jobs) {
            if (j["id"] == first) first_state = j["state"].get<std::string>();
            if (j["id"] == second) label = j["label"].get<std::string>();
        }
        return first_state == "cancelled";
    }, 30s)) << jobs.dump();
    EXPECT_EQ(label, "Make it pro: Click song (take 1)");
    ASSERT_TRUE(call("sing_cancel").ok);

    // The take plays on the headphones; a seek and a switch while it plays.
    auto play = call("sing_play", {{"what", "take"}, {"take", nullptr}, {"from", nullptr}});
    ASSERT_TRUE(play.ok) << play.text;
    EXPECT_EQ(play.value["playing"]["what"], "take:1");
    ASSERT_TRUE(step_until([&] { return session->build_state().playing.value_or(PlayerView{}).positionS > 0.2f; }, 10s));
    ASSERT_TRUE(call("sing_player", {{"op", "seek"}, {"at", 0.1}, {"after", nullptr}}).ok);
    ASSERT_TRUE(call("sing_player", {{"op", "switch"}, {"at", nullptr}, {"after", false}}).ok);
    ASSERT_TRUE(step_until([&] {
        const auto p = session->build_state().playing;
        return p && p->positionS < 0.6f && !p->after;
    }, 10s));
    EXPECT_TRUE(session->build_state().playing->playing);
    // It plays to its end and stays in the slot, ended.
    ASSERT_TRUE(step_until([&] {
        const auto p = session->build_state().playing;
        return p && !p->playing;
    }, 20s));

    // Closing gives back every borrowed value.
    auto closed = call("sing_close");
    ASSERT_TRUE(closed.ok) << closed.text;
    EXPECT_TRUE(closed.value["song"].is_null());
    EXPECT_EQ(param("monitorFx.enabled"), false);
    EXPECT_EQ(param("monitorFx.wetTo"), wet_before);
    EXPECT_EQ(param("monitorFx.reverb.enabled"), reverb_before);
    const auto k_after = karaoke->settings();
    EXPECT_EQ(k_after.source, karaoke_before.source);
    EXPECT_EQ(k_after.player.file, karaoke_before.player.file);
    EXPECT_EQ(k_after.player.loopOn, karaoke_before.player.loopOn);
    EXPECT_FALSE(karaoke->is_on());
    EXPECT_FALSE(fs::exists(backend->data_dir() / kPutBackFile));
}

}  // namespace
}  // namespace bnk::sing
