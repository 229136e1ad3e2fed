// The sound check's findings, the device rows and the probes' pure parts.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "doctor/devices.hpp"
#include "doctor/findings.hpp"
#include "doctor/temp_folder.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"

using namespace bnk::doctor;
using bnk::platform::JitterResult;
using bnk::platform::PowerInfo;

namespace {

// Only the rate varies between test endpoints; the other format fields are fixed, so a rate
// finding can come from nothing but the number passed in.
EndpointInfo endpoint(std::string id, std::string name, std::string flow, std::uint32_t rate) {
    return {std::move(id), std::move(name), std::move(flow), DeviceFormat{rate, 2, 32, 24, false}};
}

// The baseline that the sound check tests change one field at a time. Its values must keep giving
// just the five "ok" findings listed in the first test, since a default that raises a finding of
// its own would change the expected lists and take "allGood" away.
FindingsInput healthy() {
    FindingsInput in;
    in.devices = {{"mic", "Microphone", "USB Mic", endpoint("m", "USB Mic", "capture", 48000)}};
    // One entry for each source number 0 to 4. The tests index this list directly, up to
    // glitches[4] for the speakers, so a shorter list would be read past its end.
    for (std::uint8_t s = 0; s < 5; ++s) in.glitches.push_back(GlitchCounts{s, {}, 0});
    // A thousand equal delays of 50 us make the worst value and the percentiles all 50, well under
    // the latency limits tested below. Tests that raise maxUs therefore leave p99Us at 50 unless
    // they set it too.
    in.jitter = bnk::platform::jitter_stats(std::vector<std::uint32_t>(1000, 50), 29.0f);
    in.power = PowerInfo{"Performance", "highPerformance", false, false};
    // Shown as whole seconds in titles: the late-thread cases below expect "in 30 s" from this
    // 30.2.
    in.durationS = 30.2f;
    in.engineRunning = true;
    in.speakersRunning = true;
    return in;
}

// Joining id and severity lets one comparison check which findings came out, how serious they are
// and in which order.
std::vector<std::string> ids(const std::vector<Finding>& f) {
    std::vector<std::string> out;
    for (const auto& x : f) out.push_back(x.id + ":" + x.severity);
    return out;
}

// Returns a pointer into the list it was given, or null when the id is absent. The list must
// outlive the pointer: calling this on a temporary works only when the result is used within the
// same full expression, as some checks below do.
const Finding* find(const std::vector<Finding>& f, std::string_view id) {
    for (const auto& x : f)
        if (x.id == id) return &x;
    return nullptr;
}

}  // namespace

TEST(Findings, HealthyAndStoppedRuns) {
    EXPECT_EQ(ids(doctor_build_findings(healthy())),
              (std::vector<std::string>{"rates:ok", "noGlitches:ok", "dpcOk:ok", "powerOk:ok", "allGood:ok"}));
    auto in = healthy();
    // With the engine stopped, a count of zero glitches proves nothing, so both "noGlitches" and
    // "allGood" have to go, although the rest of the input is still healthy.
    in.engineRunning = false;
    auto out = doctor_build_findings(in);
    EXPECT_EQ(ids(out).front(), "engineStopped:low");
    EXPECT_FALSE(find(out, "noGlitches"));
    EXPECT_FALSE(find(out, "allGood"));
    EXPECT_EQ(find(out, "engineStopped")->action->kind, "startEngine");
}

