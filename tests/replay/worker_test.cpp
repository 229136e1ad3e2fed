// The replay worker's passes on the simulated clock: switching the buffer on and off,
// game-mode lengths, the desktop capture with its fallback and retry, applications
// captured on their own while the music guard keeps music out, keeping every ring on
// the clock, and the read window.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "engine/engine_shared.hpp"
#include "replay/fixture.hpp"
#include "replay/sources.hpp"
#include "support/log_capture.hpp"

namespace bnk::replay {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Optional;
using ::testing::StartsWith;
namespace sim = platform::sim;

constexpr const char* kWorkerSpeakersId = "{0.0.0.00000000}.{sim-speakers}";

class Worker : public test::ReplayOnSim {
protected:
    // The engine's main record tap, written by the test as the audio thread would.
    void install_tap() {
        auto ends = rt::make_spsc_ring<engine::EngineRecBlock>(engine::kRecTapBlocks);
        tap = std::move(ends.producer);
        std::lock_guard g(engine->rec_tap_m);
        engine->rec_tap = std::move(ends.consumer);
    }
    void push_blocks(int n, float mic) {
        engine::EngineRecBlock b{};
        std::fill_n(b.planes.begin(), 480, mic);
        for (int i = 0; i < n; ++i) ASSERT_TRUE(tap.try_push(b));
    }
    // Runs `ms` of passes every 20 ms, feeding two mic blocks per pass when a tap exists.
    void run(int ms, float mic = 0.5f) {
        for (int t = 0; t < ms; t += 20) {
            if (tap) push_blocks(2, mic);
            step(20ms);
        }
    }
    template <class F>
    auto locked(F&& f) {
        std::lock_guard g(shared->buffers_m);
        return f(shared->buffers);
    }
    rt::SpscProducer<engine::EngineRecBlock> tap;
};

TEST_F(Worker, SwitchingOnAndOffStartsAndEndsTheHistory) {
    make();
    EXPECT_TRUE(step(1000ms).active);
    const std::uint64_t start = locked([](ReplayBuffers& b) { return *b.filling_start; });
    EXPECT_EQ(start, 48000u - 1440u);
    auto st = shared->build_state();
    EXPECT_TRUE(st.buffer.active);
    EXPECT_EQ(st.buffer.seconds, 60u);
    EXPECT_EQ(st.buffer.desktop, std::optional<std::string>("process"));
    EXPECT_FALSE(st.buffer.micLive);
    // Main: 5 × 240 000 f32 and 5 × 60 s of 16 bits; desktop: 2 × 240 000 f32, 2 × 60 s.
    EXPECT_EQ(st.buffer.memoryBytes, 4800000u + 28800000u + 1920000u + 11520000u);
    // The page's estimate at this length is the same figure, and follows the length and
    // the desktop switch before the buffer resizes.
    EXPECT_EQ(st.buffer.memoryAtLengthBytes, st.buffer.memoryBytes);
    ASSERT_TRUE(shared->set_setting("seconds", 30));
    ASSERT_TRUE(shared->set_setting("desktop", false));
    EXPECT_EQ(shared->build_state().buffer.memoryAtLengthBytes, 4800000u + 14400000u);
    ASSERT_TRUE(shared->set_setting("seconds", 60));
    ASSERT_TRUE(shared->set_setting("desktop", true));
    EXPECT_EQ(st.buffer.filledS, 0.0f);

    run(10000);
    st = shared->build_state();
    EXPECT_NEAR(st.buffer.filledS, (11.0 * 48000 - 6240 - start) / 48000.0, 1e-3);

    ASSERT_TRUE(shared->set_setting("enabled", false));
    const auto off = step(20ms);
    EXPECT_FALSE(off.active);
    EXPECT_TRUE(off.emit);
    st = shared->build_state();
    EXPECT_FALSE(st.buffer.active);
    EXPECT_EQ(st.buffer.memoryBytes, 0u);
    EXPECT_EQ(st.buffer.memoryAtLengthBytes, 4800000u + 28800000u + 1920000u + 11520000u);
    EXPECT_EQ(st.buffer.filledS, 0.0f);
    EXPECT_FALSE(st.buffer.desktop);
    EXPECT_EQ(st.buffer.seconds, 60u);
    EXPECT_FALSE(step(250ms).emit);  // idle passes send nothing

    ASSERT_TRUE(shared->set_setting("enabled", true));
    step(20ms);
    const auto clock = shared->clock_frames();
    EXPECT_EQ(locked([](ReplayBuffers& b) { return *b.filling_start; }), clock - 1440);
    EXPECT_EQ(shared->build_state().buffer.filledS, 0.0f);
}

TEST_F(Worker, GameModeShortensTheHistoryAndTheCutPartStaysGone) {
    ReplaySettings s;
    s.desktop = false;
    make(s);
    install_tap();
    run(40000);
    locked([](ReplayBuffers& b) { return b.game_mode = true; });
    step(20ms);
    auto st = shared->build_state();
    EXPECT_EQ(st.buffer.seconds, 30u);
    EXPECT_TRUE(st.buffer.gameModeShortened);
    EXPECT_EQ(locked([](ReplayBuffers& b) { return b.main.ring().mirror->capacity; }), 30u * 48000);

    locked([](ReplayBuffers& b) { return b.game_mode = false; });
    run(20);
    st = shared->build_state();
    EXPECT_EQ(st.buffer.seconds, 60u);
    EXPECT_FALSE(st.buffer.gameModeShortened);
    auto snap = locked([&](ReplayBuffers& b) { return read_snapshot_locked(b, shared->clock_frames(), 60 * 48000); });
    ASSERT_TRUE(snap) << snap.error();
    const auto& mic = snap->mic;
    ASSERT_GT(mic.size(), 35u * 48000);
    // The oldest frames of the window were cut while game mode was on: silence now.
    EXPECT_EQ(mic[48000], 0.0f);
    EXPECT_FLOAT_EQ(mic[mic.size() - 20 * 48000], 16384.0f / 32767.0f);

    // A game-mode length of 0, or not below the length, never shortens.
    for (std::uint32_t g : {0u, 60u, 90u}) {
        s.gameModeSeconds = g;
        EXPECT_EQ(s.effective_seconds(true), 60u) << g;
    }
}

TEST_F(Worker, TheDesktopFallsBackToTheDefaultOutputAndIsRetriedAfterItEnds) {
    test::capture_logs();
    audio().set_fault(sim::SimFault::ProcessLoopback, true);
    make();
    step(20ms);
    EXPECT_EQ(test::logged_starting("replay: per-app loopback unavailable (The sound server refused the per-app capture").size(), 1u);
    auto st = shared->build_state();
    EXPECT_EQ(st.buffer.desktop, std::optional<std::string>("endpoint"));
    EXPECT_FALSE(st.buffer.desktopError);

    audio().remove_endpoint(kWorkerSpeakersId);
    run(200);
    st = shared->build_state();
    EXPECT_FALSE(st.buffer.desktop);
    ASSERT_TRUE(st.buffer.desktopError);
    EXPECT_THAT(*st.buffer.desktopError, StartsWith("The loopback capture stopped: "));

    audio().add_endpoint(sim::SimEndpointSetup::speakers(kWorkerSpeakersId, "Speakers (Realtek(R) Audio)"));
    audio().set_default(platform::Flow::Render, kWorkerSpeakersId);
    run(5000);
    EXPECT_FALSE(shared->build_state().buffer.desktop);  // not before 10 s
    run(5200);
    st = shared->build_state();
    EXPECT_EQ(st.buffer.desktop, std::optional<std::string>("endpoint"));
    EXPECT_FALSE(st.buffer.desktopError);
}

TEST_F(Worker, WithMusicKeptOutEveryOtherApplicationIsCapturedOnItsOwn) {
    const std::uint32_t own = audio().own_pid();
    audio().add_process(50, "C:\\Apps\\Discord.exe");
    audio().add_process(51, "C:\\Apps\\Discord.exe", 50);
    audio().add_process(60, "C:\\Apps\\Spotify.exe");
    audio().play(51, sim::constant_source({0.125f}));
    audio().play(60, sim::constant_source({0.5f}));
    auto guard = std::make_shared<MusicGuardSnapshot>();
    guard->apps = {"spotify.exe"};
    guard->replay = true;
    make();
    shared->set_neighbours([&](ReplayNeighbours& n) {
        n.music_guard = [guard] { return *guard; };
        n.mixer_sessions = [own] {
            return std::vector<MixerSession>{{"Discord.exe", "Discord", {51}, false},
                                             {"spotify.exe", "Spotify", {60}, false},
                                             {"", "System sounds", {}, true},
                                             {"brannock.exe", "Brannock", {own}, false},
                                             {"pid 77", "pid 77", {77}, false}};
        };
    });
    run(1000);
    EXPECT_TRUE(locked([](ReplayBuffers& b) { return !b.desktop && b.replay_apps.size() == 1 && b.replay_apps.contains("discord.exe"); }));
    auto snap = locked([&](ReplayBuffers& b) { return read_snapshot_locked(b, shared->clock_frames(), 60 * 48000); });
    ASSERT_TRUE(snap) << snap.error();
    ASSERT_GT(snap->desktop.size(), 4800u);
    EXPECT_FLOAT_EQ(snap->desktop[snap->desktop.size() - 2], 4096.0f / 32767.0f);  // discord only

    ASSERT_TRUE(shared->tag_app("discord.exe", "track", true));
    auto st = shared->build_state();
    ASSERT_GE(st.apps.size(), 2u);
    EXPECT_EQ(st.apps[0].exe, "discord.exe");
    EXPECT_EQ(st.apps[0].name, "Discord");
    EXPECT_TRUE(st.apps[0].running && st.apps[0].track && !st.apps[0].music);
    EXPECT_EQ(st.apps[1].exe, "spotify.exe");
    EXPECT_TRUE(st.apps[1].music);

    // Listed as music later: its capture ends within 2 s.
    guard->apps.push_back("discord.exe");
    run(2100);
    EXPECT_TRUE(locked([](ReplayBuffers& b) { return b.replay_apps.empty(); }));
}

TEST_F(Worker, EveryRingStaysOnTheClock) {
    ReplaySettings s;
    s.desktop = false;
    make(s);
    install_tap();
    step(20ms);
    // A device 1 % fast: one extra block a second.
    for (int t = 0; t < 60000; t += 20) {
        push_blocks(t % 1000 == 0 ? 3 : 2, 0.25f);
        step(20ms);
    }
    auto [lead, dropped] = locked([&](ReplayBuffers& b) {
        const auto& r = b.main.ring();
        return std::pair{static_cast<double>(r.counter) - static_cast<double>(nominal_position(shared->clock_frames())),
                         r.dropped};
    });
    EXPECT_LE(std::abs(lead), 4800.0);
    EXPECT_GT(dropped, 2000u);
    // Nothing arrives any more (the chain stopped): silence keeps the ring going.
    tap = {};
    run(2000);
    locked([&](ReplayBuffers& b) {
        const auto& r = b.main.ring();
        EXPECT_GE(r.counter + 4800, nominal_position(shared->clock_frames()));
        EXPECT_GT(r.inserted, 0u);
        return 0;
    });
}

TEST_F(Worker, ReadsCoverTheFilledPartOnly) {
    make();
    auto snap = locked([&](ReplayBuffers& b) { return read_snapshot_locked(b, shared->clock_frames(), 30 * 48000); });
    EXPECT_EQ(snap.error(), "The replay buffer is still starting; try again in a moment.");
    step(1000ms);
    snap = locked([&](ReplayBuffers& b) { return read_snapshot_locked(b, shared->clock_frames(), 30 * 48000); });
    EXPECT_EQ(snap.error(), "The replay buffer is still empty; it fills from the moment it is switched on.");
    const std::uint64_t start = locked([](ReplayBuffers& b) { return *b.filling_start; });
    run(10000);
    const std::uint64_t clock = shared->clock_frames();
    snap = locked([&](ReplayBuffers& b) { return read_snapshot_locked(b, clock, 30 * 48000); });
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_EQ(snap->start, start);
    EXPECT_EQ(snap->end, clock - 6240);
    EXPECT_EQ(snap->mic.size(), snap->end - snap->start);
    EXPECT_EQ(snap->desktop.size(), 2 * snap->mic.size());

    // Through the reader with its wait: the configured length, and the switch.
    auto full = while_time_moves([&] { return shared->read_last(false, 0); });
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->start, start);
    ASSERT_TRUE(shared->set_setting("enabled", false));
    EXPECT_EQ(shared->read_last(false, 0).error(), "Turn the replay buffer on first (Record page).");
    EXPECT_EQ(shared->take_last_speech(500).error(), "Turn the replay buffer on first (Record page).");
}

