// The music bus's worker on the simulated machine: what it captures and why, what it
// hears, what it writes into the engine, and the state it publishes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "harness/harness.hpp"
#include "mixer/scenes/snapshot.hpp"
#include "musicbus/bus.hpp"
#include "platform/sim/sim_platform.hpp"
#include "signals.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;
using musicbus::BusWorker;
using musicbus::MusicState;
using nlohmann::json;
namespace sim = platform::sim;

constexpr const char* kSpeakers = "{0.0.0.00000000}.{sim-speakers}";

// Nothing here runs on a thread of its own: a test moves device time and calls the worker's pass
// itself, so the number of passes, and with it what the worker has heard, is the same on every
// run.
class MusicBusTest : public ::testing::Test {
protected:
    MusicBusTest() {
        sim::add_standard_endpoints(audio());
        saved_clock_ = platform::clock_ptr();
        // The shared_ptr shares ownership of the whole platform while pointing at its clock, so
        // the platform stays alive for as long as its clock is installed.
        platform::set_clock(std::shared_ptr<platform::Clock>(platform_, platform_->sim_clock()));
        engine = engine::EngineShared::create(platform_, engine::EngineParams{});
        bus = std::make_shared<musicbus::MusicBus>(engine);
        bus->set_emitter([this](const MusicState& s) { published.push_back(s); });
        // The lambda copies the member at every call, so a test that changes `mixer` between
        // passes has the worker see the new snapshot the next time it asks.
        worker = std::make_unique<BusWorker>(bus, [this] { return mixer; });
    }
    ~MusicBusTest() override {
        // Members are destroyed in reverse order, so `published` would go before the worker.
        // Resetting it here ends the worker while all that its callbacks reach still exists and
        // the simulated clock is still installed.
        worker.reset();
        // The transpose and the clock outlive the fixture; both are put back so the next test does
        // not start with this one's values.
        musicbus::set_karaoke_follow_transpose(0);
        platform::set_clock(saved_clock_);
    }
    sim::SimAudio& audio() { return platform_->sim_audio(); }
    // A failed ASSERT returns from this helper only; the test that called it goes on and is marked
    // as failed.
    void set(std::string_view path, const json& v) { ASSERT_TRUE(engine::set_engine_param(*engine, path, v, true)); }
    engine::EngineParams params() { return engine::engine_params_snapshot(*engine); }
    // A process that plays `music` in a loop on the speakers.
    void play(std::uint32_t pid, const std::string& exe, std::vector<float> music) {
        audio().add_process(pid, "C:\\Apps\\" + exe);
        audio().play(pid, sim::samples_source(std::move(music), 2, true), kSpeakers);
    }
    // Device time and worker passes, 20 ms apart.
    void run(platform::Nanos d) {
        // Time moves before each pass, so a pass finds 20 ms of new audio. One second makes 50
        // passes; a duration that is not a multiple of 20 ms is rounded up.
        for (platform::Nanos t{}; t < d; t += 20ms) {
            audio().advance(20ms);
            worker->pass();
        }
    }
    MusicState state() { return bus->stored(); }

    TempDir home_dir_;
    // Needs the directory above for its path, and stands before the platform and the engine so it
    // is in place when they are created.
    HomeGuard home_{home_dir_.path()};
    std::shared_ptr<sim::SimPlatform> platform_ = std::make_shared<sim::SimPlatform>(true);
    std::shared_ptr<platform::Clock> saved_clock_;
    std::shared_ptr<engine::EngineShared> engine;
    std::shared_ptr<musicbus::MusicBus> bus;
    std::optional<mixer::MixerSnapshot> mixer;
    std::unique_ptr<BusWorker> worker;
    std::vector<MusicState> published;
};

TEST_F(MusicBusTest, OffPublishesOnceAndCapturesNothing) {
    run(1s);
    const auto s = state();
    EXPECT_EQ(s.status, "off");
    EXPECT_TRUE(s.sources.empty());
    EXPECT_FALSE(s.key || s.hearing || s.tempo || s.note || s.capturing);
    EXPECT_EQ(s.levelDb, -100.0f);
    EXPECT_EQ(s.needsS, 6.0f);
    EXPECT_EQ(published.size(), 1u);  // no heartbeat while off
    EXPECT_FALSE(worker->capturing());
    EXPECT_FALSE(musicbus::music_signals().present);
}