TEST(Findings, RatesAndTheVirtualMicsTwoEnds) {
    auto in = healthy();
    // Three faults at once: a mic at 44.1 kHz, a cable whose ends run at 44100 and 48000, and a
    // monitor with no endpoint behind its configured name.
    in.devices = {{"mic", "Microphone", "USB Mic", endpoint("m", "USB Mic", "capture", 44100)},
                  {"virtualMicIn", "Virtual mic (Brannock plays into it)", "CABLE Input",
                   endpoint("vi", "CABLE Input", "render", 44100)},
                  {"virtualMicOut", "Virtual mic (apps record from it)", "CABLE Output",
                   endpoint("vo", "CABLE Output", "capture", 48000)},
                  {"monitor", "Monitor (what you hear)", "Gone", std::nullopt}};
    auto out = doctor_build_findings(in);
    const Finding* cable = find(out, "cableMismatch");
    ASSERT_TRUE(cable);
    EXPECT_EQ(cable->severity, "high");
    EXPECT_NE(cable->fix.find("Start with \"CABLE Input\""), std::string::npos);
    // The action opens the end that is off 48 kHz, here the render side "vi". Being a render
    // endpoint it gets the Output Devices label, while the capture mic further down gets Input
    // Devices.
    EXPECT_EQ(cable->action->endpointId, "vi");
    EXPECT_EQ(cable->action->label, "Open the volume control (Output Devices)");
    // The cable's input is at 44.1 kHz as well, but the mismatch finding already covers it. A
    // second finding for the same end would tell the user the same thing twice.
    EXPECT_FALSE(find(out, "rate-virtualMicIn"));
    ASSERT_TRUE(find(out, "rate-mic"));
    EXPECT_EQ(find(out, "rate-mic")->title, "Microphone runs at 44.1 kHz");
    EXPECT_EQ(find(out, "rate-mic")->action->label, "Open the volume control (Input Devices)");
    EXPECT_EQ(find(out, "missing-monitor")->title, "Monitor (what you hear) is not connected");
    // One wrong rate is enough to drop the "ok" line about rates.
    EXPECT_FALSE(find(out, "rates"));
    EXPECT_EQ(rate_text(48000), "48 kHz");
    // One decimal at most, and none for whole kilohertz: 22050 Hz is 22.05 kHz and is expected to
    // round up to 22.1, while 48000 gives plain "48 kHz".
    EXPECT_EQ(rate_text(22050), "22.1 kHz");
}

