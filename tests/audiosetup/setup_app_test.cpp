// The audio set-up on the simulated machine, through its commands: paths and fixes,
// the speakers default and its journal, the naming of the cables, the set-up meter, and
// what a start does: the put-back after an unclean exit and the first-start migration.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <thread>

#include "audiosetup/mod.hpp"
#include "audiosetup/speakers.hpp"
#include "audiosetup/store.hpp"
#include "engine/params/params_file.hpp"
#include "harness.hpp"
#include "lib/startup.hpp"
#include "shell/app.hpp"
#include "shell/invoke.hpp"
#include "platform/elevation.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/sim_policy_faults.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"
#include "support/idle_wait.hpp"
#include "support/log_capture.hpp"

namespace bnk::audiosetup {
namespace {

using json = nlohmann::json;
using platform::Flow;
using platform::Role;
using platform::sim::SimEndpointSetup;

// In these ids the part before the dot tells the direction: the outputs here start with
// {0.0.0.00000000} and the microphones with {0.0.1.00000000}. The cable has one of each, so its
// two ends are two separate endpoints.
constexpr const char* kPhones = "{0.0.0.00000000}.{phones}";
constexpr const char* kSpeakers = "{0.0.0.00000000}.{bnk-speakers}";
constexpr const char* kCableOut = "{0.0.1.00000000}.{cable-out}";
constexpr const char* kCableIn = "{0.0.0.00000000}.{cable-in}";

// A machine with one real microphone, one real headset, the Brannock speakers and both ends of a
// virtual cable, with the headset as the default output. The backend is a member, so it is already
// built when the constructor body adds the devices. A test that needs more devices adds them
// itself.
class AudioSetupApp : public ::testing::Test {
protected:
    AudioSetupApp() {
        auto& a = be.sim_audio();
        a.add_endpoint(SimEndpointSetup::microphone("{0.0.1.00000000}.{mic}", "Microphone (USB Audio Device)"));
        a.add_endpoint(SimEndpointSetup::headphones(kPhones, "Headphones (USB Headset)"));
        auto spk = SimEndpointSetup::speakers(kSpeakers, "Brannock Speakers (Brannock Virtual Audio)");
        a.add_endpoint(spk);
        auto out = SimEndpointSetup::microphone(kCableOut, "CABLE Output (VB-Audio Virtual Cable)");
        // Set by hand, so that both ends of the cable carry the same driver name and differ only
        // in id, direction and label.
        out.interface_name = "VB-Audio Virtual Cable";
        a.add_endpoint(out);
        auto in = SimEndpointSetup::speakers(kCableIn, "CABLE Input (VB-Audio Virtual Cable)");
        in.interface_name = "VB-Audio Virtual Cable";
        a.add_endpoint(in);
        a.set_default(Flow::Render, kPhones);
    }

    // Asks the simulated machine itself and not the backend, so a test sees what was really
    // switched. A failed lookup and a role without a default both come back as nullopt.
    std::optional<std::string> default_id(Role role) {
        auto en = be.sim_audio().create_enumerator();
        auto d = (*en)->default_endpoint(Flow::Render, role);
        if (!d || !*d) return std::nullopt;
        return *(*d)->id();
    }

    // Reads the state through the command, as a page would. The check is an EXPECT because gtest's
    // ASSERT macros return without a value and cannot stand in a function that returns json.
    json state() {
        auto r = be.call("audio_setup_state");
        EXPECT_TRUE(r.ok) << r.text;
        return r.value;
    }

