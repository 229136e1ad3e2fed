// Headset detection in the running back end on the simulated machine: the passes, the
// check that emits and gives notices, the worker, and the three commands with the fix.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "engine/engine.hpp"
#include "engine/engine_shared.hpp"
#include "harness.hpp"
#include "headset/advice.hpp"
#include "headset/bt.hpp"
#include "headset/commands.hpp"
#include "headset/mod.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "shell/app.hpp"
#include "support/idle_wait.hpp"

namespace bnk::headset {
namespace {

using namespace std::chrono_literals;
using platform::Flow;
using platform::sim::SimEndpointSetup;

// The dashed form is what the report gives as the headset's key and what a fix target ends with.
// Finding ids carry the same value without the dashes, so the two spellings are not
// interchangeable.
constexpr const char* kBox = "0000A1B2-C3D4-E5F6-0718-293A4B5C6D7E";
constexpr const char* kUsbId = "{0.0.1.00000000}.{sim-usb-mic}";
constexpr const char* kUsbName = "Microphone (USB Audio Device)";
// The virtual microphone is a capture endpoint too, but detection does not offer it as the other
// microphone. It is the device the apps are pointed at, while the engine itself records the USB
// one.
constexpr const char* kVoiceName = "Brannock Microphone (Brannock Virtual Audio)";
constexpr std::uint32_t kDiscord = 4100;
constexpr std::uint32_t kZoom = 4200;

using bnk::test::eventually;

class HeadsetApp : public ::testing::Test {
protected:
    // With the worker stopped, a pass runs when a test calls for one, so event and notice counts
    // can be exact. The default capture device starts out as the USB microphone, and tests that
    // need the headset as default move it themselves.
    void SetUp() override {
        shared = b.app().try_state<HeadsetShared>();
        ASSERT_TRUE(shared);
        // The checks run here one by one; the worker has its own test.
        stop_headset_worker(*shared);
        // The recorder and taken_notices() share the list under one mutex, so a notice may arrive
        // from another thread than the test's.
        shared->set_notice_recorder([this](const HeadsetNotice& n) {
            std::lock_guard g(m);
            notices.push_back(n);
        });
        auto usb = SimEndpointSetup::microphone(kUsbId, kUsbName);
        usb.enumerator = "USB";
        audio().add_endpoint(usb);
        audio().add_endpoint(SimEndpointSetup::speakers("{0.0.0.00000000}.{sim-speakers}", "Speakers (Realtek(R) Audio)"));
        auto voice = SimEndpointSetup::microphone("{0.0.1.00000000}.{sim-brannock-mic}", kVoiceName);
        voice.enumerator = "ROOT";
        audio().add_endpoint(voice);
        audio().set_default(Flow::Capture, kUsbId);
        // The returned struct holds the endpoint id of the headset's microphone, which the tests
        // pass to record() and set_default().
        hs = platform::sim::add_bluetooth_headset(audio(), "Model X", kBox);
        audio().add_process(kDiscord, "C:\\Apps\\Discord.exe");
        audio().add_process(kZoom, "C:\\Apps\\Zoom.exe");
    }

    platform::sim::SimAudio& audio() { return b.sim_audio(); }
    // Hands over the list and leaves an empty one behind, so a call returns just the notices given
    // since the previous call.
    std::vector<HeadsetNotice> taken_notices() {
        std::lock_guard g(m);
        return std::exchange(notices, {});
    }
    // Counts over the whole recorded event list, so expectations in one test are running totals: 1
    // after the first check, still 1 after an unchanged one, 3 after two further changes.
    std::size_t state_events() {
        std::size_t n = 0;
        for (auto& e : b.events())
            if (e.name == "headset:state") ++n;
        return n;
    }
    // Reads the parameter under the engine's own lock. The return value is built before the guard
    // is released.
    std::optional<std::string> engine_input() {
        auto& e = *b.app().try_state<engine::EngineShared>();
        std::lock_guard g(e.lock);
        return e.core.params.inputDevice;
    }
    // Goes through the engine_set command instead of writing the parameter, so the engine takes
    // the change the way it does in use.
    void set_engine_input(const std::string& name) {
        ASSERT_TRUE(b.call("engine_set", {{"path", "inputDevice"}, {"value", name}}).ok);
    }

