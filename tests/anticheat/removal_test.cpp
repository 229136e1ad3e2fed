// Removing the driver from the running program on the simulated machine: the package's
// uninstaller runs elevated, each exit code gives its answer and its record, a declined
// prompt or a missing package records nothing.
#include <gtest/gtest.h>

#include <fstream>

#include "anticheat/commands.hpp"
#include "anticheat/module.hpp"
#include "harness.hpp"
#include "platform/elevation.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/app.hpp"

namespace {

// Calls the removal and link commands on a simulated backend and compares the reply with what the
// program keeps: the watchdog history, the module's stored error and the desktop's list of calls.
// The history is narrowed to the antiCheat kind, and the tests take index 0 as the newest entry.
// In the removal test the simulated elevation decides each outcome, through an answer for the
// prompt and a result that carries the exit code. The answer stays in force until it is changed,
// and records pile up over the whole test, so the order of the steps matters.
std::vector<nlohmann::json> records(bnk::test::Backend& b) {
    std::vector<nlohmann::json> out;
    const auto status = b.call("watchdog_status");
    for (const auto& h : status.value["history"])
        if (h["kind"] == "antiCheat") out.push_back(h);
    return out;
}

// Reads the error under its mutex. The returned copy is made before the guard lets go, so the
// caller holds no reference into the module. No value means no error is stored. The module must
// exist, which the removal test asserts first.
std::optional<std::string> removal_error(bnk::test::Backend& b) {
    auto m = b.app().try_state<bnk::anticheat::AntiCheatModule>();
    std::lock_guard g(m->error_m);
    return m->error;
}

}  // namespace

TEST(DriverRemoval, EachOutcomeAnswersAndRecords) {
    bnk::test::Backend b;
    ASSERT_TRUE(b.app().try_state<bnk::anticheat::AntiCheatModule>());
    // Called before any script has been put in place, so this takes the path without a package and
    // expects the manual instructions as its error.
    auto none = b.call("anticheat_uninstall_driver");
    ASSERT_FALSE(none.ok);
    EXPECT_EQ(none.error(),
              "This build has no driver package, so it cannot remove the Brannock driver. Run driver\\uninstall.ps1 from "
              "the driver package as administrator, or remove \"Brannock Virtual Audio\" in Device Manager.");

    // The script is looked for in a "driver" folder beside the executable, so both the file and
    // the simulated executable path must be set. The script's text has no bearing on the outcomes
    // below: the simulated elevation supplies the exit codes.
    const auto exe = b.home() / "program" / "brannock";
    std::filesystem::create_directories(exe.parent_path() / "driver");
    std::ofstream(exe.parent_path() / "driver" / "uninstall.ps1") << "exit 0\n";
    b.sim_desktop().set_exe_path(exe);
    // An aliasing shared_ptr with an empty owner: it points at the backend's platform without
    // owning it and deletes nothing. It must not be used after b is gone.
    auto platform = std::shared_ptr<bnk::platform::Platform>(std::shared_ptr<void>{}, &b.sim_platform());
    auto* elevation = bnk::platform::sim_elevation(platform);
    ASSERT_NE(elevation, nullptr);

    // Declined: its text, nothing recorded.
    elevation->set_answer(bnk::platform::SimElevation::Answer::Cancel);
    auto declined = b.call("anticheat_uninstall_driver");
    ASSERT_FALSE(declined.ok);
    EXPECT_EQ(declined.error(), "The administrator prompt was cancelled; nothing was changed.");
    EXPECT_TRUE(records(b).empty());
    // Accept has to be restored here, or the runs in the loop would be answered as cancelled too.
    elevation->set_answer(bnk::platform::SimElevation::Answer::Accept);

    struct Case {
        std::uint32_t code;
        bool ok;
        std::string text;
    };
    // Code 3 has a text of its own, and the other failures share one that quotes the code.
    // 4294967295 is the largest 32-bit unsigned value and must not be printed as -1. Success comes
    // last, so it also has to clear the error the failures left.
    const std::vector<Case> cases = {
        {3, false, "The driver removal was not elevated; nothing was removed."},
        {1, false, "The driver removal reported exit code 1; check Device Manager for \"Brannock Virtual Audio\"."},
        {4294967295u, false,
         "The driver removal reported exit code 4294967295; check Device Manager for \"Brannock Virtual Audio\"."},
        {0, true,
         "The Brannock driver is removed. Brannock uses VB-CABLE until you install the attestation-signed driver from a "
         "future update."},
    };
    std::size_t n = 0;
    for (const auto& c : cases) {
        elevation->set_result(bnk::platform::ElevatedResult{c.code, "", false});
        auto r = b.call("anticheat_uninstall_driver");
        EXPECT_EQ(r.ok, c.ok) << c.code;
        EXPECT_EQ(c.ok ? r.value.get<std::string>() : r.error(), c.text);
        auto recs = records(b);
        // Each run adds exactly one record, whether it succeeds or fails. Stopping here on a wrong
        // count also keeps recs[0] below from reading an empty list.
        ASSERT_EQ(recs.size(), ++n) << c.code;
        EXPECT_EQ(recs[0]["message"], c.text);
        EXPECT_EQ(recs[0]["fixed"], c.ok);
        EXPECT_EQ(recs[0]["ok"], c.ok);
        EXPECT_EQ(recs[0]["trigger"], "manual");
        // A failure stores the same text it answers with, and a success leaves no error behind.
        EXPECT_EQ(removal_error(b), c.ok ? std::nullopt : std::optional(c.text));
    }
    // A run that ended without an exit code removed nothing anyone can vouch for: a
    // failure, recorded like the others.
    elevation->set_answer(bnk::platform::SimElevation::Answer::NoExitCode);
    auto killed = b.call("anticheat_uninstall_driver");
    ASSERT_FALSE(killed.ok);
    // Only a fragment of the text is fixed here. The checks below then require the record and the
    // stored error to equal the full reply.
    EXPECT_NE(killed.error().find("ended without an exit code"), std::string::npos) << killed.error();
    auto recs = records(b);
    // The fifth record: four from the loop and this one. The declined prompt added none.
    ASSERT_EQ(recs.size(), ++n);
    EXPECT_EQ(recs[0]["message"], killed.error());
    EXPECT_EQ(recs[0]["ok"], false);
    EXPECT_EQ(removal_error(b), killed.error());
    elevation->set_answer(bnk::platform::SimElevation::Answer::Accept);

    const auto run = elevation->runs().front();
    EXPECT_TRUE(run.show_window);
    // The script is passed by its full path, so the run doesn't depend on the working directory.
    // -NoProfile keeps the user's PowerShell profile out of it, and Bypass lets the script run
    // whatever the execution policy is.
    EXPECT_EQ(run.args, (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                                  (exe.parent_path() / "driver" / "uninstall.ps1").string()}));
    // The successful removal ran a fixing pass at once.
    EXPECT_EQ(b.call("watchdog_status").value["lastTrigger"], "deviceChange");
}

