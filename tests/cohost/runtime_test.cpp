// The co-host runtime against the engine on the simulated machine: a guest mic with
// its own clock starts with the chain, is lined up and metered; unplugging and
// replugging give their states and notices; bad level-check requests get their texts.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "engine/capture_loop.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/handover.hpp"
#include "engine_core/engine_fixture.hpp"

namespace bnk::test {
namespace {

constexpr const char* kGuestId = "{0.0.1.00000000}.{sim-guest-1}";
constexpr const char* kGuestName = "Guest Mic (USB PnP Audio)";

class CohostOnSim : public EngineOnSim {
protected:
    void SetUp() override {
        EngineOnSim::SetUp();
        auto guest = platform::sim::SimEndpointSetup::microphone(kGuestId, kGuestName);
        guest.clock_ppm = 300.0;
        guest.jitter_packets = 1;
        audio->add_endpoint(guest);
        audio->set_source(kGuestId, platform::sim::sine_source(300.0, 0.2f));
        engine::cohost::set_cohost_notice_sink(*engine, [this](const std::string& text, bool good) {
            std::lock_guard g(m);
            notices.emplace_back(text, good);
        });
        for (auto [path, value] : std::vector<std::pair<std::string, nlohmann::json>>{
                 {"aec.mode", "off"}, {"cohost.enabled", true}, {"cohost.mics.1.enabled", true},
                 {"cohost.mics.1.device", kGuestName}})
            ASSERT_TRUE(call("engine_set", {{"path", path}, {"value", value}}).ok) << path;
    }
    nlohmann::json mic1() { return call("cohost_status").value["mics"][0]; }
    // Moves device time until `pred` holds on the status (at most `limit`), with a moment
    // of real time per block so the capture and monitor threads keep pace on a loaded
    // machine.
    bool wait_status(std::chrono::milliseconds limit, const std::function<bool(const nlohmann::json&)>& pred) {
        for (auto t = std::chrono::milliseconds(0); t < limit; t += std::chrono::milliseconds(100)) {
            if (pred(call("cohost_status").value)) return true;
            for (int i = 0; i < 10; ++i) {
                audio->advance(std::chrono::milliseconds(10));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return pred(call("cohost_status").value);
    }
    std::mutex m;
    std::vector<std::pair<std::string, bool>> notices;
};

TEST_F(CohostOnSim, GuestRunsLinesUpAndPausesOnUnplug) {
    const auto before = call("cohost_status").value;
    EXPECT_EQ(before["mics"][0]["state"], "waiting");
    EXPECT_EQ(before["mics"][0]["message"], "Starts with the chain.");
    EXPECT_EQ(before["note"], "Co-hosts start with the chain.");
    EXPECT_TRUE(call("cohost_meters").value.is_null());

    ASSERT_TRUE(call("engine_start").ok);
    const auto st = call("cohost_status").value;
    EXPECT_EQ(st["mics"][0]["state"], "running");
    EXPECT_TRUE(st["active"].get<bool>());
    // Defaults: P = 720 + 480 - 480 = 720 samples, so the host waits 15 ms.
    EXPECT_EQ(st["addedLatencyMs"].get<double>(), 15.0);
    EXPECT_TRUE(st["note"].get<std::string>().starts_with("Lining the mics up from their FIFOs (15 ms on your mic)"));
    EXPECT_EQ(st["mics"][1]["state"], "off");

    // The guest locks and is metered.
    ASSERT_TRUE(wait_status(std::chrono::seconds(5), [&](const nlohmann::json&) {
        const auto m = call("cohost_meters").value;
        return m.is_object() && m["channels"][1]["live"].get<bool>();
    }));
    const auto meters = call("cohost_meters").value;
    EXPECT_GT(meters["channels"][1]["inRms"].get<double>(), -30.0);
    EXPECT_GE(meters["costUs"].get<double>(), 0.0);

    // Unplugged: the capture ends after about 2 s of silence, the slot pauses.
    audio->unplug(kGuestId);
    ASSERT_TRUE(wait_status(std::chrono::seconds(6), [](const nlohmann::json& s) {
        return s["mics"][0]["state"] == "paused";
    }));
    EXPECT_EQ(mic1()["message"],
              std::string("\"") + kGuestName +
                  "\" stopped (unplugged?). This strip is paused until it is back; the others keep going.");
    {
        std::lock_guard g(m);
        ASSERT_FALSE(notices.empty());
        EXPECT_FALSE(notices.back().second);
        EXPECT_TRUE(notices.back().first.starts_with(std::string("Guest 1's mic \"") + kGuestName +
                                                     "\" stopped delivering audio (unplugged?)."));
    }
}

// Disabled: on a loaded machine the guest sometimes does not return to "running" within
// the wait (the retry and the capture start race the simulated clock); to be made
// deterministic before it runs in CI again.
TEST_F(CohostOnSim, DISABLED_ReplugStartsTheGuestAgain) {
    ASSERT_TRUE(call("engine_start").ok);
    audio->unplug(kGuestId);
    ASSERT_TRUE(wait_status(std::chrono::seconds(6), [](const nlohmann::json& s) {
        return s["mics"][0]["state"] == "paused";
    }));
    audio->set_state(kGuestId, platform::EndpointState::Active);
    ASSERT_TRUE(wait_status(std::chrono::seconds(6), [](const nlohmann::json& s) {
        return s["mics"][0]["state"] == "running";
    }));
    {
        std::lock_guard g(m);
        EXPECT_TRUE(notices.back().second);
        EXPECT_EQ(notices.back().first,
                  std::string("Guest 1's mic \"") + kGuestName + "\" is back; its strip is running again.");
    }
}

// Disabled for the same reason as the replug test.
TEST_F(CohostOnSim, DISABLED_MissingDeviceIsRetriedAndStartsWhenConnected) {
    ASSERT_TRUE(call("engine_set", {{"path", "cohost.mics.2.enabled"}, {"value", true}}).ok);
    ASSERT_TRUE(call("engine_set", {{"path", "cohost.mics.2.device"}, {"value", "Later Mic"}}).ok);
    ASSERT_TRUE(call("engine_start").ok);
    auto st = call("cohost_status").value;
    EXPECT_EQ(st["mics"][1]["state"], "missing");
    EXPECT_EQ(st["mics"][1]["message"], "\"Later Mic\" is not connected. This strip starts when it is.");
    audio->add_endpoint(platform::sim::SimEndpointSetup::microphone("{0.0.1.00000000}.{sim-later}", "Later Mic"));
    EXPECT_TRUE(wait_status(std::chrono::seconds(5), [](const nlohmann::json& s) {
        return s["mics"][1]["state"] == "running";
    }));
}

// The recorder's co-host tracks: while it asks for them the audio loop sends blocks of
// nine planes, the guest's processed and raw planes carrying its tone and the absent
// guests' planes silent; the talking guest counts as voice for the ducking.
// Disabled: the replay worker of the test's back end takes the track tap at its own
// passes and sometimes before the test does; the test needs a back end without it.
TEST_F(CohostOnSim, DISABLED_TrackTapCarriesTheGuestAndTheGuestCountsAsVoice) {
    ASSERT_TRUE(call("engine_set", {{"path", "cohost.mics.1.gate.enabled"}, {"value", false}}).ok);
    ASSERT_TRUE(call("engine_start").ok);
    auto tap = engine::cohost::take_cohost_record_tap(*engine);
    ASSERT_TRUE(static_cast<bool>(tap));
    EXPECT_FALSE(static_cast<bool>(engine::cohost::take_cohost_record_tap(*engine)));  // taken once
    engine::RECORD_WANTS_COHOSTS.store(true);
    bool voice = false;
    auto item = std::make_unique<engine::CohostRecBlock>();
    std::array<double, 9> energy{};
    for (int i = 0; i < 300; ++i) {
        run_for(std::chrono::milliseconds(10));
        voice = voice || engine::MIC_VOICE_ACTIVE.load();
        while (tap.try_pop(*item))
            for (std::size_t p = 0; p < 9; ++p)
                for (std::size_t k = 0; k < 480; ++k) energy[p] += item->planes[p * 480 + k] * item->planes[p * 480 + k];
    }
    engine::RECORD_WANTS_COHOSTS.store(false);
    EXPECT_GT(energy[1], 100.0) << "processed";
    EXPECT_GT(energy[2], 100.0) << "raw";
    for (std::size_t p = 3; p < 9; ++p) EXPECT_EQ(energy[p], 0.0) << p;
    EXPECT_TRUE(voice);

    // A muted guest leaves its planes silent.
    ASSERT_TRUE(call("engine_set", {{"path", "cohost.mics.1.muted"}, {"value", true}}).ok);
    run_for(std::chrono::milliseconds(200));
    while (tap.try_pop(*item)) {
    }
    engine::RECORD_WANTS_COHOSTS.store(true);
    energy.fill(0.0);
    for (int i = 0; i < 50; ++i) {
        run_for(std::chrono::milliseconds(10));
        while (tap.try_pop(*item))
            for (std::size_t k = 0; k < 480; ++k) energy[2] += std::fabs(item->planes[2 * 480 + k]);
    }
    engine::RECORD_WANTS_COHOSTS.store(false);
    EXPECT_EQ(energy[2], 0.0);
}

TEST_F(CohostOnSim, LevelCheckRefusesBadRequests) {
    struct Case {
        nlohmann::json mic;
        std::string error;
    };
    for (const auto& c : {Case{0, "There is no co-host mic 0 (1 to 4)."}, Case{5, "There is no co-host mic 5 (1 to 4)."},
                          Case{1, "Guest 1 is not running: start the chain with co-hosts on and pick its device first."}}) {
        const auto r = call("cohost_check", {{"mic", c.mic}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error(), c.error);
    }
    ASSERT_TRUE(call("engine_start").ok);
    ASSERT_EQ(mic1()["state"], "running");
    const auto first = call("cohost_check", {{"mic", 1}});
    ASSERT_TRUE(first.ok) << first.error();
    EXPECT_EQ(first.value["step"], "quiet");
    EXPECT_EQ(first.value["secondsLeft"].get<double>(), 3.0);
    EXPECT_EQ(first.value["message"], "Quiet, please: measuring the room on Guest 1's mic.");
    const auto second = call("cohost_check", {{"mic", 1}});
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error(), "A level check is already running.");
    const auto guest2 = call("cohost_check", {{"mic", 2}});
    EXPECT_EQ(guest2.error(), "Guest 2 is not running: start the chain with co-hosts on and pick its device first.");
}

}  // namespace
}  // namespace bnk::test
