// Removing Brannock from the running program on the simulated machine: the preview,
// the six clean-up steps with their report, the elevated run's outcomes, the uninstaller
// step, and the argument checks that come before anything runs.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "defaultmic/defaultmic.hpp"
#include "harness.hpp"
#include "shell/app.hpp"
#include "platform/audio.hpp"
#include "platform/elevation.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_platform.hpp"
#include "remote/firewall.hpp"
#include "uninstall/uninstall.hpp"
#include "support/idle_wait.hpp"

namespace {

using bnk::platform::Flow;
using bnk::platform::Role;

// leave_changes records this endpoint as the user's original default and makes the next one the
// current default, so a clean-up that works has to move the default from the second id back to the
// first.
constexpr const char* kUsbMic = "{0.0.1.00000000}.{sim-usb-mic}";
constexpr const char* kOwnMic = "{0.0.1.00000000}.{sim-brannock-mic}";

// Creates the parent folders first, because an ofstream does not make them. The stream is a
// temporary, so the file is flushed and closed by the end of the statement and the next call can
// read it.
void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// A missing or malformed file makes parse throw, so a test stops there instead of comparing
// against an empty value.
nlohmann::json read_json(const std::filesystem::path& p) {
    std::ifstream in(p);
    return nlohmann::json::parse(in);
}

// The machine as the running program holds it.
std::shared_ptr<bnk::platform::Platform> platform_of(bnk::test::Backend& b) {
    // Adding the endpoints is a side effect of asking for the platform. A test therefore uses
    // either this helper or leave_changes, which adds them too.
    bnk::platform::sim::add_standard_endpoints(b.sim_audio());
    // This is the platform object the program's own module holds, so a firewall rule or an
    // elevation answer set through it is also what b.call sees.
    return b.app().try_state<bnk::defaultmic::DefaultMicModule>()->platform;
}

// The product changed things: a remembered app, the default mic on its own mic (the
// user's USB mic recorded as the original), and the start entry.
void leave_changes(bnk::test::Backend& b) {
    // The endpoints have to exist before the default is moved to one of them further down.
    bnk::platform::sim::add_standard_endpoints(b.sim_audio());
    write(b.data_dir() / "routing.json",
          R"({"apps":[{"exe":"discord.exe","target":"brannock","addedAt":"2026-01-01T00:00:00Z"}]})");
    // The name matters as well as the id: the preview shows it and the microphone step quotes it.
    const nlohmann::json usb = {{"id", kUsbMic}, {"name", "Microphone (USB Audio Device)"}};
    // Console and multimedia have a recorded original and communications has none, so the clean-up
    // is expected to report two roles put back, not three.
    const nlohmann::json defaults = {
        {"chosen", {{"target", "brannock"}, {"id", kOwnMic}, {"name", "Brannock Microphone"}, {"chosenAt", "x"}}},
        {"originals", {{"recordedAt", "x"}, {"console", usb}, {"multimedia", usb}, {"communications", nullptr}}}};
    write(b.data_dir() / "system-defaults.json", defaults.dump());
    // The default must really be on the product's own microphone. The recorded originals alone do
    // not show that there is something to put back.
    b.sim_audio().set_default(Flow::Capture, kOwnMic);
    // A failed ASSERT leaves only this helper, which is why it returns void; the calling test
    // carries on.
    ASSERT_TRUE(b.sim_desktop().set_autostart(true));
}

}  // namespace

