// The set-up rows from a snapshot of the machine: a row never shows a tick over one of
// its own checks that failed (only the optional ones may fail under a tick).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "platform/devices.hpp"
#include "audiosetup/mod.hpp"

namespace bnk::audiosetup {
namespace {

// Each case derives the set-up state from a fresh working snapshot with a small change, or none,
// and compares the result with literal expectations. The first test pins one row's status, detail
// and fix, then scans all four rows for a tick over a failed check. The second varies the
// remembered mode, the running flag and the source device, and expects the switch, checklist, row
// and summary to agree. Cases share no state, because working() builds a new snapshot on each
// call.
constexpr const char* kMic = "Microphone (USB Audio Device)";
constexpr const char* kPhonesId = "{phones}";
constexpr const char* kPhones = "Headphones (USB Headset)";

// A machine where everything works: mic, headphones, Brannock Mic named and sending.
AudioSetupInputs working() {
    AudioSetupInputs in;
    // Brannock Speakers is absent from this list. That is why the last case of the first test
    // needs no change to get its warning, and why the second test adds the endpoint itself.
    in.devices = {{"{mic}", kMic, "capture", true},
                  {"{bnk-mic}", "Brannock Microphone (Brannock Virtual Audio)", "capture", false},
                  {kPhonesId, kPhones, "render", true},
                  {"{bnk-feed}", "Brannock Microphone (Input) (Brannock Virtual Audio)", "render", false}};
    // The kinds are keyed by device id, not by name, so this key has to match the id in the list
    // above.
    in.outputKinds = {{kPhonesId, "headphones"}};
    in.inputDevice = kMic;
    in.listenDevice = platform::RememberedDevice{kPhonesId, kPhones};
    in.defaultOutputId = kPhonesId;
    in.micChainRunning = true;
    in.micHeard = true;
    in.virtualMicHeard = true;
    return in;
}

TEST(SetupRows, NoTickOverAFailedCheck) {
    // The texts are compared for exact equality, so a reworded row has to be changed here too.
    struct Case {
        const char* what;
        std::function<void(AudioSetupInputs&)> change;
        const char* row;  // the row that must not read "ok"
        std::string status, detail;
        // An empty value means the row must offer no fix; it does not skip the comparison.
        std::optional<std::string> fix;
    } cases[] = {
        {"Brannock Mic hears nothing with the chain on", [](AudioSetupInputs& in) { in.virtualMicHeard = false; },
         "bnkMic", "warn",
         "The mic chain is on, but no voice has reached it in the last seconds. Say something: the bar should move.",
         std::nullopt},
        {"the headphones should be the default output and are not",
         [](AudioSetupInputs& in) {
             // The chosen listening device stays the headphones while the system default moves to
             // another render device, so the two now differ.
             in.listenAlsoDefault = true;
             in.defaultOutputId = "{bnk-feed}";
         },
         "headphones", "warn", "You hear everything in Headphones (USB Headset), but they are not the system default output.",
         "headphonesDefault"},
        {"the mic is not heard", [](AudioSetupInputs& in) { in.micHeard = false; }, "mic", "warn",
         "You sing into Microphone (USB Audio Device). Say something: the bar should move.", std::nullopt},
        {"the mic is heard at full scale", [](AudioSetupInputs& in) { in.micClipping = true; }, "mic", "warn",
         "You sing into Microphone (USB Audio Device). It clips: turn down the mic's own gain (Mic page, or the microphone's knob) "
         "or its input level in the sound settings.",
         std::nullopt},
        // Brannock's own devices come from Brannock itself, not from something to install.
        {"Brannock Mic is missing",
         [](AudioSetupInputs& in) {
             // This drops both the microphone and its feed. The chain and heard flags stay true,
             // so the missing device has to outweigh them.
             std::erase_if(in.devices, [](const platform::DeviceEntry& d) { return d.name.starts_with("Brannock"); });
         },
         "bnkMic", "bad",
         "Brannock Mic is missing from the sound server, so other apps cannot hear Brannock. Brannock adds it when it "
         "starts: start Brannock again.",
         "installCable"},
        {"Brannock Speakers is missing", [](AudioSetupInputs&) {}, "bnkSpeakers", "warn",
         "Missing from the sound server. You need it to sing along with Spotify or YouTube, or to hear apps through "
         "Brannock. Brannock adds it when it starts: start Brannock again.",
         "installSpeakers"},
    };
    // Any key other than the first three selects the Brannock Speakers row, so spelling matters in
    // the table. The result refers into the given state, which must outlive it.
    auto row_of = [](const AudioSetupState& st, std::string_view key) -> const SetupRow& {
        return key == "mic" ? st.mic : key == "headphones" ? st.headphones : key == "bnkMic" ? st.bnkMic : st.bnkSpeakers;
    };
    // Everything working: the mic, headphones and Brannock Mic rows are ticked.
    const AudioSetupState good = audiosetup_derive_state(working());
    for (const char* key : {"mic", "headphones", "bnkMic"}) EXPECT_EQ(row_of(good, key).status, "ok") << key;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AudioSetupInputs in = working();
        c.change(in);
        const AudioSetupState st = audiosetup_derive_state(in);
        const SetupRow& r = row_of(st, c.row);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.detail, c.detail);
        EXPECT_EQ(r.fix ? std::optional<std::string>(r.fix->action) : std::nullopt, c.fix);
        // All four rows are scanned, not just the one the case names, so a change aimed at one row
        // cannot leave a false tick on another.
        for (const SetupRow* any : {&st.mic, &st.headphones, &st.bnkMic, &st.bnkSpeakers}) {
            if (any->status != "ok") continue;
            for (const auto& check : any->checks)
                EXPECT_TRUE(check.ok || check.label.find("(optional)") != std::string::npos)
                    << any->title << ": a tick over \"" << check.label << "\"";
        }
    }
}

}  // namespace