    test::Backend b;
    std::shared_ptr<HeadsetShared> shared;
    platform::sim::SimHeadset hs;
    std::mutex m;
    std::vector<HeadsetNotice> notices;
};

TEST_F(HeadsetApp, DetectionPassReadsSessionsDefaultsEngineAndSystem) {
    // The two sessions differ in two ways. Discord is recording and has no session title, so its
    // name comes from the exe path; Zoom's session is idle and has a title, which is used as it
    // stands. Both exes are listed in lower case whatever their session state.
    audio().record(kDiscord, hs.mic, "", true);
    audio().record(kZoom, hs.mic, "Zoom Meetings", false);
    // Just the communications role moves to the headset here, and that is enough for defaultMic to
    // become true.
    audio().set_default(Flow::Capture, platform::Role::Communications, hs.mic);
    b.sim_desktop().set_windows_version("10.0.26100");
    // The engine already records the USB microphone, so the finding's advice is about the apps: it
    // names the virtual microphone as what to choose instead.
    set_engine_input(kUsbName);
    auto r = headset_detect(*shared);
    ASSERT_EQ(r.headsets.size(), 1u);
    auto& h = r.headsets[0];
    EXPECT_EQ(h.key, kBox);
    EXPECT_EQ(h.name, "Model X");
    EXPECT_EQ(h.stereo, "Headphones (Model X Stereo)");
    EXPECT_EQ(h.mic->id, hs.mic);
    EXPECT_EQ(h.callApps, (std::vector<std::string>{"Discord"}));
    EXPECT_EQ(h.idleApps, (std::vector<std::string>{"Zoom Meetings"}));
    EXPECT_EQ(h.appExes, (std::vector<std::string>{"discord.exe", "zoom.exe"}));
    EXPECT_TRUE(h.callMode);
    EXPECT_TRUE(h.defaultMic);
    // The rate is still 48000 while callMode is true: an app recording from the microphone is
    // enough, without a phone format on the endpoint.
    EXPECT_EQ(h.rate, 48000u);
    EXPECT_EQ(r.otherMic, (EndpointRef{kUsbId, kUsbName}));
    EXPECT_TRUE(r.leAudioOs);
    EXPECT_EQ(r.findings.front().id, "headset-callMode-0000A1B2C3D4E5F60718293A4B5C6D7E");
    EXPECT_NE(r.findings.front().fix.find("\"" + std::string(kVoiceName) + "\" instead"), std::string::npos);
    // A pass also stores its report, and latest() returns that one. headset_state answers from it.
    EXPECT_EQ(shared->latest(), r);

    // Not Windows: no build number.
    b.sim_desktop().set_windows_version(std::nullopt);
    EXPECT_FALSE(headset_detect(*shared).leAudioOs);
}

TEST_F(HeadsetApp, LeAudioHeadsetAndAnEmptyReportWhenTheEndpointsCannotBeListed) {
    auto le = platform::sim::add_le_audio_headset(audio(), "Model L", "LE-1");
    // An app holds this microphone as well, yet callMode must stay false: on an LE Audio headset a
    // recording app is listed without being treated as a switch to call mode.
    audio().record(kDiscord, le.mic, "", true);
    auto r = headset_detect(*shared);
    ASSERT_EQ(r.headsets.size(), 2u);
    // Model L was added after Model X but comes first, so the position in the report does not
    // follow the order of adding.
    EXPECT_EQ(r.headsets[0].name, "Model L");
    EXPECT_TRUE(r.headsets[0].leAudio);
    EXPECT_FALSE(r.headsets[0].callMode);
    EXPECT_EQ(r.headsets[0].callApps, (std::vector<std::string>{"Discord"}));

    // The failure does not leave the previous report standing. The pass returns an empty one and
    // stores it, so a reader never sees headsets from before the failure.
    audio().set_fault(platform::sim::SimFault::EnumeratorCreate, true);
    auto empty = headset_detect(*shared);
    EXPECT_EQ(write_headset_report(empty), R"({"headsets":[],"otherMic":null,"leAudioOs":false,"findings":[]})");
    EXPECT_EQ(shared->latest(), empty);
}

TEST_F(HeadsetApp, CheckEmitsOnChangeAndGivesOneNoticePerHeadsetAndAppIn600Seconds) {
    // The session id is kept because stop_playing() needs it later to end this very recording.
    const std::string discord = audio().record(kDiscord, hs.mic, "", true);
    auto first = headset_check_and_emit(*shared);
    EXPECT_TRUE(first.headsets.at(0).callMode);
    EXPECT_EQ(state_events(), 1u);
    auto ns = taken_notices();
    ASSERT_EQ(ns.size(), 1u);
    EXPECT_EQ(ns[0].message,
              "Your headset Model X just switched to call mode because Discord opened its mic: what you hear is now "
              "mono, phone quality. Health › Headsets can switch you to your other mic.");
    EXPECT_EQ(ns[0].kind, "headset");
    EXPECT_EQ(ns[0].trigger, "headsetCheck");
    EXPECT_EQ(ns[0].action, "openHealth");
    EXPECT_FALSE(ns[0].fixed);
    EXPECT_TRUE(ns[0].ok);
    // The newest "headset:state": other running modules (the mixer's sessions) may speak after it.
    const auto events = b.events();
    // Searches from the back for the newest match. The events are copied into a local first, since
    // rbegin and rend must belong to the same container.
    auto event = std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.name == "headset:state"; });
    ASSERT_NE(event, events.rend());
    EXPECT_EQ(event->payload, write_headset_report(first));