    test::Backend be;
};

// A refusal either goes only to the caller or is also kept in the state's "error" field. Each case
// says which of the two it is, and the sentence must match in full.
TEST_F(AudioSetupApp, WrongInputGetsItsSentenceAndOnlyFinishedStepsStoreIt) {
    struct Case {
        const char* command;
        // The json library turns a braced list of pairs that start with a string into an object:
        // {{"path", "mic"}, {"value", ""}} is {"path":"mic","value":""}.
        json args;
        std::string error;
        bool stored;
    };
    // Names match by exact case, so "Mic" and "Tone" are unknown while mic and tone are not.
    // Values are checked by type: the string "true" is not a boolean. A route takes null as a
    // value, so route.volume with null is refused for its feature name alone.
    const Case cases[] = {
        {"audio_setup_set", {{"path", "Mic"}, {"value", "x"}},
         "Unknown audio setup path \"Mic\" (mic, headphones, alsoDefault, speakersMode, speakersDefault, route.monitor, "
         "route.speakers, route.mixer)",
         true},
        {"audio_setup_set", {{"path", "alsoDefault"}, {"value", "true"}}, "alsoDefault needs true or false", false},
        {"audio_setup_set", {{"path", "mic"}, {"value", ""}}, "mic needs a microphone name", false},
        {"audio_setup_set", {{"path", "route.volume"}, {"value", nullptr}},
         "Unknown feature in route.volume (monitor, speakers, mixer)", false},
        {"audio_setup_set", {{"path", "route.speakers"}, {"value", 3}}, "route.speakers needs a device name or null", true},
        {"audio_setup_set", {{"path", "headphones"}, {"value", "CABLE Input (VB-Audio Virtual Cable)"}},
         "\"Brannock Mic feed\" is a virtual cable, not something you can hear. Pick your headphones or speakers.",
         true},
        {"audio_setup_fix", {{"action", "startMic2"}}, "Unknown fix \"startMic2\"", true},
        {"audio_setup_test", {{"step", "Tone"}}, "Unknown test \"Tone\" (tone, voice)", false},
        {"audio_setup_test", {{"step", "tone"}, {"device", "Microphone (USB Audio Device)"}},
         "No output called \"Microphone (USB Audio Device)\" is plugged in.", false},
    };
    for (const auto& c : cases) {
        // Without this reset the error stored by one case would still be there for the next: "Mic"
        // stores its sentence, and the alsoDefault case after it expects null.
        be.call("audio_setup_fix", {{"action", "followAll"}});  // a step that succeeds clears the error
        auto r = be.call(c.command, c.args);
        ASSERT_FALSE(r.ok) << c.args.dump();
        EXPECT_EQ(r.error(), c.error);
        // The error is read by a second command, so this checks what was kept and not merely what
        // the refused call answered.
        EXPECT_EQ(state()["error"], c.stored ? json(c.error) : json(nullptr)) << c.args.dump();
    }
    // The state keeps its full shape after all these refusals.
    const json s = state();
    EXPECT_EQ(s["rows"].size(), 4u);
    EXPECT_EQ(s["summary"].size(), 4u);
    EXPECT_EQ(s["follow"].size(), 3u);
}

// A successful set or fix answers with the whole new state, so the checks read the reply and need
// no second call.
TEST_F(AudioSetupApp, HeadphonesAndTheMicAreChosenByPathAndFix) {
    // The value here is an endpoint id, while other tests pass the device's name; the path takes
    // either.
    auto r = be.call("audio_setup_set", {{"path", "headphones"}, {"value", kPhones}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["listen"]["id"], kPhones);
    EXPECT_TRUE(r.value["listen"]["present"]);
    EXPECT_EQ(r.value["rows"]["headphones"]["status"], "ok");
    EXPECT_THAT(r.value["notes"].get<std::vector<std::string>>(),
                ::testing::Contains("Everything now plays in \"Headphones (USB Headset)\"."));

    // The machine has two capture endpoints, the USB microphone and the cable's output. The fix
    // must choose the real one. With a microphone chosen, the row's next fix is to start the
    // chain.
    r = be.call("audio_setup_fix", {{"action", "pickMic"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["micDevice"], "Microphone (USB Audio Device)");
    EXPECT_EQ(r.value["rows"]["mic"]["fix"]["action"], "startMic");

    // This action is known, unlike "startMic2" above, but it still fails: its answer tells the
    // user what to do.
    r = be.call("audio_setup_fix", {{"action", "installCable"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "Brannock adds Brannock Mic and Brannock Speakers to the sound server when it starts: start "
                         "Brannock again to bring them back.");
}

// Every command that picks where the user listens or what the chain records refuses a
// device of Brannock's own, in a sentence, and changes nothing: a page's list is not the
// only way in. A real device is still taken.
TEST_F(AudioSetupApp, PicksOfWhereYouListenOrTalkRefuseBrannocksOwnDevices) {
    // The fixture has the Brannock speakers but not the two microphone endpoints, so they are
    // added here. Together with the cable this gives both kinds of refusal: "one of Brannock's own
    // devices" and "a virtual cable".
    auto& a = be.sim_audio();
    a.add_endpoint(SimEndpointSetup::microphone("{0.0.1.00000000}.{own-mic}", "Brannock Microphone (Brannock Virtual Audio)"));
    a.add_endpoint(SimEndpointSetup::speakers("{0.0.0.00000000}.{own-feed}", "Brannock Microphone (Input) (Brannock Virtual Audio)"));
    const std::string speakers = "Brannock Speakers (Brannock Virtual Audio)";
    const std::string hear = "\"Brannock Speakers\" is one of Brannock's own devices, not something you can hear. Pick your "
                             "headphones or speakers.";
    const std::string talk = "\"Brannock Mic\" is one of Brannock's own devices, not a microphone you talk into. Pick your "
                             "microphone.";
    // The mixer answers once it has published its first state; on a busy machine that is
    // after the test has begun.
    ASSERT_TRUE(be.wait_event("mixer:state", std::chrono::seconds(30)));
    ASSERT_TRUE(be.call("mixer_state").ok);
    // Real devices are chosen first, so the comparison at the end has something to lose: a refused
    // command that cleared or replaced a choice would show up.
    ASSERT_TRUE(be.call("engine_set", {{"path", "inputDevice"}, {"value", "Microphone (USB Audio Device)"}}).ok);
    ASSERT_TRUE(be.call("output_set", {{"path", "outputDevice"}, {"value", "Headphones (USB Headset)"}}).ok);
    struct Case {
        const char* command;
        json args;
        std::string error;
    };
    // The same rule is tried at each module's own command, some by id and some by name. The
    // direction decides the sentence: an output is "not something you can hear", an input is "not
    // a microphone you talk into". The quoted name is the short product name, not the full
    // endpoint name that was passed in.
    const Case cases[] = {
        {"mixer_select_output", {{"id", kSpeakers}}, hear},
        {"mixer_select_output", {{"id", "{0.0.0.00000000}.{own-feed}"}},
         "\"Brannock Mic feed\" is one of Brannock's own devices, not something you can hear. Pick your headphones or speakers."},
        {"engine_set", {{"path", "monitorDevice"}, {"value", speakers}}, hear},
        {"engine_set", {{"path", "inputDevice"}, {"value", "Brannock Microphone (Brannock Virtual Audio)"}}, talk},
        {"engine_set", {{"path", "inputDevice"}, {"value", "CABLE Output (VB-Audio Virtual Cable)"}},
         "\"Brannock Mic\" is a virtual cable, not a microphone you talk into. Pick your microphone."},
        {"output_set", {{"path", "outputDevice"}, {"value", "Brannock Microphone (Input) (Brannock Virtual Audio)"}},
         "\"Brannock Mic feed\" is one of Brannock's own devices, not something you can hear. Pick your headphones or speakers."},
        {"audio_setup_set", {{"path", "headphones"}, {"value", kSpeakers}}, hear},
        {"audio_setup_set", {{"path", "route.monitor"}, {"value", speakers}}, hear},
        {"audio_setup_set", {{"path", "route.mixer"}, {"value", speakers}}, hear},
        {"audio_setup_set", {{"path", "mic"}, {"value", "Brannock Microphone (Brannock Virtual Audio)"}}, talk},
    };
    // Gathers the five choices from the commands of the modules that hold them, in one array, so
    // that a single comparison covers every module the cases above try to change.
    auto chosen = [&] {
        const json e = be.call("engine_params").value, o = be.call("output_params").value, m = be.call("mixer_state").value;
        return json{e["inputDevice"], e["monitorDevice"], o["outputDevice"], m["output"], state()["listen"]};
    };
    const json before = chosen();
    for (const auto& c : cases) {
        auto r = be.call(c.command, c.args);
        ASSERT_FALSE(r.ok) << c.command << " " << c.args.dump();
        EXPECT_EQ(r.error(), c.error) << c.command << " " << c.args.dump();
    }
    // Compared once after all the cases, so a change made by any one of them is caught here.
    EXPECT_EQ(chosen(), before);
    // The counterpart of the refusals: the same commands accept the real headphones, so the rule
    // does not simply block every pick.
    auto r = be.call("mixer_select_output", {{"id", kPhones}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["output"], kPhones);
    ASSERT_TRUE(be.call("engine_set", {{"path", "monitorDevice"}, {"value", "Headphones (USB Headset)"}}).ok);
}

// A first start picks what the user listens on: a headset or headphones before the
// default speakers, and hearing yourself never starts on speakers, where the voice
// would come straight back through the microphone.
TEST(AudioSetupFirstStart, HeadphonesBeforeSpeakersAndNoVoiceOnSpeakers) {
    struct Case {
        const char* what;
        // Adds the headset next to the speakers. The speakers stay the system default in every
        // case, so the first case shows that a headset wins over the default.
        bool headset;
        std::uint32_t form_factor;  // of the default output
        std::string listens_on;
        std::string sidetone;
    } cases[] = {
        {"a headset beside the default speakers", true, platform::form_factor::Speakers, "Headphones (USB Headset)",
         "processed"},
        {"speakers only", false, platform::form_factor::Speakers, "Speakers (Realtek(R) Audio)", "off"},
        // Many outputs do not say what they are: without headphones the voice stays out too.
        {"an output of no known kind only", false, platform::form_factor::Unknown, "Speakers (Realtek(R) Audio)", "off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh backend for each case, because the migration writes to the settings and the
        // engine parameters and would otherwise colour the next case.
        test::Backend be;
        auto& a = be.sim_audio();
        a.add_endpoint(SimEndpointSetup::microphone("{0.0.1.00000000}.{mic}", "Microphone (USB Audio Device)"));
        auto speakers = SimEndpointSetup::speakers("{0.0.0.00000000}.{spk}", "Speakers (Realtek(R) Audio)");
        speakers.form_factor = c.form_factor;
        a.add_endpoint(speakers);
        if (c.headset) {
            auto h = SimEndpointSetup::headphones(kPhones, "Headphones (USB Headset)");
            h.form_factor = platform::form_factor::Headset;
            a.add_endpoint(h);
        }
        a.set_default(Flow::Render, "{0.0.0.00000000}.{spk}");
        auto shared = be.app().try_state<AudioSetupShared>();
        ASSERT_TRUE(shared);
        // Called directly on the module's shared state once the devices are in place, so the
        // migration sees exactly this case's machine.
        first_start_migration(*shared);
        const json s = be.call("audio_setup_state").value;
        EXPECT_EQ(s["listen"]["name"], c.listens_on);
        EXPECT_EQ(be.call("engine_params").value["sidetone"]["mode"], c.sidetone);
        const auto notes = s["notes"].get<std::vector<std::string>>();
        // The user is told exactly once when the voice is kept out, and not at all when it stays
        // on.
        EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                                [](const std::string& n) { return n.starts_with("Hearing yourself is off"); }),
                  c.sidetone == "off" ? 1 : 0);
        // Picking the speakers by hand later keeps the voice out of them too.
        if (c.headset) {
            // Only the headset case began with "processed", so only there does this pick have
            // something to switch off.
            ASSERT_TRUE(be.call("audio_setup_set", {{"path", "headphones"}, {"value", "{0.0.0.00000000}.{spk}"}}).ok);
            EXPECT_EQ(be.call("engine_params").value["sidetone"]["mode"], "off");
        }
    }
}

// A settings.json that lost its audioSetupVersion, with headphones that are none or do
// not read: the first-start migration picks headphones again, but what the file keeps on
// its own device stays, and a value the reader drops is named in its warning.
TEST(AudioSetupFirstStart, WhatTheFileKeepsOnItsOwnDeviceStays) {
    struct Case {
        const char* device;
        // Whether the reader's warning names listenDevice. A null is a proper way to say "none"
        // and passes silently; the other values have the wrong shape and are dropped with a
        // warning.
        bool named;
    } cases[] = {{"null", false}, {"[]", true}, {"{}", true}, {"5", true}, {"\"Desk\"", true}, {"true", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        test::Backend be;
        auto& a = be.sim_audio();
        a.add_endpoint(SimEndpointSetup::headphones(kPhones, "Headphones (USB Headset)"));
        a.set_default(Flow::Render, kPhones);
        test::capture_logs();
        const auto file = be.home() / "settings.json";
        // The file leaves audioSetupVersion out, which is what makes the migration run again. The
        // overrides are valid, and must come through whatever listenDevice holds.
        std::ofstream(file) << R"({"listenDevice": )" << c.device << R"(, "listenOverrides": ["mixer", "monitor"]})";
        const settings::Settings read = settings::read_settings_file(file);
        const auto named = test::logged_starting(file.string() + ": kept the rest of the file but dropped unreadable entries: listenDevice");
        EXPECT_EQ(named.size(), c.named ? 1u : 0u);
        auto shared = be.app().try_state<AudioSetupShared>();
        ASSERT_TRUE(shared);
        // The backend was built before this file was written, so the settings read from it are put
        // into the live store by hand before the migration runs.
        ASSERT_TRUE(settings::change_settings(*shared->settings, [&](settings::Settings& x) { x = read; }));
        first_start_migration(*shared);
        const settings::Settings after = shared->settings->snapshot();
        // The migration fills in the missing headphones and sets the version, but the list of
        // features kept on their own device has the same entries in the same order as in the file.
        EXPECT_EQ(after.listenOverrides, (std::vector<std::string>{"mixer", "monitor"}));
        ASSERT_TRUE(after.listenDevice);
        EXPECT_EQ(after.listenDevice->id, kPhones);
        EXPECT_EQ(after.audioSetupVersion, 1u);
    }
}

// Takes the switch through its whole life on one backend: made, taken back, half refused, and put
// back as after a crash. Each part starts from the outputs and the journal that the part before it
// left behind.
TEST_F(AudioSetupApp, SpeakersDefaultSwitchesAllRolesAndPutsTheOldOneBack) {
    ASSERT_TRUE(be.call("audio_setup_set", {{"path", "headphones"}, {"value", kPhones}}).ok);
    // The evaluation as the worker runs it, with the chain counted as running.
    auto s = audiosetup_shared();
    ASSERT_TRUE(s);
    settings::change_settings(*s->settings, [](settings::Settings& x) {
        x.speakersMode = true;
        x.speakersMakeDefault = true;
    });
    // The second argument says whether the chain runs. The switch needs it as well as the two
    // settings above: the same call with false further down puts the headphones back.
    apply_speakers_default(*s, true, false);
    for (auto role : {Role::Console, Role::Multimedia, Role::Communications}) EXPECT_EQ(default_id(role), kSpeakers);
    Journal j = read_speakers_journal(be.data_dir() / "speakers-default.json");
    EXPECT_TRUE(j.switched);
    EXPECT_EQ(j.speakersId, kSpeakers);
    // The device to go back to and the device that was the default before are separate entries.
    // Here the headphones are both the chosen device and the old default, so the two ids are the
    // same.
    EXPECT_EQ(j.backId, kPhones);
    EXPECT_EQ(j.previousId, kPhones);
    EXPECT_TRUE(speakers_switched());

    // The chain stopped: the headphones come back and the journal says so.
    apply_speakers_default(*s, false, false);
    // Every role is checked, because each has its own default and a put-back that forgot one would
    // leave some apps playing into the Brannock speakers.
    for (auto role : {Role::Console, Role::Multimedia, Role::Communications}) EXPECT_EQ(default_id(role), kPhones);
    EXPECT_FALSE(read_speakers_journal(be.data_dir() / "speakers-default.json").switched);
    EXPECT_THAT(state()["notes"].get<std::vector<std::string>>(),
                ::testing::Contains("The system default output is \"Headphones (USB Headset)\" again, so you keep "
                                    "hearing your apps."));

    // A refused role: the error is stored and the earlier role stays switched.
    platform::sim::refuse_default_role(be.sim_audio(), Role::Multimedia, true);
    apply_speakers_default(*s, true, false);
    // The roles are switched one after another, Console before Multimedia. When the second is
    // refused the first is not rolled back, so the machine is left with different outputs for
    // different roles.
    EXPECT_EQ(default_id(Role::Console), kSpeakers);
    EXPECT_EQ(default_id(Role::Multimedia), kPhones);
    EXPECT_THAT(state()["error"].get<std::string>(),
                ::testing::StartsWith("Could not make \"Brannock Speakers (Brannock Virtual Audio)\" the multimedia output: "));
    // Lifted again, or the put-back below would be refused for this role too.
    platform::sim::refuse_default_role(be.sim_audio(), Role::Multimedia, false);

    // A start after a crash puts it back without any module state.
    be.sim_audio().set_default(Flow::Render, kSpeakers);
    // Takes only the audio system, not the module's shared state, so it can run before the module
    // exists. A message comes back when an output was put back.
    auto msg = restore_speakers_default(be.sim_audio());
    ASSERT_TRUE(msg);
    EXPECT_EQ(default_id(Role::Console), kPhones);
}

// Follows the names through a cancelled prompt, a step without rights, a success, a repeat, a
// refused restore and a full restore. The order matters: the originals recorded by the successful
// naming are what the restores work from.
TEST_F(AudioSetupApp, NamingRecordsOriginalsAndRestoringPutsThemBack) {
    auto shared = audiosetup_shared();
    ASSERT_TRUE(shared);
    auto& elevation = *platform::sim_elevation(shared->platform);
    elevation.set_process_elevated(true);

    elevation.set_answer(platform::SimElevation::Answer::Cancel);
    auto r = be.call("audio_setup_name_devices");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "The administrator prompt was cancelled; nothing was changed.");
    // Nothing was renamed, so there must be no file of originals either; one would offer a restore
    // for names that never changed.
    EXPECT_FALSE(std::filesystem::exists(be.data_dir() / "device-names.json"));

    // Here the prompt does not fail, but the step runs without administrator rights. That has a
    // different sentence from the cancelled prompt, although neither renames anything.
    elevation.set_answer(platform::SimElevation::Answer::RunUnelevated);
    r = be.call("audio_setup_name_devices");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "The system did not give the naming step administrator rights; nothing was renamed.");

    elevation.set_answer(platform::SimElevation::Answer::Accept);
    r = be.call("audio_setup_name_devices");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_TRUE(r.value["names"]["pending"].empty());
    EXPECT_TRUE(r.value["names"]["canRestore"]);
    NameStore store = lenient_load_device_names(be.data_dir() / "device-names.json");
    // One entry for each end of the cable. Only the label is stored, without the driver name in
    // brackets: "CABLE Output (VB-Audio Virtual Cable)" is kept as "CABLE Output".
    ASSERT_EQ(store.originals.size(), 2u);
    EXPECT_EQ(store.originals[0].original, "CABLE Output");
    EXPECT_EQ(store.originals[0].ours, "Brannock Mic");

    // Naming twice is harmless: with nothing pending the command succeeds and only adds a note.
    r = be.call("audio_setup_name_devices");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["notes"].back(), "The Brannock devices already have their names.");

    // One restore refused by the machine: the entries stay for a later try.
    platform::sim::refuse_renames(be.sim_audio(), true);
    r = be.call("audio_setup_restore_names");
    ASSERT_FALSE(r.ok);
    EXPECT_THAT(r.error(), ::testing::StartsWith("Some names did not go back: \"Brannock Mic\": The sound system refused the new name: "));
    // The originals are the only record of the old names, so a failed restore must not drop them.
    EXPECT_EQ(lenient_load_device_names(be.data_dir() / "device-names.json").originals.size(), 2u);
    platform::sim::refuse_renames(be.sim_audio(), false);

    r = be.call("audio_setup_restore_names");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_FALSE(r.value["names"]["canRestore"]);
    // Back under their cable names, both ends count as waiting to be named again, so the user can
    // repeat the naming.
    EXPECT_EQ(r.value["names"]["pending"].size(), 2u);
    EXPECT_TRUE(lenient_load_device_names(be.data_dir() / "device-names.json").originals.empty());
}

// While the mic chain runs its meters answer "do we hear you": the state says so at
// once (a fresh "audiosetup:state" follows the first loud meter), and so do the rows.
// The chain's output counts for Brannock Mic only when it plays into Brannock Mic's feed.
TEST_F(AudioSetupApp, TheChainsMetersTellTheRowsAVoiceIsHeard) {
    ASSERT_TRUE(be.call("engine_set", {{"path", "inputDevice"}, {"value", "Microphone (USB Audio Device)"}}).ok);
    EXPECT_EQ(state()["heard"], (json{{"mic", false}, {"bnkMic", false}, {"micClipping", false}}));
    // Waits for a state event that fits, looking only at events from index seen onwards, so an
    // older state cannot answer for a new meter. If several fit, the last one wins. After ten
    // seconds the check fails and a null value comes back.
    auto next_state = [&](std::size_t seen, const std::function<bool(const json&)>& want) {
        json got;
        EXPECT_TRUE(test::eventually(
            [&] {
                const auto events = be.events();
                for (std::size_t i = seen; i < events.size(); ++i)
                    if (events[i].name == "audiosetup:state" && want(events[i].value())) got = events[i].value();
                return got.is_object();
            },
            std::chrono::seconds(10)));
        return got;
    };
    const char* loud = R"({"peakIn":-18.5,"rmsIn":-24.0,"peakOut":-12.0,"rmsOut":-20.0})";
    // The count is taken before the meter is sent; taken afterwards, it could already include the
    // state event the test waits for.
    std::size_t seen = be.events().size();
    be.app().emit("engine:meters", loud);
    json got = next_state(seen, [](const json& v) { return v["heard"]["mic"] == true; });
    // The output peak of -12 is loud enough, but it says nothing about Brannock Mic while the
    // chain plays into another device.
    EXPECT_EQ(got["heard"]["bnkMic"], false);  // the chain plays elsewhere
    EXPECT_EQ(got["levels"]["mic"], -18.5);
    const auto& checks = got["rows"]["mic"]["checks"];
    const auto hear = std::find_if(checks.begin(), checks.end(), [](const json& c) { return c["label"] == "We can hear you"; });
    ASSERT_NE(hear, checks.end());
    EXPECT_EQ((*hear)["ok"], true);

    // The cable's input is the feed of Brannock Mic on this machine, so the same meter as before
    // now counts for both microphones.
    ASSERT_TRUE(be.call("engine_set", {{"path", "outputDevice"}, {"value", "CABLE Input (VB-Audio Virtual Cable)"}}).ok);
    seen = be.events().size();
    be.app().emit("engine:meters", loud);
    got = next_state(seen, [](const json& v) { return v["heard"]["bnkMic"] == true; });
    EXPECT_EQ(got["levels"]["bnkMic"], -12.0);
    // A quiet meter keeps the voice heard for its few seconds.
    be.app().emit("engine:meters", R"({"peakIn":-90.0,"peakOut":-90.0})");
    // Asked for by command and not awaited as an event, because nothing is meant to change here.
    EXPECT_EQ(state()["heard"]["mic"], true);

    // A voice at full scale is heard, but clipping: no tick, and the state says so at once.
    seen = be.events().size();
    be.app().emit("engine:meters", R"({"peakIn":0.0,"peakOut":-1.0})");
    got = next_state(seen, [](const json& v) { return v["heard"]["micClipping"] == true; });
    EXPECT_EQ(got["rows"]["mic"]["status"], "warn");
    // The third check of the row changes its label and loses its tick, although the voice counts
    // as heard: clipping turns the row to "warn".
    EXPECT_EQ(got["rows"]["mic"]["checks"][2], (json{{"label", "We can hear you, but it clips"}, {"ok", false}}));
}

TEST_F(AudioSetupApp, TheMeterSendsBothMicsLevelsUntilItIsSwitchedOff) {
    auto& a = be.sim_audio();
    // Half of full scale is 20 * log10(0.5), about -6 dB, and the 0.1 below is -20 dB. The two
    // levels lie far apart, so swapped microphones would be noticed.
    a.set_source("{0.0.1.00000000}.{mic}", platform::sim::sine_source(440.0, 0.5f));
    a.set_source(kCableOut, platform::sim::sine_source(440.0, 0.1f));
    ASSERT_TRUE(be.call("engine_set", {{"path", "inputDevice"}, {"value", "Microphone (USB Audio Device)"}}).ok);
    ASSERT_TRUE(be.call("audio_setup_meter", {{"on", true}}).ok);
    // Device time drives the captures and the meter's 100 ms pace.
    // The meter's thread follows in its own (real) time.
    auto run_until = [&](const std::function<bool()>& done) {
        return test::eventually(
            [&] {
                if (done()) return true;
                for (int i = 0; i < 10; ++i) a.advance(std::chrono::milliseconds(10));
                return false;
            },
            std::chrono::seconds(30));
    };
    // The newest level event, or null when none has come yet. Callers must check for an object
    // before they read a field.
    auto last_level = [&]() -> json {
        json out;
        for (const auto& e : be.events())
            if (e.name == "audiosetup:level") out = e.value();
        return out;
    };
    // The limits lie 1 dB below the expected -6 and -20, so the wait ends only when both levels
    // have settled. The type checks come first because a level may still be missing or null.
    ASSERT_TRUE(run_until([&] {
        const json l = last_level();
        return l.is_object() && l["mic"].is_number() && l["bnkMic"].is_number() && l["mic"].get<float>() > -7.0f &&
               l["bnkMic"].get<float>() > -21.0f;
    })) << last_level().dump();
    const json l = last_level();
    EXPECT_NEAR(l["mic"].get<float>(), -6.0f, 0.5f);
    EXPECT_NEAR(l["bnkMic"].get<float>(), -20.0f, 0.5f);
    EXPECT_EQ(state()["levels"], l);

    // Off: the meter's thread ends and no level follows.
    ASSERT_TRUE(be.call("audio_setup_meter", {{"on", false}}).ok);
    auto s = audiosetup_shared();
    // The command only asks the meter to stop; its thread may still be busy. The flag is read
    // under the meter's mutex, and time keeps advancing so that a thread waiting for audio can
    // finish.
    ASSERT_TRUE(run_until([&] {
        std::lock_guard g(s->meter_m);
        return !s->meter.running;
    }));
    // Cleared only once the thread has ended, or a last level sent in between would count as sent
    // after the stop. The loop below then covers one second of device time, ten of the meter's 100
    // ms periods.
    be.clear_events();
    for (int i = 0; i < 100; ++i) a.advance(std::chrono::milliseconds(10));
    EXPECT_TRUE(last_level().is_null());
    EXPECT_FALSE(be.call("audio_setup_meter", {{"on", "yes"}}).ok);
}

// A program start on a prepared data folder, the way the program starts.
class AudioSetupStart : public ::testing::Test {
protected:
    // Prepares the folder and the machine but starts nothing, so a test can first write the files
    // that the start should find.
    AudioSetupStart() {
        std::filesystem::create_directories(dir);
        auto& a = plat->sim_audio();
        a.add_endpoint(SimEndpointSetup::microphone("{0.0.1.00000000}.{mic}", "Microphone (USB Audio Device)"));
        a.add_endpoint(SimEndpointSetup::headphones(kPhones, "Headphones (USB Headset)"));
        a.add_endpoint(SimEndpointSetup::speakers(kSpeakers, "Brannock Speakers (Brannock Virtual Audio)"));
        a.set_default(Flow::Render, kPhones);
    }
    // Starts a backend on the fixture's own platform object. The object outlives each run, so a
    // second start meets the same devices and the same default output, as a restarted program
    // would.
    void start() {
        lib::StartOptions o;
        o.platform = plat;
        be = lib::start_backend(std::move(o));
        be.app->run_setup_hook();
    }
    // Does nothing when no backend runs, so the destructor can call it whether or not the test
    // already stopped its own.
    void stop() {
        if (be.app) lib::stop_backend(be);
        be = {};
    }
    ~AudioSetupStart() override { stop(); }
    std::optional<std::string> default_render() {
        auto en = plat->sim_audio().create_enumerator();
        auto d = (*en)->default_endpoint(Flow::Render, Role::Console);
        if (!d || !*d) return std::nullopt;
        return *(*d)->id();
    }
    json call(const std::string& cmd, json args = json::object()) {
        // Shared between the caller and the reply, because a reply may arrive after the wait below
        // has given up; the copy in the callback keeps the mutex and the slot alive until then.
        struct Slot {
            std::mutex m;
            std::condition_variable cv;
            std::optional<shell::Outcome> outcome;
        };
        auto slot = std::make_shared<Slot>();
        shell::Reply reply(cmd, [slot](shell::Outcome o) {
            {
                std::lock_guard g(slot->m);
                slot->outcome = std::move(o);
            }
            slot->cv.notify_all();
        });
        be.app->invoke(shell::InvokeRequest(cmd, "main", std::move(args), std::move(reply)));
        std::unique_lock lk(slot->m);
        // Gives null after 20 seconds without an answer. An answer that is not JSON gives a
        // discarded value instead of an exception.
        if (!slot->cv.wait_for(lk, std::chrono::seconds(20), [&] { return slot->outcome.has_value(); })) return nullptr;
        return json::parse(slot->outcome->json, nullptr, false);
    }

    // The order of these members matters: they are built from top to bottom, and both the guard
    // and the folder path need the temporary home. They are destroyed in reverse, so the backend
    // goes before the folder it uses.
    test::TempDir home;
    test::HomeGuard guard{home.path()};
    std::filesystem::path dir = home.path() / ".config" / "Brannock";
    std::shared_ptr<platform::sim::SimPlatform> plat = std::make_shared<platform::sim::SimPlatform>(true);
    lib::Backend be;
};

TEST_F(AudioSetupStart, AStartAfterAnUncleanExitPutsTheOutputBackAndSaysSo) {
    // The last run switched the output to Brannock Speakers and never put it back.
    Journal j;
    // Both halves of an unclean exit are set up before the start: a journal that says "switched"
    // and a machine whose default is still the Brannock speakers.
    j.switched = true;
    j.speakersId = kSpeakers;
    j.backId = kPhones;
    j.backName = "Headphones (USB Headset)";
    j.previousId = kPhones;
    j.previousName = "Headphones (USB Headset)";
    j.at = "2026-01-01T10:00:00Z";
    ASSERT_TRUE(write_speakers_journal(dir / "speakers-default.json", j));
    plat->sim_audio().set_default(Flow::Render, kSpeakers);
    start();
    EXPECT_EQ(default_render(), std::optional<std::string>(kPhones));
    EXPECT_FALSE(read_speakers_journal(dir / "speakers-default.json").switched);
    // The message goes into the watchdog's history, where the user can still find it after the
    // start.
    const json w = call("watchdog_status");
    bool told = false;
    for (const auto& h : w["history"])
        if (h["message"].is_string() &&
            h["message"].get<std::string>().starts_with("Brannock closed without putting your output back. "))
            told = true;
    EXPECT_TRUE(told) << w.dump();

    // A clean journal: the next start leaves the output alone.
    stop();
    // The machine looks the same as before the first start, but the journal now says it was put
    // back. So it is the journal, not the current default, that makes a start change the output.
    plat->sim_audio().set_default(Flow::Render, kSpeakers);
    start();
    EXPECT_EQ(default_render(), std::optional<std::string>(kSpeakers));
}

TEST_F(AudioSetupStart, TheFirstStartTakesTheHeadphonesFromTheMonitorDeviceOnce) {
    engine::EngineParams p;
    // The engine's file knows the device by name only. The migration has to find it among the
    // outputs and stores both the id and the name.
    p.monitorDevice = "Headphones (USB Headset)";
    ASSERT_TRUE(engine::save_engine_params_to(dir / "engine.json", p));
    start();
    auto settings = [&] {
        std::ifstream f(dir / "settings.json");
        return json::parse(f, nullptr, false);
    };
    const json st = settings();
    ASSERT_TRUE(st.is_object());
    EXPECT_EQ(st["audioSetupVersion"], 1);
    EXPECT_EQ(st["listenDevice"]["id"], kPhones);
    EXPECT_EQ(st["listenDevice"]["name"], "Headphones (USB Headset)");
    // No feature is kept on a device of its own: all of them follow the headphones just chosen.
    EXPECT_EQ(st["listenOverrides"], json::array());
    const std::string note = "Brannock now plays everything in \"Headphones (USB Headset)\" (Audio setup › Your headphones).";
    EXPECT_THAT(call("audio_setup_state")["notes"].get<std::vector<std::string>>(), ::testing::Contains(note));

    // Done once: a later start with other devices changes nothing.
    stop();
    // The version written by the first start stops a second migration, so this new monitor device
    // must neither replace the headphones nor bring the note back.
    p.monitorDevice = "Microphone (USB Audio Device)";
    ASSERT_TRUE(engine::save_engine_params_to(dir / "engine.json", p));
    start();
    EXPECT_EQ(settings()["listenDevice"]["id"], kPhones);
    EXPECT_THAT(call("audio_setup_state")["notes"].get<std::vector<std::string>>(),
                ::testing::Not(::testing::Contains(note)));
}

}  // namespace
}  // namespace bnk::audiosetup

// Choices run in the order they arrived, also when an earlier one ends late or never runs.
TEST(AudioSetupChoices, ATurnComesOnlyAfterEveryEarlierChoice) {
    bnk::audiosetup::AudioSetupShared s;
    // The initializers in one declaration run from left to right, so the three tickets are in the
    // order of their names.
    const auto first = s.take_choice_ticket(), second = s.take_choice_ticket(), third = s.take_choice_ticket();
    std::mutex m;
    std::vector<std::string> order;
    // Two threads add to the list, so each entry is made under the mutex.
    auto note = [&](std::string what) {
        std::lock_guard g(m);
        order.push_back(std::move(what));
    };
    std::thread later([&] {
        s.wait_choice_turn(third);
        note("third");
    });
    // The second choice ends while the first is still open, which must not let the third one
    // through: a turn needs all earlier tickets done, not just the one right before it.
    s.choice_done(second);  // dropped before it ran
    s.wait_choice_turn(first);
    note("first");
    // Releases the third choice; without it the join below would wait forever. "first" is noted
    // before this call, so the order of the list is certain however the threads are scheduled.
    s.choice_done(first);
    later.join();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "third"}));
}
