// The doctor in the running program on the simulated machine: its commands, the watch
// thread's "doctor:live", the notice sinks writing to the journal, and a sound check
// started, refused while running, and cancelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "doctor/journal.hpp"
#include "doctor/pass.hpp"
#include "engine/glitch_log.hpp"
#include "engine/output/cells.hpp"
#include "engine_core/engine_fixture.hpp"
#include "harness.hpp"
#include "audiosetup/mod.hpp"
#include "dmca/guard.hpp"
#include "engine/cohost/mod.hpp"
#include "engine/engine_shared.hpp"
#include "headset/mod.hpp"
#include "lib/startup.hpp"
#include "shell/app.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "support/idle_wait.hpp"
#include "vmics/mod.hpp"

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

// The notices of the audio set-up, the music guard, headset detection and the co-host
// mics reach the journal in the running program, whichever module state came first.
TEST(DoctorApp, EveryModuleNoticeSinkWritesToTheJournal) {
    bnk::test::Backend be;
    auto& app = be.app();
    struct Case {
        const char* kind;
        const char* trigger;
        std::optional<std::string> action;
        bool fixed;
        std::function<void(const std::string&)> send;
    };
    const std::vector<Case> cases = {
        {"audioSetup", "audioSetup", "openAudioSetup", false,
         [&](const std::string& m) {
             auto s = app.try_state<bnk::audiosetup::AudioSetupShared>();
             ASSERT_TRUE(s);
             bnk::audiosetup::audiosetup_report(*s, m, std::string("openAudioSetup"));
         }},
        // The guard's switch is on the Record page: its notice leads there.
        {"dmca", "dmca", "openRecord", false,
         [&](const std::string& m) {
             auto g = app.try_state<bnk::dmca::DmcaGuard>();
             ASSERT_TRUE(g && g->watchdog());
             g->watchdog()(m);
         }},
        {"headset", "headsetCheck", "openHealth", false,
         [&](const std::string& m) {
             auto h = app.try_state<bnk::headset::HeadsetShared>();
             ASSERT_TRUE(h);
             bnk::headset::HeadsetNotice n;
             n.message = m;
             h->record_notice(n);
         }},
        {"cohost", "cohost", "openCohosts", true,
         [&](const std::string& m) {
             auto e = app.try_state<bnk::engine::EngineShared>();
             ASSERT_TRUE(e && e->cohost);
             std::function<void(const std::string&, bool)> sink;
             {
                 std::lock_guard g(e->cohost->sink_m);
                 sink = e->cohost->notice_sink;
             }
             ASSERT_TRUE(sink);
             sink(m, true);
         }},
    };
    for (const auto& c : cases) {
        const std::string message = std::string("A notice of ") + c.kind + ".";
        c.send(message);
        const auto history = app.try_state<bnk::doctor::Journal>()->history();
        ASSERT_FALSE(history.empty()) << c.kind;
        const auto& r = history.back();
        EXPECT_EQ(r.message, message);
        EXPECT_EQ(r.kind, c.kind);
        EXPECT_EQ(r.trigger, c.trigger) << c.kind;
        EXPECT_EQ(r.action, c.action) << c.kind;
        EXPECT_EQ(r.fixed, c.fixed) << c.kind;
    }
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

namespace {

constexpr const char* kOwnFeedId = "{0.0.0.00000000}.{sim-brannock-mic-feed}";
constexpr const char* kOwnFeed = "Brannock Microphone (Input) (Brannock Virtual Audio)";
constexpr const char* kCableInput = "CABLE Input (VB-Audio Virtual Cable)";
constexpr const char* kCableAInputId = "{0.0.0.00000000}.{sim-cable-a-input}";
constexpr const char* kCableAInput = "CABLE-A Input (VB-Audio Cable A)";

std::vector<std::string> issue_keys(const bnk::doctor::WatchdogStatusFields& s) {
    std::vector<std::string> out;
    for (const auto& i : s.issues) out.push_back(i.key);
    return out;
}

std::vector<bnk::doctor::RepairRecord> records_of(bnk::shell::App& app, std::string_view kind) {
    std::vector<bnk::doctor::RepairRecord> out;
    for (const auto& r : app.try_state<bnk::doctor::Journal>()->history())
        if (r.kind == kind) out.push_back(r);
    return out;
}

// Anti-cheat safe mode for the length of a test.
struct SafeMode {
    SafeMode() { bnk::engine::output::anticheat_safe_mode_active.store(true); }
    ~SafeMode() { bnk::engine::output::anticheat_safe_mode_active.store(false); }
};

}  // namespace

// The doctor's word on the safety buffer reaches the engine's status, which every latency
// figure of the pages comes with: pinned, then raised by the auto-tune, with the minute
// it comes down at.
TEST(DoctorApp, TheEngineStatusSaysWhyTheSafetyBufferRoseAndWhenItComesDown) {
    bnk::test::Backend be;
    bnk::platform::sim::add_standard_endpoints(be.sim_audio());
    const auto status = [&] { return be.call("engine_status").value; };
    // The watch ticks once a second of the machine's clock.
    const auto until = [&](const std::function<bool(const json&)>& pred) {
        for (int i = 0; i < 50; ++i) {
            be.clock().advance(1s);
            if (bnk::test::eventually([&] { return pred(status()); }, 100ms)) return true;
        }
        return false;
    };
    ASSERT_TRUE(be.call("engine_set", {{"path", "buffer.autoTune"}, {"value", false}}).ok);
    ASSERT_TRUE(be.call("engine_set", {{"path", "buffer.safetyMs"}, {"value", 20}}).ok);
    EXPECT_TRUE(until([](const json& s) { return s["safetyReason"] == "pinned on the Health page"; })) << status().dump();
    EXPECT_TRUE(status()["safetyDownAtMs"].is_null());

    ASSERT_TRUE(be.call("engine_set", {{"path", "buffer.autoTune"}, {"value", true}}).ok);
    ASSERT_TRUE(be.call("engine_set", {{"path", "inputDevice"}, {"value", "Microphone (USB Audio Device)"}}).ok);
    ASSERT_TRUE(be.call("engine_set", {{"path", "outputDevice"}, {"value", kOwnFeed}}).ok);
    ASSERT_TRUE(be.call("engine_start").ok);
    ASSERT_TRUE(until([](const json& s) { return !s["safetyDownAtMs"].is_null(); })) << status().dump();
    for (int i = 0; i < 3; ++i) bnk::engine::glitch::record_glitch(1, 1);
    ASSERT_TRUE(until([](const json& s) { return s["safetyMs"] == 30.0 && s["safetyReason"].is_string(); }))
        << status().dump();
    const json s = status();
    EXPECT_EQ(s["safetyReason"], "auto-tune raised it from 20 ms after 3 dropouts in a minute");
    ASSERT_TRUE(s["safetyDownAtMs"].is_number());
    const auto raised = be.call("doctor_status").value["live"]["autoTune"]["lastChange"]["atMs"].get<std::uint64_t>();
    const auto down = s["safetyDownAtMs"].get<std::uint64_t>();
    // Thirty minutes after the raise at the earliest (the dropouts carry the real clock's
    // time, the machine's clock here runs on its own), on a whole minute.
    EXPECT_GE(down, raised + 30 * 60'000);
    EXPECT_EQ(down % 60'000, 0u);
}

// The pass of the running program reads the machine under the names the device list
// gives (a VB-CABLE carrying the product's name is its cable) and hands the plan the
// anti-cheat safe-mode flag.
TEST(DoctorApp, ThePassSeesCablesByTheirNamesAndFollowsSafeMode) {
    bnk::test::Backend be;
    bnk::platform::sim::add_standard_endpoints(be.sim_audio());
    ASSERT_TRUE(be.call("settings_set", {{"path", "autoRepair"}, {"value", false}}).ok);
    auto pass = be.app().try_state<bnk::doctor::CheckPass>();
    ASSERT_TRUE(pass);

    // The chain plays into the cable that carries the product's name; without the own
    // driver the cable is still the virtual mic, present under the name the chain uses.
    ASSERT_TRUE(be.call("engine_set", {{"path", "outputDevice"}, {"value", kCableInput}}).ok);
    be.sim_audio().remove_endpoint(kOwnFeedId);
    auto keys = issue_keys(pass->run(bnk::doctor::Trigger::Manual, false));
    for (const auto& k : keys)
        EXPECT_FALSE(k.starts_with("rebind:output") || k.starts_with("missing:output") || k == "virtualMicMissing") << k;

    // In safe mode the own driver's output moves to the cable.
    auto feed = bnk::platform::sim::SimEndpointSetup::speakers(kOwnFeedId, kOwnFeed);
    feed.enumerator = "ROOT";
    be.sim_audio().add_endpoint(feed);
    ASSERT_TRUE(be.call("engine_set", {{"path", "outputDevice"}, {"value", kOwnFeed}}).ok);
    SafeMode safe;
    const auto listed = pass->run(bnk::doctor::Trigger::Manual, false);
    const auto rebind = std::find_if(listed.issues.begin(), listed.issues.end(),
                                     [](const auto& i) { return i.key == "rebind:output"; });
    ASSERT_NE(rebind, listed.issues.end()) << json(issue_keys(listed)).dump();
    EXPECT_EQ(rebind->fix, "fixNow");
    (void)pass->run(bnk::doctor::Trigger::Manual, true);
    const auto rebinds = records_of(be.app(), "rebind");
    ASSERT_FALSE(rebinds.empty());
    EXPECT_EQ(rebinds.back().message,
              "Anti-cheat safe mode: your virtual mic output uses \"CABLE Input (VB-Audio Virtual Cable)\" instead of "
              "the Brannock driver until safe mode ends.");
    EXPECT_TRUE(rebinds.back().fixed && rebinds.back().ok);
    EXPECT_EQ(be.call("engine_params").value["outputDevice"], kCableInput);
}

namespace {
class VmicsPass : public bnk::test::EngineOnSim {
protected:
    // The feed the running chain plays the stream mic into, and whether that output is open.
    std::pair<std::optional<std::string>, bool> stream() {
        auto vm = backend->app().try_state<bnk::vmics::VmicsShared>();
        std::lock_guard g(vm->runtime_m);
        std::optional<std::string> feed;
        for (const auto& [i, f] : vm->render_targets)
            if (i == 1) feed = f;
        bool open = false;
        for (const auto& r : vm->render_status)
            if (r.index == 1 && r.ok) open = true;
        return {feed, open};
    }
    bool drive_until(const std::function<bool()>& pred) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred()) return true;
            for (int i = 0; i < 10; ++i) {
                audio->advance(10ms);
                std::this_thread::sleep_for(2ms);
            }
        }
        return pred();
    }
    bnk::doctor::WatchdogStatusFields pass() {
        auto p = backend->app().try_state<bnk::doctor::CheckPass>();
        return bnk::test::while_time_moves(*audio, [&] { return p->run(bnk::doctor::Trigger::Manual, false); });
    }
    std::vector<std::string> vmic_messages() {
        std::vector<std::string> out;
        for (const auto& r : records_of(backend->app(), "virtualMics")) out.push_back(r.message);
        return out;
    }
};
}  // namespace