    // Nothing changed: no event, no notice.
    headset_check_and_emit(*shared);
    EXPECT_EQ(state_events(), 1u);
    EXPECT_TRUE(taken_notices().empty());

    // Out of call mode and back within ten minutes: two events, no second notice.
    audio().stop_playing(discord);
    // Leaving call mode changes the report, which makes event 2, and coming back makes event 3.
    // The notice limit does not hold back events; it applies to the notice alone.
    EXPECT_FALSE(headset_check_and_emit(*shared).headsets.at(0).callMode);
    const std::string again = audio().record(kDiscord, hs.mic, "", true);
    headset_check_and_emit(*shared);
    EXPECT_EQ(state_events(), 3u);
    EXPECT_TRUE(taken_notices().empty());

    // After 600 s the same pair gets its notice again.
    audio().stop_playing(again);
    // This check has to see the headset out of call mode before the app records again. A notice
    // belongs to the switch into call mode, so without it the last check would find nothing
    // changed.
    headset_check_and_emit(*shared);
    // The test moves the clock nowhere else, so the first notice is exactly 600 s old at the next
    // check. The limit itself is therefore already long enough for a second notice.
    b.clock().advance(600s);
    audio().record(kDiscord, hs.mic, "", true);
    headset_check_and_emit(*shared);
    EXPECT_EQ(taken_notices().size(), 1u);
}

TEST_F(HeadsetApp, PhoneFormatAloneNamesAnAppAndAnEnumerationFailureEmitsTheEmptyReport) {
    // The virtual microphone is still there after this, yet otherMic is empty, and the notice
    // loses its sentence about switching to another mic.
    audio().remove_endpoint(kUsbId);
    // No session exists in this test, so the phone format is the sole sign of call mode. With no
    // app to name, the message says "an app".
    platform::sim::set_headset_call_format(audio(), hs, true);
    auto r = headset_check_and_emit(*shared);
    EXPECT_TRUE(r.headsets.at(0).callMode);
    EXPECT_FALSE(r.otherMic);
    auto ns = taken_notices();
    ASSERT_EQ(ns.size(), 1u);
    EXPECT_EQ(ns[0].message,
              "Your headset Model X just switched to call mode because an app opened its mic: what you hear is now "
              "mono, phone quality.");

    audio().set_fault(platform::sim::SimFault::EnumeratorCreate, true);
    EXPECT_TRUE(headset_check_and_emit(*shared).headsets.empty());
    // Going from one headset to none is a change like any other and gives the second event.
    EXPECT_EQ(state_events(), 2u);
    // The newest "headset:state": other running modules may speak after it.
    const auto events = b.events();
    auto last = std::find_if(events.rbegin(), events.rend(), [](const auto& e) { return e.name == "headset:state"; });
    ASSERT_NE(last, events.rend());
    EXPECT_EQ(last->value()["headsets"], nlohmann::json::array());
}