TEST_F(MusicBusTest, TriadIsAdoptedAndFollowed) {
    set("music.key", 5);
    set("music.scale", "minor");
    set("music.source", "followMusic");
    set("music.analyser.enabled", true);
    play(100, "Spotify.exe", chord({60, 64, 67}, 2.0));
    run(2s);
    // Two seconds are under the 6 s the analysis needs, so the bus is capturing but may not name a
    // key yet; the next 6 s take it past that.
    EXPECT_EQ(state().status, "listening");
    EXPECT_EQ(state().capturing, "Everything playing");
    EXPECT_EQ(state().captureMode, "process");
    EXPECT_FALSE(state().key);
    run(6s);
    const auto s = state();
    EXPECT_EQ(s.status, "hearing");
    ASSERT_TRUE(s.key);
    EXPECT_EQ(s.key->name, "C major");
    ASSERT_TRUE(s.hearing);
    EXPECT_GT(s.levelDb, -40.0f);
    EXPECT_GT(s.heardS, 6.0f);
    // The test began at key 5 in minor, so 0 and major can only come from the bus; starting from
    // the default key, which is 0 already, would prove nothing.
    EXPECT_EQ(params().music.key, 0);
    EXPECT_EQ(params().music.scale, "major");
    // Sources: everything, the four channels, then the application.
    ASSERT_EQ(s.sources.size(), 6u);
    EXPECT_EQ(s.sources[0].listen, "playing");
    EXPECT_TRUE(s.sources[0].playing);
    EXPECT_EQ(s.sources[1].label, "Game channel");
    // The process was added as Spotify.exe: the listen id is in lower case, while the label drops
    // the extension.
    EXPECT_EQ(s.sources[5].listen, "app:spotify.exe");
    EXPECT_EQ(s.sources[5].label, "Spotify");
    const auto sig = musicbus::music_signals();
    EXPECT_TRUE(sig.present);
    ASSERT_TRUE(sig.key);
    EXPECT_EQ(sig.key->name, "C major");
}

TEST_F(MusicBusTest, ClickTempoIsFollowedButTheLockedKeyIsNot) {
    set("music.key", 5);
    set("music.source", "followMusic");
    set("music.analyser.lockKey", true);
    set("music.analyser.enabled", true);
    // At 120 bpm a beat is 24000 frames, so 2 s hold exactly four and the loop joins on a beat.
    // Another length could put an uneven gap at the join and blur the tempo.
    auto music = clicks(120.0, 2.0);
    // A quieter D major triad, so there is a key to hear that is not the locked 5. It has the same
    // length as the clicks, which keeps the sum below in range.
    const auto tone = chord({62, 66, 69}, 2.0, 0.1f);
    for (std::size_t i = 0; i < music.size(); ++i) music[i] += tone[i];
    play(100, "player.exe", std::move(music));
    run(10s);
    const auto s = state();
    ASSERT_TRUE(s.tempo);
    EXPECT_NEAR(s.tempo->bpm, 120.0f, 0.5f);
    // 60000 / 120 = 500 ms; the 0.5 bpm allowed above moves the period by about 2 ms, inside this
    // tolerance.
    EXPECT_NEAR(s.tempo->periodMs, 500.0f, 3.0f);
    EXPECT_GE(s.tempo->phase, 0.0f);
    EXPECT_LT(s.tempo->phase, 1.0f);
    EXPECT_NEAR(params().music.tempo, 120.0f, 0.5f);
    EXPECT_EQ(params().music.key, 5);  // locked: only the tempo follows
}

