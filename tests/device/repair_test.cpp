// The driver repair helper and the USB diagnostics: the simulated machine records what
// the repair does; on Linux the steps do not apply and the listing comes from sysfs.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "device/repair.hpp"
#include "platform/install_layout.hpp"
#include "harness/harness.hpp"
#include "settings_files/paths.hpp"

namespace bnk::device {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The two ids name the same control interface of the mic and differ only in the part after the
// last backslash, so a test can have two registered instances of one interface. Whether an
// instance is plugged in comes from the flag given to add, not from the id.
const std::string kPresent = "USB\\VID_33AE&PID_8001&MI_03\\6&1A2B&0&3";
const std::string kGone = "USB\\VID_33AE&PID_8001&MI_03\\6&9F9F&0&3";

// Each test gets a fresh home directory and a simulated machine without devices. A test adds
// instances, sets fields of sim to choose what fails, runs a repair step, then checks the returned
// report, the file on disk or the changed instances.
class Repair : public ::testing::Test {
protected:
    // By default an instance has no GUID and its registry key can be opened, so it needs a repair
    // that can succeed. Pass guids for one that is already registered, or has_key = false to make
    // the write fail.
    void add(std::string id, bool present, std::vector<std::string> guids = {}, bool has_key = true) {
        SimDriverFacility::Instance i;
        i.id = std::move(id);
        i.present = present;
        i.guids = std::move(guids);
        i.has_key = has_key;
        sim.instances.push_back(std::move(i));
    }
    // Reads the file again on each call, so it shows the latest run. A missing file and one that
    // does not parse both give nullopt, hence ASSERT_TRUE(result_file()) also proves that the
    // report is well formed.
    std::optional<RepairReport> result_file() {
        std::ifstream in(*settings::app_data_dir() / "repair-result.json");
        if (!in) return std::nullopt;
        auto r = parse_repair_report(std::string(std::istreambuf_iterator<char>(in), {}));
        if (!r) return std::nullopt;
        return *r;
    }
    // Members are initialised in declaration order and guard takes home.path(), so home must stay
    // declared above it.
    test::TempDir home;
    test::HomeGuard guard{home.path()};
    SimDriverFacility sim;
};

TEST_F(Repair, RegistersMissingGuidsPresentFirstAndRestartsPresentOnes) {
    // The absent instance goes in first, so the expected order kPresent, kGone shows that the
    // repair sorts and does not just keep the order of discovery.
    add(kGone, false);
    add(kPresent, true);
    add("USB\\VID_046D&PID_0A44\\5&1", true);  // not the mic's control interface
    auto report = device_repair(sim);
    ASSERT_TRUE(report) << report.error();
    EXPECT_TRUE(report->ok);
    // Both mic instances lack the GUID, which gives 2 registrations; one of them is plugged in,
    // which gives 1 restart.
    EXPECT_EQ(report->message, "registered the interface GUID on 2 instance(s) and restarted 1");
    EXPECT_EQ(report->instances, (std::vector<std::string>{kPresent, kGone}));
    // Two registry writes and one restart make three lines, with the restart after both writes.
    ASSERT_EQ(report->log.size(), 3u);
    EXPECT_EQ(report->log[0], "wrote DeviceInterfaceGUIDs = {8F6B1E2A-6C0D-4C41-9A0B-2D5E7F3A1C90} under "
                              "HKLM\\SYSTEM\\CurrentControlSet\\Enum\\" + kPresent + "\\Device Parameters");
    EXPECT_EQ(report->log[2], "pnputil /restart-device " + kPresent + " succeeded");
    // The first recorded step is the elevated start, so device_repair hands the work to the helper
    // instead of writing the keys itself.
    EXPECT_EQ(sim.recorded.front(), "runas --repair-mic");
    for (const auto& i : sim.instances) {
        if (i.id != "USB\\VID_046D&PID_0A44\\5&1") EXPECT_EQ(i.guids.size(), 1u) << i.id;
        else EXPECT_TRUE(i.guids.empty());
    }
    ASSERT_TRUE(result_file());
    // The caller's report and the file left by the helper must tell the same story.
    EXPECT_EQ(result_file()->message, report->message);

    // Run again: nothing left to do.
    auto again = device_repair(sim);
    // The first run left the GUIDs in sim.instances, so this one finds both registered and still
    // counts as a success.
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->ok);
    EXPECT_EQ(again->message, "every instance already has the interface GUID; nothing to repair");
}

