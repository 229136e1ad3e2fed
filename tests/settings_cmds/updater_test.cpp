// The updater against a real HTTP server on the loopback address, with manifests and
// packages signed by a key the test makes.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "platform/sim/sim_clock.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "settings/mod.hpp"
#include "settings/start.hpp"
#include "settings/updater.hpp"
#include "shell/app.hpp"
#include "support.hpp"
#include "support/idle_wait.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
using bnk::test::Backend;
using bnk::test::HttpServer;

namespace {

class UpdaterTest : public ::testing::Test {
protected:
    // Points the updater at the local server and the test's key, with 0.9.0 as the running version
    // that the manifests below are compared with.
    void SetUp() override {
        auto st = b.app().try_state<bnk::settings::UpdaterStatusState>();
        ASSERT_TRUE(st);
        st->set_config({server.base() + "/", signer.public_key_b64(), "0.9.0"});
    }
    // The path picks the manifest, such as a channel's or the rollback one, while the package
    // address depends on the version alone. Publishing a version again therefore replaces its
    // package.
    void publish(const std::string& path, const std::string& version, const std::string& package,
                 const std::string& signature) {
        json m = {{"version", version},
                  {"notes", "fixes"},
                  {"pub_date", "2026-10-06T09:05:00Z"},
                  {"platforms", {{"linux-x86_64", {{"url", server.base() + "/pkg/" + version}, {"signature", signature}}}}}};
        server.set(path, {200, m.dump(), true});
        server.set("/pkg/" + version, {200, package, true});
    }
    // Copies the events of one name in the order in which the back end lists them.
    std::vector<bnk::test::Event> named(const std::string& name) {
        std::vector<bnk::test::Event> out;
        for (auto& e : b.events())
            if (e.name == name) out.push_back(e);
        return out;
    }

    // Members are destroyed in reverse order, so the back end goes before the server it sends
    // requests to.
    HttpServer server;
    bnk::test::TestSigner signer;
    Backend b;
};

TEST_F(UpdaterTest, FreshStatusAndA404Check) {
    auto r = b.call("updater_status");
    ASSERT_TRUE(r.ok);
    // Compares the raw text, which also fixes the order of the members and that unset ones are
    // sent as null.
    EXPECT_EQ(r.text, R"({"state":"never","checkedAt":null,"update":null,"error":null})");
    r = b.call("updater_check");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["state"], "error");
    EXPECT_EQ(r.value["error"], "No release has been published yet (the update manifest returned 404).");
    // The status command gives back the result the check stored, error included.
    EXPECT_EQ(b.call("updater_status").value, r.value);
    EXPECT_EQ(server.requests(), std::vector<std::string>{"/update/latest.json"});
    const auto statuses = named("updater:status");
    // One check sends two status events: "checking" at its start, then its outcome.
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].value()["state"], "checking");
}

TEST_F(UpdaterTest, CheckFindsNewerReleaseOnTheChosenChannel) {
    // The channel is part of the manifest's path: "beta" leads to /update/beta/latest.json, where
    // stable uses /update/latest.json.
    ASSERT_TRUE(b.call("settings_set", {{"path", "updateChannel"}, {"value", "beta"}}).ok);
    publish("/update/beta/latest.json", "1.0.0-beta.10", "pkg", signer.sign_b64("pkg"));
    auto r = b.call("updater_check");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["state"], "available");
    // The date is rewritten on the way: 2026-10-06T09:05:00Z in the manifest becomes "2026-10-06
    // 9:05:00.0 +00:00:00", its hour without the leading zero.
    EXPECT_EQ(r.value["update"], json::parse(R"({"version":"1.0.0-beta.10","currentVersion":"0.9.0","notes":"fixes","date":"2026-10-06 9:05:00.0 +00:00:00"})"));
    ASSERT_EQ(named("updater:available").size(), 1u);
    // An older or equal release is no update.
    publish("/update/beta/latest.json", "0.9.0", "pkg", signer.sign_b64("pkg"));
    EXPECT_EQ(b.call("updater_check").value["state"], "up-to-date");
}