// Runs in the order a user would: preview, clean-up, a look at what is left on disk, then a second
// clean-up to show that repeating it does no harm.
TEST(Uninstall, PreviewThenCleanUpPutsTheSetupBack) {
    bnk::test::Backend b;
    leave_changes(b);

    auto preview = b.call("uninstall_preview");
    ASSERT_TRUE(preview.ok) << preview.text;
    const auto& p = preview.value;
    EXPECT_EQ(p["rememberedApps"], nlohmann::json::array({"discord.exe"}));
    EXPECT_EQ(p["originalDefaultMic"], "Microphone (USB Audio Device)");
    EXPECT_EQ(p["autostart"], true);
    EXPECT_EQ(p["firewallRule"], false);
    // Nothing here places an uninstaller beside the program, so the preview has no path to give.
    // The run below depends on the same absence.
    EXPECT_TRUE(p["uninstaller"].is_null());
    EXPECT_EQ(p["leftBehind"].size(), 4u);
    EXPECT_EQ(p["dataDir"], b.data_dir().string());

    // Leaving removeDriver off keeps the driver step out of the list. Asking for an uninstaller
    // that is not there adds a failing step at the end.
    auto run = b.call("uninstall_run", {{"removeDriver", false}, {"deleteData", false}, {"launchUninstaller", true}});
    ASSERT_TRUE(run.ok) << run.text;
    const auto& steps = run.value["steps"];
    // Six clean-up steps plus the failed uninstaller step. This is an ASSERT because the loop
    // below indexes up to the last title.
    ASSERT_EQ(steps.size(), 7u) << steps.dump(1);
    const std::vector<std::string> titles = {"Per-app microphone and speaker choices", "Remembered apps",
                                             "System default output", "System default microphone",
                                             "Settings Brannock changed for other audio", "Start at login",
                                             "Uninstaller"};
    for (std::size_t i = 0; i < titles.size(); ++i) {
        EXPECT_EQ(steps[i]["what"], titles[i]);
        // Only the last step may fail: with seven titles, i + 1 < 7 is true for indexes 0 to 5 and
        // false for 6, the uninstaller.
        EXPECT_EQ(steps[i]["ok"], i + 1 < titles.size()) << steps[i].dump();
    }
    // One sentence for each role that had a recorded original. The null communications entry adds
    // none.
    EXPECT_EQ(steps[3]["detail"],
              "The system default microphone is \"Microphone (USB Audio Device)\" again. The system multimedia "
              "microphone is \"Microphone (USB Audio Device)\" again.");
    EXPECT_EQ(steps[5]["detail"], "Removed.");
    EXPECT_EQ(run.value["uninstalling"], false);

    // What is left on disk and in the machine.
    EXPECT_TRUE(read_json(b.data_dir() / "routing.json")["apps"].empty());
    const auto defaults = read_json(b.data_dir() / "system-defaults.json");
    // Either form counts as forgotten: the key removed or set to null.
    EXPECT_TRUE(!defaults.contains("originals") || defaults["originals"].is_null());
    EXPECT_FALSE(b.sim_desktop().autostart_on());
    const auto report = read_json(b.data_dir() / "uninstall-report.json");
    // The saved report holds the six clean-up steps; the uninstaller step appears only in the
    // answer to the call, which had seven.
    EXPECT_EQ(report["steps"].size(), 6u);
    EXPECT_FALSE(std::filesystem::exists(b.data_dir() / "uninstall-report.json.tmp"));

    // A second run finds nothing to do, and each step says so.
    auto again = b.call("uninstall_run", {{"removeDriver", false}, {"deleteData", true}, {"launchUninstaller", false}});
    // The second run still lists the remembered apps, because routing.json remains with an empty
    // list. That keeps the microphone at index 3 and the start entry at index 5.
    ASSERT_TRUE(again.ok) << again.text;
    for (const auto& s : again.value["steps"]) EXPECT_TRUE(s["ok"].get<bool>()) << s.dump();
    EXPECT_EQ(again.value["steps"][3]["detail"],
              "Nothing to put back (Brannock never changed it, or you changed it since).");
    EXPECT_EQ(again.value["steps"][5]["detail"], "Was not registered.");
}

