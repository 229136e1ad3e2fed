// Sing mode in the running program on the simulated machine: the module runs from
// start-up, and a take of the running mic engine is recorded into a song.
#include <gtest/gtest.h>

#include <thread>

#include "engine_core/engine_fixture.hpp"
#include "automation/events.hpp"
#include "sing/module.hpp"
#include "sing/recorder.hpp"

namespace bnk::sing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingOnSim : public test::EngineOnSim {
protected:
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
};

TEST_F(SingOnSim, ModuleRunsAndRecordsATakeOfTheMic) {
    auto module = backend->app().try_state<SingModule>();
    ASSERT_TRUE(module);
    auto session = backend->app().try_state<SingSession>();
    ASSERT_EQ(session, module->session);
    EXPECT_TRUE(module->recorder->running());

    ASSERT_TRUE(call("engine_start").ok);
    const fs::path folder = backend->home() / "Music" / "Brannock" / "First song";
    fs::create_directories(folder);
    Project p;
    p.name = "First song";
    p.source.kind = "voice";
    ASSERT_TRUE(save_project(folder, p));
    backend->clear_events();
    {
        std::lock_guard g(session->m);
        session->open_song_locked(folder, p);
        session->arm_take_locked(1);
    }
    session->emit_state(true);
    const auto ev = backend->wait_event("sing:state", 5s);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->value()["recording"]["phase"], "countIn");
    EXPECT_EQ(ev->value()["ready"]["mic"]["state"], "ok");
    // The status mirror (the local API's and the phone's status events) carries its summary.
    automation::StatusMirror mirror;
    const auto status = automation::update_status_mirror(mirror, "sing:state", ev->value(), platform::SteadyTime{});
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0].name, "song");
    EXPECT_EQ(status[0].payload["recording"], "countIn");
    EXPECT_EQ(status[0].payload["song"], "First song");

    ASSERT_TRUE(step_until([&] { return session->build_state().recording.value_or(RecordingView{}).elapsedS >= 2.0f; },
                           20s));
    ASSERT_TRUE(sing_stop_recording(session));
    ASSERT_TRUE(step_until([&] { return session->build_state().lastTake.has_value(); }, 20s));
    const SingState s = session->build_state();
    EXPECT_FALSE(s.error) << *s.error;
    ASSERT_TRUE(s.song);
    ASSERT_EQ(s.song->project.takes.size(), 1u);
    const Take& take = s.song->project.takes[0];
    EXPECT_GE(take.seconds, 2.0f);
    auto reader = replay::wav_open_reader(folder / "Take 1.wav");
    ASSERT_TRUE(reader);
    EXPECT_GE(reader->total_frames(), 96000u);
    EXPECT_EQ(sing_load_project(folder)->takes.size(), 1u);
    // The song list of the Music folder shows it.
    ASSERT_EQ(s.songs.size(), 1u);
    EXPECT_EQ(s.songs[0].name, "First song");
    EXPECT_EQ(s.songs[0].takes, 1u);
}

// The level check's changes go through the producer's change path in the running program:
// the trim is set; the hardware gain follows the write gate.
TEST_F(SingOnSim, LevelCheckChangesGoThroughTheProducer) {
    auto session = backend->app().try_state<SingSession>();
    ASSERT_TRUE(session);
    const SingLinks& l = session->links();
    ASSERT_TRUE(l.change_param);
    ASSERT_TRUE(l.trim_db);
    ASSERT_TRUE(l.change_param("gain.trimDb", -4.5, "Sing mode level check"));
    EXPECT_EQ(l.trim_db(), -4.5f);
    ::setenv("BRANNOCK_ALLOW_HW_WRITES", "0", 1);
    auto refused = l.change_param("mic.micGain", 12, "Sing mode level check: loudest line to -12 dBFS");
    ::unsetenv("BRANNOCK_ALLOW_HW_WRITES");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().empty());
    // Without a hardware microphone the level check's plan leaves the gain alone.
    ASSERT_TRUE(l.mic_hardware);
    const auto hw = l.mic_hardware();
    ASSERT_TRUE(hw);
    EXPECT_FALSE(hw->present);
    // The mic check reads the engine: not started, no input device in its status yet.
    EXPECT_EQ(session->build_state().mic.title, "No mic picked");
}

}  // namespace
}  // namespace bnk::sing