TEST(ReplayActions, WithoutTheModuleTheyAnswerOrLog) {
    clear_replay_shared_for_tests();
    test::capture_logs();
    EXPECT_TRUE(run_replay_action(ReplayActionKind::Save, true));
    EXPECT_EQ(test::logged_starting("replay: save replay: not ready yet").size(), 1u);
    EXPECT_EQ(run_replay_action(ReplayActionKind::PlayBack, false).error(),
              "The replay buffer is not available in this process");
}

}  // namespace
}  // namespace bnk::replay

namespace bnk::replay {
namespace {

// Two buffers over two engines on one clock, fed the same voice: one passed over every
// 20 ms, the other the worker's way while nothing plays (a pass a second, then at the
// packet that ends the pause). Their rings and what a save writes are the same.
TEST_F(Worker, PassesThatWaitWhileNothingPlaysHoldTheSameAudioAsPassesEvery20ms) {
    ReplaySettings st;
    st.desktop = false;
    make(st);
    auto engine_b = engine::EngineShared::create(platform, engine::EngineParams{});
    auto other = std::make_shared<ReplayShared>(engine_b, nullptr, std::nullopt, st);
    auto tap_of = [](engine::EngineShared& e) {
        auto ends = rt::make_spsc_ring<engine::EngineRecBlock>(engine::kRecTapBlocks);
        std::lock_guard g(e.rec_tap_m);
        e.rec_tap = std::move(ends.consumer);
        return std::move(ends.producer);
    };
    auto tap_a = tap_of(*engine);
    auto tap_b = tap_of(*engine_b);
    std::uint32_t n = 0;
    // Two blocks of a tone into both taps, as both audio threads would write them.
    auto speak = [&] {
        for (int k = 0; k < 2; ++k) {
            engine::EngineRecBlock blk{};
            for (std::size_t i = 0; i < 480; ++i, ++n) blk.planes[i] = 0.25f * std::sin(0.01f * static_cast<float>(n));
            ASSERT_TRUE(tap_a.try_push(blk));
            ASSERT_TRUE(tap_b.try_push(blk));
        }
    };
    audio().advance(1000ms);
    replay_tick(*shared);
    replay_tick(*other);
    for (int t = 0; t < 2000; t += 20) {
        speak();
        audio().advance(20ms);
        EXPECT_TRUE(replay_tick(*shared).fed);
        EXPECT_TRUE(replay_tick(*other).fed);
    }
    // Nothing plays for 3 s: the waiting worker passes once a second and finds nothing.
    for (int t = 20; t <= 3000; t += 20) {
        audio().advance(20ms);
        EXPECT_FALSE(replay_tick(*shared).fed);
        if (t % 1000 == 0) {
            EXPECT_FALSE(replay_tick(*other).fed);
        }
    }
    // Half a second later the voice comes back; its first packet wakes the worker.
    for (int t = 0; t < 500; t += 20) {
        audio().advance(20ms);
        replay_tick(*shared);
    }
    audio().advance(20ms);
    speak();
    replay_tick(*shared);
    replay_tick(*other);
    for (int t = 0; t < 1000; t += 20) {
        speak();
        audio().advance(20ms);
        replay_tick(*shared);
        replay_tick(*other);
    }
    const std::uint64_t clock = shared->clock_frames();
    auto read = [&](ReplayShared& s) {
        std::lock_guard g(s.buffers_m);
        return read_snapshot_locked(s.buffers, clock, 60 * 48000);
    };
    auto a = read(*shared);
    auto b = read(*other);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a->start, b->start);
    EXPECT_EQ(a->end, b->end);
    ASSERT_EQ(a->mic.size(), b->mic.size());
    EXPECT_TRUE(a->mic == b->mic);
    // The voice before and after the pause, silence between.
    const auto loud = std::count_if(a->mic.begin(), a->mic.end(), [](float v) { return std::abs(v) > 0.01f; });
    EXPECT_GT(loud, 48000 * 2);

    const auto dir = home.path() / "saved";
    std::filesystem::create_directories(dir);
    auto wa = write_replay_files(*a, dir / "a.wav", std::nullopt);
    auto wb = write_replay_files(*b, dir / "b.wav", std::nullopt);
    ASSERT_TRUE(wa) << wa.error();
    ASSERT_TRUE(wb) << wb.error();
    std::ifstream fa(*wa, std::ios::binary), fb(*wb, std::ios::binary);
    const std::string bytes_a((std::istreambuf_iterator<char>(fa)), {}), bytes_b((std::istreambuf_iterator<char>(fb)), {});
    EXPECT_GT(bytes_a.size(), 44u);
    EXPECT_TRUE(bytes_a == bytes_b);
    other->stop_threads();
}

}  // namespace
}  // namespace bnk::replay