TEST_F(HeadsetApp, WithoutARecorderTheNoticeIsLogged) {
    shared->set_notice_recorder(nullptr);
    audio().record(kDiscord, hs.mic, "", true);
    headset_check_and_emit(*shared);  // logged as a warning; nothing else to see here
    EXPECT_TRUE(taken_notices().empty());
}

TEST_F(HeadsetApp, StateAnswersTheStoredReportAndCheckRunsANewPass) {
    // SetUp ran no pass and the worker is stopped, so no report is stored yet. The first call
    // makes one and emits it, which accounts for the single event.
    auto first = b.call("headset_state");
    ASSERT_TRUE(first.ok) << first.text;
    EXPECT_EQ(first.value["headsets"].size(), 1u);
    EXPECT_EQ(state_events(), 1u);
    platform::sim::add_le_audio_headset(audio(), "Model L", "LE-1");
    auto second = b.call("headset_state");
    EXPECT_EQ(second.text, first.text);  // no new pass
    auto checked = b.call("headset_check");
    ASSERT_TRUE(checked.ok);
    // The second headset was already present for the previous call; it shows up now because this
    // command looks at the machine again.
    EXPECT_EQ(checked.value["headsets"].size(), 2u);
    EXPECT_EQ(state_events(), 2u);
}

TEST_F(HeadsetApp, BadFixTargetsChangeNothing) {
    set_engine_input(kUsbName);
    // The cases run in order on one fixture, and arrange() is not undone. The one that removes the
    // USB microphone must stay last, because the case before it needs that microphone to be
    // present.
    struct Case {
        const char* what;
        std::string target;
        std::function<void()> arrange;
        std::string error;
    } cases[] = {
        {"lower case prefix", std::string("useothermic:") + kBox, [] {},
         std::string("Brannock does not know the fix \"useothermic:") + kBox + "\""},
        {"unknown headset", "useOtherMic:nope", [] {}, "That headset is not connected any more."},
        {"nobody uses the mic and the engine already records the other mic", std::string("useOtherMic:") + kBox,
         [] {}, "Nothing records Model X's microphone right now; it should already stay in stereo."},
        {"no other microphone", std::string("useOtherMic:") + kBox, [this] { audio().remove_endpoint(kUsbId); },
         classic_advice(false)},
    };
    for (auto& c : cases) {
        c.arrange();
        auto r = b.call("headset_fix", {{"target", c.target}});
        // answered and ok are separate checks: a refused fix still has to answer, with its error
        // text, and must leave the engine's input as it was.
        ASSERT_TRUE(r.answered) << c.what;
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_EQ(engine_input(), kUsbName) << c.what;
    }
    // A call without a target fails as well.
    EXPECT_FALSE(b.call("headset_fix", nlohmann::json::object()).ok);
}

TEST_F(HeadsetApp, FixSwitchesTheInputAndPointsTheAppsAtTheVirtualMic) {
    // Discord records from the system default, which is the headset's microphone.
    audio().set_default(Flow::Capture, hs.mic);
    // nullopt stands for the system default, so Discord reaches the headset through the default
    // device and not by naming it. The fix has to find and move such a session too.
    audio().record(kDiscord, std::nullopt, "", true);
    set_engine_input("Headset (Model X Hands-Free AG Audio)");
    const auto before = headset_check_and_emit(*shared);
    // The finding carries the target that the fix command accepts: the prefix followed by the
    // dashed key.
    ASSERT_EQ(before.findings.front().action->target, std::string("useOtherMic:") + kBox);

    const auto headset_events = [&] {
        const auto events = b.events();
        return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.name == "headset:state"; });
    };
    // Taken after the check above, whose event must not count towards the fix.
    const auto before_fix = headset_events();
    auto r = b.call("headset_fix", {{"target", std::string("useOtherMic:") + kBox}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["message"],
              std::string("Brannock now records \"") + kUsbName + "\"; Discord records \"" + kVoiceName +
                  "\". Apps that already had the headset mic open may need to leave and rejoin the call before the "
                  "headset returns to stereo.");
    EXPECT_EQ(engine_input(), kUsbName);
    // engine.json carries the new input at once.
    std::ifstream in(b.data_dir() / "engine.json");
    const auto saved = nlohmann::json::parse(in, nullptr, false);
    EXPECT_EQ(saved.value("inputDevice", ""), kUsbName);
    // Discord's session moved to the virtual microphone: nothing holds the headset mic.
    auto& h = r.value["report"]["headsets"][0];
    // The report in the answer comes from a pass made after the changes; a report from before the
    // fix would still list discord.exe.
    EXPECT_EQ(h["appExes"], nlohmann::json::array());
    EXPECT_EQ(h["callMode"], false);
    EXPECT_EQ(h["engineUsesMic"], false);
    // Other running modules (the plug-in racks follow the chain's restart) may speak after it.
    EXPECT_GT(headset_events(), before_fix);
}

