// The double-processing check in the running program on the simulated machine: the
// thread "stacked" checks after start and on its triggers, the commands answer, a fix
// and its undo go through the machine and "stacked-originals.json", a serious finding
// is journalled once, and the chat app's real files are read from the home folder.
#include <gtest/gtest.h>

#include "engine/engine_shared.hpp"
#include "harness.hpp"
#include "platform/endpoint_effects.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "routing/sessions.hpp"
#include "shell/app.hpp"
#include "stacked/leveldb_fixture.hpp"
#include "stacked/mod.hpp"

using namespace std::chrono_literals;
using nlohmann::json;
namespace ldb = bnk::test::leveldb;

namespace {

// Steps the machine's clock until a report comes (the thread waits on that clock).
std::optional<json> next_report(bnk::test::Backend& be, std::chrono::seconds step, int steps = 4) {
    for (int i = 0; i < steps; ++i) {
        be.clock().advance(step);
        if (auto e = be.wait_event("stacked:report", 300ms)) return e->value();
    }
    // The thread may run behind the clock on a busy machine.
    if (auto e = be.wait_event("stacked:report", 10s)) return e->value();
    return std::nullopt;
}

std::string sessions_payload(std::vector<std::pair<std::string, std::string>> exe_state) {
    std::vector<bnk::routing::AudioSession> list;
    std::uint32_t pid = 4000;
    for (auto& [exe, state] : exe_state)
        list.push_back(bnk::routing::AudioSession{pid++, exe, std::nullopt, "", std::nullopt, state, "capture",
                                                  "{0.0.1.00000000}.{sim-usb-mic}", "Microphone (USB Audio Device)",
                                                  false});
    return bnk::routing::write_audio_sessions_json(list);
}

// The standard machine, the engine recording the USB mic and playing into Brannock Microphone.
void use_standard_machine(bnk::test::Backend& be) {
    bnk::platform::sim::add_standard_endpoints(be.sim_audio());
    ASSERT_TRUE(be.call("engine_set", {{"path", "inputDevice"}, {"value", "Microphone (USB Audio Device)"}}).ok);
    ASSERT_TRUE(be.call("engine_set", {{"path", "outputDevice"},
                                       {"value", "Brannock Microphone (Input) (Brannock Virtual Audio)"}})
                    .ok);
}

// Lets any check already asked for run, then forgets the events.
void quiesce(bnk::test::Backend& be) {
    be.clock().advance(3s);
    // Nothing shows whether a check was asked for: a spell for one to run.
    std::this_thread::sleep_for(300ms);
    be.clear_events();
}

}  // namespace

TEST(StackedApp, RunsChecksOnItsThreadAndTriggers) {
    auto fx = bnk::platform::sim::sim_endpoint_effects();
    fx->reset();
    bnk::test::Backend be;
    ASSERT_TRUE(be.app().try_state<bnk::stacked::StackedState>());
    use_standard_machine(be);

    // The thread's first check comes 3 s after start.
    auto first = next_report(be, 1s, 6);
    ASSERT_TRUE(first) << "the thread \"stacked\" did not check";
    EXPECT_EQ((*first)["detections"][0]["id"], "stackedOk");
    EXPECT_TRUE((*first)["discord"].empty());
    EXPECT_EQ((*first)["endpoints"].size(), 2u) << first->dump();

    // Two session lists differing only in order check once; a capture going inactive
    // checks again.
    quiesce(be);
    be.app().emit("routing:sessions", sessions_payload({{"zoom.exe", "active"}, {"obs.exe", "active"}}));
    EXPECT_TRUE(next_report(be, 1s));
    be.clear_events();
    be.app().emit("routing:sessions", sessions_payload({{"obs.exe", "active"}, {"zoom.exe", "active"}}));
    be.clock().advance(3s);
    EXPECT_FALSE(be.wait_event("stacked:report", 400ms));
    be.app().emit("routing:sessions", sessions_payload({{"obs.exe", "inactive"}, {"zoom.exe", "active"}}));
    EXPECT_TRUE(next_report(be, 1s));

    // A burst of engine status events is one check, 2 s after the first.
    quiesce(be);
    for (int i = 0; i < 5; ++i) be.app().emit("engine:status", "{}");
    be.clock().advance(1s);
    EXPECT_FALSE(be.wait_event("stacked:report", 200ms));
    EXPECT_TRUE(next_report(be, 1s, 2));
    be.clock().advance(3s);
    std::this_thread::sleep_for(200ms);  // a spell for a second report to show
    int reports = 0;
    for (const auto& e : be.events()) reports += e.name == "stacked:report";
    EXPECT_EQ(reports, 1);

    // Sixty seconds without a trigger check again.
    quiesce(be);
    EXPECT_TRUE(next_report(be, 20s, 4));
}