// Brannock Speakers' switch, its "Turned on" check, the row and the summary read one fact:
// the speakers chain runs from Brannock Speakers. The remembered mode alone is no "on".
TEST(SetupRows, BrannockSpeakersCardChecklistAndSummaryAgree) {
    constexpr const char* kSpk = "Brannock Speakers (Brannock Virtual Audio)";
    // The expected value is true only when the chain runs and its source is Brannock Speakers. The
    // second case is on with the mode off; the third is off although mode and running are both
    // true, because the source is the headphones.
    struct Case {
        const char* what;
        bool mode, running;
        std::optional<std::string> source;
        bool on;
    } cases[] = {
        {"switched on, chain stopped", true, false, kSpk, false},
        {"switched off, chain running from it", false, true, kSpk, true},
        {"switched on, chain running from another device", true, true, std::string(kPhones), false},
        {"switched on and running from it", true, true, kSpk, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AudioSetupInputs in = working();
        // With the endpoint present in each case, the row's result depends on the three chain
        // fields and not on a missing device.
        in.devices.push_back({"{bnk-spk}", kSpk, "render", false});
        in.speakersMode = c.mode;
        in.speakersRunning = c.running;
        in.speakersSource = c.source;
        const AudioSetupState st = audiosetup_derive_state(in);
        EXPECT_EQ(st.speakers.on, c.on);
        const auto check = std::find_if(st.bnkSpeakers.checks.begin(), st.bnkSpeakers.checks.end(),
                                        [](const auto& k) { return k.label.starts_with("Turned on"); });
        // Stops the test here if no label matches, since the next line dereferences the iterator.
        ASSERT_NE(check, st.bnkSpeakers.checks.end());
        EXPECT_EQ(check->ok, c.on);
        EXPECT_EQ(st.bnkSpeakers.status, c.on ? "ok" : "warn");
        // A ticked row still carries an action: once the speakers are on, the fix changes from
        // speakersOn to speakersDefault.
        EXPECT_EQ(st.bnkSpeakers.fix ? st.bnkSpeakers.fix->action : "", c.on ? "speakersDefault" : "speakersOn");
        const bool says_on = std::any_of(st.summary.begin(), st.summary.end(),
                                         [](const std::string& l) { return l.starts_with("Apps playing into Brannock Speakers"); });
        EXPECT_EQ(says_on, c.on);
    }
}

}  // namespace bnk::audiosetup