TEST_F(Repair, OutcomesOfTheHelper) {
    // Calling the helper directly skips the elevation prompt, so sim.main_elevated decides here.
    // The exit codes seen in these tests are 0 for done, 1 for a failed step, 2 for not elevated
    // and 3 for nothing to repair.
    EXPECT_EQ(run_repair_mic_helper(sim), 2);  // the program itself is not elevated
    EXPECT_EQ(result_file()->message,
              "the repair helper must run elevated (it was started without administrator rights)");

    sim.main_elevated = true;
    EXPECT_EQ(run_repair_mic_helper(sim), 3);
    EXPECT_TRUE(result_file()->ok);
    // Said on Linux: the mic was looked for on USB, and access to it is the udev rule.
    EXPECT_EQ(result_file()->message.rfind("no BEACN Mic found on USB (is it plugged in?); once it is, if Brannock cannot "
                                           "open it, install the udev rule for BEACN devices (vendor 0x33AE) described in ",
                                           0),
              0u)
        << result_file()->message;
    EXPECT_NE(result_file()->message.find("UDEV.md"), std::string::npos);

    // Lower-case ids are the mic's too; a key without "Device Parameters" fails the run.
    std::string lower = kPresent;
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    add(lower, true, {}, false);
    EXPECT_EQ(run_repair_mic_helper(sim), 1);
    EXPECT_FALSE(result_file()->ok);
    EXPECT_EQ(result_file()->message,
              "could not open HKLM\\SYSTEM\\CurrentControlSet\\Enum\\" + lower + "\\Device Parameters for writing: error 2");

    // The instance added above is still there, but a failed listing ends the run before it is
    // looked at. The exit code is 1 as for the key failure, so only the message tells them apart.
    sim.list_error = "CM_Get_Device_ID_List_SizeW failed: CR 13";
    EXPECT_EQ(run_repair_mic_helper(sim), 1);
    EXPECT_EQ(result_file()->message, "could not enumerate the mic: CM_Get_Device_ID_List_SizeW failed: CR 13");
}

TEST_F(Repair, FailedRestartsFallBackToReenumeration) {
    add(kPresent, true);
    // 0x80070005 does not fit a positive int and is stored as -2147024891. The log must turn it
    // back into the unsigned hex form.
    sim.restart_exit = static_cast<int>(0x80070005u);
    // The call itself succeeds, since the helper ran and left a report; the failed restart shows
    // in report->ok.
    auto report = device_repair(sim);
    ASSERT_TRUE(report);
    // The GUID is written, but no restart took: the mic is not usable yet.
    EXPECT_FALSE(report->ok);
    ASSERT_EQ(report->log.size(), 3u);
    EXPECT_EQ(report->log[1], "pnputil /restart-device " + kPresent + " exited with exit code: 0x80070005: Failed to "
                              "restart device: " + kPresent);
    // The fallback returns CR 0, yet it does not turn ok back to true.
    EXPECT_EQ(report->log[2], "CM_Reenumerate_DevNode(" + kPresent + ") -> CR 0");
}

