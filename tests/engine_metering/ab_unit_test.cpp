// Before/after takes without an engine: the tap, the loudness match and the recorder's
// give-up time.
#include <gmock/gmock.h>

#include <thread>

#include "engine/ab.hpp"
#include "engine_metering/clock.hpp"

namespace bnk::test {
namespace {

using namespace std::chrono_literals;

std::vector<float> scaled(const std::vector<float>& x, float g) {
    auto y = x;
    for (float& v : y) v *= g;
    return y;
}

TEST(TakeMatch, LouderProcessedHalfClampsSilenceAndPauses) {
    const auto raw = sine(48000, 300.0, 0.1f);
    EXPECT_NEAR(engine::take_match_db(raw, scaled(raw, 2.0f)), 6.02f, 0.01f);
    EXPECT_NEAR(engine::take_match_db(raw, scaled(raw, 0.5f)), -6.02f, 0.01f);
    EXPECT_EQ(engine::take_match_db(raw, scaled(raw, 100.0f)), 24.0f);
    EXPECT_EQ(engine::take_match_db(raw, scaled(raw, 0.0f)), 0.0f);
    EXPECT_EQ(engine::take_match_db(std::vector<float>(479, 0.1f), std::vector<float>(479, 0.2f)), 0.0f);

    // Blocks more than 30 dB below the loudest processed block do not count, however
    // loud the raw signal is there.
    auto r = raw, p = scaled(raw, 2.0f);
    for (std::size_t i = 0; i < 4800; ++i) {
        r[i] = 0.5f;
        p[i] = 1e-4f;
    }
    EXPECT_NEAR(engine::take_match_db(r, p), 6.02f, 0.01f);
}

TEST(TakeTap, AppendsBothHalvesOnlyWhileArmedAndShort) {
    engine::AbShared ab;
    const std::vector<float> a(480, 0.1f), b(480, 0.2f);
    engine::append_take_block(ab, a, b);  // not armed
    ab.recording = engine::AbRecording{{}, {}, 960, 480};
    for (int i = 0; i < 5; ++i) engine::append_take_block(ab, a, b);
    // Target + offset is 1440 processed samples: three blocks.
    EXPECT_EQ(ab.recording->processed.size(), 1440u);
    EXPECT_EQ(ab.recording->raw.size(), 1440u);
}

TEST(TakeRecorder, GivesUpWhenNoAudioArrives) {
    auto clock = std::make_shared<platform::sim::SimClock>();
    auto ab = std::make_shared<engine::AbShared>();
    ab->busy = true;
    ab->recording = engine::AbRecording{{}, {}, 3 * 48000, 0};
    ab->state.phase = "recording";
    std::vector<engine::AbState> sent;
    std::mutex m;
    engine::AbEmitter emit = [&](const engine::AbState& s) {
        std::lock_guard g(m);
        sent.push_back(s);
    };
    std::thread t([&] { engine::record_take("Headphones", ab, emit, 3, engine::AbContext{clock.get(), nullptr}); });
    // Device time moves in 50 ms steps, each waited for.
    int steps = 0;
    while (ab->busy.load() && steps < 400) {
        clock->advance(50ms);
        std::this_thread::sleep_for(1ms);
        ++steps;
    }
    t.join();
    EXPECT_FALSE(ab->busy.load());
    // Take length + 5 s (the recorder may notice a little late on a busy machine).
    EXPECT_GE(steps * 50, 8000);
    EXPECT_LE(steps * 50, 12000);
    std::lock_guard g(m);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().phase, "idle");
    EXPECT_EQ(sent.back().error, "No audio arrived from the chain; is it running?");
    EXPECT_FALSE(ab->recording);
}

TEST(AbStateText, KeysInOrderAndNulls) {
    engine::AbState s;
    EXPECT_EQ(s.to_json(),
              R"({"phase":"idle","playing":null,"elapsedS":0.0,"durationS":0.0,"hasTake":false,"takeSeconds":0.0,)"
              R"("matchDb":null,"recordedAtMs":null,"device":null,"error":null})");
    s.matchDb = std::nanf("");
    s.recordedAtMs = 1767225600000;
    EXPECT_THAT(s.to_json(), ::testing::HasSubstr(R"("matchDb":null,"recordedAtMs":1767225600000,)"));
}

}  // namespace
}  // namespace bnk::test