// The producer's rules change the chain's settings many times a minute while someone
// speaks, each change an engine status event: those that leave what a check reads of the
// engine as it was check nothing, and the check 60 s after the last one still comes.
TEST(StackedApp, EngineStatusChecksOnlyWhenTheEngineSideMoved) {
    auto fx = bnk::platform::sim::sim_endpoint_effects();
    fx->reset();
    bnk::test::Backend be;
    use_standard_machine(be);
    ASSERT_TRUE(next_report(be, 1s, 6));
    auto engine = be.app().try_state<bnk::engine::EngineShared>();
    ASSERT_TRUE(engine);
    const std::string status = R"j({"running":true,"inputDevice":"Microphone (USB Audio Device)"})j";
    auto burst = [&] {
        for (int i = 0; i < 3; ++i) be.app().emit("engine:status", status);
    };
    // The burst settles for 2 s; a check would be out well within 3.
    auto no_report = [&] {
        be.clock().advance(3s);
        return !be.wait_event("stacked:report", 400ms);
    };

    quiesce(be);
    burst();
    EXPECT_TRUE(next_report(be, 1s, 3)) << "a new status text checks";
    be.clear_events();
    burst();
    EXPECT_TRUE(no_report()) << "the same text again checks nothing";
    {
        std::lock_guard g(engine->lock);
        engine->core.params.denoise.enabled = !engine->core.params.denoise.enabled;
    }
    burst();
    EXPECT_TRUE(next_report(be, 1s, 3)) << "the same text with the noise suppression switched checks";
    be.clear_events();
    // A capture session in the same burst checks whatever the engine shows.
    be.app().emit("routing:sessions", sessions_payload({{"zoom.exe", "active"}}));
    burst();
    EXPECT_TRUE(next_report(be, 1s, 3));

    // Unanswered bursts do not put off the check 60 s after the last one.
    quiesce(be);
    be.clock().advance(40s);
    burst();
    EXPECT_TRUE(no_report());
    EXPECT_TRUE(next_report(be, 10s, 3));
}

