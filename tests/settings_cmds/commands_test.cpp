// Settings, terms, application information and problem report through the dispatcher.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "platform/own_program.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "replay/wav.hpp"
#include "settings/backups.hpp"
#include "settings/mod.hpp"
#include "shell/app.hpp"
#include "support.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
using bnk::test::Backend;

namespace {

// Each test builds its own Backend, calls commands by name with JSON arguments, and compares the
// reply with what reached the disk and the simulated desktop. A refused call has ok false and its
// text in error(). The desktop keeps a list of the calls made to it and can be told to fail one
// kind of call or to report a given amount of free disk. BRANNOCK_ALLOW_HW_WRITES belongs to the
// whole process, so tests that set it unset it right after the call. The last test gives the
// large-file commands too little disk space, then enough.
TEST(SettingsCommands, GetSetWritesFileAndRefusesWithoutChange) {
    Backend b;
    auto r = b.call("settings_get");
    ASSERT_TRUE(r.ok);
    // The raw text is compared because nlohmann::json sorts object keys when it parses, so r.value
    // could not show the order in which the keys were sent.
    EXPECT_TRUE(r.text.starts_with(R"({"hwWritesAllowed":true,"startWithWindows":false,)"));
    EXPECT_EQ(r.value["startPage"], "sing");
    EXPECT_FALSE(fs::exists(b.data_dir() / "settings.json"));  // nothing written at start

    // Upper-case hex is accepted and stored in lower case: 64 times F comes back as 64 times f,
    // both in the reply and in the file.
    r = b.call("settings_set", {{"path", "remoteToken"}, {"value", std::string(64, 'F')}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value["remoteToken"], std::string(64, 'f'));
    const fs::path file = b.data_dir() / "settings.json";
    EXPECT_EQ(bnk::test::file_mode(file), 0600u);
    EXPECT_EQ(json::parse(bnk::test::read_file(file))["remoteToken"], std::string(64, 'f'));

    r = b.call("settings_set", {{"path", "sentryDsn"}, {"value", nullptr}});
    ASSERT_TRUE(r.ok) << r.error();

    // Taken after the last accepted change, so the comparison below shows that the refused call
    // did not rewrite the file.
    const std::string before = bnk::test::read_file(file);
    r = b.call("settings_set", {{"path", "termsVersion"}, {"value", "x"}});
    ASSERT_FALSE(r.ok);
    // terms_accept writes termsVersion into this same file, yet the general setter treats the key
    // as unknown, so terms cannot be marked accepted this way.
    EXPECT_TRUE(r.error().starts_with("Unknown setting \"termsVersion\" (known: hwWritesAllowed, "));
    EXPECT_EQ(bnk::test::read_file(file), before);
    // A key as long as a file is quoted a few dozen characters long, the known keys after it.
    r = b.call("settings_set", {{"path", std::string(20u << 20, 'k')}, {"value", 1}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error().starts_with("Unknown setting \"" + std::string(80, 'k') + "\u2026\" (known: hwWritesAllowed, "))
        << r.error().substr(0, 200);
    // The key is 20 MiB long. The limit covers the whole message, so neither the quoted key nor
    // the list after it may grow with the input.
    EXPECT_LT(r.error().size(), 2000u);

    // Leaving out value is an error, while the null sent for sentryDsn above is a value of its
    // own.
    r = b.call("settings_set", {{"path", "remotePort"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "command settings_set missing required key value");
}

TEST(SettingsCommands, StartWithWindowsAsksTheDesktopEveryTime) {
    Backend b;
    auto& desk = bnk::test::sim_desktop(b);
    EXPECT_EQ(desk.autostart_args(), "--minimized");
    ASSERT_TRUE(b.call("settings_set", {{"path", "startWithWindows"}, {"value", true}}).ok);
    // Setting the value it already has must still reach the desktop. The count at the end depends
    // on this repeat.
    ASSERT_TRUE(b.call("settings_set", {{"path", "startWithWindows"}, {"value", true}}).ok);
    EXPECT_TRUE(desk.autostart_on());
    desk.fail("autostart", "access denied");
    auto r = b.call("settings_set", {{"path", "startWithWindows"}, {"value", false}});
    ASSERT_FALSE(r.ok);
    // The save comes before the call to the desktop and is not undone when that call fails. The
    // command therefore reports an error although the new value is stored, and the text has to say
    // both.
    EXPECT_EQ(r.error(), "Saved, but the system refused the autostart change: access denied");
    EXPECT_EQ(b.call("settings_get").value["startWithWindows"], false);  // saved and current
    int autostart_calls = 0;
    for (const auto& c : desk.calls()) autostart_calls += c.starts_with("autostart");
    // Two calls for true and one for false. The refused attempt is recorded too.
    EXPECT_EQ(autostart_calls, 3);
}

TEST(TermsCommands, AcceptStatusAndStaleVersion) {
    Backend b;
    auto r = b.call("terms_status");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["accepted"], false);
    EXPECT_TRUE(r.value["acceptedAt"].is_null());
    EXPECT_EQ(r.value["version"], "2026-10-06");
    EXPECT_EQ(r.value["termsUrl"], "https://brannock.app/terms");

    // The version is compared exactly: one trailing space makes it a different version, and
    // nothing is trimmed.
    r = b.call("terms_accept", {{"version", "2026-10-06 "}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "These terms are out of date (current version 2026-10-06); reopen the window and try again");
    EXPECT_FALSE(fs::exists(b.data_dir() / "settings.json"));

    // Puts a settings file without accepted terms on disk, so that the acceptance has to go into
    // an existing file.
    ASSERT_TRUE(b.call("settings_set", {{"path", "checkUpdatesAutomatically"}, {"value", false}}).ok);
    r = b.call("terms_accept", {{"version", "2026-10-06"}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value["accepted"], true);
    EXPECT_EQ(r.value["acceptedAt"], "2026-01-01T00:00:00Z");  // the simulated clock
    const json file = json::parse(bnk::test::read_file(b.data_dir() / "settings.json"));
    EXPECT_EQ(file["termsVersion"], "2026-10-06");
}

TEST(TermsCommands, FailedSaveRecordsNothing) {
    Backend b;
    fs::create_directories(b.data_dir() / "settings.json");  // cannot be replaced
    auto r = b.call("terms_accept", {{"version", "2026-10-06"}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error().starts_with("Could not replace ")) << r.error();
    // The acceptance must not stand in memory when it could not be saved, or the terms would count
    // as accepted until the next start and then be asked for again.
    EXPECT_EQ(b.call("terms_status").value["accepted"], false);
}

TEST(TermsCommands, DeclineAsksToExit) {
    Backend b;
    auto r = b.call("terms_decline");
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.value.is_null());
    // Declining raises a request on the app, which the test can read, and the process itself goes
    // on.
    EXPECT_TRUE(b.app().exit_requested());
}

TEST(AppInfo, FieldsCrashReportAndEnvironment) {
    Backend b;
    const fs::path logs = b.data_dir() / "logs";
    bnk::test::write_file(logs / "crash-20260101-100000-000.txt", "x\nmessage:  old one\n");
    // This is the newer of the two reports. Its CRLF endings, the spaces after "message:" and the
    // 300 characters test the summary, which must come out as 200 q with no line ending.
    bnk::test::write_file(logs / "crash-20260102-100000-000.txt", "time\r\nmessage:  " + std::string(300, 'q') + "\r\n");
    ::unsetenv("BRANNOCK_ALLOW_HW_WRITES");
    auto r = b.call("app_info");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["version"], "0.9.0");
    EXPECT_EQ(r.value["features"], json::array({"neural"}));
    EXPECT_EQ(r.value["os"], "Linux 6.1.0");
    EXPECT_TRUE(r.value["lastCrash"].is_null());  // crash reports are off
    EXPECT_TRUE(r.value["hwWritesEnvOverride"].is_null());
    EXPECT_EQ(r.value["updaterEndpoint"], "https://brannock.app/update/latest.json");
    EXPECT_EQ(r.value["dataDir"], b.data_dir().string());
    // The program that runs, wherever it lies (the simulated machine does not make one up).
    EXPECT_EQ(r.value["exePath"], bnk::platform::installed_program().string());

    ASSERT_TRUE(b.call("settings_set", {{"path", "crashReports"}, {"value", true}}).ok);
    ASSERT_TRUE(b.call("settings_set", {{"path", "updateChannel"}, {"value", "beta"}}).ok);
    ::setenv("BRANNOCK_ALLOW_HW_WRITES", " 1 ", 1);
    // The variable is read when the command runs, not when the backend starts: it was unset at the
    // first call and now gives true, with the blanks around the 1 ignored.
    r = b.call("app_info");
    ::unsetenv("BRANNOCK_ALLOW_HW_WRITES");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["lastCrash"]["file"], "crash-20260102-100000-000.txt");
    EXPECT_EQ(r.value["lastCrash"]["summary"], std::string(200, 'q'));
    EXPECT_EQ(r.value["hwWritesEnvOverride"], true);
    EXPECT_EQ(r.value["updaterEndpoint"], "https://brannock.app/update/beta/latest.json");

    ASSERT_TRUE(b.call("settings_set", {{"path", "lastCrashSeen"}, {"value", "crash-20260102-100000-000.txt"}}).ok);
    // Marking the newest report as seen hides it, and the older one from the day before does not
    // take its place.
    EXPECT_TRUE(b.call("app_info").value["lastCrash"].is_null());
}

TEST(AppOpen, FoldersCrashNamesAndLinks) {
    Backend b;
    auto& desk = bnk::test::sim_desktop(b);
    ASSERT_TRUE(b.call("app_open", {{"which", "logs"}}).ok);
    EXPECT_TRUE(fs::is_directory(b.data_dir() / "logs"));
    EXPECT_EQ(desk.calls().back(), "folder " + (b.data_dir() / "logs").string());

    struct Case {
        const char* which;
        const char* error;
    };
    // Folder names match by exact case. A crash name may hold neither kind of slash, so it cannot
    // point outside the logs folder.
    for (const Case& c : {Case{"Logs", "unknown folder \"Logs\""}, Case{"crash:", "not a crash file name"},
                          Case{"crash:crash-/x.txt", "not a crash file name"},
                          Case{"crash:crash-\\x.txt", "not a crash file name"}}) {
        auto r = b.call("app_open", {{"which", c.which}});
        ASSERT_FALSE(r.ok) << c.which;
        EXPECT_EQ(r.error(), c.error);
    }
    // Nothing between the dash and the extension is still a valid name. This test has made no such
    // file, and the call succeeds all the same.
    ASSERT_TRUE(b.call("app_open", {{"which", "crash:crash-.txt"}}).ok);

    // A program is never opened, even when it is named like a crash report.
    const fs::path prog = b.data_dir() / "logs" / "crash-1.txt";
    // The literal is in two pieces because a hex escape takes every hex digit that follows, and
    // the E of ELF would be read as part of it.
    bnk::test::write_file(prog, "\x7f" "ELF....");
    auto r = b.call("app_open", {{"which", "crash:crash-1.txt"}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error().starts_with("Could not open ")) << r.error();

    // Clears the folder calls from above, so the exact list at the end holds the allowed link and
    // shows that the refused one never reached the desktop.
    desk.clear_calls();
    ASSERT_TRUE(b.call("app_open_url", {{"url", "https://brannock.app/docs"}}).ok);
    r = b.call("app_open_url", {{"url", "https://www.autoeq.app.example/"}});
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.error(), "Only Brannock's own links can be opened from here");
    EXPECT_EQ(desk.calls(), std::vector<std::string>{"open https://brannock.app/docs"});
}

TEST(ProblemReport, TextMailAndFailure) {
    Backend b;
    auto& desk = bnk::test::sim_desktop(b);
    ::setenv("BRANNOCK_ALLOW_HW_WRITES", "no", 1);
    auto r = b.call("app_report_problem", {{"openMail", false}});
    ::unsetenv("BRANNOCK_ALLOW_HW_WRITES");
    ASSERT_TRUE(r.ok);
    // hwWritesAllowed is true by default, so "off" here comes from the variable set to "no": the
    // report gives the setting in effect, not the stored one.
    EXPECT_EQ(r.value["text"],
              "Brannock problem report\nBrannock 0.9.0 (release, neural, x86_64)\nSystem: Linux 6.1.0\n"
              "Updates from: https://brannock.app/update/latest.json\nHardware writes: off\n\n"
              "What happened (what you did, what you expected, what you saw):\n\n");
    EXPECT_EQ(r.value["email"], "support@brannock.app");
    EXPECT_TRUE(desk.calls().empty());

    ASSERT_TRUE(b.call("app_report_problem", {{"openMail", true}}).ok);
    ASSERT_EQ(desk.calls().size(), 1u);
    EXPECT_TRUE(desk.calls()[0].starts_with("open mailto:support@brannock.app?subject=Brannock%3A%20problem"));
    desk.fail("open", "no mail program");
    r = b.call("app_report_problem", {{"openMail", true}});
    ASSERT_FALSE(r.ok);
    // The desktop's own reason, "no mail program", is left out. The user is told what to do
    // instead.
    EXPECT_EQ(r.error(), "Could not open your mail app. Copy the report and mail it to support@brannock.app.");
}

}  // namespace

namespace {

// Every writer that a caller can start at will to write large files (imports, backups
// and their exports, take jobs, downloads) refuses below the drive's floor, before it
// writes anything; above it, the same calls go on to their own checks.
TEST(LowDisk, LargeWritersRefuseBelowTheFloor) {
    Backend b;
    // The start-up backup must not catch the files this test makes.
    auto backups = b.app().try_state<bnk::settings::BackupsState>();
    ASSERT_TRUE(backups && backups->wait_startup_pass(std::chrono::seconds(10)));
    const fs::path music = b.home() / "Music" / "Brannock";
    const fs::path clip = music / "Replays" / "Clip.wav";
    fs::create_directories(clip.parent_path());
    ASSERT_TRUE(bnk::replay::write_wav_file(clip, 1, std::vector<float>(4800, 0.25f)));
    const fs::path zip = b.home() / "out.zip";
    struct Case {
        std::string command;
        json args;
    };
    // Order matters: the loop with enough room runs the first four entries again, and
    // backups_create must be among them for the count at the end. New commands that start long
    // work belong after those four.
    const std::vector<Case> cases = {
        {"sound_import", {{"path", clip.string()}}},
        {"voice_ambience_import", {{"path", clip.string()}}},
        {"voice_model_import", {{"path", (b.home() / "voice.onnx").string()}}},
        {"backups_create", json::object()},
        {"backups_export", {{"id", "20260101T000000Z"}, {"path", zip.string()}}},
        {"backups_import", {{"path", zip.string()}}},
        {"takes_master", {{"take", "replay:Clip"}, {"req", json::object()}}},
        {"takes_stems", {{"take", "replay:Clip"}}},
        {"takes_download", {{"model", "base.en"}}},
        {"karaoke_download", {{"model", "spleeter"}}},
    };
    auto& desk = bnk::test::sim_desktop(b);
    // Sizes are shown in decimal gigabytes, so 400,000,000 bytes reads as 0.4 GB. That is already
    // under the 1.0 GB to be left free, so even a tiny write must be refused.
    desk.set_free_disk_bytes(400'000'000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const auto r = b.call(c.command, c.args);
        ASSERT_FALSE(r.ok) << r.text;
        // The disk check has to come first: voice.onnx and out.zip do not exist, yet the error
        // speaks of space and not of a missing file.
        EXPECT_TRUE(r.error().starts_with("Not enough disk space on the drive with ")) << r.error();
        EXPECT_NE(r.error().find(": 0.4 GB free, "), std::string::npos) << r.error();
        EXPECT_TRUE(r.error().ends_with(" GB needed (Brannock leaves at least 1.0 GB free).")) << r.error();
    }
    EXPECT_FALSE(fs::exists(zip));
    EXPECT_FALSE(fs::exists(b.data_dir() / "backups" / "config"));

    // With room, the quick ones go ahead (the jobs and downloads would start real work).
    desk.set_free_disk_bytes(50'000'000'000);
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(cases[i].command);
        const auto r = b.call(cases[i].command, cases[i].args, std::chrono::seconds(30));
        // Success is not required, since voice.onnx was never made. What must be gone is the
        // refusal for lack of space.
        EXPECT_EQ(r.error().find("Not enough disk space"), std::string::npos) << r.error();
    }
    // The backup thread may also take its first daily look once the imports wrote
    // files; what counts here is the one backup the command made.
    const auto listed = b.call("backups_list");
    std::size_t manual = 0;
    for (const auto& e : listed.value["backups"]) manual += e.value("reason", "") == "manual";
    // backups_create ran twice, once in each loop. A count of one shows that the refused run left
    // no entry behind.
    EXPECT_EQ(manual, 1u) << listed.text;
}

}  // namespace
