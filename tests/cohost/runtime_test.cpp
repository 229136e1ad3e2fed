// The co-host runtime against the engine on the simulated machine: a guest mic with
// its own clock starts with the chain, is lined up and metered; unplugging and
// replugging give their states and notices; the recorder's tracks and the level check's
// items come from the audio loop; bad level-check requests get their texts.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <optional>
#include <thread>

#include "automation/localapi.hpp"
#include "engine/capture_loop.hpp"
#include "engine/cohost/calibrate.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/handover.hpp"
#include "engine_core/engine_fixture.hpp"
#include "remote/dispatch.hpp"
#include "replay/commands.hpp"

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
    // Moves device time a block at a time, with a moment of real time per block, until
    // `pred` holds (checked every `every` blocks). The limit is real time: the capture
    // and monitor threads start streams and retry on their own schedules, which a loaded
    // machine stretches, so no amount of device time is enough by itself.
    bool drive_until(const std::function<bool()>& pred, int every = 1,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred()) return true;
            for (int i = 0; i < every; ++i) {
                audio->advance(std::chrono::milliseconds(10));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
        return pred();
    }
    bool wait_status(const std::function<bool(const nlohmann::json&)>& pred) {
        return drive_until([&] { return pred(call("cohost_status").value); }, 10);
    }
    std::optional<std::pair<std::string, bool>> last_notice() {
        std::lock_guard g(m);
        if (notices.empty()) return std::nullopt;
        return notices.back();
    }
    std::mutex m;
    std::vector<std::pair<std::string, bool>> notices;
};

// The control API's co-host state: meters null until the audio loop has metered a
// frame, then the guests' meters beside their status.
TEST_F(CohostOnSim, TheApiStateCarriesMetersOnceTheChainHasRun) {
    auto hub = backend->app().try_state<automation::LocalApiState>()->hub;
    auto state = [&] {
        auto r = remote::dispatch_command(hub, "cohost.state", nlohmann::json::object());
        EXPECT_TRUE(r) << r.error().message;
        return r ? *r : nlohmann::json();
    };
    EXPECT_TRUE(state()["meters"].is_null());
    ASSERT_TRUE(call("engine_start").ok);
    ASSERT_TRUE(drive_until([&] { return !state()["meters"].is_null(); }, 10));
    const auto s = state();
    EXPECT_EQ(s["mics"].size(), 4u);
    EXPECT_EQ(s["enabled"], true);
    // A flip from the API reaches the guest's settings.
    auto muted = remote::dispatch_command(hub, "cohost.mute", {{"mic", 1}});
    ASSERT_TRUE(muted) << muted.error().message;
    EXPECT_EQ(*muted, (nlohmann::json{{"mic", 1}, {"muted", true}}));
    EXPECT_TRUE(engine::engine_params_snapshot(*engine).cohost.mics[0].muted);
}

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
    EXPECT_TRUE(st["note"].get<std::string>().starts_with("Lining the mics up by how much audio each one buffers (15 ms on your mic)"));
    EXPECT_EQ(st["mics"][1]["state"], "off");

    // The guest locks and is metered.
    ASSERT_TRUE(wait_status([&](const nlohmann::json&) {
        const auto m = call("cohost_meters").value;
        return m.is_object() && m["channels"][1]["live"].get<bool>();
    }));
    const auto meters = call("cohost_meters").value;
    EXPECT_GT(meters["channels"][1]["inRms"].get<double>(), -30.0);
    EXPECT_GE(meters["costUs"].get<double>(), 0.0);

    // Unplugged: the capture ends after about 2 s of silence, the slot pauses.
    audio->unplug(kGuestId);
    ASSERT_TRUE(wait_status([](const nlohmann::json& s) {
        return s["mics"][0]["state"] == "paused";
    }));
    EXPECT_EQ(mic1()["message"],
              std::string("\"") + kGuestName +
                  "\" stopped (unplugged?). This strip is paused until it is back; the others keep going.");
    // The notice goes out just after the status changes.
    ASSERT_TRUE(drive_until([&] { return last_notice().has_value(); }));
    const auto notice = *last_notice();
    EXPECT_FALSE(notice.second);
    EXPECT_TRUE(notice.first.starts_with(std::string("Guest 1's mic \"") + kGuestName +
                                         "\" stopped delivering audio (unplugged?)."))
        << notice.first;
}

TEST_F(CohostOnSim, ReplugStartsTheGuestAgain) {
    ASSERT_TRUE(call("engine_start").ok);
    audio->unplug(kGuestId);
    ASSERT_TRUE(wait_status([](const nlohmann::json& s) { return s["mics"][0]["state"] == "paused"; }));
    audio->set_state(kGuestId, platform::EndpointState::Active);
    ASSERT_TRUE(wait_status([](const nlohmann::json& s) { return s["mics"][0]["state"] == "running"; }));
    ASSERT_TRUE(drive_until([&] { return last_notice() && last_notice()->second; }));
    EXPECT_EQ(last_notice()->first,
              std::string("Guest 1's mic \"") + kGuestName + "\" is back; its strip is running again.");
    EXPECT_EQ(mic1()["message"], nullptr);
}

