// The audio set-up on the simulated machine, through its commands: paths and fixes,
// the speakers default and its journal, the naming of the cables.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

#include "audiosetup/mod.hpp"
#include "audiosetup/speakers.hpp"
#include "audiosetup/store.hpp"
#include "harness.hpp"
#include "platform/elevation.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_platform.hpp"
#include "platform/sim/sim_policy_faults.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"

namespace bnk::audiosetup {
namespace {

using json = nlohmann::json;
using platform::Flow;
using platform::Role;
using platform::sim::SimEndpointSetup;

constexpr const char* kPhones = "{0.0.0.00000000}.{phones}";
constexpr const char* kSpeakers = "{0.0.0.00000000}.{bnk-speakers}";
constexpr const char* kCableOut = "{0.0.1.00000000}.{cable-out}";
constexpr const char* kCableIn = "{0.0.0.00000000}.{cable-in}";

class AudioSetupApp : public ::testing::Test {
protected:
    AudioSetupApp() {
        auto& a = be.sim_audio();
        a.add_endpoint(SimEndpointSetup::microphone("{0.0.1.00000000}.{mic}", "Microphone (USB Audio Device)"));
        a.add_endpoint(SimEndpointSetup::headphones(kPhones, "Headphones (USB Headset)"));
        auto spk = SimEndpointSetup::speakers(kSpeakers, "Brannock Speakers (Brannock Virtual Audio)");
        a.add_endpoint(spk);
        auto out = SimEndpointSetup::microphone(kCableOut, "CABLE Output (VB-Audio Virtual Cable)");
        out.interface_name = "VB-Audio Virtual Cable";
        a.add_endpoint(out);
        auto in = SimEndpointSetup::speakers(kCableIn, "CABLE Input (VB-Audio Virtual Cable)");
        in.interface_name = "VB-Audio Virtual Cable";
        a.add_endpoint(in);
        a.set_default(Flow::Render, kPhones);
    }

    std::optional<std::string> default_id(Role role) {
        auto en = be.sim_audio().create_enumerator();
        auto d = (*en)->default_endpoint(Flow::Render, role);
        if (!d || !*d) return std::nullopt;
        return *(*d)->id();
    }

    json state() {
        auto r = be.call("audio_setup_state");
        EXPECT_TRUE(r.ok) << r.text;
        return r.value;
    }