TEST_F(UpdaterTest, InstallVerifiesStagesReportsProgressAndRestarts) {
    // Larger than the server's 16384-byte writes, so the download can report progress more than
    // once.
    const std::string package(100000, 'P');
    publish("/update/latest.json", "1.0.0", package, signer.sign_b64(package));
    auto r = b.call("updater_install", {{"allowWhileRunning", false}});
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_TRUE(r.value.is_null());
    auto& desk = bnk::test::sim_desktop(b);
    ASSERT_EQ(desk.calls().size(), 1u);
    // The simulated desktop logs the call as text; dropping the eight characters of "install "
    // leaves the staged file's path.
    const std::string staged = desk.calls()[0].substr(8);
    EXPECT_EQ(bnk::test::read_file(staged), package);
    // The program must be executable, and neither it nor its folder may be open to other users.
    EXPECT_EQ(bnk::test::file_mode(staged), 0700u);
    EXPECT_EQ(bnk::test::file_mode(fs::path(staged).parent_path()), 0700u);
    const auto progress = named("updater:progress");
    ASSERT_GE(progress.size(), 2u);
    // The counts are running totals, so the last event must equal the package's size.
    EXPECT_EQ(progress.back().value()["downloaded"], 100000);
    EXPECT_EQ(progress.back().value()["total"], 100000);
    // The record of the move from 0.9.0 to 1.0.0; a later rollback takes its previousVersion from
    // this file.
    const json state = json::parse(bnk::test::read_file(b.data_dir() / "update-state.json"));
    EXPECT_EQ(state["previousVersion"], "0.9.0");
    EXPECT_EQ(state["updatedTo"], "1.0.0");
    EXPECT_EQ(state["channel"], "stable");
    EXPECT_EQ(b.call("updater_status").value["state"], "installing");
    // The restart is not expected at once: each failed try moves the simulated clock on by 100 ms
    // until the program asks for it.
    EXPECT_TRUE(bnk::test::eventually([&] {
        if (b.app().restart_requested()) return true;
        b.clock().advance(std::chrono::milliseconds(100));
        return false;
    }, std::chrono::seconds(20)));
}

TEST_F(UpdaterTest, BadSignatureInstallsNothing) {
    bnk::test::TestSigner other;
    publish("/update/latest.json", "1.0.0", "pkg", other.sign_b64("pkg"));
    // A check does not verify the package, so the wrongly signed release is still offered and the
    // refusal comes at the install.
    ASSERT_EQ(b.call("updater_check").value["state"], "available");
    auto r = b.call("updater_install", {{"allowWhileRunning", true}});
    ASSERT_FALSE(r.ok);
    // Compares the start alone, since the brackets hold the verifier's own detail.
    EXPECT_TRUE(r.error().starts_with("The update's signature did not verify; it was not installed. (")) << r.error();
    EXPECT_TRUE(bnk::test::sim_desktop(b).calls().empty());
    EXPECT_FALSE(fs::exists(b.data_dir() / "updates" / "1.0.0" / "brannock"));
    const json status = b.call("updater_status").value;
    // The failed install leaves an error in the status but keeps the update it was about.
    EXPECT_EQ(status["state"], "error");
    EXPECT_EQ(status["update"]["version"], "1.0.0");

    // Signed by the right key, but the package was changed on the way: it was streamed to
    // disk, fails its check and is removed again.
    publish("/update/latest.json", "1.0.0", std::string(300000, 'T'), signer.sign_b64(std::string(300000, 'P')));
    // Served and signed packages are both 300000 bytes long, so the length cannot give the change
    // away; the content has to.
    r = b.call("updater_install", {{"allowWhileRunning", true}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error().starts_with("The update's signature did not verify; it was not installed. (")) << r.error();
    EXPECT_TRUE(bnk::test::sim_desktop(b).calls().empty());
    // The version's folder stays; the rejected download in it does not.
    EXPECT_TRUE(fs::is_empty(b.data_dir() / "updates" / "1.0.0"));
}

TEST_F(UpdaterTest, CorruptManifestAndNothingNewer) {
    server.set("/update/latest.json", {200, "{not json", true});
    auto r = b.call("updater_install", {{"allowWhileRunning", false}});
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.error().starts_with("Could not check for updates: ")) << r.error();
    // A check that fails inside an install is reported by the command's error alone and leaves the
    // stored status as it was, unlike updater_check, which stores "error".
    EXPECT_EQ(b.call("updater_status").value["state"], "never");
    publish("/update/latest.json", "0.9.0", "pkg", signer.sign_b64("pkg"));
    r = b.call("updater_install", {{"allowWhileRunning", false}});
    EXPECT_EQ(r.error(), "You already have the latest version.");
    // A check that succeeds and finds nothing newer is stored, even though the command itself
    // fails.
    EXPECT_EQ(b.call("updater_status").value["state"], "up-to-date");
    // Neither attempt installed anything, so no version change may be on record.
    EXPECT_FALSE(fs::exists(b.data_dir() / "update-state.json"));
}