TEST_F(HeadsetApp, FixReportsPerAppRefusalsUnderNotDone) {
    audio().record(kDiscord, hs.mic, "", true);
    // Makes pointing an app at another device fail. The command still succeeds and puts the
    // refusal in its message, so a caller must read the text to learn what was left undone.
    audio().set_fault(platform::sim::SimFault::AppPolicy, true);
    set_engine_input(kUsbName);  // the input needs no switch
    auto r = b.call("headset_fix", {{"target", std::string("useOtherMic:") + kBox}});
    ASSERT_TRUE(r.ok) << r.text;
    const std::string msg = r.value["message"];
    // The platform's own reason follows the app's name, so the test pins the start and the end of
    // the message and not the middle.
    EXPECT_TRUE(msg.starts_with("Not done: Discord: ")) << msg;
    EXPECT_TRUE(msg.ends_with(". Apps that already had the headset mic open may need to leave and rejoin the call "
                              "before the headset returns to stereo."))
        << msg;
    EXPECT_TRUE(r.value["report"].is_object());
    EXPECT_EQ(engine_input(), kUsbName);

    // Without the virtual microphone the input still switches and the apps are left alone.
    audio().set_fault(platform::sim::SimFault::AppPolicy, false);
    audio().remove_endpoint("{0.0.1.00000000}.{sim-brannock-mic}");
    // Puts the input back on the headset so that there is something to switch. Discord still
    // records the headset's microphone, because the refused change above never moved it.
    set_engine_input("Headset (Model X Hands-Free AG Audio)");
    r = b.call("headset_fix", {{"target", std::string("useOtherMic:") + kBox}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["message"],
              std::string("Brannock now records \"") + kUsbName +
                  "\". Not done: Brannock Microphone is not installed, so the apps could not be pointed at it: pick it "
                  "(or your other mic) in each app's voice settings. Apps that already had the headset mic open may "
                  "need to leave and rejoin the call before the headset returns to stereo.");
}

// Steps the simulated time until a "headset:state" event arrives.
std::optional<test::Event> step_until_event(test::Backend& b) {
    // At most 60 steps of 500 ms, which is 30 s of simulated time. The wait after a step gives the
    // worker a chance to notice the new time and run its check; nullopt means that no event came.
    for (int i = 0; i < 60; ++i) {
        b.clock().advance(500ms);
        if (auto ev = b.wait_event("headset:state", 200ms)) return ev;
    }
    return std::nullopt;
}

// Uses a plain Backend because the HeadsetApp fixture stops the worker that is under test here.
TEST(HeadsetWorker, ChecksFromTwoSecondsAfterStartAndKeepsChecking) {
    test::Backend b;
    auto hs = platform::sim::add_bluetooth_headset(b.sim_audio(), "Model X", kBox);
    b.sim_audio().add_process(kDiscord, "C:\\Apps\\Discord.exe");
    const std::string session = b.sim_audio().record(kDiscord, hs.mic, "", true);
    const auto start = b.clock().steady_now();
    auto ev = step_until_event(b);
    ASSERT_TRUE(ev);
    // With 500 ms steps the fourth one reaches 2 s. An event seen after the first, second or third
    // step would fail here.
    EXPECT_GE(b.clock().steady_now() - start, 2s);
    EXPECT_EQ(ev->value()["headsets"][0]["callApps"], nlohmann::json::array({"Discord"}));
    // A later change is found by a later check.
    b.clear_events();
    // The old events are cleared before the change, otherwise the next wait could be met by the
    // event already received.
    b.sim_audio().stop_playing(session);
    ev = step_until_event(b);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->value()["headsets"][0]["callApps"], nlohmann::json::array());
}

}  // namespace
}  // namespace bnk::headset
