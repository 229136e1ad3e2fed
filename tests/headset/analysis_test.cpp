// Headset analysis, advice and report records: pure functions over scripted inputs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "headset/advice.hpp"
#include "headset/bt.hpp"
#include "headset/records.hpp"

namespace bnk::headset {
namespace {

using platform::EndpointInfo;

// Builds an endpoint from the fields the analysis groups and classifies by. The defaults describe
// a Bluetooth endpoint with no container and no adapter name; mix rate and channels are left for
// the caller to set.
EndpointInfo ep(std::string id, std::string name, std::string flow, std::string enumerator = "BTHENUM",
                std::optional<std::string> container = std::nullopt, std::string adapter = "") {
    EndpointInfo e;
    e.id = std::move(id);
    e.name = std::move(name);
    e.flow = std::move(flow);
    e.enumerator = std::move(enumerator);
    e.container = std::move(container);
    e.adapter = std::move(adapter);
    return e;
}

// Container id shared by the three faces. It doubles as the expected headset key, and its hyphens
// show where a key is kept whole and where it is shortened.
constexpr const char* kBox = "0000A1B2-C3D4-E5F6-0718-293A4B5C6D7E";

// Model X's three faces: stereo, Hands-Free render and its microphone.
std::vector<EndpointInfo> model_x(std::optional<std::string> container = std::string(kBox),
                                  std::optional<std::uint32_t> rate = 48000, std::optional<std::uint16_t> ch = 2) {
    // Only the stereo face gets a mix format, so the rate and channel count that a test reads back
    // from the headset entry come from this endpoint.
    auto stereo = ep("r-st", "Headphones (Model X Stereo)", "render", "BTHENUM", container);
    stereo.mix_rate = rate;
    stereo.mix_channels = ch;
    return {stereo, ep("r-hf", "Headset (Model X Hands-Free AG Audio)", "render", "BTHHFENUM", container),
            ep("c-hf", "Headset (Model X Hands-Free AG Audio)", "capture", "BTHHFENUM", container)};
}

EndpointInfo usb_mic() { return ep("c-usb", "Microphone (USB Audio Device)", "capture", "USB"); }

// The base name is the text in parentheses, or the trimmed adapter name when that is not blank,
// with known suffixes removed without regard to case. Each suffix gets a single try in a fixed
// order: "Model X Stereo Audio" loses " Audio" after " Stereo" has had its turn, so "Model X
// Stereo" remains. Empty parentheses, or none, leave the full name.
TEST(HeadsetNames, BaseNameAndSuffixesInOnePass) {
    struct Case {
        std::string name, adapter, want;
    } cases[] = {
        {"Headset (Model X Hands-Free AG Audio)", "", "Model X"},
        {"Headphones (Model X LE Audio)", "", "Model X"},
        {"Headphones (Model X Stereo Audio)", "", "Model X Stereo"},  // " Stereo" was tried before " Audio"
        {"Headset (model x hands-free)", "", "model x"},
        {"Headset ()", "", "Headset ()"},
        {"Headset (Model X)", "   ", "Model X"},          // an adapter of spaces counts as empty
        {"Headset (Other)", " Model Y Hands-Free ", "Model Y"},
        {"Plain name", "", "Plain name"},
    };
    for (auto& c : cases) {
        auto e = ep("x", c.name, "render", "BTHENUM", std::nullopt, c.adapter);
        EXPECT_EQ(headset_base_name(e), c.want) << c.name << " / " << c.adapter;
    }
}

// Faces that share a container form one headset keyed by that container. Without one, the base
// name takes over: "Model X Stereo" and "Model X Hands-Free AG Audio" both reduce to "Model X",
// which then serves as key and name alike.
TEST(HeadsetAnalysis, GroupsTheFacesOfOneHeadsetWithOrWithoutContainer) {
    for (auto container : {std::optional<std::string>(kBox), std::optional<std::string>()}) {
        HeadsetInputs in;
        in.endpoints = model_x(container);
        auto r = analyse_headsets(in);
        ASSERT_EQ(r.headsets.size(), 1u);
        auto& h = r.headsets[0];
        EXPECT_EQ(h.key, container ? std::string(kBox) : std::string("Model X"));
        EXPECT_EQ(h.name, "Model X");
        EXPECT_EQ(h.stereo, "Headphones (Model X Stereo)");
        EXPECT_EQ(h.handsFree, "Headset (Model X Hands-Free AG Audio)");
        EXPECT_EQ(h.mic, (EndpointRef{"c-hf", "Headset (Model X Hands-Free AG Audio)"}));
        EXPECT_FALSE(h.leAudio);
        EXPECT_FALSE(h.callMode);
        EXPECT_EQ(h.rate, 48000u);
        EXPECT_EQ(h.channels, 2u);
    }
}

// A capture endpoint need not carry the Hands-Free enumerator to be taken as the headset's
// microphone. Zeta comes first in the input but second in the result, so callers cannot rely on
// endpoint order.
TEST(HeadsetAnalysis, PlainBluetoothCaptureIsTheMicAndHeadsetsSortByName) {
    HeadsetInputs in;
    in.endpoints = {ep("r-z", "Headphones (Zeta)", "render", "BTHENUM", "Z"),
                    ep("r-a", "Headphones (Alpha Stereo)", "render", "BTHENUM", "A"),
                    ep("c-z", "Microphone (Zeta)", "capture", "BTHENUM", "Z")};
    auto r = analyse_headsets(in);
    ASSERT_EQ(r.headsets.size(), 2u);
    EXPECT_EQ(r.headsets[0].name, "Alpha");
    EXPECT_EQ(r.headsets[1].name, "Zeta");
    EXPECT_EQ(r.headsets[1].mic->id, "c-z");
}

// Call mode follows from any one of three signs: a phone-like format (at most 16000 Hz, or one
// channel), an app actively recording the headset mic, or the chain running on it. The format
// signs set callMode but leave callApps empty, as no app is known to be the cause. A missing rate
// or channel count is not a sign of phone format.
TEST(HeadsetAnalysis, CallModeRules) {
    struct Case {
        const char* what;
        std::optional<std::uint32_t> rate;
        std::optional<std::uint16_t> channels;
        bool active_app, idle_app, engine_on_mic, engine_running;
        bool want_call;
        std::vector<std::string> want_call_apps;
    } cases[] = {
        {"stereo, nothing on the mic", 48000, 2, false, false, false, false, false, {}},
        {"16 kHz two channels is phone format", 16000, 2, false, false, false, false, true, {}},
        {"16001 Hz is not", 16001, 2, false, false, false, false, false, {}},
        {"one channel is phone format", 48000, 1, false, false, false, false, true, {}},
        {"unknown format is not", std::nullopt, std::nullopt, false, false, false, false, false, {}},
        {"an active app", 48000, 2, true, false, false, false, true, {"Discord"}},
        {"an idle app alone is not", 48000, 2, false, true, false, false, false, {}},
        {"the chain records the mic", 48000, 2, false, false, true, true, true, {"Brannock"}},
        {"the chain set to the mic but stopped", 48000, 2, false, false, true, false, false, {}},
        {"chain and app", 48000, 2, true, false, true, true, true, {"Brannock", "Discord"}},
    };
    for (auto& c : cases) {
        HeadsetInputs in;
        in.endpoints = model_x(kBox, c.rate, c.channels);
        // The third session field is the endpoint id that ties an app to this headset's
        // microphone; the last flag separates recording apps from idle ones.
        if (c.active_app) in.sessions.push_back({"discord.exe", "Discord", "c-hf", true});
        if (c.idle_app) in.sessions.push_back({"zoom.exe", "Zoom", "c-hf", false});
        if (c.engine_on_mic) in.engineInputDevice = "Headset (Model X Hands-Free AG Audio)";
        in.engineRunning = c.engine_running;
        auto r = analyse_headsets(in);
        ASSERT_EQ(r.headsets.size(), 1u) << c.what;
        EXPECT_EQ(r.headsets[0].callMode, c.want_call) << c.what;
        EXPECT_EQ(r.headsets[0].callApps, c.want_call_apps) << c.what;
        // engineUsesMic reflects the selected input alone. With the chain set to the mic but
        // stopped it is true while callMode stays false.
        EXPECT_EQ(r.headsets[0].engineUsesMic, c.engine_on_mic) << c.what;
    }
}

// An app name is listed once, and an active session outranks an idle one of the same name. The two
// chrome.exe sessions have different names, so one lands in callApps and the other in idleApps,
// yet the exe appears once in appExes. The program's own session is left out of all three lists,
// and so is the session on the USB microphone.
TEST(HeadsetAnalysis, SessionsAreAttributedOncePerNameAndExe) {
    HeadsetInputs in;
    in.endpoints = model_x();
    in.sessions = {
        {"discord.exe", "Discord", "c-hf", true},   {"discord.exe", "Discord", "c-hf", false},
        {"zoom.exe", "Zoom", "c-hf", false},        {"chrome.exe", "Meet", "c-hf", true},
        {"chrome.exe", "Chrome", "c-hf", false},    {"brannock.exe", "Brannock", "c-hf", true},
        {"obs.exe", "OBS", "c-usb", true},
    };
    // The default flag is decided by endpoint id, here from the default communications capture
    // device.
    in.defaultCommsCaptureId = "c-hf";
    auto h = analyse_headsets(in).headsets.at(0);
    EXPECT_EQ(h.callApps, (std::vector<std::string>{"Discord", "Meet"}));
    EXPECT_EQ(h.idleApps, (std::vector<std::string>{"Zoom", "Chrome"}));
    EXPECT_EQ(h.appExes, (std::vector<std::string>{"discord.exe", "zoom.exe", "chrome.exe"}));
    EXPECT_TRUE(h.callMode);
    EXPECT_TRUE(h.defaultMic);
}

// LE Audio carries stereo and the microphone together, so neither a low rate nor the running chain
// may raise call mode. The chain is still named in callApps, and the single finding has severity
// "ok" instead of a warning.
TEST(HeadsetAnalysis, LeAudioHeadsetIsNeverInCallModeButNamesTheChain) {
    HeadsetInputs in;
    auto render = ep("r-le", "Headphones (Model L LE Audio)", "render", "BTHLEDEVICE", "L");
    // On a classic headset this rate alone would mean call mode.
    render.mix_rate = 16000;
    in.endpoints = {render, ep("c-le", "Headset (Model L LE Audio)", "capture", "BTHLEDEVICE", "L")};
    // The engine's input is given by endpoint id here and by display name in CallModeRules; both
    // forms must match the mic.
    in.engineInputDevice = "c-le";
    in.engineRunning = true;
    auto r = analyse_headsets(in);
    auto& h = r.headsets.at(0);
    EXPECT_TRUE(h.leAudio);
    EXPECT_FALSE(h.callMode);
    EXPECT_TRUE(h.engineUsesMic);
    EXPECT_EQ(h.callApps, (std::vector<std::string>{"Brannock"}));
    ASSERT_EQ(r.findings.size(), 1u);
    EXPECT_EQ(r.findings[0].id, "headset-le-L");
    EXPECT_EQ(r.findings[0].severity, "ok");
}

// The replacement microphone is picked in steps: the engine's current input if it is a usable
// candidate, then a USB microphone, then the first one left. Virtual cables, virtual mics and the
// program's own endpoint are excluded at every step, so a list holding nothing else gives no
// choice.
TEST(HeadsetAnalysis, OtherMicChoice) {
    auto usb = usb_mic();
    auto builtin = ep("c-int", "Microphone Array (Realtek(R) Audio)", "capture", "HDAUDIO");
    auto cable = ep("c-cab", "CABLE Output (VB-Audio Virtual Cable)", "capture", "ROOT");
    auto own = ep("c-own", "Brannock Microphone (Brannock Virtual Audio)", "capture", "ROOT");
    auto virt = ep("c-vir", "Virtual Mic (NVIDIA Broadcast)", "capture", "ROOT");
    struct Case {
        const char* what;
        std::vector<EndpointInfo> captures;
        std::optional<std::string> engine_input;
        std::optional<std::string> want;
    } cases[] = {
        {"the engine's input first, by name", {usb, builtin}, builtin.name, "c-int"},
        {"the engine's input by id", {usb, builtin}, std::string("c-int"), "c-int"},
        {"then USB", {builtin, usb}, std::nullopt, "c-usb"},
        {"the engine on the headset mic falls back to USB", {builtin, usb}, std::string("c-hf"), "c-usb"},
        {"then the first", {builtin, cable}, std::nullopt, "c-int"},
        {"virtual and own devices never", {cable, own, virt}, std::nullopt, std::nullopt},
    };
    for (auto& c : cases) {
        HeadsetInputs in;
        // The headset's own capture endpoint sits ahead of the candidates, so every case also
        // checks that it is not offered as the other microphone.
        in.endpoints = model_x();
        in.endpoints.insert(in.endpoints.end(), c.captures.begin(), c.captures.end());
        in.engineInputDevice = c.engine_input;
        auto r = analyse_headsets(in);
        // Reduced to an optional id so that "no microphone chosen" can be compared like any other
        // result.
        EXPECT_EQ(r.otherMic ? std::optional<std::string>(r.otherMic->id) : std::nullopt, c.want) << c.what;
    }
}

// The other microphone and the LE Audio flag are worked out even when there is no headset, whereas
// findings need one. Builds 26100 and 26099 sit on either side of the LE Audio threshold.
TEST(HeadsetAnalysis, NoBluetoothGivesNoHeadsetsButTheOtherMicAndSystem) {
    HeadsetInputs in;
    in.endpoints = {usb_mic()};
    in.windowsBuild = 26100;
    auto r = analyse_headsets(in);
    EXPECT_TRUE(r.headsets.empty());
    EXPECT_TRUE(r.findings.empty());
    EXPECT_EQ(r.otherMic->id, "c-usb");
    EXPECT_TRUE(r.leAudioOs);
    in.windowsBuild = 26099;
    EXPECT_FALSE(analyse_headsets(in).leAudioOs);
}

// The build is the third dot-separated part, read whole as an unsigned 32-bit number; a leading
// plus is accepted and later parts are ignored. Anything else gives 0: a missing or empty part,
// trailing letters as in "26a00", or a value one past 4294967295. In "6.1.0-28-amd64" the third
// part is "0-28-amd64", which is not a number.
TEST(HeadsetBuild, VersionTexts) {
    struct Case {
        std::optional<std::string> version;
        std::uint32_t want;
    } cases[] = {{"10.0.26100", 26100}, {"10.0.22631", 22631}, {"10.0", 0},        {"10.0.+26100", 26100},
                 {"10.0.26100.1", 26100}, {"10.0.26a00", 0},   {"10.0.", 0},         {"10.0.4294967295", 4294967295u},
                 {"10.0.4294967296", 0},  {std::nullopt, 0},  {"6.1.0-28-amd64", 0}};
    for (auto& c : cases) EXPECT_EQ(system_build_of(c.version), c.want) << c.version.value_or("(none)");
}

// ---- advice ----

HeadsetEntry entry(std::string key = "KEY-1") {
    // A headset with a microphone and no trouble flags. Each test sets only the flags it is about;
    // left as it is, the entry yields just an "ok" finding.
    HeadsetEntry h;
    h.key = std::move(key);
    h.name = "Model X";
    h.mic = EndpointRef{"c-hf", "Headset (Model X Hands-Free AG Audio)"};
    return h;
}

// kUsb stands for the microphone to switch to, kVoice for the endpoint call apps should record.
// Either may be absent, which changes the advice texts.
const EndpointRef kUsb{"c-usb", "Microphone (USB Audio Device)"};
const EndpointRef kVoice{"c-own", "Brannock Microphone"};

// Finding ids drop punctuation and spaces from the key, so a key made only of those leaves the
// bare prefix. The action's target keeps the key unchanged, hyphen included, so "KEY-1" appears
// there in full while a finding id contains "KEY1".
TEST(HeadsetAdvice, FindingIdsAndAction) {
    EXPECT_EQ(headset_finding_id("0000A1B2-C3D4-E5F6-0718-293A4B5C6D7E", "callMode"),
              "headset-callMode-0000A1B2C3D4E5F60718293A4B5C6D7E");
    EXPECT_EQ(headset_finding_id("()-- ", "ok"), "headset-ok-");
    auto a = use_other_mic_action(kUsb, entry());
    ASSERT_TRUE(a);
    EXPECT_EQ(a->kind, "headsetFix");
    EXPECT_EQ(a->label, "Talk into USB Audio Device");
    EXPECT_EQ(a->target, "useOtherMic:KEY-1");
    // A name without parentheses is used whole in the label; otherwise only the part inside them
    // is shown.
    EXPECT_EQ(use_other_mic_action(EndpointRef{"x", "Yeti"}, entry())->label, "Talk into Yeti");
    // With no other microphone there is nothing to switch to, hence no action.
    EXPECT_FALSE(use_other_mic_action(std::nullopt, entry()));
}

// The texts are assembled from optional parts. An empty callApps becomes "An app", a missing rate
// drops the bracketed figure, and 44100 Hz is shown as 44 kHz. The fix names the active and idle
// apps together but leaves out the program itself, since it is the one that moves to the other
// microphone. Without a voice endpoint or known apps the wording turns generic, and without
// another microphone the classic advice replaces it.
TEST(HeadsetAdvice, CallModeTexts) {
    struct Case {
        const char* what;
        std::vector<std::string> call, idle;
        std::optional<std::uint32_t> rate;
        std::optional<EndpointRef> other, voice;
        std::string title, detail, fix;
    } cases[] = {
        {"phone format only, other mic, no voice endpoint", {}, {}, 16000, kUsb, std::nullopt,
         "Model X is in call mode: mono, phone-quality sound",
         "An app opened the headset's microphone, so the system switched Model X from stereo (A2DP) to Hands-Free: "
         "everything you hear is now mono and phone quality (16 kHz). Bluetooth Classic cannot carry stereo and a "
         "microphone at the same time; vendor mic effects (Blue VO!CE and the like) do not work over Bluetooth either.",
         "Talk into \"Microphone (USB Audio Device)\" and keep Model X for listening: Brannock records \"Microphone "
         "(USB Audio Device)\", and your call apps record Brannock's microphone instead of the headset, so the headset "
         "stays in stereo."},
        {"Brannock, Discord and Zoom", {"Brannock", "Discord"}, {"Zoom"}, 44100, kUsb, kVoice,
         "Model X is in call mode: mono, phone-quality sound",
         "Brannock and Discord opened the headset's microphone, so the system switched Model X from stereo (A2DP) to "
         "Hands-Free: everything you hear is now mono and phone quality (44 kHz). Bluetooth Classic cannot carry "
         "stereo and a microphone at the same time; vendor mic effects (Blue VO!CE and the like) do not work over "
         "Bluetooth either.",
         "Talk into \"Microphone (USB Audio Device)\" and keep Model X for listening: Brannock records \"Microphone "
         "(USB Audio Device)\", and Discord and Zoom record \"Brannock Microphone\" instead of the headset, so the "
         "headset stays in stereo."},
        {"no rate, one app, no other mic", {"Discord"}, {}, std::nullopt, std::nullopt, kVoice,
         "Model X is in call mode: mono, phone-quality sound",
         "Discord opened the headset's microphone, so the system switched Model X from stereo (A2DP) to Hands-Free: "
         "everything you hear is now mono and phone quality. Bluetooth Classic cannot carry stereo and a microphone "
         "at the same time; vendor mic effects (Blue VO!CE and the like) do not work over Bluetooth either.",
         classic_advice(false)},
    };
    for (auto& c : cases) {
        auto h = entry();
        h.callMode = true;
        h.callApps = c.call;
        h.idleApps = c.idle;
        h.rate = c.rate;
        auto f = build_headset_findings({h}, c.other, false, c.voice);
        ASSERT_EQ(f.size(), 1u) << c.what;
        EXPECT_EQ(f[0].id, "headset-callMode-KEY1");
        EXPECT_EQ(f[0].severity, "high");
        EXPECT_EQ(f[0].title, c.title) << c.what;
        EXPECT_EQ(f[0].detail, c.detail) << c.what;
        EXPECT_EQ(f[0].fix, c.fix) << c.what;
        // The one-click action is offered exactly when there is another microphone to switch to.
        EXPECT_EQ(f[0].action.has_value(), c.other.has_value()) << c.what;
    }
    // Passing true adds the LE Audio sentence; the call mode case without another microphone
    // expects the text for false.
    EXPECT_EQ(classic_advice(true),
              "Bluetooth Classic cannot do stereo sound and a microphone at the same time. Plug in any USB or PC "
              "microphone (Brannock cleans it up) and keep the headset for listening. If your headset supports "
              "Bluetooth LE Audio, pick its LE Audio profile in the volume control (Configuration tab): LE Audio "
              "carries stereo and the microphone at once.");
}

// Findings are ordered by kind before headset: D is last in the input, yet its call mode finding
// comes first. A headset can yield several findings, as A does, and "ok" is given only to one with
// a microphone and nothing to report.
TEST(HeadsetAdvice, WhichFindingsAndTheirOrder) {
    // Headset A: the chain records it, one idle app, default mic. Headset B: nothing. Headset C: no mic.
    auto a = entry("A");
    a.name = "Alpha";
    a.engineUsesMic = true;
    a.idleApps = {"Zoom"};
    a.defaultMic = true;
    auto b = entry("B");
    b.name = "Beta";
    auto c = entry("C");
    // Without a microphone the headset cannot cause a switch to Hands-Free, so C gets no finding,
    // not even "ok".
    c.mic.reset();
    auto d = entry("D");
    d.name = "Delta";
    d.callMode = true;
    auto f = build_headset_findings({a, b, c, d}, kUsb, false, kVoice);
    std::vector<std::string> ids;
    for (auto& x : f) ids.push_back(x.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"headset-callMode-D", "headset-engineMic-A", "headset-idleApps-A",
                                             "headset-default-A", "headset-ok-B"}));
    EXPECT_EQ(f[1].title, "Brannock records Alpha's microphone");
    EXPECT_EQ(f[1].fix, "Pick \"Microphone (USB Audio Device)\" as Brannock's input and keep the headset for listening.");
    EXPECT_EQ(f[2].title, "Zoom is set to record Alpha's microphone");
    EXPECT_EQ(f[2].fix, "Let them record \"Brannock Microphone\" instead (Brannock carries your other mic, cleaned up).");
    EXPECT_EQ(f[3].title, "Alpha's microphone is the system default recording device");
    EXPECT_EQ(f[3].fix,
              "In the volume control (Input Devices), make \"Brannock Microphone\" the default (its tick button). If you "
              "never talk through the headset, set its profile to A2DP (Configuration tab): it then always stays in "
              "stereo.");
    // This finding opens the volume control on its recording side instead of offering the switch
    // to kUsb, because the system default is changed there.
    EXPECT_EQ(f[3].action, (FixAction{"headsetOpenRecording", "Open the volume control (Input Devices)", "capture",
                                      std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(f[4].title, "Beta stays in stereo");
    EXPECT_EQ(f[4].fix, "");

    // Clearing engineUsesMic removes that finding, so the idle apps finding moves to index 0 and
    // the default device finding to index 1. Two names also turn "is set" into "are set".
    a.idleApps = {"Zoom", "Teams"};
    a.engineUsesMic = false;
    auto g = build_headset_findings({a}, std::nullopt, false, std::nullopt);
    EXPECT_EQ(g[0].title, "Zoom and Teams are set to record Alpha's microphone");
    // With neither another microphone nor a voice endpoint, the idle apps finding falls back to
    // the general advice and carries no action.
    EXPECT_EQ(g[0].fix, classic_advice(false));
    EXPECT_FALSE(g[0].action);
    // The default device advice cannot name a voice endpoint here, so it speaks of another
    // microphone in general.
    EXPECT_NE(g[1].fix.find("make another microphone the default"), std::string::npos);
}

// Order is checked on the raw text, because nlohmann::json sorts object keys when parsing and
// would hide a change. Values whose order does not matter are checked on the parsed form.
TEST(HeadsetRecords, ReportJsonKeepsKeysOrderAndNulls) {
    // An empty report still writes every top-level key, with null for the missing microphone and
    // empty arrays for the lists.
    EXPECT_EQ(write_headset_report({}), R"({"headsets":[],"otherMic":null,"leAudioOs":false,"findings":[]})");
    HeadsetInputs in;
    // Leaving out the format makes rate and channels null in the output. Call mode then rests on
    // the active session added below.
    in.endpoints = model_x(kBox, std::nullopt, std::nullopt);
    in.endpoints.push_back(usb_mic());
    in.sessions = {{"discord.exe", "Discord", "c-hf", true}};
    auto text = write_headset_report(analyse_headsets(in));
    auto v = nlohmann::json::parse(text);
    auto& h = v["headsets"][0];
    EXPECT_TRUE(h["rate"].is_null());
    EXPECT_TRUE(h["channels"].is_null());
    EXPECT_EQ(v["otherMic"], (nlohmann::json{{"id", "c-usb"}, {"name", "Microphone (USB Audio Device)"}}));
    // Runs from the opening brace to the key after the headsets array, so it pins the whole entry:
    // key order, empty arrays and explicit nulls.
    const std::string want_entry_start =
        R"J({"headsets":[{"key":"0000A1B2-C3D4-E5F6-0718-293A4B5C6D7E","name":"Model X","stereo":"Headphones (Model X Stereo)","handsFree":"Headset (Model X Hands-Free AG Audio)","mic":{"id":"c-hf","name":"Headset (Model X Hands-Free AG Audio)"},"leAudio":false,"callMode":true,"callApps":["Discord"],"idleApps":[],"appExes":["discord.exe"],"engineUsesMic":false,"defaultMic":false,"rate":null,"channels":null}],"otherMic":)J";
    // Only the prefix is compared, which leaves the wording of the findings to the advice tests.
    EXPECT_EQ(text.substr(0, want_entry_start.size()), want_entry_start);
    // Fields an action does not use are written as null, not omitted. The target keeps the hyphens
    // of the container key, unlike the finding's id.
    EXPECT_NE(text.find(R"J("action":{"kind":"headsetFix","label":"Talk into USB Audio Device","flow":null,"endpointId":null,"value":null,"target":"useOtherMic:0000A1B2-C3D4-E5F6-0718-293A4B5C6D7E"}})J"),
              std::string::npos);
}

}  // namespace
}  // namespace bnk::headset