TEST_F(Repair, TheReportIsNotWrittenThroughALink) {
    // Another program of the user plants links at the report's names.
    const fs::path dir = *settings::app_data_dir();
    // The directory has to exist before the helper runs, because the link is planted in it first.
    fs::create_directories(dir);
    const fs::path victim = home.path() / "victim.txt";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, dir / "repair-result.json.tmp");
    add(kPresent, true);
    sim.main_elevated = true;
    // Without elevation the helper would stop with 2, and the test would not show a complete
    // repair.
    EXPECT_EQ(run_repair_mic_helper(sim), 0);
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    // is_symlink looks at the entry itself and does not follow it, so this also catches the
    // planted link being renamed to the report's final name.
    EXPECT_FALSE(fs::is_symlink(dir / "repair-result.json"));
    ASSERT_TRUE(result_file());
    EXPECT_TRUE(result_file()->ok);
}

TEST_F(Repair, RefusedStartsAndAHelperWithoutReport) {
    add(kPresent, true);
    sim.prompt_declined = true;
    // A helper that could not be started gives an error and no report. Each simulated cause is
    // cleared before the next is set, so that one cause at a time is tested.
    EXPECT_EQ(device_repair(sim).error(), "the administrator prompt was cancelled; nothing was changed");
    EXPECT_TRUE(sim.instances[0].guids.empty());
    sim.prompt_declined = false;
    sim.start_error = "The system cannot find the file specified.";
    EXPECT_EQ(device_repair(sim).error(),
              "could not start the elevated repair helper: The system cannot find the file specified.");
    sim.start_error.reset();
    sim.no_handle = true;
    EXPECT_EQ(device_repair(sim).error(), "the repair helper started but gave no process handle");
    sim.no_handle = false;

    // Here the helper did start, so the outcome is a report with ok false, not an error. Its text
    // is made by the caller from the exit code, and `at` stays empty because no report supplied a
    // time.
    sim.helper_exit_override = 7;
    auto crashed = device_repair(sim);
    ASSERT_TRUE(crashed);
    EXPECT_FALSE(crashed->ok);
    EXPECT_EQ(crashed->message, "the repair helper exited with code 7 and left no report");
    EXPECT_EQ(crashed->at, "");
}

TEST_F(Repair, DiagnosticsOfTheSimulatedMachine) {
    add(kPresent, true);
    // The absent instance already has the GUID while the present one does not, so needsRepair must
    // come from the present one.
    add(kGone, false, {std::string(kInterfaceGuid)});
    // The open result, the holders and the program path are handed in by the caller and appear in
    // the JSON as given; the instances come from the facility.
    DiagnosticsInputs in{false, "", "Device not found", {{4100, "beacn.exe"}}, "/opt/brannock/brannock"};
    const json d = json::parse(device_diagnostics_json(sim, in));
    EXPECT_EQ(d["micOnUsb"], true);
    EXPECT_EQ(d["needsRepair"], true);
    EXPECT_EQ(d["openResult"], "Device not found");
    EXPECT_EQ(d["holders"], json::parse(R"([{"pid":4100,"exe":"beacn.exe"}])"));
    ASSERT_EQ(d["instances"].size(), 2u);
    EXPECT_EQ(d["instances"][1]["guidPresent"], true);
    EXPECT_EQ(d["instances"][1]["problem"], nullptr);
    EXPECT_TRUE(d["error"].is_null());
    // Parsing into nlohmann::json sorts the keys, so the order of the fields can be checked only
    // on the raw text.
    const std::string text = device_diagnostics_json(sim, in);
    EXPECT_TRUE(text.starts_with("{\"instances\":[{\"instanceId\":"));
    EXPECT_NE(text.find("\"elevated\":false,\"exePath\":\"/opt/brannock/brannock\",\"error\":null}"), std::string::npos);

    // A failed listing still gives a complete document: the error is filled in, the instance list
    // is empty and micOnUsb is false.
    sim.list_error = "CM_Get_Device_ID_ListW failed: CR 3";
    const json failed = json::parse(device_diagnostics_json(sim, in));
    EXPECT_EQ(failed["error"], "CM_Get_Device_ID_ListW failed: CR 3");
    EXPECT_TRUE(failed["instances"].empty());
    EXPECT_EQ(failed["micOnUsb"], false);
}

