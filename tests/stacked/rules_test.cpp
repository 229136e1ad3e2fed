// The rule set as a table of scenarios: which findings fire, their ids, severities,
// certainties and texts, their order, and the all-clear.
#include <gtest/gtest.h>

#include <functional>

#include "stacked/rules.hpp"

using namespace bnk::stacked;

namespace {

// Device matching in these scenarios goes by id, so the two ids must stay different. The mic's
// name must not mention NVIDIA Broadcast either, since that name alone raises a finding in a later
// scenario.
const Endpoint kMic{"{0.0.1.00000000}.{usb}", "Microphone (USB Audio Device)"};
const Endpoint kVmic{"{0.0.1.00000000}.{vmic}", "Brannock Microphone (Brannock Virtual Audio)"};

// Inputs that on their own give just the all-clear, as the first scenario proves. Each scenario
// changes only what it is about, so a new value here shifts the starting point of all of them. The
// ducking preference of 3 keeps ducking quiet; scenarios that want the finding reset it.
StackedInputs base() {
    StackedInputs in;
    in.mic = kMic;
    in.virtualMic = kVmic;
    in.denoiseEnabled = true;
    in.duckingPreference = 3;
    return in;
}

// The return is positional: name, input device, then the four switches. The switches share one
// type, so reordering them in the struct would still compile and silently swap their meaning. An
// empty switch means the setting is unknown, which is different from false.
ChatAppVoiceSettings discord(Switch krisp, Switch standard, Switch echo, Switch agc) {
    return {"Discord", std::nullopt, krisp, standard, echo, agc};
}

// Flattens each finding to one string, such as "app-voicemod:low:likely", so a single comparison
// checks the ids, severities, certainties, order and number of findings together.
std::vector<std::string> ids(const std::vector<Detection>& list) {
    std::vector<std::string> out;
    for (const auto& d : list) out.push_back(d.id + ":" + d.severity + ":" + d.certainty);
    return out;
}

// Returns a pointer into the caller's list, so the list must outlive it and stay unchanged. The
// result is null when the id is absent, which is why callers assert on it before reading fields.
const Detection* find(const std::vector<Detection>& list, std::string_view id) {
    for (const auto& d : list)
        if (d.id == id) return &d;
    return nullptr;
}

}  // namespace