// Only the list's own links open; the shell's refusal is answered with the link.
TEST(AntiCheatLinks, OnlyKnownLinksOpen) {
    bnk::test::Backend b;
    const std::string cable = bnk::anticheat::vb_cable_download_url();
    EXPECT_EQ(cable, "https://vb-audio.com/Cable/");
    struct Case {
        std::string url;
        bool opens;
    };
    // Links are compared character by character: a host in other letter case or one extra slash is
    // refused, even though the rest matches.
    const std::vector<Case> cases = {
        {cable, true},
        {bnk::anticheat::compatibility_page_url(), true},
        {"https://VB-audio.com/Cable/", false},
        {cable + "/", false},
        {"", false},  // sources without a link offer none
        {"https://example.com/", false},
    };
    for (const auto& c : cases) {
        // Emptied for each row, so the list compared below holds this row's calls alone.
        b.sim_desktop().clear_calls();
        auto r = b.call("anticheat_open_link", {{"url", c.url}});
        EXPECT_EQ(r.ok, c.opens) << c.url;
        if (c.opens) {
            EXPECT_TRUE(r.value.is_null());
            EXPECT_EQ(b.sim_desktop().calls(), (std::vector<std::string>{"open " + c.url}));
        } else {
            EXPECT_EQ(r.error(), "Only links from the compatibility list can be opened from here") << c.url;
            // A refused link must not reach the desktop at all; an error reply by itself would not
            // prove that.
            EXPECT_TRUE(b.sim_desktop().calls().empty());
        }
    }
    // From here the simulated desktop fails to open anything, so a permitted link gets past the
    // list check and fails later, with the desktop's reason at the end of the text.
    b.sim_desktop().fail("open", "no browser");
    auto refused = b.call("anticheat_open_link", {{"url", cable}});
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.error(), "Could not open " + cable + ": no browser");
    EXPECT_FALSE(b.call("anticheat_open_link").ok);  // the argument is required
}