TEST_F(UpdaterTest, RefusesWhileAChainIsLiveUnlessAllowed) {
    // The mic engine registers the state at start; each chain sets its own probe.
    auto chains = b.app().try_state<bnk::settings::LiveChainsState>();
    if (!chains) {
        chains = std::make_shared<bnk::settings::LiveChainsState>();
        b.app().manage(chains);
    }
    // With both probes true the refusal has to name both chains.
    chains->set_mic_probe([] { return true; });
    chains->set_speakers_probe([] { return true; });
    auto r = b.call("updater_install", {{"allowWhileRunning", false}});
    EXPECT_EQ(r.error(),
              "Your mic chain and speakers chain is live. Installing restarts Brannock, which interrupts your audio "
              "for a few seconds. Confirm to install anyway.");
    // The refusal comes before any network use: not even the manifest was fetched.
    EXPECT_TRUE(server.requests().empty());
    // Leaving the flag out is an error of its own and is not taken as false.
    r = b.call("updater_install", {});
    EXPECT_EQ(r.error(), "command updater_install missing required key allowWhileRunning");
}

TEST_F(UpdaterTest, ProgressWithoutContentLength) {
    const std::string package(50000, 'Q');
    // Signed without prehashing, so this install also covers the form in which the signature is
    // over the package itself.
    publish("/update/latest.json", "1.0.0", package, signer.sign_b64(package, false));
    // Must follow publish, which set the same path with a Content-Length; this answer replaces it.
    server.set("/pkg/1.0.0", {200, package, false});
    ASSERT_TRUE(b.call("updater_install", {{"allowWhileRunning", false}}).ok);
    std::uint64_t sum = 0;
    for (const auto& e : named("updater:progress")) {
        EXPECT_TRUE(e.value()["total"].is_null());
        // Each event must carry a larger running total than the one before; despite its name, sum
        // holds the latest total and ends at 50000.
        EXPECT_GT(e.value()["downloaded"].get<std::uint64_t>(), sum);
        sum = e.value()["downloaded"];
    }
    EXPECT_EQ(sum, 50000u);
}

TEST_F(UpdaterTest, RollbackInfoAndRollback) {
    // The release on offer is the running version itself, so it does not count as one to go back
    // to and "available" stays null.
    server.set("/update/rollback.json", {200, json({{"version", "0.9.0"}, {"url", server.base() + "/x"}, {"signature", "s"}}).dump(), true});
    auto r = b.call("updater_rollback_info");
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.text, R"({"currentVersion":"0.9.0","previousVersion":null,"available":null})");
    // No earlier version is on record yet, so the request names just the running one.
    EXPECT_EQ(server.requests().back(), "/update/rollback.json?from=0.9.0");
    r = b.call("updater_rollback", {{"allowWhileRunning", false}});
    EXPECT_EQ(r.error(), "There is no earlier version on the release site to go back to.");
    // The refused rollback leaves the stored status alone.
    EXPECT_EQ(b.call("updater_status").value["state"], "never");

    // The recorded version has a "v" and a trailing space. The info command returns it as stored,
    // while the request below carries it trimmed, as version=v0.8.1.
    bnk::test::write_file(b.data_dir() / "update-state.json", R"({"previousVersion":"v0.8.1 ","updatedTo":"0.9.0"})");
    const std::string package = "old program";
    publish("/update/rollback.json", "0.8.1", package, signer.sign_b64(package));
    r = b.call("updater_rollback_info");
    ASSERT_TRUE(r.ok) << r.error();
    EXPECT_EQ(r.value["previousVersion"], "v0.8.1 ");
    EXPECT_EQ(r.value["available"]["version"], "0.8.1");
    EXPECT_EQ(server.requests().back(), "/update/rollback.json?from=0.9.0&version=v0.8.1");
    r = b.call("updater_rollback", {{"allowWhileRunning", false}});
    ASSERT_TRUE(r.ok) << r.error();
    // After the rollback the record is kept but emptied, so it no longer names a version to return
    // to.
    EXPECT_EQ(bnk::test::read_file(b.data_dir() / "update-state.json"),
              "{\n  \"previousVersion\": null,\n  \"updatedTo\": null,\n  \"updatedAt\": null,\n  \"channel\": null\n}");
}

