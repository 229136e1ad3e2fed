// A take on a real sound server: a private PulseAudio daemon with null sinks, a tone
// played into the test microphone, the mic engine running, and the sing recorder taking
// its blocks into "Take 1.wav" of a song; the track player playing a take on a sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/aec.hpp"
#include "engine/capture_loop.hpp"
#include "engine/engine.hpp"
#include "engine/track_player.hpp"
#include "harness.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform_pulse/daemon.hpp"
#include "sing/recorder.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
namespace pulse = platform::pulse;

TEST(SingPulse, RecordsATakeOfTheMicThroughTheTap) {
    Daemon daemon;
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    TempDir home;
    HomeGuard guard{home.path()};
    pulse::PulseOptions o;
    o.server = daemon.server;
    auto audio = std::make_shared<pulse::PulseAudioSystem>(o);
    ASSERT_TRUE(audio->connected());
    auto plat = std::make_shared<PulsePlatform>(audio);
    engine::EngineParams params;
    params.inputDevice = "Test Mic";
    params.outputDevice = std::string(pulse::kMicFeedName);
    auto engine = engine::EngineShared::create(plat, params);

    sing::SingLinks links;
    links.engine = [engine]() -> std::optional<sing::EngineView> {
        const auto st = engine::engine_build_status(*engine);
        return sing::EngineView{st.running, st.inputDevice, st.monitorDevice};
    };
    links.listening_device = [] { return Result<std::string>(std::string(pulse::kMicFeedName)); };
    links.find_render = [audio](const std::string& name) -> std::optional<sing::RenderEndpoint> {
        auto ep = engine::find_render_device_by_name(*audio, name);
        if (!ep) return std::nullopt;
        return sing::RenderEndpoint{ep->name, ep->form_factor};
    };
    auto session = std::make_shared<sing::SingSession>(std::move(links), platform::clock_ptr());
    sing::SingRecorder recorder(session);
    ASSERT_TRUE(recorder.start());

    TonePlayer tone(daemon, kToneSink, 12.0);
    engine::MIC_PEAK_DB.store(-100.0f);
    auto started = engine::start_engine(*engine);
    ASSERT_TRUE(started.has_value()) << started.error();
    // The take starts once the tone reaches the engine (after its silence and the sink's
    // warm-up).
    ASSERT_TRUE(eventually([] { return engine::MIC_PEAK_DB.load() > -40.0f; }, 20s)) << "the tone never reached the engine";

    const auto folder = home.path() / "Song";
    std::filesystem::create_directories(folder);
    sing::Project p;
    p.source.kind = "voice";
    {
        std::lock_guard g(session->m);
        session->open_song_locked(folder, p);
        session->arm_take_locked(1);
    }
    auto s = session->build_state();
    EXPECT_EQ(s.mic.state, "ok");
    EXPECT_EQ(s.mic.title, "Mic: Test Mic");
    // A null sink has no form factor the checks know: "not sure" with the advice.
    EXPECT_EQ(s.headphones.state, "unknown");
    ASSERT_TRUE(eventually([&] { return session->build_state().recording.value_or(sing::RecordingView{}).elapsedS > 2.0f; },
                           10s));
    ASSERT_TRUE(sing::sing_stop_recording(session));
    ASSERT_TRUE(eventually([&] { return session->build_state().lastTake.has_value(); }, 10s));
    recorder.stop();
    engine::stop_engine(*engine);

    s = session->build_state();
    EXPECT_FALSE(s.error) << *s.error;
    ASSERT_EQ(s.song->project.takes.size(), 1u);
    const sing::Take& take = s.song->project.takes[0];
    EXPECT_GE(take.seconds, 2.0f);
    EXPECT_GT(take.peakDb, -20.0f) << "the tone should reach the take";
    auto reader = replay::wav_open_reader(folder / "Take 1.wav");
    ASSERT_TRUE(reader);
    auto samples = sing::read_wav_samples(std::move(*reader));
    ASSERT_TRUE(samples);
    EXPECT_GE(samples->size(), 96000u);
    float peak = 0.0f;
    for (float v : *samples) peak = std::max(peak, std::fabs(v));
    EXPECT_GT(peak, 0.1f);
}

// A take played back on the sound server with the engine's track player: its stream is on
// the chosen sink while it plays, a seek and a switch are taken, and the end is told once.
TEST(SingPulse, PlaysATakeOnTheSinkWithTheTrackPlayer) {
    Daemon daemon;
    daemon.start();
    BNK_REQUIRE_SERVER(daemon.failure);
    TempDir home;
    pulse::PulseOptions o;
    o.server = daemon.server;
    auto audio = std::make_shared<pulse::PulseAudioSystem>(o);
    ASSERT_TRUE(audio->connected());
    const auto wav = home.path() / "take.wav";
    {
        auto w = replay::wav_create(wav, 1);
        ASSERT_TRUE(w);
        std::vector<float> s(3 * 48000);
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = 0.3f * static_cast<float>(std::sin(i * 0.05));
        ASSERT_TRUE(replay::wav_write_samples(*w, s));
        ASSERT_TRUE(replay::wav_finish(std::move(*w)));
    }
    const auto open = [&] {
        std::vector<engine::PlaybackTrack> t;
        t.push_back({std::move(*replay::wav_open_reader(wav)), 1.0f});
        return t;
    };
    auto control = std::make_shared<engine::PlaybackControl>();
    std::mutex m;
    std::vector<std::string> ends;
    std::thread player([&] {
        engine::run_track_player(*audio, "Test Output", open(), open(), control, [&](std::string_view outcome) {
            std::lock_guard g(m);
            ends.emplace_back(outcome);
        });
    });
    ASSERT_TRUE(eventually([&] { return control->position.load() > 4800; }, 10s));
    EXPECT_EQ(stream_device_of(::getpid(), "sink"), "bnk_test_out");
    control->after.store(false);
    control->seek_request.store(3 * 48000 - 4800);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(m);
        return !ends.empty();
    }, 15s));
    player.join();
    EXPECT_EQ(ends, (std::vector<std::string>{"done"}));
    EXPECT_GE(control->position.load(), 3u * 48000u);
    EXPECT_TRUE(control->ended.load());
}

}  // namespace
}  // namespace bnk::test