// A chain started without co-hosts leaves the monitor asleep; turning them on restarts
// the chain with them and wakes it, so a guest that stops is paused and started again.
TEST_F(CohostOnSim, CoHostsTurnedOnInARunningChainAreWatched) {
    ASSERT_TRUE(call("engine_set", {{"path", "cohost.enabled"}, {"value", false}}).ok);
    ASSERT_TRUE(call("engine_start").ok);
    EXPECT_EQ(call("cohost_status").value["note"], "Co-hosts are off: only your mic is used.");
    ASSERT_TRUE(call("engine_set", {{"path", "cohost.enabled"}, {"value", true}}).ok);
    ASSERT_TRUE(wait_status([](const nlohmann::json& s) { return s["mics"][0]["state"] == "running"; }));
    audio->unplug(kGuestId);
    ASSERT_TRUE(wait_status([](const nlohmann::json& s) { return s["mics"][0]["state"] == "paused"; }));
    audio->set_state(kGuestId, platform::EndpointState::Active);
    EXPECT_TRUE(wait_status([](const nlohmann::json& s) { return s["mics"][0]["state"] == "running"; }));
}

TEST_F(CohostOnSim, MissingDeviceIsRetriedAndStartsWhenConnected) {
    ASSERT_TRUE(call("engine_set", {{"path", "cohost.mics.2.enabled"}, {"value", true}}).ok);
    ASSERT_TRUE(call("engine_set", {{"path", "cohost.mics.2.device"}, {"value", "Later Mic"}}).ok);
    ASSERT_TRUE(call("engine_start").ok);
    ASSERT_TRUE(wait_status([](const nlohmann::json& s) { return s["mics"][1]["state"] == "missing"; }));
    EXPECT_EQ(call("cohost_status").value["mics"][1]["message"],
              "\"Later Mic\" is not connected. This strip starts when it is.");
    // It stays missing through the retries while the other guest runs.
    run_for(std::chrono::seconds(5));
    const auto st = call("cohost_status").value;
    EXPECT_EQ(st["mics"][1]["state"], "missing");
    EXPECT_EQ(st["mics"][0]["state"], "running");
    audio->add_endpoint(platform::sim::SimEndpointSetup::microphone("{0.0.1.00000000}.{sim-later}", "Later Mic"));
    audio->set_source("{0.0.1.00000000}.{sim-later}", platform::sim::sine_source(500.0, 0.1f));
    EXPECT_TRUE(wait_status([](const nlohmann::json& s) {
        return s["mics"][1]["state"] == "running" && s["mics"][1]["message"].is_null();
    }));
}

// The recorder's co-host tracks: while it asks for them the audio loop sends blocks of
// nine planes, the guest's processed and raw planes carrying its tone and the absent
// guests' planes silent; the talking guest counts as voice for the ducking.
TEST_F(CohostOnSim, TrackTapCarriesTheGuestAndTheGuestCountsAsVoice) {
    // The replay worker would take the track tap and set the recorder's flag at its passes.
    bnk::replay::stop_module(backend->app());
    ASSERT_TRUE(call("engine_set", {{"path", "cohost.mics.1.gate.enabled"}, {"value", false}}).ok);
    ASSERT_TRUE(call("engine_start").ok);
    auto tap = engine::cohost::take_cohost_record_tap(*engine);
    ASSERT_TRUE(static_cast<bool>(tap));
    EXPECT_FALSE(static_cast<bool>(engine::cohost::take_cohost_record_tap(*engine)));  // taken once
    auto item = std::make_unique<engine::CohostRecBlock>();
    auto plane_energy = [&](std::size_t p) {
        double e = 0.0;
        for (std::size_t k = 0; k < 480; ++k) e += item->planes[p * 480 + k] * item->planes[p * 480 + k];
        return e;
    };
    std::array<double, 9> energy{};
    bool voice = false;
    engine::RECORD_WANTS_COHOSTS.store(true);
    const bool heard = drive_until([&] {
        voice = voice || engine::MIC_VOICE_ACTIVE.load();
        while (tap.try_pop(*item))
            for (std::size_t p = 0; p < 9; ++p) energy[p] += plane_energy(p);
        return energy[1] > 100.0 && energy[2] > 100.0 && voice;
    });
    engine::RECORD_WANTS_COHOSTS.store(false);
    EXPECT_TRUE(heard) << "processed " << energy[1] << ", raw " << energy[2] << ", voice " << voice << "\n"
                       << call("cohost_status").value.dump() << "\n"
                       << call("cohost_meters").value.dump();
    for (std::size_t p = 3; p < 9; ++p) EXPECT_EQ(energy[p], 0.0) << p;

    // A muted guest leaves its planes silent: once the loop has the new block, every
    // item carries silence for it.
    ASSERT_TRUE(call("engine_set", {{"path", "cohost.mics.1.muted"}, {"value", true}}).ok);
    engine::RECORD_WANTS_COHOSTS.store(true);
    int silent_run = 0;
    const bool silenced = drive_until([&] {
        while (tap.try_pop(*item)) silent_run = plane_energy(1) == 0.0 && plane_energy(2) == 0.0 ? silent_run + 1 : 0;
        return silent_run >= 50;
    });
    engine::RECORD_WANTS_COHOSTS.store(false);
    EXPECT_TRUE(silenced);
}