TEST_F(MusicBusTest, RefusedPerAppCaptureFallsBackToTheDefaultOutput) {
    // Set before the analyser is enabled, so the first attempt to capture already meets the
    // refusal.
    audio().set_fault(sim::SimFault::ProcessLoopback, true);
    set("music.analyser.enabled", true);
    play(100, "player.exe", chord({60, 64, 67}, 2.0));
    run(1s);
    const auto s = state();
    EXPECT_EQ(s.capturing, "Everything playing");
    EXPECT_EQ(s.captureMode, "endpoint");
    EXPECT_EQ(s.status, "listening");
    EXPECT_FALSE(s.note);
}

TEST_F(MusicBusTest, WaitsForAnApplicationThatIsNotPlaying) {
    set("music.analyser.enabled", true);
    set("music.analyser.listen", "app:spotify.exe");
    run(500ms);
    auto s = state();
    EXPECT_EQ(s.status, "waiting");
    EXPECT_EQ(s.note, "Spotify is not playing anything yet.");
    ASSERT_FALSE(s.sources.empty());
    // The chosen application is listed last even with no such process, its label made from the exe
    // name in the setting.
    EXPECT_EQ(s.sources.back().listen, "app:spotify.exe");
    EXPECT_EQ(s.sources.back().label, "Spotify");
    EXPECT_FALSE(s.sources.back().playing);
    EXPECT_FALSE(s.key || s.tempo);

    // The application starts: its process tree is captured on the next resolution.
    play(300, "spotify.exe", chord({60, 64, 67}, 2.0));
    run(1500ms);
    s = state();
    EXPECT_EQ(s.captureMode, "app");
    EXPECT_EQ(s.capturing, "Spotify");
    EXPECT_EQ(s.status, "listening");
    ASSERT_TRUE(worker->target());
    EXPECT_EQ(worker->target()->pid, 300u);
}

TEST_F(MusicBusTest, AnApplicationThatEndsLeavesNoMadeUpReading) {
    set("music.analyser.enabled", true);
    set("music.analyser.listen", "app:player.exe");
    play(300, "player.exe", chord({60, 64, 67}, 2.0));
    run(1500ms);
    ASSERT_EQ(state().capturing, "Player");
    EXPECT_GT(state().levelDb, -60.0f);
    audio().exit_process(300);
    run(3s);
    const auto s = state();
    EXPECT_NE(s.status, "hearing");
    // The level must reach the floor exactly, the same value as when the bus is off, and not stay
    // at the last one heard.
    EXPECT_EQ(s.levelDb, -100.0f);
    EXPECT_FALSE(s.key);
    EXPECT_FALSE(s.tempo);
    EXPECT_FALSE(s.sources.back().playing);
}

TEST_F(MusicBusTest, ChannelGoesToTheLouderApplicationOnlyOnTheThirdResolution) {
    set("music.analyser.enabled", true);
    set("music.analyser.listen", "channel:game");
    // Without the mixer no application has a channel.
    run(100ms);
    EXPECT_EQ(state().note, "Nothing in the game channel is playing yet.");

    audio().add_process(201, "C:\\Games\\first.exe");
    audio().add_process(202, "C:\\Games\\second.exe");
    mixer::MixerSnapshot m;
    for (auto [exe, pid] : {std::pair{"first.exe", 201u}, std::pair{"second.exe", 202u}}) {
        mixer::MixerApp a;
        a.exe = exe;
        a.name = exe;
        a.pids = {pid};
        a.state = "active";
        a.peakDb = -20.0f;
        m.apps.push_back(a);
        m.channels.apps[exe] = mixer::AppAssign{"game", 1.0f};
    }
    mixer = m;
    // One pass after a full second makes one resolution. run() would make 50 passes in that time,
    // and the resolutions could not be counted one by one.
    audio().advance(1s);
    worker->pass();
    ASSERT_TRUE(worker->target());
    EXPECT_EQ(*worker->target()->exe, "first.exe");  // a tie keeps the mixer's order

    // Neither process plays any audio here, so the choice rests on the peaks in the snapshot
    // alone: -13 against -20 dB.
    mixer->apps[1].peakDb = -13.0f;  // 7 dB louder
    for (int resolution = 1; resolution <= 3; ++resolution) {
        audio().advance(1s);
        worker->pass();
        EXPECT_EQ(*worker->target()->exe, resolution < 3 ? "first.exe" : "second.exe") << resolution;
    }
    EXPECT_EQ(state().capturing, "second.exe");
}