// The changes are put in place first, so that a clean-up started by mistake would leave visible
// traces: the start entry gone, a report written or the app list emptied.
TEST(Uninstall, BadArgumentsChangeNothing) {
    bnk::test::Backend b;
    leave_changes(b);
    // In order: no arguments, one of the three missing, a string in place of a boolean, and a
    // number in place of a boolean. The 1 must not be taken as true.
    const std::vector<nlohmann::json> cases = {
        nlohmann::json::object(),
        {{"removeDriver", false}, {"deleteData", false}},
        {{"removeDriver", "yes"}, {"deleteData", false}, {"launchUninstaller", false}},
        {{"removeDriver", false}, {"deleteData", 1}, {"launchUninstaller", false}},
    };
    for (const auto& args : cases) {
        auto r = b.call("uninstall_run", args);
        EXPECT_FALSE(r.ok) << args.dump();
        // The message has to name the command whose arguments were refused.
        EXPECT_NE(r.error().find("uninstall_run"), std::string::npos) << r.error();
    }
    EXPECT_TRUE(b.sim_desktop().autostart_on());
    EXPECT_FALSE(std::filesystem::exists(b.data_dir() / "uninstall-report.json"));
    EXPECT_EQ(read_json(b.data_dir() / "routing.json")["apps"].size(), 1u);
}

// Drives the driver step directly with scripted elevation results, then checks the preview and the
// script that was handed over.
TEST(Uninstall, ElevatedRunReportsEachPart) {
    bnk::test::Backend b;
    auto platform = platform_of(b);
    // The apostrophe is deliberate: the path ends up inside a single-quoted PowerShell string, and
    // the last checks look for it doubled.
    const auto exe = b.home() / "prog'ram" / "brannock";
    // A removal script in the driver folder beside the program is what gives this test a driver
    // package. Without one the step stops early, as DriverStepWithoutPackageOrWork shows.
    write(exe.parent_path() / "driver" / "uninstall.ps1", "exit 0\n");
    b.sim_desktop().set_exe_path(exe);
    auto* netsh = bnk::remote::sim_netsh(platform);
    ASSERT_TRUE(netsh);
    auto* elevation = bnk::platform::sim_elevation(platform);
    ASSERT_TRUE(elevation);

    // One outcome of the elevated run: the exit code speaks for the driver, the printed output for
    // the firewall rule, and ok and detail are what the step must make of the two.
    struct Case {
        std::optional<std::uint32_t> code;  // none: the prompt is declined
        std::string output;
        bool ok;
        std::string detail;
    };
    // The two parts are judged apart, and ok needs both. Code 3 with "bnk-firewall: 0" fails for
    // the driver yet reports the rule removed; code 5 with no output counts the rule as not
    // removed, since no line confirms it.
    const std::vector<Case> cases = {
        {0, "bnk-firewall: 0\n", true, "Removed the Brannock driver and the Remote's firewall rule."},
        {0, "bnk-firewall: 1\n", false,
         "The Remote's firewall rule \"Brannock Remote\" was not removed (netsh exit code 1). Removed the Brannock "
         "driver."},
        {3, "bnk-firewall: 0\n", false,
         "The driver removal was not elevated; nothing was removed. Removed the Remote's firewall rule."},
        {5, "", false,
         "The Remote's firewall rule \"Brannock Remote\" was not removed. The driver removal reported exit code 5; "
         "check Device Manager for \"Brannock Virtual Audio\"."},
        {std::nullopt, "", false, "The administrator prompt was cancelled; nothing was changed."},
    };
    for (const auto& c : cases) {
        // Each case starts from the rule in place; a removal that worked took it away.
        (void)netsh->run_elevated("netsh.exe", {"advfirewall", "firewall", "add", "rule"}, false);
        // Checks the starting point, as otherwise a rule missing from the outset would look like a
        // successful removal.
        ASSERT_TRUE(bnk::uninstall::uninstall_has_firewall_rule(platform));
        elevation->set_answer(c.code ? bnk::platform::SimElevation::Answer::Accept
                                     : bnk::platform::SimElevation::Answer::Cancel);
        // In the declined case there is no code, and value_or(0) merely fills the field. The
        // Cancel answer decides that outcome.
        elevation->set_result(bnk::platform::ElevatedResult{c.code.value_or(0), c.output, false});
        std::vector<bnk::uninstall::UninstallStep> steps;
        bnk::uninstall::uninstall_remove_driver(platform, true, steps);
        // Driver and firewall rule share one elevated run, so they share one step too.
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0].what, "Device names, driver and firewall rule");
        EXPECT_EQ(steps[0].ok, c.ok) << steps[0].detail;
        EXPECT_EQ(steps[0].detail, c.detail);
        // The rule is gone only if the run was accepted and printed exactly "bnk-firewall: 0". The
        // case with exit code 3 therefore expects it gone, and the one with exit code 5 expects it
        // still there.
        EXPECT_EQ(bnk::uninstall::uninstall_has_firewall_rule(platform), c.output != "bnk-firewall: 0\n" || !c.code)
            << c.detail;
    }
    // The preview reads the machine as it is now.
    elevation->set_answer(bnk::platform::SimElevation::Answer::Accept);
    // The loop ended on the declined prompt, which left the rule in place. One more accepted run
    // removes it, so the preview has a change to notice.
    elevation->set_result(bnk::platform::ElevatedResult{0, "bnk-firewall: 0\n", false});
    std::vector<bnk::uninstall::UninstallStep> steps;
    bnk::uninstall::uninstall_remove_driver(platform, true, steps);
    EXPECT_EQ(b.call("uninstall_preview").value["firewallRule"], false);
    // The script goes in on the input channel; nothing lands in a temporary file.
    const auto runs = elevation->runs();
    ASSERT_FALSE(runs.empty());
    // The final argument "-" tells PowerShell to read its commands from standard input.
    EXPECT_EQ(runs.back().args.back(), "-");
    const std::string& script = runs.back().input;
    EXPECT_NE(script.find("netsh advfirewall firewall delete rule name=\"Brannock Remote\""), std::string::npos);
    // Inside single quotes PowerShell reads two apostrophes as one, so prog'ram has to appear as
    // prog''ram.
    EXPECT_NE(script.find("prog''ram"), std::string::npos) << script;
    // The driver script's exit code is saved and becomes the exit code of the whole run. The netsh
    // result cannot use that route and travels in the printed line.
    EXPECT_NE(script.find("$code = $LASTEXITCODE\nexit $code\n"), std::string::npos) << script;
}