// The level check's ring: items come only while a check wants them, say which guests
// deliver and carry their levels; a whole check measures from them and applies its
// proposal.
TEST_F(CohostOnSim, CheckRingFeedsTheLevelCheck) {
    using engine::cohost::CHECK_WANTS_DATA;
    ASSERT_TRUE(call("engine_start").ok);
    auto reader = engine::cohost::cohost_check_reader(*engine);
    ASSERT_TRUE(reader);
    auto item = std::make_unique<engine::cohost::CohostCheckItem>();
    ASSERT_TRUE(drive_until([&] {
        const auto m = call("cohost_meters").value;
        return m.is_object() && m["channels"][1]["live"].get<bool>();
    }, 10));
    run_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(reader->try_pop(*item)) << "an item while nobody wants one";

    CHECK_WANTS_DATA.store(true);
    bool delivering = false;
    ASSERT_TRUE(drive_until([&] {
        while (reader->try_pop(*item)) delivering = item->present[0] != 0;
        return delivering;
    }));
    CHECK_WANTS_DATA.store(false);
    EXPECT_NEAR(item->levels[0], -17.0, 1.5);  // the 0.2 sine
    double guest = 0.0, absent = 0.0;
    for (std::size_t k = 0; k < 480; ++k) {
        guest += std::fabs(item->mics[0][k]);
        for (std::size_t g = 1; g < 4; ++g) absent += std::fabs(item->mics[g][k]);
    }
    EXPECT_GT(guest, 1.0);
    EXPECT_EQ(absent, 0.0);
    for (std::size_t g = 1; g < 4; ++g) EXPECT_EQ(item->present[g], 0) << g;
    // Not wanted any more: after the block in flight, nothing.
    run_for(std::chrono::milliseconds(10));
    while (reader->try_pop(*item)) {
    }
    run_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(reader->try_pop(*item));

    // A whole check: a quiet room, then the guest talks once asked to.
    audio->set_source(kGuestId, platform::sim::sine_source(300.0, 0.001f));
    run_for(std::chrono::milliseconds(300));
    struct Records {
        std::mutex m;
        std::vector<nlohmann::json> list;
    };
    auto records = std::make_shared<Records>();  // the listener may outlive this body
    backend->app().listen("cohost:check", [records](std::string_view, const std::string& payload) {
        std::lock_guard g(records->m);
        records->list.push_back(nlohmann::json::parse(payload));
    });
    ASSERT_TRUE(call("cohost_check", {{"mic", 1}}).ok);
    bool talking = false, wanted_while_running = false;
    std::optional<nlohmann::json> last;
    std::size_t seen = 0;
    const bool ended = drive_until([&] {
        std::lock_guard g(records->m);
        for (; seen < records->list.size(); ++seen) {
            const auto& v = records->list[seen];
            if (!talking && v["step"] == "talk") {
                talking = true;
                wanted_while_running = CHECK_WANTS_DATA.load();
                audio->set_source(kGuestId, platform::sim::sine_source(300.0, 0.2f));
            }
            if (v["step"] == "done" || v["step"] == "error") last = v;
        }
        return last.has_value();
    }, 2);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(wanted_while_running);
    EXPECT_FALSE(CHECK_WANTS_DATA.load());
    ASSERT_EQ((*last)["step"], "done") << last->dump();
    EXPECT_NEAR((*last)["result"]["floorDb"].get<double>(), -63.0, 3.0);
    EXPECT_NEAR((*last)["result"]["speechDb"].get<double>(), -17.0, 1.5);
    EXPECT_EQ((*last)["result"]["changes"].size(), 7u);
    // Joined here rather than in the bounded shutdown, which a loaded machine can outlast.
    engine::cohost::join_cohost_check();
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
    // The running check ends early and is joined while device time moves.
    while_time_moves(*audio, [] { engine::cohost::join_cohost_check(); });
}

}  // namespace
}  // namespace bnk::test