TEST(Findings, GlitchesLoadLatencyAndPower) {
    // Each row changes a fresh healthy input and names the one finding to look for. Other findings
    // may appear beside it without failing the row. An empty fix_part matches any fix text,
    // because searching for an empty string succeeds at position 0.
    struct Case {
        const char* name;
        std::function<void(FindingsInput&)> set;
        std::string id, severity;
        std::string fix_part;
    } cases[] = {
        {"two discontinuities", [](auto& in) { in.glitches[0].counts[0] = 2; }, "micDiscontinuity", "medium", ""},
        {"three discontinuities", [](auto& in) { in.glitches[0].counts[0] = 3; }, "micDiscontinuity", "high", ""},
        {"pinned 35 with dropouts",
         [](auto& in) {
             // Two dropouts stay "medium", and with auto-tune off the advice names a concrete
             // step: 35 ms plus 5 gives the 40 ms in the expected text. With auto-tune on, as in
             // the next row, the text speaks of auto-tune instead.
             in.glitches[1].counts[1] = 2;
             in.safetyMs = 35;
             in.autoTune = false;
         },
         "micUnderrun", "medium", "Raise the safety buffer to 40 ms (adds 5 ms of latency), or turn auto-tune back on."},
        {"five dropouts", [](auto& in) { in.glitches[2].counts[1] = 5; }, "micUnderrun", "high", "Auto-tune raises"},
        // Brannock's threads late or the chain over time: no dropout by themselves.
        {"an output thread late", [](auto& in) { in.glitches[1].counts[3] = 1; }, "micLate", "medium", ""},
        {"the chain over its block", [](auto& in) { in.glitches[0].counts[4] = 3; }, "micLate", "high", ""},
        {"the mic thread late", [](auto& in) { in.glitches[0].counts[3] = 2; }, "micLate", "medium", "CPU"},
        {"the mic thread late three times", [](auto& in) { in.glitches[0].counts[3] = 3; }, "micLate", "high", ""},
        {"trims", [](auto& in) { in.glitches[0].counts[2] = 1; }, "micDrift", "low", ""},
        {"speakers", [](auto& in) { in.glitches[4].total = 5; }, "speakersGlitches", "medium", ""},
        {"load 80", [](auto& in) { in.chainLoad = 80.0f; }, "chainCpu", "medium", "Turn off voice effects"},
        {"load 80.5 with the heavy denoiser",
         [](auto& in) {
             // Just over the limit: a load of 80 is still "medium" in the row above, and 80.5 is
             // "high". The heavy denoiser flag changes the advice, which then has to mention
             // RNNoise.
             in.chainLoad = 80.5f;
             in.heavyDenoiser = true;
         },
         "chainCpu", "high", "RNNoise"},
        {"worst 10 ms", [](auto& in) { in.jitter->maxUs = 10000; in.jitter->p99Us = 1400; }, "dpcMedium", "medium", ""},
        {"worst 10.001 ms", [](auto& in) { in.jitter->maxUs = 10001; }, "dpcHigh", "high", ""},
        {"worst 3 ms", [](auto& in) { in.jitter->maxUs = 3000; in.jitter->p99Us = 1500; }, "dpcOk", "ok", ""},
        {"power saver", [](auto& in) { in.power.planKind = "powerSaver"; }, "powerSaver", "medium", ""},
        {"an unknown plan", [](auto& in) { in.power.planKind = "other"; in.power.plan.reset(); }, "powerBalanced", "low", ""},
        {"battery", [](auto& in) { in.power.onBattery = true; }, "onBattery", "low", ""},
        {"usb suspend", [](auto& in) { in.power.usbSelectiveSuspend = true; }, "usbSuspend", "low", "autosuspend"},
        {"neural late",
         [](auto& in) {
             // The device name and the missed count are set together, so the finding is tested for
             // a neural stage that has a device and fell behind on it.
             in.neuralDevice = "GPU";
             in.neuralMissed = 4;
         },
         "neuralLate", "medium", ""},
    };
    for (const auto& c : cases) {
        // Built anew for each row, so that one row's change cannot leak into the next.
        auto in = healthy();
        c.set(in);
        auto out = doctor_build_findings(in);
        const Finding* f = find(out, c.id);
        // Stops the test at the first row without its finding, because the checks after it
        // dereference the pointer.
        ASSERT_TRUE(f) << c.name;
        EXPECT_EQ(f->severity, c.severity) << c.name;
        EXPECT_NE(f->fix.find(c.fix_part), std::string::npos) << c.name << ": " << f->fix;
        // This system has no power panel to open: the fix text says where the setting lives.
        if (c.id.starts_with("power") || c.id == "usbSuspend") {
            EXPECT_FALSE(f->action) << c.name;
        }
    }
    auto in = healthy();
    in.glitches[1].counts[1] = 2;
    in.safetyMs = 35;
    in.autoTune = false;
    // The button must carry the same number as the sentence beside it: 35 + 5 = 40. If the two
    // drifted apart, the text would promise one buffer size and the action would set another.
    EXPECT_EQ(find(doctor_build_findings(in), "micUnderrun")->action->value, 40u);
    // The mic thread's late cycles are no dropout of the virtual mic: nothing offers a
    // larger safety buffer for them, and they still keep "No dropouts" away.
    in = healthy();
    // The count per kind and the total are separate fields that nothing in this test keeps in
    // step, so both are set by hand.
    in.glitches[0].counts[3] = 4;
    in.glitches[0].total = 4;
    // A small buffer with auto-tune off leaves plenty of room for a "raise it" suggestion. Its
    // absence below therefore comes from the kind of glitch and not from these settings.
    in.safetyMs = 10;
    in.autoTune = false;
    {
        const auto late = doctor_build_findings(in);
        EXPECT_FALSE(find(late, "micUnderrun"));
        EXPECT_FALSE(find(late, "noGlitches"));
        // Only source 0 was late, so the title names the mic thread alone. Once other sources add
        // to the count, the title below speaks of the audio threads in general.
        EXPECT_EQ(find(late, "micLate")->title, "Brannock's mic thread was late 4 times in 30 s");
    }
    // Nor are an output thread's late wakes or a block over time: the dropouts are what
    // an output ran dry for them, as the auto-tune counts them.
    in.glitches[1].counts[3] = 1;
    // The late title adds late wakes and blocks over time across the sources: the mic thread's 4
    // from above, 1 output wake and these 2 blocks make the 7 expected below.
    in.glitches[2].counts[4] = 2;
    {
        const auto late = doctor_build_findings(in);
        EXPECT_FALSE(find(late, "micUnderrun"));
        EXPECT_EQ(find(late, "micLate")->title, "Brannock's audio threads were late 7 times in 30 s");
    }
    in = healthy();
    // Half load raises nothing, while the next test shows that 60 is already a finding.
    in.chainLoad = 50.0f;
    EXPECT_FALSE(find(doctor_build_findings(in), "chainCpu"));
    // A plan that could not be read is no fault: the "ok" line about power disappears since
    // nothing is known, yet "allGood" stays.
    in.power.planKind = "unknown";
    auto out = doctor_build_findings(in);
    EXPECT_FALSE(find(out, "powerOk"));
    EXPECT_TRUE(find(out, "allGood"));
    in = healthy();
    in.power.planKind = "other";
    // Without a plan name the title must still read as a sentence, so it falls back to "this
    // profile".
    in.power.plan.reset();
    EXPECT_EQ(find(doctor_build_findings(in), "powerBalanced")->title, "Power profile: this profile");
}