// Covers both ways the step ends without elevation: nothing to do, which adds no step, and a
// removal that was asked for but has no package, which adds a failed one.
TEST(Uninstall, DriverStepWithoutPackageOrWork) {
    bnk::test::Backend b;
    auto platform = platform_of(b);
    // Nothing asked, nothing there: no step at all.
    std::vector<bnk::uninstall::UninstallStep> steps;
    bnk::uninstall::uninstall_remove_driver(platform, false, steps);
    EXPECT_TRUE(steps.empty());
    // The sim machine carries the product's driver, and this build has no package.
    bnk::uninstall::uninstall_remove_driver(platform, true, steps);
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_FALSE(steps[0].ok);
    EXPECT_NE(steps[0].detail.find("This build has no driver package"), std::string::npos);
    // With no package to run and no firewall rule to delete, the user must not be shown an
    // administrator prompt.
    EXPECT_EQ(bnk::platform::sim_elevation(platform)->prompts(), 0);
}

TEST(Uninstall, ScriptComposition) {
    bnk::uninstall::RemovalPlan plan;
    // Only the firewall part is planned, so $code keeps its initial 0 and the script exits with 0
    // whatever netsh returned.
    plan.firewallRule = true;
    // Out-Null drops netsh's own text, which leaves the "bnk-firewall: " line as the script's
    // output. $LASTEXITCODE is read straight after netsh, before another program can replace it.
    EXPECT_EQ(bnk::uninstall::compose_removal_script(plan),
              "$ErrorActionPreference = 'Continue'\n$code = 0\n"
              "netsh advfirewall firewall delete rule name=\"Brannock Remote\" | Out-Null\n"
              "Write-Output ('bnk-firewall: ' + $LASTEXITCODE)\nexit $code\n");
    EXPECT_EQ(bnk::uninstall::ps_quote("C:\\it's"), "'C:\\it''s'");
}