// The stream mic follows its endpoint: a cable that goes away pauses its mix, and the
// chain opens the cable again once it is back; a pass with nothing to change records
// nothing.
TEST_F(VmicsPass, TheStreamMicFollowsItsCable) {
    ASSERT_TRUE(call("engine_set", {{"path", "inputDevice"}, {"value", "Microphone (USB Audio Device)"}}).ok);
    ASSERT_TRUE(call("engine_set", {{"path", "outputDevice"}, {"value", kOwnFeed}}).ok);
    ASSERT_TRUE(call("vmics_set", {{"id", "stream"}, {"path", "enabled"}, {"value", true}}).ok);
    ASSERT_TRUE(call("engine_start").ok);
    ASSERT_TRUE(drive_until([&] { return stream().second; }));
    EXPECT_EQ(stream().first, kCableAInput);
    (void)pass();
    EXPECT_TRUE(vmic_messages().empty());

    audio->remove_endpoint(kCableAInputId);
    (void)pass();
    ASSERT_EQ(vmic_messages().size(), 1u);
    EXPECT_EQ(vmic_messages().back(),
              "Stream Mic: \"CABLE-A Input (VB-Audio Cable A)\" is gone. Brannock pauses that mix until the device (or "
              "another virtual cable) is back.");
    EXPECT_TRUE(records_of(backend->app(), "virtualMics").back().fixed);
    ASSERT_TRUE(drive_until([&] { return !stream().first && status()["running"] == true; }));

    auto cable = bnk::platform::sim::SimEndpointSetup::speakers(kCableAInputId, kCableAInput);
    cable.enumerator = "ROOT";
    audio->add_endpoint(cable);
    (void)pass();
    ASSERT_EQ(vmic_messages().size(), 2u);
    EXPECT_EQ(vmic_messages().back(), "Stream Mic is back on \"CABLE-A Input (VB-Audio Cable A)\".");
    ASSERT_TRUE(drive_until([&] { return stream().first == kCableAInput && stream().second; }));
    (void)pass();
    EXPECT_EQ(vmic_messages().size(), 2u);
}