    test::Backend be;
};

TEST_F(AudioSetupApp, WrongInputGetsItsSentenceAndOnlyFinishedStepsStoreIt) {
    struct Case {
        const char* command;
        json args;
        std::string error;
        bool stored;
    };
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
        be.call("audio_setup_fix", {{"action", "followAll"}});  // a step that succeeds clears the error
        auto r = be.call(c.command, c.args);
        ASSERT_FALSE(r.ok) << c.args.dump();
        EXPECT_EQ(r.error(), c.error);
        EXPECT_EQ(state()["error"], c.stored ? json(c.error) : json(nullptr)) << c.args.dump();
    }
    const json s = state();
    EXPECT_EQ(s["rows"].size(), 4u);
    EXPECT_EQ(s["summary"].size(), 4u);
    EXPECT_EQ(s["follow"].size(), 3u);
}

TEST_F(AudioSetupApp, HeadphonesAndTheMicAreChosenByPathAndFix) {
    auto r = be.call("audio_setup_set", {{"path", "headphones"}, {"value", kPhones}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["listen"]["id"], kPhones);
    EXPECT_TRUE(r.value["listen"]["present"]);
    EXPECT_EQ(r.value["rows"]["headphones"]["status"], "ok");
    EXPECT_THAT(r.value["notes"].get<std::vector<std::string>>(),
                ::testing::Contains("Everything now plays in \"Headphones (USB Headset)\"."));

    r = be.call("audio_setup_fix", {{"action", "pickMic"}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.value["micDevice"], "Microphone (USB Audio Device)");
    EXPECT_EQ(r.value["rows"]["mic"]["fix"]["action"], "startMic");

    r = be.call("audio_setup_fix", {{"action", "installCable"}});
    ASSERT_FALSE(r.ok);
    EXPECT_THAT(r.error(), ::testing::StartsWith("Install the free cable from https://"));
}

// A first start picks what the user listens on: a headset or headphones before the
// default speakers, and hearing yourself never starts on speakers, where the voice
// would come straight back through the microphone.
TEST(AudioSetupFirstStart, HeadphonesBeforeSpeakersAndNoVoiceOnSpeakers) {
    struct Case {
        const char* what;
        bool headset;
        std::string listens_on;
        std::string sidetone;
    } cases[] = {
        {"a headset beside the default speakers", true, "Headphones (USB Headset)", "processed"},
        {"speakers only", false, "Speakers (Realtek(R) Audio)", "off"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::Backend be;
        auto& a = be.sim_audio();
        a.add_endpoint(SimEndpointSetup::microphone("{0.0.1.00000000}.{mic}", "Microphone (USB Audio Device)"));
        a.add_endpoint(SimEndpointSetup::speakers("{0.0.0.00000000}.{spk}", "Speakers (Realtek(R) Audio)"));
        if (c.headset) {
            auto h = SimEndpointSetup::headphones(kPhones, "Headphones (USB Headset)");
            h.form_factor = platform::form_factor::Headset;
            a.add_endpoint(h);
        }
        a.set_default(Flow::Render, "{0.0.0.00000000}.{spk}");
        auto shared = be.app().try_state<AudioSetupShared>();
        ASSERT_TRUE(shared);
        first_start_migration(*shared);
        const json s = be.call("audio_setup_state").value;
        EXPECT_EQ(s["listen"]["name"], c.listens_on);
        EXPECT_EQ(be.call("engine_params").value["sidetone"]["mode"], c.sidetone);
        const auto notes = s["notes"].get<std::vector<std::string>>();
        EXPECT_EQ(std::count_if(notes.begin(), notes.end(),
                                [](const std::string& n) { return n.starts_with("Hearing yourself is off"); }),
                  c.sidetone == "off" ? 1 : 0);
        // Picking the speakers by hand later keeps the voice out of them too.
        if (c.headset) {
            ASSERT_TRUE(be.call("audio_setup_set", {{"path", "headphones"}, {"value", "{0.0.0.00000000}.{spk}"}}).ok);
            EXPECT_EQ(be.call("engine_params").value["sidetone"]["mode"], "off");
        }
    }
}

TEST_F(AudioSetupApp, SpeakersDefaultSwitchesAllRolesAndPutsTheOldOneBack) {
    ASSERT_TRUE(be.call("audio_setup_set", {{"path", "headphones"}, {"value", kPhones}}).ok);
    // The evaluation as the worker runs it, with the chain counted as running.
    auto s = audiosetup_shared();
    ASSERT_TRUE(s);
    settings::change_settings(*s->settings, [](settings::Settings& x) {
        x.speakersMode = true;
        x.speakersMakeDefault = true;
    });
    apply_speakers_default(*s, true, false);
    for (auto role : {Role::Console, Role::Multimedia, Role::Communications}) EXPECT_EQ(default_id(role), kSpeakers);
    Journal j = read_speakers_journal(be.data_dir() / "speakers-default.json");
    EXPECT_TRUE(j.switched);
    EXPECT_EQ(j.speakersId, kSpeakers);
    EXPECT_EQ(j.backId, kPhones);
    EXPECT_EQ(j.previousId, kPhones);
    EXPECT_TRUE(speakers_switched());

    // The chain stopped: the headphones come back and the journal says so.
    apply_speakers_default(*s, false, false);
    for (auto role : {Role::Console, Role::Multimedia, Role::Communications}) EXPECT_EQ(default_id(role), kPhones);
    EXPECT_FALSE(read_speakers_journal(be.data_dir() / "speakers-default.json").switched);
    EXPECT_THAT(state()["notes"].get<std::vector<std::string>>(),
                ::testing::Contains("The system default output is \"Headphones (USB Headset)\" again, so you keep "
                                    "hearing your apps."));

    // A refused role: the error is stored and the earlier role stays switched.
    platform::sim::refuse_default_role(be.sim_audio(), Role::Multimedia, true);
    apply_speakers_default(*s, true, false);
    EXPECT_EQ(default_id(Role::Console), kSpeakers);
    EXPECT_EQ(default_id(Role::Multimedia), kPhones);
    EXPECT_THAT(state()["error"].get<std::string>(),
                ::testing::StartsWith("Could not make \"Brannock Speakers (Brannock Virtual Audio)\" the multimedia output: "));
    platform::sim::refuse_default_role(be.sim_audio(), Role::Multimedia, false);

    // A start after a crash puts it back without any module state.
    be.sim_audio().set_default(Flow::Render, kSpeakers);
    auto msg = restore_speakers_default(be.sim_audio());
    ASSERT_TRUE(msg);
    EXPECT_EQ(default_id(Role::Console), kPhones);
}

TEST_F(AudioSetupApp, NamingRecordsOriginalsAndRestoringPutsThemBack) {
    auto shared = audiosetup_shared();
    ASSERT_TRUE(shared);
    auto& elevation = *platform::sim_elevation(shared->platform);
    elevation.set_process_elevated(true);

    elevation.set_answer(platform::SimElevation::Answer::Cancel);
    auto r = be.call("audio_setup_name_devices");
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "The administrator prompt was cancelled; nothing was changed.");
    EXPECT_FALSE(std::filesystem::exists(be.data_dir() / "device-names.json"));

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
    ASSERT_EQ(store.originals.size(), 2u);
    EXPECT_EQ(store.originals[0].original, "CABLE Output");
    EXPECT_EQ(store.originals[0].ours, "Brannock Mic");

    r = be.call("audio_setup_name_devices");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["notes"].back(), "The Brannock devices already have their names.");

    // One restore refused by the machine: the entries stay for a later try.
    platform::sim::refuse_renames(be.sim_audio(), true);
    r = be.call("audio_setup_restore_names");
    ASSERT_FALSE(r.ok);
    EXPECT_THAT(r.error(), ::testing::StartsWith("Some names did not go back: \"Brannock Mic\": The sound system refused the new name: "));
    EXPECT_EQ(lenient_load_device_names(be.data_dir() / "device-names.json").originals.size(), 2u);
    platform::sim::refuse_renames(be.sim_audio(), false);

    r = be.call("audio_setup_restore_names");
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_FALSE(r.value["names"]["canRestore"]);
    EXPECT_EQ(r.value["names"]["pending"].size(), 2u);
    EXPECT_TRUE(lenient_load_device_names(be.data_dir() / "device-names.json").originals.empty());
}

}  // namespace
}  // namespace bnk::audiosetup