// Uses a real child process: a small shell script takes the uninstaller's place and records the
// arguments it was given.
TEST(Uninstall, LauncherGetsTheSwitchesAndTheAppCloses) {
    bnk::test::Backend b;
    const auto exe = b.home() / "prog" / "brannock";
    const auto seen = b.home() / "seen.txt";
    write(exe.parent_path() / "uninstall.exe", "#!/bin/sh\necho \"$@\" > '" + seen.string() + "'\n");
    // A newly written file is not executable, and without this permission the launch would fail.
    std::filesystem::permissions(exe.parent_path() / "uninstall.exe", std::filesystem::perms::owner_all);
    b.sim_desktop().set_exe_path(exe);
    auto preview = b.call("uninstall_preview");
    EXPECT_EQ(preview.value["uninstaller"], (exe.parent_path() / "uninstall.exe").string());
    auto run = b.call("uninstall_run", {{"removeDriver", false}, {"deleteData", true}, {"launchUninstaller", true}});
    ASSERT_TRUE(run.ok) << run.text;
    EXPECT_EQ(run.value["uninstalling"], true);
    // A launched uninstaller is reported through "uninstalling"; the step of that name is for the
    // case where none could be started.
    for (const auto& s : run.value["steps"]) EXPECT_NE(s["what"], "Uninstaller");
    // The shell makes the file before it writes the line.
    std::string text;
    // The launched script runs on its own, so its file may be missing or still empty at first.
    // Each try reads the whole file again and waits for the final newline.
    EXPECT_TRUE(bnk::test::eventually([&] {
        std::ifstream in(seen);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return text.ends_with('\n');
    }, std::chrono::seconds(20)));
    // The second switch carries the deleteData choice from the call above.
    EXPECT_EQ(text, "/BNKCLEANED /BNKDELETEDATA\n");
}

TEST(Uninstall, CleanupModePrintsOneLinePerStep) {
    bnk::test::Backend b;
    auto platform = platform_of(b);
    // Registered beforehand so that the last line reads "Removed." and not "Was not registered."
    ASSERT_TRUE(b.sim_desktop().set_autostart(true));
    // Capturing starts after the set-up, so the text holds only what the clean-up prints.
    testing::internal::CaptureStdout();
    bnk::uninstall::run_uninstall_cleanup(platform);
    const std::string out = testing::internal::GetCapturedStdout();
    // No routing.json: five steps, no names to put back.
    EXPECT_EQ(out,
              "Per-app microphone and speaker choices: ok Every app follows the system default devices again "
              "(including apps sent to the Stream Mic or Chat Mic).\n"
              "System default output: ok Not on Brannock Speakers; nothing to put back.\n"
              "System default microphone: ok Nothing to put back (Brannock never changed it, or you changed it "
              "since).\n"
              "Settings Brannock changed for other audio: ok Nothing to put back.\n"
              "Start at login: ok Removed.\n");
    // This mode saves the report as well as printing it.
    EXPECT_TRUE(std::filesystem::exists(b.data_dir() / "uninstall-report.json"));
}

TEST(Uninstall, NamingModeAnswersOnItsOutputWhenPiped) {
    // The elevated run hands the naming mode its request on the input and reads the
    // results from its output: no file in between.
    bnk::test::Backend b;
    // The two dashes take the place of file names: the first for the request, the second for the
    // results.
    const std::vector<std::string> args = {"brannock", "--name-devices", "-", "-"};
    testing::internal::CaptureStdout();
    // The nonzero code does not leave the output empty: an empty JSON array is still printed, so
    // the reader has something it can parse.
    EXPECT_EQ(bnk::audiosetup::name_virtual_devices(args, b.sim_platform().audio(), false), 2u);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[]");
}

