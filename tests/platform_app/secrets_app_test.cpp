// The credential store and elevated runs in the running program: reachable from the
// modules, and a stored secret found in no log, event, answer, file or archive.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "crash/crash_report.hpp"
#include "harness.hpp"
#include "log_capture.hpp"
#include "platform/credentials.hpp"
#include "platform/elevation.hpp"
#include "platform/sim/sim_platform.hpp"
#include "shell/app.hpp"

namespace {

using namespace bnk;
namespace fs = std::filesystem;
using nlohmann::json;

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The entries of a zip or other archive, each decompressed; empty when it is none.
std::vector<std::pair<std::string, std::string>> archive_entries(const fs::path& p) {
    std::vector<std::pair<std::string, std::string>> out;
    archive* a = archive_read_new();
    archive_read_support_format_all(a);
    archive_read_support_filter_all(a);
    if (archive_read_open_filename(a, p.c_str(), 16384) == ARCHIVE_OK) {
        archive_entry* e = nullptr;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            std::string body;
            char buf[8192];
            for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;)
                body.append(buf, static_cast<std::size_t>(n));
            out.emplace_back(archive_entry_pathname(e), std::move(body));
        }
    }
    archive_read_free(a);
    return out;
}

TEST(PlatformFacilities, RunningProgramReachesTheStoreAndElevation) {
    test::capture_logs();
    test::Backend be;
    auto credentials = be.app().try_state<platform::Credentials>();
    ASSERT_TRUE(credentials);
    EXPECT_EQ(credentials.get(), be.sim_platform().credentials_ptr().get());
    auto elevation = be.app().try_state<platform::Elevation>();
    ASSERT_TRUE(elevation);
    EXPECT_EQ(elevation.get(), &be.sim_platform().elevation());
    EXPECT_EQ(test::logged_starting("secrets: ").size(), 1u);

    // A store that cannot be reached keeps a secret for this run.
    platform::sim_credentials(be.sim_platform())->set_unavailable("no session bus answers");
    auto w = credentials->write(platform::secret_name::kObs, "run-only");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().message.ends_with("kept for this run only and will be asked for again after a restart."));
    EXPECT_EQ(*be.sim_platform().credentials().read(platform::secret_name::kObs), "run-only");
}

TEST(PlatformFacilities, StoredSecretsReachNoLogEventAnswerFileOrArchive) {
    test::capture_logs();
    test::Backend be;
    const std::string marker = "sk-ant-api03-MARKER-5e1d0c77";
    auto& store = be.sim_platform().credentials();
    for (auto name : {platform::secret_name::kLanguageModel, platform::secret_name::kObs, platform::secret_name::kHue})
        ASSERT_TRUE(store.write(name, marker));

    // Every command that takes, stores or uses a secret, and those that gather what
    // the program knows into answers, reports and archives.
    const std::pair<const char*, json> calls[] = {
        {"producer_set_api_key", {{"key", marker}}},
        {"producer_api_key_present", json::object()},
        {"obs_set_password", {{"password", marker}}},
        {"obs_status", json::object()},
        {"lights_status", json::object()},
        {"lights_hue_refresh", json::object()},
        {"settings_set", {{"path", "startPage"}, {"value", "mixer"}}},
        {"settings_get", json::object()},
        {"app_info", json::object()},
        {"app_report_problem", {{"openMail", false}}},
    };
    std::string answers;
    for (const auto& [command, args] : calls) {
        const auto r = be.call(command, args);
        answers += r.text;
        EXPECT_EQ(r.text.find(marker), std::string::npos) << command;
    }
    const auto created = be.call("backups_create");
    ASSERT_TRUE(created.ok && created.value.is_object()) << created.text;
    const std::string id = created.value["backups"][0]["id"];
    const auto exported = be.call("backups_export", {{"id", id}, {"path", (be.home() / "export.zip").string()}});
    ASSERT_TRUE(exported.ok) << exported.text;
    const std::string report = crash::write_crash_report("secrets check", nullptr);

    for (const auto& l : test::logged()) EXPECT_EQ(l.message.find(marker), std::string::npos) << l.message;
    for (const auto& e : be.events()) EXPECT_EQ(e.payload.find(marker), std::string::npos) << e.name;
    int files = 0, archives = 0;
    for (const auto& e : fs::recursive_directory_iterator(be.home())) {
        if (!e.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(read_file(e.path()).find(marker), std::string::npos) << e.path();
        const auto entries = archive_entries(e.path());
        if (e.path().extension() == ".zip") archives += !entries.empty();
        for (const auto& [name, body] : entries)
            EXPECT_EQ(body.find(marker), std::string::npos) << e.path() << " › " << name;
    }
    if (!report.empty()) {
        EXPECT_EQ(read_file(report).find(marker), std::string::npos);
    }
    EXPECT_GT(files, 0);
    EXPECT_GE(archives, 1);
    // The secrets are still there for the modules that use them.
    EXPECT_EQ(*store.read(platform::secret_name::kObs), marker);
}

}  // namespace