TEST(StackedRules, Scenarios) {
    struct Case {
        const char* what;
        std::function<void(StackedInputs&)> setup;
        // The complete report, not a subset: an unexpected extra finding fails the case just as a
        // missing one does. A quiet case still lists stackedOk, because the all-clear is itself a
        // finding.
        std::vector<std::string> want;  // "id:severity:certainty" in report order
    };
    const std::vector<Case> cases = {
        {"nothing found: exactly the all-clear", [](StackedInputs&) {}, {"stackedOk:ok:confirmed"}},
        {"Krisp never switched off, standard off, Discord idle",
         [](StackedInputs& in) { in.chatApps = {discord({}, false, false, false)}; },
         {"discord-suppression-discord:medium:likely"}},
        {"Krisp off and standard off: no suppression",
         [](StackedInputs& in) { in.chatApps = {discord(false, false, false, false)}; }, {"stackedOk:ok:confirmed"}},
        {"Discord running raises suppression to high and echo/AGC to medium",
         [](StackedInputs& in) {
             // A running program is given by its lower-case executable name. Compared with the
             // idle scenario above, suppression rises from medium to high, and a switch known to
             // be on gives confirmed where an unknown one gave likely.
             in.running = {"discord.exe"};
             in.chatApps = {discord(true, false, true, true)};
         },
         {"discord-suppression-discord:high:confirmed", "discord-echo-discord:medium:confirmed",
          "discord-agc-discord:medium:confirmed"}},
        {"echo unknown with Brannock's canceller running",
         [](StackedInputs& in) {
             // The echo switch is left empty here, so the overlap with the running canceller can
             // only be likely, and with Discord idle it stays low.
             in.echoCancellerRunning = true;
             in.chatApps = {discord(false, false, {}, false)};
         },
         {"discord-echo-discord:low:likely"}},
        {"echo off on speakers, nothing cancelling, Discord idle: nothing",
         [](StackedInputs& in) {
             in.listeningOnSpeakers = Tri::Yes;
             in.chatApps = {discord(false, false, false, false)};
         },
         {"stackedOk:ok:confirmed"}},
        {"echo off on speakers, Discord running: nothing cancels",
         [](StackedInputs& in) {
             // Identical to the scenario before except that Discord is running, so that alone
             // turns silence into a finding.
             in.listeningOnSpeakers = Tri::Yes;
             in.running = {"discord.exe"};
             in.chatApps = {discord(false, false, false, false)};
         },
         {"discord-noEcho-discord:medium:likely"}},
        {"inputDeviceId communications is the mic: bypass",
         [](StackedInputs& in) {
             // "communications" is an alias, not a device id. It resolves through this default to
             // the physical mic, which means Discord records past the virtual one.
             in.defaultCommunicationsCaptureId = kMic.id;
             auto c = discord(false, false, false, false);
             c.inputDeviceId = "communications";
             in.chatApps = {c};
         },
         {"discord-bypass-discord:medium:confirmed"}},
        {"inputDeviceId communications without a communications default: no bypass",
         [](StackedInputs& in) {
             // With no communications default set, the alias cannot be resolved to the mic, so
             // nothing may be claimed about a bypass.
             auto c = discord(false, false, false, false);
             c.inputDeviceId = "communications";
             in.chatApps = {c};
         },
         {"stackedOk:ok:confirmed"}},
        {"Discord records the virtual mic and its settings could not be read",
         [](StackedInputs& in) { in.captureSessions = {{"discord.exe", kVmic.id}}; },
         {"discord-suppression-unknown:medium:likely"}},
        {"an OBS gate on the default device (the virtual mic), OBS idle; denoise off drops the suppressor",
         [](StackedInputs& in) {
             in.denoiseEnabled = false;
             // The filters name the device "default", so this is what ties them to the virtual
             // mic. With denoising off the suppression filter has nothing to double up with, and
             // only the gate is left.
             in.defaultCaptureId = kVmic.id;
             in.obsFilters = {{"Scenes", "Mic", "default", "Gate", "gate", std::nullopt},
                              {"Scenes", "Mic", "default", "NS", "suppression", "speex"}};
         },
         {"obs-Scenes-Mic-Gate:low:confirmed"}},
        {"OBS running: the suppression filter is high, the gate medium",
         [](StackedInputs& in) {
             in.running = {"obs.exe"};
             // The gate is listed first but reported last, because severity decides the order. The
             // two suppression filters share collection, source and name, and therefore an id, and
             // one finding is expected for them.
             in.obsFilters = {{"Scenes", "Mic", "default", "Gate", "gate", std::nullopt},
                              {"Scenes", "Mic", "alsa_input.x", "NS", "suppression", "speex"},
                              {"Scenes", "Mic", "vmic", "NS", "suppression", "speex"}};
             in.defaultCaptureId = kVmic.id;
         },
         {"obs-Scenes-Mic-NS:high:confirmed", "obs-Scenes-Mic-Gate:medium:confirmed"}},
        {"Razer running gives nothing; Voicemod running is low; Zoom running only feeds ducking",
         [](StackedInputs& in) {
             in.running = {"razer synapse service.exe", "voicemod.exe", "zoom.exe"};
             // Without this reset the preference of 3 from base() would keep the ducking finding
             // away.
             in.duckingPreference.reset();
         },
         {"app-voicemod:low:likely", "ducking:low:confirmed"}},
        {"a mic that comes through NVIDIA Broadcast",
         [](StackedInputs& in) { in.mic = Endpoint{"{0.0.1.00000000}.{nv}", "Microphone (NVIDIA Broadcast)"}; },
         {"app-nvidiaBroadcast:high:likely"}},
        {"ducking at 3 with Discord running: nothing",
         [](StackedInputs& in) { in.running = {"discord.exe"}; }, {"stackedOk:ok:confirmed"}},
        {"a system without a ducking setting never reports ducking",
         [](StackedInputs& in) {
             in.running = {"zoom.exe"};
             in.duckingPreference.reset();
             // Zoom is running and the preference is unset, which raised ducking above. This flag
             // makes the difference: a missing setting is not the same as an unset one.
             in.duckingSetting = false;
         },
         {"stackedOk:ok:confirmed"}},
        {"virtual mic with unknown enhancements and nothing listed: nothing",
         [](StackedInputs& in) { in.endpoints = {{"virtualMic", kVmic.id, kVmic.name, {}, std::nullopt, false, {}}}; },
         {"stackedOk:ok:confirmed"}},
        {"Voice Clarity on the writable virtual mic, a Realtek APO on the mic with Broadcast running",
         [](StackedInputs& in) {
             // Broadcast is only running here and the mic does not come through it, so its own
             // finding is low, against high when the mic's name shows it in the path.
             in.running = {"nvidia broadcast.exe"};
             in.endpoints = {{"mic", kMic.id, kMic.name, {"Realtek audio enhancements", "System audio enhancements"},
                              std::nullopt, false, true},
                             {"virtualMic", kVmic.id, kVmic.name, {"Dolby"},
                              std::vector<std::string>{"Voice Clarity (deep noise suppression)"}, true, {}}};
         },
         {"winfx-" + kVmic.id + ":high:confirmed", "winfx-broadcast-" + kMic.id + ":medium:confirmed",
          "app-nvidiaBroadcast:low:likely"}},
    };
    for (const auto& c : cases) {
        // Every case starts from its own copy, so a setup cannot leak into the next one and the
        // cases may be reordered freely.
        StackedInputs in = base();
        c.setup(in);
        const auto got = stacked_build_detections(in);
        auto got_ids = ids(got);
        // Report order: high, medium, low, ok.
        EXPECT_EQ(got_ids, c.want) << c.what;
    }
}