// A program the package manager installed checks and shows new versions, and leaves
// installing them (or an older one) to the package manager: nothing is downloaded or
// put in place, and the background task installs nothing either.
TEST_F(UpdaterTest, APackagedProgramChecksButLeavesInstallingToThePackageManager) {
    auto& desk = bnk::test::sim_desktop(b);
    desk.set_program_package("brannock");
    EXPECT_EQ(b.call("app_info").value["package"], "brannock");
    publish("/update/latest.json", "1.0.0", "pkg", signer.sign_b64("pkg"));
    auto r = b.call("updater_check");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["state"], "available");
    EXPECT_EQ(r.value["update"]["version"], "1.0.0");
    // The requests so far; the refused commands below must add none to them.
    const auto asked = server.requests();
    for (const char* cmd : {"updater_install", "updater_rollback"}) {
        r = b.call(cmd, {{"allowWhileRunning", true}});
        // Both commands give the same text, and allowWhileRunning does not get past it.
        EXPECT_EQ(r.error(), bnk::settings::package_manager_text("brannock")) << cmd;
    }
    // r still holds the answer of the loop's last command, updater_rollback.
    EXPECT_NE(r.error().find("sudo apt install --only-upgrade brannock"), std::string::npos);
    EXPECT_EQ(server.requests(), asked);
    EXPECT_FALSE(fs::exists(b.data_dir() / "update-state.json"));
    // The refusals leave the check's result in place, so the new version is still shown.
    EXPECT_EQ(b.call("updater_status").value["state"], "available");

    // The background task's first pass, which would install at once, only checks.
    {
        auto settings = b.app().try_state<bnk::settings::SettingsState>();
        // The lock ends with this block, before the task starts and may need the settings itself.
        std::lock_guard g(settings->mutex);
        settings->settings.checkUpdatesAutomatically = true;
        settings->settings.termsAcceptedAt = "2026-12-01T10:00:00Z";
        settings->settings.termsVersion = std::string(bnk::settings::CURRENT_TERMS_VERSION);
    }
    std::thread task([this] { bnk::settings::auto_update_task(b.app()); });
    const std::size_t before = server.requests().size();
    // Moves the simulated clock on a second at a time until the task has sent a request and the
    // status has settled on "available".
    EXPECT_TRUE(bnk::test::eventually([&] {
        if (server.requests().size() > before && b.call("updater_status").value["state"] == "available") return true;
        b.clock().advance(std::chrono::seconds(1));
        return false;
    }, std::chrono::seconds(20)));
    // The task must be told to stop before the join, which would otherwise wait on it.
    b.app().try_state<bnk::settings::ModuleContext>()->stop();
    task.join();
    EXPECT_EQ(server.requests().back(), "/update/latest.json");
    // Other desktop calls are allowed here; just those that put a package in place are ruled out.
    for (const auto& call : desk.calls()) EXPECT_FALSE(call.starts_with("install ")) << call;
    EXPECT_FALSE(fs::exists(b.data_dir() / "update-state.json"));

    // No package owns it: the program updates itself again.
    desk.set_program_package(std::nullopt);
    EXPECT_TRUE(b.call("app_info").value["package"].is_null());
}

}  // namespace
