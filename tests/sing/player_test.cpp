// The engine's track player on the simulated machine's headset: the after set plays, a
// switch crossfades to the before set over 1440 frames, a seek near the end lets the
// song run out into silence and the end is told once; a stop ends it too; a device that
// is not there is the end's error.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audiofile/wav.hpp"
#include "engine/track_player.hpp"
#include "harness.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"

namespace bnk::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kHeadset = "Headphones (Sim Headset)";
constexpr const char* kHeadsetId = "{0.0.0.00000000}.{sim-headset}";

struct PlayerOnSim {
    test::TempDir dir;
    std::shared_ptr<platform::sim::SimClock> clock = std::make_shared<platform::sim::SimClock>();
    std::shared_ptr<platform::sim::SimAudio> audio = std::make_shared<platform::sim::SimAudio>(clock);
    std::mutex m;
    std::vector<std::string> ends;

    PlayerOnSim() { platform::sim::add_standard_endpoints(*audio); }

    PlaybackTrack constant(const char* name, float value, std::size_t frames, float gain = 1.0f) {
        const fs::path p = dir.path() / name;
        auto w = audiofile::wav_create(p, 1);
        EXPECT_TRUE(audiofile::wav_write_samples(*w, std::vector<float>(frames, value)));
        EXPECT_TRUE(audiofile::wav_finish(std::move(*w)));
        return PlaybackTrack{std::move(*audiofile::wav_open_reader(p)), gain};
    }
    // Runs the player on its own thread while device time moves until it ends.
    std::thread start(const std::string& device, std::vector<PlaybackTrack> after, std::vector<PlaybackTrack> before,
                      std::shared_ptr<PlaybackControl> control) {
        auto sets = std::make_shared<std::pair<std::vector<PlaybackTrack>, std::vector<PlaybackTrack>>>(std::move(after),
                                                                                                        std::move(before));
        return std::thread([this, device, sets, control] {
            run_track_player(*audio, device, std::move(sets->first), std::move(sets->second), control,
                             [this](std::string_view outcome) {
                                 std::lock_guard g(m);
                                 ends.emplace_back(outcome);
                             });
        });
    }
    // Moves device time in 10 ms steps until `done` holds (at most `limit` of it).
    template <class F>
    bool run_until(F&& done, std::chrono::milliseconds limit) {
        for (auto t = 0ms; t < limit; t += 10ms) {
            if (done()) return true;
            audio->advance(10ms);
            std::this_thread::sleep_for(1ms);  // for the threads outside the streams to act on it
        }
        return done();
    }
    std::vector<float> left() const {
        const auto all = audio->rendered(kHeadsetId);
        const auto ch = audio->channels(kHeadsetId);
        std::vector<float> out;
        for (std::size_t i = 0; i < all.size(); i += ch) out.push_back(all[i]);
        return out;
    }
    std::size_t ended() {
        std::lock_guard g(m);
        return ends.size();
    }
};

TEST(TrackPlayer, SwitchCrossfadesSeekRunsOutAndTheEndIsToldOnce) {
    PlayerOnSim p;
    auto control = std::make_shared<PlaybackControl>();
    std::vector<PlaybackTrack> after, before;
    after.push_back(p.constant("vocal.wav", 0.4f, 96000, 0.5f));
    after.push_back(p.constant("backing.wav", 0.2f, 96000, 1.0f));
    before.push_back(p.constant("before.wav", 0.25f, 96000));
    auto th = p.start(kHeadset, std::move(after), std::move(before), control);
    ASSERT_TRUE(p.run_until([&] { return control->position.load() >= 9600; }, 20s));
    EXPECT_EQ(control->length.load(), 96000u);
    {
        const auto l = p.left();
        ASSERT_FALSE(l.empty());
        EXPECT_NEAR(l.back(), 0.4f * 0.5f + 0.2f, 1e-6);  // the after set, mixed with its gains
    }
    // The before side, crossfaded.
    const std::size_t switched_at = p.left().size();
    control->after.store(false);
    ASSERT_TRUE(p.run_until([&] { return p.left().size() > switched_at + 9600; }, 20s));
    {
        const auto l = p.left();
        EXPECT_NEAR(l.back(), 0.25f, 1e-6);
        std::size_t between = 0, first_before = l.size();
        for (std::size_t i = switched_at; i < l.size(); ++i) {
            if (l[i] < 0.4f - 1e-4f && l[i] > 0.25f + 1e-4f) ++between;
            if (std::fabs(l[i] - 0.25f) < 1e-6f && first_before == l.size()) first_before = i;
        }
        EXPECT_GT(between, 0u);
        // Fully over within the 1440 frames of the fade (plus the chunk that was in hand).
        EXPECT_LE(first_before - switched_at, 1440u + 2 * 4800u);
    }
    // Near the end: the song runs out, silence follows and the player ends by itself.
    control->seek_request.store(96000 - 480);
    ASSERT_TRUE(p.run_until([&] { return p.ended() > 0; }, 30s));
    th.join();
    EXPECT_EQ(p.ends, (std::vector<std::string>{"done"}));
    EXPECT_TRUE(control->ended.load());
    EXPECT_EQ(control->seek_request.load(), -1);
    EXPECT_EQ(p.left().back(), 0.0f);
}

TEST(TrackPlayer, StopEndsItAndAMissingDeviceIsTheError) {
    PlayerOnSim p;
    auto control = std::make_shared<PlaybackControl>();
    std::vector<PlaybackTrack> after;
    after.push_back(p.constant("long.wav", 0.3f, 480000));
    auto th = p.start(kHeadset, std::move(after), {}, control);
    ASSERT_TRUE(p.run_until([&] { return control->position.load() > 0; }, 20s));
    control->stop.store(true);
    ASSERT_TRUE(p.run_until([&] { return p.ended() > 0; }, 20s));
    th.join();
    EXPECT_EQ(p.ends, (std::vector<std::string>{"done"}));

    auto other = std::make_shared<PlaybackControl>();
    std::vector<PlaybackTrack> one;
    one.push_back(p.constant("one.wav", 0.3f, 4800));
    auto th2 = p.start("No Such Headphones", std::move(one), {}, other);
    ASSERT_TRUE(p.run_until([&] { return p.ended() > 1; }, 20s));
    th2.join();
    EXPECT_NE(p.ends[1], "done");
    EXPECT_FALSE(p.ends[1].empty());
    EXPECT_TRUE(other->ended.load());
}

}  // namespace
}  // namespace bnk::engine