TEST_F(MusicBusTest, VocoderCarrierKeepsTheCaptureWithTheAnalysisOff) {
    set("voice.enabled", true);
    set("voice.vocoder.enabled", true);
    set("voice.vocoder.carrier", "app");
    set("music.key", 5);
    play(100, "player.exe", chord({60, 64, 67}, 2.0));
    // The same 8 s give the triad test its key, so a missing key here shows that the analysis is
    // off and not that it had too little time.
    run(8s);
    const auto s = state();
    EXPECT_EQ(s.status, "off");
    EXPECT_EQ(s.note, "Capturing for the vocoder only; the analysis is off.");
    EXPECT_TRUE(s.carrier);
    EXPECT_FALSE(s.key || s.tempo);
    EXPECT_TRUE(worker->capturing());
    EXPECT_EQ(params().music.key, 5);
    EXPECT_FALSE(musicbus::music_signals().present);
}

TEST(FollowRules, RequestTable) {
    using musicbus::KeyEstimate;
    using musicbus::KeyMode;
    using musicbus::TempoEstimate;
    const KeyEstimate a_minor{0.8f, 0.9f, KeyMode::Minor, 9};
    struct Case {
        KeyEstimate key;
        float bpm;  // 0: no tempo
        bool lock;
        // The tempo last written to the engine; empty when there is none, and then any valid tempo
        // is sent.
        std::optional<float> written;
        musicbus::MusicContextUpdate want;
    };
    // The third row shows the rounding to 0.1 bpm: 120.04 is sent as 120.0. In the last, 119.2 is
    // 0.8 below the tempo written, enough to send, while the lock drops the key from the same
    // request.
    const Case cases[] = {
        {a_minor, 0.0f, false, {}, {9, "minor", {}}},
        {a_minor, 0.0f, true, {}, {}},
        {{}, 120.04f, false, {}, {{}, {}, 120.0f}},
        {{}, 120.6f, false, 120.0f, {}},             // under 0.75 bpm from the last one written
        {{}, 120.8f, false, 120.0f, {{}, {}, 120.8f}},
        {a_minor, 119.2f, true, 120.0f, {{}, {}, 119.2f}},
    };
    for (const auto& c : cases) {
        TempoEstimate t;
        if (c.bpm > 0.0f) t = {true, 0.0, c.bpm, 0.9f};
        // The whole update is compared, so a field that should stay unset fails the row if it is
        // filled in.
        EXPECT_EQ(musicbus::follow_request(c.key, t, c.lock, c.written), c.want) << c.bpm;
    }
}

TEST_F(MusicBusTest, MusicContextFollowsKaraokeTransposeAndOnlyWhenTheMusicLeads) {
    const musicbus::MusicContextUpdate a_minor{9, "minor", 98.26f};
    EXPECT_EQ(musicbus::push_music_context(*engine, a_minor), false);  // "manual"
    EXPECT_EQ(params().music.key, 0);
    set("music.source", "followMusic");
    musicbus::set_karaoke_follow_transpose(2);
    EXPECT_EQ(musicbus::push_music_context(*engine, a_minor), true);
    // A is 9, and the karaoke transpose of 2 raises it to 11.
    EXPECT_EQ(params().music.key, 11);
    EXPECT_EQ(params().music.scale, "minor");
    EXPECT_FLOAT_EQ(params().music.tempo, 98.3f);
    // Within 0.1 bpm and the same key: nothing to write.
    EXPECT_EQ(musicbus::push_music_context(*engine, {9, "minor", 98.33f}), false);
    musicbus::set_karaoke_follow_transpose(-10);
    // An update with only a key still writes. The sum is -10, which the % operator would leave
    // negative, so the result has to be wrapped up into 0 to 11.
    EXPECT_EQ(musicbus::push_music_context(*engine, {0, {}, {}}), true);
    EXPECT_EQ(params().music.key, 2);  // 0 - 10, taken modulo 12
}

}  // namespace
}  // namespace bnk::test