TEST(StackedApp, CommandsFixUndoJournalAndReadTheChatApp) {
    auto fx = bnk::platform::sim::sim_endpoint_effects();
    fx->reset();
    bnk::test::Backend be;
    use_standard_machine(be);

    auto report = be.call("stacked_report");
    ASSERT_TRUE(report.ok) << report.text;
    std::string vmic_id, vmic_name;
    for (const auto& e : report.value["endpoints"])
        if (e["role"] == "virtualMic") vmic_id = e["id"], vmic_name = e["name"];
    ASSERT_FALSE(vmic_id.empty()) << report.text;

    // Voice Clarity on the virtual mic: one "high" finding, journalled once however often
    // it is found.
    be.clear_events();
    fx->set_endpoint(vmic_id, {.effects = std::vector<std::string>{"{6f64add0-8211-11e2-8c70-2c27d7f001fa}"}});
    for (int i = 0; i < 2; ++i) {
        // The effect list is cached for 600 s; a fix or an undo empties the cache, as does time.
        be.clock().advance(601s);
        auto check = be.call("stacked_check");
        ASSERT_TRUE(check.ok) << check.text;
        EXPECT_EQ(check.value["detections"][0]["id"], "winfx-" + vmic_id);
        EXPECT_EQ(check.value["detections"][0]["severity"], "high");
        EXPECT_EQ(check.value["suppressors"], json::array({"System effects"}));
    }
    // The thread may be the one that journals, a moment after the command's check.
    ASSERT_TRUE(be.wait_event("watchdog:repair", 10s));
    std::this_thread::sleep_for(200ms);  // a spell for a second record to show
    int journalled = 0;
    for (const auto& e : be.events())
        if (e.name == "watchdog:repair" && e.value()["kind"] == "stackedProcessing") {
            ++journalled;
            EXPECT_EQ(e.value()["trigger"], "stackedCheck");
            EXPECT_EQ(e.value()["action"], "openHealth");
        }
    EXPECT_EQ(journalled, 1);

    // The fix the finding offers, then its undo.
    auto fixed = be.call("stacked_fix", {{"target", "sysfx:" + vmic_id}});
    ASSERT_TRUE(fixed.ok) << fixed.text;
    EXPECT_EQ(fixed.value["message"],
              "The system's enhancements are off on the virtual mic. Apps that already record it pick this up the next "
              "time they open it.");
    ASSERT_EQ(fixed.value["report"]["changes"].size(), 1u);
    EXPECT_EQ(fixed.value["report"]["changes"][0]["label"], "Enhancements on \"" + vmic_name + "\"");
    EXPECT_EQ(fixed.value["report"]["detections"][0]["id"], "stackedOk");
    EXPECT_TRUE(std::filesystem::exists(be.data_dir() / "stacked-originals.json"));
    auto undone = be.call("stacked_undo", {{"target", "sysfx:" + vmic_id}});
    ASSERT_TRUE(undone.ok) << undone.text;
    EXPECT_EQ(undone.value["message"], "Enhancements on \"" + vmic_name + "\" is back the way it was.");
    EXPECT_TRUE(undone.value["report"]["changes"].empty());
    auto again = be.call("stacked_undo", {{"target", "ducking"}});
    EXPECT_FALSE(again.ok);
    EXPECT_EQ(again.error(), "Brannock did not change that setting");
    auto unknown = be.call("stacked_fix", {{"target", "volume"}});
    EXPECT_EQ(unknown.error(), "Brannock does not know how to change \"volume\"");
    EXPECT_FALSE(be.call("stacked_fix", json::object()).ok);

    // Pages: the three names, and any other spelling refused.
    be.sim_desktop().clear_calls();
    EXPECT_TRUE(be.call("stacked_open", {{"target", "discordVoice"}}).ok);
    EXPECT_TRUE(be.call("stacked_open", {{"target", "soundCapture"}}).ok);
    auto calls = be.sim_desktop().calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "open discord://-/settings/voice");
    EXPECT_EQ(calls[1], "sound capture");
    EXPECT_EQ(be.call("stacked_open", {{"target", "SoundComms"}}).error(),
              "Brannock does not know how to open \"SoundComms\"");

    // Discord's own settings file under the home folder: Krisp on, read and reported.
    fx->set_endpoint(vmic_id, {});
    be.clock().advance(601s);
    const auto dir = be.home() / ".config" / "discord" / "Local Storage" / "leveldb";
    ldb::write_file(dir / "000003.log",
                    ldb::log_file({ldb::batch(9, {{std::string(ldb::kVoiceKey),
                                                   ldb::latin1_value(R"({"noiseCancellation":true,)"
                                                                     R"("echoCancellation":false,)"
                                                                     R"("automaticGainControl":false})")}})}));
    auto with_discord = be.call("stacked_check");
    ASSERT_TRUE(with_discord.ok);
    ASSERT_EQ(with_discord.value["discord"].size(), 1u);
    EXPECT_EQ(with_discord.value["discord"][0]["krisp"], true);
    EXPECT_EQ(with_discord.value["detections"][0]["id"], "discord-suppression-discord");
}
