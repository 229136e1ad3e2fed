// The doctor in the running program on the simulated machine: its commands, the watch
// thread's "doctor:live", the notice sinks writing to the journal, and a sound check
// started, refused while running, and cancelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "doctor/journal.hpp"
#include "doctor/pass.hpp"
#include "engine/glitch_log.hpp"
#include "harness.hpp"
#include "headset/mod.hpp"
#include "lib/startup.hpp"
#include "shell/app.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/idle_wait.hpp"

using namespace std::chrono_literals;
using nlohmann::json;

TEST(DoctorApp, RunsInTheProgram) {
    bnk::test::Backend be;
    auto first_status = be.call("doctor_status");
    ASSERT_TRUE(first_status.ok) << first_status.text;
    EXPECT_EQ(first_status.value["live"]["sources"].size(), 5u);
    EXPECT_EQ(first_status.value["live"]["timeline"].size(), 240u);
    EXPECT_TRUE(first_status.value["check"].is_null());
    EXPECT_TRUE(first_status.value["report"].is_null());

    // The watch ticks once a second of the machine's clock; its first tick always reports.
    // Steps the machine's clock a second at a time until "doctor:live" comes.
    auto next_live = [&] {
        be.clear_events();
        for (int i = 0; i < 50; ++i) {
            be.clock().advance(1s);
            if (auto e = be.wait_event("doctor:live", 200ms)) return e->value();
        }
        return json();
    };
    ASSERT_FALSE(next_live().is_null());
    bnk::engine::glitch::record_glitch(1, 1);
    const json live = next_live();
    ASSERT_FALSE(live.is_null());
    EXPECT_GE(live["sources"][1]["underrun"].get<int>(), 1);
    EXPECT_EQ(live["recent"][0]["source"], "virtualMic");

    // Another module's notice lands in the journal: the event and repairs.json.
    auto headset = be.app().try_state<bnk::headset::HeadsetShared>();
    ASSERT_TRUE(headset);
    bnk::headset::HeadsetNotice notice;
    notice.message = "Your headset went to call mode.";
    be.clear_events();
    headset->record_notice(notice);
    auto repair = be.wait_event("watchdog:repair");
    ASSERT_TRUE(repair);
    EXPECT_EQ(repair->value()["kind"], "headset");
    EXPECT_EQ(repair->value()["trigger"], "headsetCheck");
    std::ifstream file(be.data_dir() / "repairs.json");
    ASSERT_TRUE(file);
    const auto saved = json::parse(file);
    EXPECT_EQ(saved["records"].back()["message"], "Your headset went to call mode.");

    // A sound check: the second start is refused, a cancel ends it.
    be.clear_events();
    auto first = be.call("doctor_run_check");
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.value["phase"], "measuring");
    EXPECT_EQ(first.value["durationS"], 30);
    auto second = be.call("doctor_run_check");
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error(), "A sound check is already running.");
    ASSERT_TRUE(be.call("doctor_cancel_check").ok);
    json ended;
    EXPECT_TRUE(bnk::test::eventually([&] {
        for (const auto& e : be.events())
            if (e.name == "doctor:progress" && e.value()["phase"] == "cancelled") ended = e.value();
        return !ended.is_null();
    }, std::chrono::seconds(20)));
    ASSERT_FALSE(ended.is_null());
    EXPECT_FALSE(ended["running"].get<bool>());
    EXPECT_EQ(be.call("doctor_status").value["check"]["phase"], "cancelled");

    auto reset = be.call("doctor_reset");
    ASSERT_TRUE(reset.ok);
    EXPECT_EQ(reset.value["total"], 0);

    // The check pass runs over the running program (the watchdog adds its plan later).
    auto pass = be.app().try_state<bnk::doctor::CheckPass>();
    ASSERT_TRUE(pass);
    const auto status = pass->run(bnk::doctor::Trigger::Manual, false);
    EXPECT_EQ(status.lastTrigger, "manual");
    EXPECT_FALSE(status.lastError);
    EXPECT_EQ(status.checks, 1u);
}

TEST(DoctorApp, DamagedConfigurationFoundAtStartIsInTheJournal) {
    bnk::test::TempDir home;
    bnk::test::HomeGuard guard(home.path());
    const auto dir = home.path() / ".config" / "Brannock";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "settings.json") << "{\"termsVersion\": ";
    bnk::lib::StartOptions options;
    options.platform = std::make_shared<bnk::platform::sim::SimPlatform>(true);
    auto backend = bnk::lib::start_backend(std::move(options));
    auto journal = backend.app->try_state<bnk::doctor::Journal>();
    ASSERT_TRUE(journal);
    const auto history = journal->history();
    const auto it = std::find_if(history.begin(), history.end(), [](const auto& h) { return h.kind == "configRestored"; });
    ASSERT_NE(it, history.end());
    const auto& r = *it;
    EXPECT_EQ(r.trigger, "startup");
    EXPECT_TRUE(r.fixed);
    // No backup existed, so nothing was put back.
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.message.starts_with("settings.json was damaged and no backup of it existed")) << r.message;
    EXPECT_FALSE(r.action);
    bnk::lib::stop_backend(backend);
    std::ifstream file(dir / "repairs.json");
    ASSERT_TRUE(file);
    const auto saved = json::parse(file)["records"];
    EXPECT_TRUE(std::any_of(saved.begin(), saved.end(), [](const json& x) { return x["kind"] == "configRestored"; }));
}