TEST_F(Repair, OnLinuxTheStepsDoNotApply) {
    const fs::path sys = home.path() / "sys";
    // Writes one attribute file with a trailing newline, as sysfs does, so the reader has to strip
    // it before comparing.
    auto put = [&](const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text << "\n";
    };
    put(sys / "1-4" / "idVendor", "33ae");
    put(sys / "1-4" / "idProduct", "8001");
    // Interface 03 becomes the MI_03 instance. Interface 00 of the same device and the device of
    // another vendor must not be listed, which leaves one.
    put(sys / "1-4:1.3" / "bInterfaceNumber", "03");
    put(sys / "1-4:1.0" / "bInterfaceNumber", "00");
    fs::create_directories(sys / "drivers" / "usbfs");
    // The driver name is the last part of the link's target, here usbfs.
    fs::create_directory_symlink(sys / "drivers" / "usbfs", sys / "1-4:1.3" / "driver");
    put(sys / "2-1" / "idVendor", "046d");
    auto on_linux = make_linux_driver_facility(sys);

    const json d = json::parse(device_diagnostics_json(*on_linux, DiagnosticsInputs{}));
    ASSERT_EQ(d["instances"].size(), 1u);
    EXPECT_EQ(d["instances"][0]["instanceId"], "USB\\VID_33AE&PID_8001&MI_03\\1-4");
    EXPECT_EQ(d["instances"][0]["driver"], "usbfs");
    EXPECT_EQ(d["micOnUsb"], true);
    EXPECT_EQ(d["needsRepair"], false);

    auto report = device_repair(*on_linux);
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->ok);
    EXPECT_NE(report->message.find("udev rule"), std::string::npos);
    // The document lies where this program's documentation is installed, not in a source tree.
    EXPECT_NE(report->message.find((platform::install_layout().docs() / kUdevDocument).string()), std::string::npos);
    EXPECT_EQ(report->message.find("README"), std::string::npos);
    // The exit code is 3 as on the simulated machine without a mic, but there the report had ok
    // true and here it is false.
    EXPECT_EQ(run_repair_mic_helper(*on_linux), 3);
    EXPECT_FALSE(result_file()->ok);
}

}  // namespace
// The helper's report is written from its record in both layouts and read back strictly,
// with the shared reader's messages.
TEST(RepairReportFile, WrittenFromItsRecordAndReadStrictly) {
    const RepairReport r{true, "m", {"a"}, {}, "t"};
    EXPECT_EQ(repair_report_json(r, false), R"({"ok":true,"message":"m","instances":["a"],"log":[],"at":"t"})");
    const std::string pretty = repair_report_json(r, true);
    EXPECT_EQ(pretty, "{\n  \"ok\": true,\n  \"message\": \"m\",\n  \"instances\": [\n    \"a\"\n  ],\n"
                      "  \"log\": [],\n  \"at\": \"t\"\n}");
    auto back = parse_repair_report(pretty);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->instances, r.instances);
    EXPECT_EQ(back->at, "t");
    // The columns point at where reading stopped. The first text is 49 characters long and fails
    // at its closing brace; in the second, the string "a" ends at column 40; in the third, the
    // array ends at column 16 after four of the five positional values.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"ok":true,"message":"m","instances":[],"log":[]})", "missing field `at` at line 1 column 49"},
        {R"({"ok":true,"message":"m","instances":"a","log":[],"at":"t"})",
         "invalid type: string \"a\", expected a sequence at line 1 column 40"},
        {R"([true,"m",[],[]])", "invalid length 4, expected struct RepairReport with 5 elements at line 1 column 16"},
    };
    for (const auto& [text, error] : refused) {
        auto p = parse_repair_report(text);
        ASSERT_FALSE(p) << text;
        EXPECT_EQ(p.error(), error) << text;
    }
}

}  // namespace bnk::device