TEST(Findings, OtherModulesAndTheOrder) {
    auto in = healthy();
    // Issues from this list get "stacked-" put before their id, and those with severity "ok" are
    // left out. Headset findings keep the id they arrive with.
    in.stackedIssues = {{"obs", "ok", "t", "d", "", std::nullopt}, {"discord", "low", "t", "d", "f", std::nullopt}};
    in.headsetFindings = {{"headset-x", "medium", "t", "d", "f", std::nullopt}};
    in.chainLoad = 60.0f;
    auto out = doctor_build_findings(in);
    EXPECT_FALSE(find(out, "stacked-obs"));
    EXPECT_FALSE(find(out, "allGood"));
    // Sorted by severity, with "ok" last. Among equals the check's own finding stands before the
    // one brought in: chainCpu precedes headset-x, both being "medium". One finding above "ok" is
    // enough to remove "allGood".
    EXPECT_EQ(ids(out), (std::vector<std::string>{"chainCpu:medium", "headset-x:medium", "stacked-discord:low", "rates:ok",
                                                  "noGlitches:ok", "dpcOk:ok", "powerOk:ok"}));
}

TEST(Findings, AudioThreadsAtNormalPriority) {
    struct Case {
        const char* name;
        bool normal;
        const char* why;
        const char* fix_has;      // nullptr: no finding
        const char* fix_lacks;
    };
    // The refusal text decides the advice. A missing RealtimeKit or system bus leads to installing
    // rtkit; a plain refusal leads to starting from the desktop session. Each row also names the
    // other advice, which must not appear.
    const Case cases[] = {
        {"granted", false, "", nullptr, nullptr},
        {"no RealtimeKit on the bus", true, "RealtimeKit does not answer: The name is not activatable", "sudo apt install rtkit",
         "desktop session"},
        {"no system bus", true, "no system bus: Could not connect", "sudo apt install rtkit", "desktop session"},
        {"RealtimeKit refused", true, "Operation not permitted", "start Brannock from your desktop", "apt install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bnk::platform::RealtimeTally t;
        t.normal_priority = c.normal;
        // Either all three threads were refused or RealtimeKit granted all three, so the tally
        // agrees with the normal_priority flag.
        t.refused = c.normal ? 3 : 0;
        t.kit = c.normal ? 0 : 3;
        t.last_refusal = c.why;
        const auto f = realtime_finding(t);
        if (!c.fix_has) {
            EXPECT_FALSE(f);
            // Must come before the text checks: the "granted" row holds null pointers for both fix
            // strings, and a string search with a null pointer is undefined.
            continue;
        }
        ASSERT_TRUE(f);
        EXPECT_EQ(f->id, "realtime");
        EXPECT_EQ(f->severity, "medium");
        // The system's own words are repeated unchanged in the detail, so the user can see the
        // cause even where the advice is general.
        EXPECT_NE(f->detail.find(c.why), std::string::npos) << f->detail;
        EXPECT_NE(f->detail.find("Dropouts and glitches"), std::string::npos) << f->detail;
        EXPECT_NE(f->fix.find(c.fix_has), std::string::npos) << f->fix;
        EXPECT_EQ(f->fix.find(c.fix_lacks), std::string::npos) << f->fix;
        // The other way, whatever the cause: the audio group's real-time limit.
        EXPECT_NE(f->fix.find("@audio - rtprio 95"), std::string::npos) << f->fix;
        EXPECT_NE(f->fix.find("/etc/security/limits.d/"), std::string::npos) << f->fix;
    }

    // In the sound check's list it is one to look at: no "all good" beside it.
    auto in = healthy();
    bnk::platform::RealtimeTally refused;
    refused.normal_priority = true;
    refused.last_refusal = "Operation not permitted";
    // A finding made elsewhere is handed in ready-made. It takes its place by severity, ahead of
    // the "ok" lines.
    in.realtime = realtime_finding(refused);
    EXPECT_EQ(ids(doctor_build_findings(in)),
              (std::vector<std::string>{"realtime:medium", "rates:ok", "noGlitches:ok", "dpcOk:ok", "powerOk:ok"}));
}

// Late wake-ups measured at normal priority are waits behind other programs: the finding
// says so and points at real-time priority, never at drivers; the dropped-audio finding
// beside the one on real-time priority points there too.
TEST(Findings, LatencyMeasuredAtNormalPriorityBlamesNoDriver) {
    bnk::platform::RealtimeTally refused;
    refused.normal_priority = true;
    refused.last_refusal = "Operation not permitted";
    // Built once and used twice: as the input's finding and for its title, which the dpcHigh
    // advice quotes when both stand in the same list.
    const auto realtime = realtime_finding(refused);
    ASSERT_TRUE(realtime);
    struct Case {
        const char* name;
        // Two independent facts: the priority the latency probe ran at and the priority the audio
        // threads have. The third row has them differ, which shows that each finding follows its
        // own one.
        bool probe_normal, threads_normal;
        std::uint32_t max_us;
        std::string id, title, detail_starts, fix_has;
    };
    const Case cases[] = {
        {"real-time probe, long pause", false, false, 12000, "dpcHigh", "Your PC paused real-time audio threads for up to 12.0 ms",
         "A high-priority audio thread woke late", "USB hub"},
        {"normal-priority probe beside threads at normal priority", true, true, 12000, "dpcHigh",
         "Threads without real-time priority waited up to 12.0 ms", "A thread at normal priority woke late",
         "(see \"" + realtime->title + "\")"},
        {"normal-priority probe, the audio threads real-time", true, false, 12000, "dpcHigh",
         "Threads without real-time priority waited up to 12.0 ms", "A thread at normal priority woke late",
         "Brannock's audio threads have real-time priority"},
        {"normal-priority probe, short waits", true, true, 4000, "dpcMedium", "Occasional scheduling delays of up to 4.0 ms",
         "A thread at normal priority woke more than 1 ms late", "Give Brannock's audio threads real-time priority"},
        {"normal-priority probe, no waits", true, true, 900, "dpcOk", "Scheduling latency is low (worst 0.9 ms)",
         "Even a thread at normal priority woke on time", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto in = healthy();
        // Only the worst value changes and p99 stays at 50 us, so the worst alone picks the
        // finding: 12000 us is high, 4000 is medium and 900 is still ok.
        in.jitter->maxUs = c.max_us;
        // The note is what marks a measurement as taken without real-time priority. With it the
        // title and detail speak of waiting threads and not of a PC that paused them.
        if (c.probe_normal) in.jitter->note = "Measured at normal priority.";
        if (c.threads_normal) in.realtime = realtime;
        // One discontinuity puts the dropped-audio finding into each row's list, so its advice can
        // be checked beside the latency one.
        in.glitches[0].counts[0] = 1;
        const auto out = doctor_build_findings(in);
        const Finding* f = find(out, c.id);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->title, c.title);
        EXPECT_TRUE(f->detail.starts_with(c.detail_starts)) << f->detail;
        EXPECT_NE(f->fix.find(c.fix_has), std::string::npos) << f->fix;
        const Finding* dropped = find(out, "micDiscontinuity");
        ASSERT_TRUE(dropped);
        auto no_driver_advice = [](const Finding& x) {
            for (const char* word : {"driver", "Wi-Fi", "GPU"})
                EXPECT_EQ(x.fix.find(word), std::string::npos) << x.id << ": " << x.fix;
        };
        if (c.probe_normal) no_driver_advice(*f);
        // The dropped-audio advice depends on the audio threads, not on the probe. In the third
        // row the probe ran at normal priority but the threads did not, so drivers are still a
        // fair suggestion there.
        if (c.threads_normal) no_driver_advice(*dropped);
        else EXPECT_NE(dropped->fix.find("driver"), std::string::npos) << dropped->fix;
    }
}

TEST(DeviceRows, RolesCounterpartsAndTheDefaultOutput) {
    std::vector<EndpointInfo> entries = {endpoint("c1", "USB Mic", "capture", 48000),
                                         endpoint("c2", "CABLE Output (VB-Audio Virtual Cable)", "capture", 48000),
                                         endpoint("r1", "CABLE Input (VB-Audio Virtual Cable)", "render", 48000),
                                         endpoint("r2", "Headphones", "render", 48000)};
    ConfiguredDevices c;
    c.mic = "USB Mic";
    c.virtualMicIn = "CABLE Input (VB-Audio Virtual Cable)";
    c.monitor = "r2";  // by id
    // A configured name that matches no endpoint still gets its row, with the endpoint left empty;
    // the row is not dropped.
    c.speakersOut = "Nowhere";
    auto rows = device_rows(entries, c, std::string("r2"));
    std::vector<std::string> roles;
    for (const auto& r : rows) roles.push_back(r.role);
    // Configured devices come first and the derived other end of the virtual mic last. The default
    // output "r2" adds no row because the monitor already holds it.
    EXPECT_EQ(roles, (std::vector<std::string>{"mic", "virtualMicIn", "monitor", "speakersOut", "virtualMicOut"}));
    EXPECT_FALSE(rows[3].endpoint);
    // Found by name alone: "CABLE Input (...)" with "Input" turned into "Output" is the name of
    // c2.
    EXPECT_EQ(rows[4].endpoint->id, "c2");
    // A default output not yet in a row is added; a name without "Input" has no other side.
    c.monitor.reset();
    c.virtualMicIn = "Headphones";
    // r1 was the virtual mic's row before. Now that no setting points at it, it can come in as the
    // default output.
    rows = device_rows(entries, c, std::string("r1"));
    EXPECT_EQ(rows.back().role, "defaultOutput");
    EXPECT_EQ(rows.back().endpoint->id, "r1");
    // Only the first "Input" is replaced; a later one belongs to the rest of the name.
    EXPECT_EQ(counterpart_output_name("Line Input 2 Input"), "Line Output 2 Input");
}

TEST(Probes, JitterPercentilesAndLinuxPowerFacts) {
    // With one sample, each percentile has to land on it and not index past the end.
    auto one = bnk::platform::jitter_stats({700}, 1.0f);
    EXPECT_EQ(one.p50Us, 700u);
    EXPECT_EQ(one.p999Us, 700u);
    EXPECT_EQ(one.maxUs, 700u);
    auto none = bnk::platform::jitter_stats({}, 2.5f);
    // An empty run is valid: zero samples, and the duration is kept as given.
    EXPECT_EQ(none.samples, 0u);
    EXPECT_EQ(none.durationS, 2.5f);
    // The limits are strict. 1000 is not over 1 ms, so only 1001 and 5001 count there, and only
    // 5001 is over 5 ms. Sorted, the middle of the five is 1000.
    auto spread = bnk::platform::jitter_stats({1001, 5001, 10, 20, 1000}, 1.0f);
    EXPECT_EQ(spread.over1ms, 2u);
    EXPECT_EQ(spread.over5ms, 1u);
    EXPECT_EQ(spread.p50Us, 1000u);

    // The real timer loop, briefly: about one wake-up per millisecond, each measured.
    std::atomic<bool> cancel{false};
    bnk::platform::SystemClock clock;
    auto real = bnk::platform::linux_probes()->measure_jitter(clock, cancel, std::chrono::milliseconds(200));
    ASSERT_TRUE(real) << real.error();
    // The bounds are wide on purpose: 200 ms gives about 200 wake-ups, a busy machine may give far
    // fewer, and a loop that does not wait between samples would overshoot 216.
    EXPECT_GT(real->samples, 50u);
    EXPECT_LE(real->samples, 216u);
    EXPECT_GE(real->durationS, 0.2f);
    EXPECT_GE(real->maxUs, real->p50Us);
    cancel = true;
    // The flag is already set, so the loop must end before its first sample and not after 29
    // seconds. An early stop still counts as a result, as the access to samples requires.
    EXPECT_EQ(bnk::platform::linux_probes()->measure_jitter(clock, cancel, std::chrono::seconds(29))->samples, 0u);

    bnk::doctor::testing::TempFolder sys;
    auto put = [&](const std::string& rel, const std::string& text) {
        // Parent folders are made first because opening a file for writing does not create them.
        // The stream is a temporary, closed at the end of the statement, so the text is on disk
        // before the next read. The newline must be ignored by the reader.
        std::filesystem::create_directories((sys.path() / rel).parent_path());
        std::ofstream(sys.path() / rel) << text << "\n";
    };
    // Nothing readable: unknown everywhere.
    auto p = bnk::platform::linux_power_from(sys.path().string(), std::nullopt);
    EXPECT_EQ(p, (PowerInfo{std::nullopt, "unknown", std::nullopt, std::nullopt}));
    put("class/power_supply/BAT0/type", "Battery");
    put("class/power_supply/BAT0/status", "Discharging");
    put("class/power_supply/AC/type", "Mains");
    put("class/power_supply/AC/online", "0");
    put("module/usbcore/parameters/autosuspend", "2");
    // Mains offline with a discharging battery means on battery, and an autosuspend of 2 counts as
    // suspend enabled. The profile name is turned into a readable name and a kind.
    p = bnk::platform::linux_power_from(sys.path().string(), std::string("power-saver"));
    EXPECT_EQ(p, (PowerInfo{"Power saver", "powerSaver", true, true}));
    // The battery file still says "Discharging", yet mains power online decides: not on battery.
    put("class/power_supply/AC/online", "1");
    put("module/usbcore/parameters/autosuspend", "-1");
    // An unfamiliar profile keeps its own name and gets the kind "other"; the autosuspend value -1
    // reads as disabled.
    p = bnk::platform::linux_power_from(sys.path().string(), std::string("turbo"));
    EXPECT_EQ(p, (PowerInfo{"turbo", "other", false, false}));
}

TEST(ListeningOutput, ChosenDefaultOrFirstRealOutputElseTheOneSentence) {
    using bnk::platform::sim::SimAudio;
    using bnk::platform::sim::SimEndpointSetup;
    using Flow = bnk::platform::Flow;
    SimAudio audio(std::make_shared<bnk::platform::sim::SimClock>());
    // Only virtual outputs: nobody can listen.
    audio.add_endpoint(SimEndpointSetup::speakers("v1", "CABLE Input (VB-Audio Virtual Cable)"));
    audio.add_endpoint(SimEndpointSetup::speakers("v2", "Brannock Speakers (Brannock Virtual Audio)"));
    audio.set_default(Flow::Render, "v1");
    auto none = doctor_check_outputs(audio);
    // Having a default is not enough: "v1" is the default here, but a virtual output cannot be
    // heard, so the result is the error.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), kNoListeningOutput);
    // A virtual default gives the first real output; a real default wins over it.
    audio.add_endpoint(SimEndpointSetup::headphones("r1", "Headphones (USB Audio)"));
    audio.add_endpoint(SimEndpointSetup::speakers("r2", "Speakers (Realtek Audio)"));
    // The fallback to an empty string turns an unexpected error into a readable mismatch. The
    // order of adding matters: r1 came before r2, so it is the first real output.
    EXPECT_EQ(doctor_check_outputs(audio).value_or(""), "Headphones (USB Audio)");
    audio.set_default(Flow::Render, "r2");
    EXPECT_EQ(doctor_check_outputs(audio).value_or(""), "Speakers (Realtek Audio)");
}