// A program the package manager installed: the clean-up names the package to remove and,
// with no uninstaller, deletes neither the user's data nor the packaged files.
TEST(Uninstall, APackagedProgramIsLeftToItsPackageManager) {
    bnk::test::Backend b;
    leave_changes(b);
    const auto exe = b.home() / "usr" / "bin" / "brannock";
    write(exe, "the packaged program");
    b.sim_desktop().set_exe_path(exe);
    // Marks the program as belonging to a package, which is what changes the uninstaller step's
    // advice.
    b.sim_desktop().set_program_package("brannock");
    write(b.data_dir() / "settings.json", "{}");
    // Asks for everything at once, so that any file left afterwards was kept despite the request
    // to delete the data.
    auto run = b.call("uninstall_run", {{"removeDriver", true}, {"deleteData", true}, {"launchUninstaller", true}});
    ASSERT_TRUE(run.ok) << run.text;
    EXPECT_EQ(run.value["uninstalling"], false);
    // Taken from the end because the driver request may add a step and shift the indexes.
    const auto& last = run.value["steps"].back();
    EXPECT_EQ(last["what"], "Uninstaller");
    EXPECT_EQ(last["ok"], false);
    EXPECT_NE(last["detail"].get<std::string>().find("sudo apt remove brannock"), std::string::npos) << last.dump();
    EXPECT_TRUE(std::filesystem::exists(exe));
    EXPECT_TRUE(std::filesystem::exists(b.data_dir() / "settings.json"));
    EXPECT_TRUE(std::filesystem::exists(b.data_dir() / "routing.json"));
}

// The report and the answer's steps in their layouts; a detail naming a path that is not
// UTF-8 is written with one U+FFFD per bad sequence, as the report always has been.
TEST(Uninstall, ReportTextKeepsItsLayoutAndReplacesBadUtf8) {
    using bnk::uninstall::UninstallReport;
    // In "caf\xe9/" the byte e9 opens a sequence that "/" breaks off. In "\xf0\x9f." a four-byte
    // sequence stops after two bytes. Each gives a single U+FFFD, so the second case yields one
    // replacement for two bytes.
    const UninstallReport report{"2026-01-01T10:00:00+01:00",
                                 {{"Start at login", true, "Removed."},
                                  {"Remembered apps", false, "Could not write /home/u/caf\xe9/x\xf0\x9f.json"}}};
    // The file layout is indented by two spaces, keeps the order what, ok, detail and ends with a
    // newline.
    EXPECT_EQ(bnk::uninstall::report_json(report),
              "{\n  \"at\": \"2026-01-01T10:00:00+01:00\",\n  \"steps\": [\n    {\n      \"what\": \"Start at login\",\n"
              "      \"ok\": true,\n      \"detail\": \"Removed.\"\n    },\n    {\n      \"what\": \"Remembered apps\",\n"
              "      \"ok\": false,\n      \"detail\": \"Could not write /home/u/caf\xef\xbf\xbd/x\xef\xbf\xbd.json\"\n"
              "    }\n  ]\n}\n");
    // The answer's layout is the same data without spaces or a final newline.
    EXPECT_EQ(bnk::uninstall::steps_json(report.steps),
              "[{\"what\":\"Start at login\",\"ok\":true,\"detail\":\"Removed.\"},{\"what\":\"Remembered apps\","
              "\"ok\":false,\"detail\":\"Could not write /home/u/caf\xef\xbf\xbd/x\xef\xbf\xbd.json\"}]");
    // An empty list stays on one line as [] even in the indented layout.
    EXPECT_EQ(bnk::uninstall::report_json(UninstallReport{"t", {}}), "{\n  \"at\": \"t\",\n  \"steps\": []\n}\n");
    EXPECT_EQ(bnk::uninstall::steps_json({}), "[]");
}