TEST(StackedRules, Texts) {
    StackedInputs in = base();
    // The empty Krisp switch is what adds the closing sentence about being on by default. The name
    // also feeds the id, where "Discord PTB" becomes "discordptb".
    in.chatApps = {{"Discord PTB", std::nullopt, std::nullopt, false, false, false}};
    in.mic = Endpoint{"{0.0.1.00000000}.{nv}", "Microphone (NVIDIA Broadcast)"};
    in.running = {"discord.exe", "zoom.exe"};
    in.duckingPreference.reset();
    in.endpoints = {{"virtualMic", kVmic.id, kVmic.name, {"Dolby"}, std::nullopt, false, true}};
    const auto got = stacked_build_detections(in);

    const Detection* ns = find(got, "discord-suppression-discordptb");
    ASSERT_TRUE(ns);
    EXPECT_EQ(ns->title, "Discord PTB's noise suppression is also cleaning your voice");
    EXPECT_EQ(ns->detail, "Discord PTB runs Krisp noise suppression on what it records, after Brannock has already "
                          "removed the noise. " + std::string(kTwoSuppressors) +
                              " (It is on by default and has never been switched off.)");
    ASSERT_TRUE(ns->action);
    EXPECT_EQ(ns->action->kind, "stackedOpen");
    EXPECT_EQ(ns->action->target, "discordVoice");
    // Marks this finding as a second noise suppressor. The Dolby effect checked at the end must
    // not carry the mark.
    EXPECT_TRUE(ns->suppressor);

    const Detection* nv = find(got, "app-nvidiaBroadcast");
    ASSERT_TRUE(nv);
    EXPECT_TRUE(nv->detail.starts_with("Brannock records \"Microphone (NVIDIA Broadcast)\", which comes through "
                                       "NVIDIA Broadcast, and it has its own noise removal."));

    const Detection* duck = find(got, "ducking");
    ASSERT_TRUE(duck);
    EXPECT_TRUE(duck->detail.starts_with(
        "When Discord or Zoom opens your mic as a call, the system lowers your other sounds to a fifth of their volume."));
    EXPECT_EQ(duck->action->target, "ducking");

    const Detection* fx = find(got, "winfx-" + kVmic.id);
    ASSERT_TRUE(fx);
    EXPECT_EQ(fx->title, "The system is also processing the virtual mic (Dolby)");
    EXPECT_EQ(fx->severity, "medium");
    EXPECT_FALSE(fx->suppressor);
    EXPECT_EQ(fx->action->kind, "openSoundSettings");
    EXPECT_EQ(fx->action->endpointId, kVmic.id);
    // Follows from the false given before the last field of the endpoint above, which says the
    // effects cannot be changed from here.
    EXPECT_TRUE(fx->fix.starts_with("Only an administrator can change this here."));
}

// Two findings share the severity high, so the sort has to be stable: low a, high b, medium c,
// high d must become b, d, c, a, with b still ahead of d.
TEST(StackedRules, SortKeepsRuleOrderWithinASeverity) {
    std::vector<Detection> list(4);
    list[0] = {"a", "", "", "low"};
    list[1] = {"b", "", "", "high"};
    list[2] = {"c", "", "", "medium"};
    list[3] = {"d", "", "", "high"};
    stacked_sort_detections(list);
    EXPECT_EQ(list[0].id, "b");
    EXPECT_EQ(list[1].id, "d");
    EXPECT_EQ(list[2].id, "c");
    EXPECT_EQ(list[3].id, "a");
}
