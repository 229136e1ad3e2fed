// Scanning with a stand-in host: a small script that answers by the file's name the
// way a real host would for a good, failing, crashing, hanging or confused plug-in.
#include "json/writer.hpp"
#include "plugins/mod.hpp"
#include "plugins/host/bundle.hpp"
#include "plugins/scan.hpp"
#include "plugins/state.hpp"
#include "support/idle_wait.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

namespace bnk::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The second argument is the plug-in's path, and it is logged before anything else, so a run that
// crashes or hangs is counted too. Answers are the lines that start with BNP; the noise before one
// must be passed over. The hang uses exec so that sleep takes the shell's place, and ending the
// process leaves no child behind.
constexpr const char* kHost = R"(#!/bin/sh
echo "$2" >> "$(dirname "$0")/scanned.log"
case "$2" in
  *good*) echo 'noise first'
          echo 'BNP {"scan":[{"kind":"vst3","path":"'"$2"'","uid":"u1","name":"Good","vendor":"V","version":"1","category":"Fx","inputs":2,"outputs":2,"latency":0,"hasEditor":false,"params":3}],"skipped":[{"name":"Half","error":"no bus"},{"x":1}]}' ;;
  *err*) echo 'BNP {"scanError":"not a plugin"}' ;;
  *silent*) echo 'no protocol here'; exit 0 ;;
  *abort*) kill -ABRT $$ ;;
  *hang*) exec sleep 30 ;;
  *badlist*) echo 'BNP {"scan":[{"kind":"vst3","uid":"u"}],"skipped":[]}' ;;
  *) echo 'BNP {"scan":[],"skipped":[]}' ;;
esac
)";

// Each test gets its own folder of plug-in files, a data directory beside it and the script as
// host. Scans run in the background and report through event_hook, so a test starts one, waits for
// the closing plugins:state event and then reads the results.
class Scanning : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bnk-scan-XXXXXX";
        dir = mkdtemp(tmpl);
        const fs::path host = dir / "host";
        // The temporary stream closes at the end of the statement, so the script is complete
        // before it is made executable.
        std::ofstream(host) << kHost;
        fs::permissions(host, fs::perms::owner_all);
        auto made = init_plugin_racks(dir / "data", host, {});
        ASSERT_TRUE(made) << made.error();
        m = *made;
        // Short enough for the hanging file to be given up quickly; the blocklist reason quotes it
        // as 1 s.
        m->scan_timeout_ms = 1000;
        m->state_emitter = send_plugins_state;
        // The hook can be called while the test thread is waiting, so the list of events has its
        // own mutex.
        m->event_hook = [this](std::string_view name, const json& v) {
            std::lock_guard g(em);
            events.emplace_back(std::string(name), v);
        };
        fs::create_directories(dir / "plugins");
        {
            std::lock_guard g(m->config_m);
            m->config.folders = {(dir / "plugins").string()};
        }
    }
    // Deletes the folder a scan reads and writes, so a test has to wait for its scan to end first.
    void TearDown() override { fs::remove_all(dir); }
    // Makes a file of one byte, or a directory when a bundle is wanted. The name chosen decides
    // how the script will answer.
    std::string file(const std::string& rel, bool folder = false) {
        const fs::path p = dir / "plugins" / rel;
        fs::create_directories(folder ? p : p.parent_path());
        if (!folder) std::ofstream(p) << "x";
        return p.string();
    }
    // Runs a scan to its end; the final status.
    ScanStatus scan(bool full) {
        {
            // Without this the plugins:state event of an earlier scan would end the wait at once.
            std::lock_guard g(em);
            events.clear();
        }
        auto s = m->scan(full);
        EXPECT_TRUE(s) << s.error();
        return wait_done();
    }
    // Treats the scan as over when the latest event is plugins:state, which follows the final
    // status. A timeout is not reported here; the test's own expectations then fail on the status
    // returned.
    ScanStatus wait_done() {
        (void)test::eventually(
            [&] {
                std::lock_guard g(em);
                return !events.empty() && events.back().first == "plugins:state";
            },
            60s);  // past the scan's own 30 s limit for a file
        std::lock_guard g(m->scan_m);
        return m->scan_status.value_or(ScanStatus{});
    }
    // One line for each run of the host, so its length shows how many files were really opened and
    // not taken from the cache. Empty if the host never ran.
    std::vector<std::string> scanned_log() {
        std::vector<std::string> out;
        std::ifstream f(dir / "scanned.log");
        for (std::string l; std::getline(f, l);) out.push_back(l);
        return out;
    }
    // Returns a pointer into the cache, without a lock. Use it when no scan is running, and fetch
    // it again after the next one.
    const CacheEntry* entry(const std::string& path) {
        for (const auto& e : m->cache.entries)
            if (e.path == path) return &e;
        return nullptr;
    }

    fs::path dir;
    std::shared_ptr<PluginManager> m;
    std::mutex em;
    std::vector<std::pair<std::string, json>> events;
};

TEST(CollectPluginFiles, SixLevelsDownBundlesWholeClapFoldersSearched) {
    char tmpl[] = "/tmp/bnk-collect-XXXXXX";
    const fs::path root = mkdtemp(tmpl);
    auto touch = [](const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    };
    // A file at each of seven levels, to find the depth where the search stops: d1 to d6 are
    // expected below, d7 is not.
    fs::path deep = root;
    for (int i = 1; i <= 7; ++i) {
        deep /= "d" + std::to_string(i);
        touch(deep / ("level" + std::to_string(i) + ".vst3"));
    }
    // A directory with the VST3 ending is itself the plug-in, in any letter case, so the file
    // inside must not be listed as a second one. A .clap directory is an ordinary folder to
    // search.
    fs::create_directories(root / "Foo.VST3" / "Contents");
    touch(root / "Foo.VST3" / "Contents" / "inner.vst3");
    touch(root / "Bar.clap" / "inner.clap");
    touch(root / "lone.clap");
    touch(root / "Baz.dll");
    std::vector<std::string> found;
    collect_plugin_files(root, 0, found);
    // A folder that does not exist adds nothing and throws nothing.
    collect_plugin_files(root / "missing", 0, found);
    // Directory order is not fixed, so both lists are sorted before they are compared.
    std::sort(found.begin(), found.end());
    std::vector<std::string> want = {(root / "Bar.clap" / "inner.clap").string(), (root / "Foo.VST3").string(),
                                     (root / "lone.clap").string()};
    fs::path p = root;
    for (int i = 1; i <= 6; ++i) {
        p /= "d" + std::to_string(i);
        want.push_back((p / ("level" + std::to_string(i) + ".vst3")).string());
    }
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);
    fs::remove_all(root);
}

TEST_F(Scanning, EachOutcomeLandsInTheCacheOrOnTheBlocklist) {
    const std::string good = file("good.vst3"), err = file("err.clap"), silent = file("silent.vst3"),
                      abort = file("abort.vst3"), hang = file("hang.vst3"), bad = file("badlist.vst3");
    const ScanStatus st = scan(false);
    EXPECT_FALSE(st.running);
    EXPECT_EQ(st.total, 6u);
    EXPECT_EQ(st.done, 6u);
    EXPECT_EQ(st.scanned, 6u);
    // Counts plug-in classes, not files: only good.vst3 yields one.
    EXPECT_EQ(st.found, 1u);
    // The silent, aborting and hanging files. A host that answers with an error, or with a list
    // that can't be used, does not put its file on the blocklist.
    EXPECT_EQ(st.blocked, 3u);
    ASSERT_TRUE(entry(good));
    ASSERT_EQ(entry(good)->classes.size(), 1u);
    EXPECT_EQ(entry(good)->classes[0].name, "Good");
    ASSERT_EQ(entry(good)->skipped.size(), 2u);
    // The script's second skipped item has no name or error field; it is kept with empty texts,
    // not dropped.
    EXPECT_EQ(entry(good)->skipped[1].name, "");
    ASSERT_TRUE(entry(err));
    EXPECT_EQ(entry(err)->error, "not a plugin");
    ASSERT_TRUE(entry(bad));
    // Its one class came without a path and a name and is left out, but the host did answer, so
    // the file is cached with no classes and no error.
    EXPECT_TRUE(entry(bad)->classes.empty());
    EXPECT_FALSE(entry(bad)->error);
    EXPECT_FALSE(entry(silent));
    std::map<std::string, std::string> reasons;
    for (const auto& b : m->config.blocklist) reasons[b.path] = b.reason;
    // Leaving with code 0 is no success if no answer was given, so it counts as a crash.
    EXPECT_EQ(reasons[silent], "crashed while scanning (exit code 0x0)");
    EXPECT_EQ(reasons[abort], "crashed while scanning (signal 6)");
    EXPECT_EQ(reasons[hang], "stopped responding while scanning (no answer in 1 s)");
    // Both files are written; the cache file reads back whole.
    EXPECT_EQ(load_scan_cache(dir / "data").entries.size(), 3u);
    EXPECT_EQ(load_plugins_config(dir / "data").blocklist.size(), 3u);
    // Progress per file, a final status, then the state.
    std::lock_guard g(em);
    std::size_t progress = 0;
    for (const auto& [name, v] : events)
        if (name == "plugins:scan" && v["running"] == true) ++progress;
    EXPECT_EQ(progress, 6u);
    ASSERT_GE(events.size(), 2u);
    // The final status comes right before the state and names no current file.
    EXPECT_EQ(events[events.size() - 2].first, "plugins:scan");
    EXPECT_EQ(events[events.size() - 2].second["current"], nullptr);
}

TEST_F(Scanning, UnchangedFilesComeFromTheCacheAndBlocklistedOnesAreSkipped) {
    const std::string good = file("good.vst3"), err = file("err.vst3"), silent = file("silent.clap");
    scan(false);
    ASSERT_EQ(scanned_log().size(), 3u);
    const ScanStatus again = scan(false);
    EXPECT_EQ(again.scanned, 0u);
    // done counts each file dealt with, whether scanned, reused or skipped; scanned counts host
    // runs. So the second pass shows 3 and 0.
    EXPECT_EQ(again.done, 3u);
    EXPECT_EQ(again.found, 1u);
    EXPECT_EQ(scanned_log().size(), 3u);
    ASSERT_TRUE(entry(err));  // an error is reused like any entry
    const ScanStatus full = scan(true);
    // A full scan ignores the cache for the good and the failing file, but not the blocklist.
    EXPECT_EQ(full.scanned, 2u);  // the blocklisted file still skipped
    // A file that is gone leaves the cache.
    fs::remove(good);
    scan(false);
    EXPECT_FALSE(entry(good));
}

// What a scan could not use is in the picture with its reason, and so is an extra
// folder that is not there.
TEST_F(Scanning, ScanProblemsAndAMissingFolderShowInTheState) {
    const std::string good = file("good.vst3"), err = file("err.clap");
    const std::string gone = (dir / "no-such-folder").string();
    {
        std::lock_guard g(m->config_m);
        m->config.folders.push_back(gone);
        // A plug-in file given as a folder, for the last of the expected problems.
        m->config.folders.push_back(good);
    }
    scan(false);
    // Problems of files come first, in path order, then those of folders. An absent name means
    // that the whole file or folder is at fault, while an empty one is a skipped class that gave
    // no name.
    const std::vector<ScanProblem> want = {
        {err, std::nullopt, "not a plugin"},
        {good, "Half", "no bus"},
        {good, "", ""},
        {gone, std::nullopt, "This folder does not exist"},
        {good, std::nullopt, "This is not a folder"},
    };
    const PluginsState st = m->snapshot();
    EXPECT_EQ(st.scanProblems, want);
    const json v = plugins_state_value(st);
    ASSERT_EQ(v["scanProblems"].size(), want.size());
    EXPECT_EQ(v["scanProblems"][0], (json{{"path", err}, {"name", nullptr}, {"reason", "not a plugin"}}));
}

// The state's value tree is the tree its text parses to: floats that have no short
// binary form, ones out of plain notation and non-finite ones, absent and present
// optional texts, every list filled.
TEST(PluginsStateValue, IsTheTreeOfItsText) {
    PluginsState st;
    for (int i = 0; i < 3; ++i) {
        RackState r;
        r.id = "rack" + std::to_string(i);
        r.label = "Rack \"" + std::to_string(i) + "\"";
        r.channels = i == 2 ? 2 : 1;
        r.mode = "next";
        // Binary floats can't hold 0.1 exactly, so tree and text agree only if both shorten the
        // number in the same way.
        r.budgetMs = 0.1f * static_cast<float>(i + 1);
        r.status = "running";
        // Set on one rack of three, so the absent and the present form are both compared.
        if (i == 1) r.error = "crashed";
        r.engaged = i != 0;
        r.latencyMs = 1.0f / 3.0f;
        r.pluginLatencyMs = 1e-7f;
        // JSON has no number for infinity, so the tree must hold whatever the writer puts in its
        // place.
        r.uncompensatedMs = i == 2 ? std::numeric_limits<float>::infinity() : 2.5e13f;
        SlotState sl;
        sl.key = 7u + static_cast<std::uint32_t>(i);
        sl.kind = "vst3";
        sl.name = "Comp";
        sl.path = "/p/comp.vst3";
        sl.error = "Its latency (3 ms) ...";
        sl.latencyMs = 10.0f / 48.0f;
        sl.params = 12;
        r.slots.push_back(sl);
        st.racks.push_back(r);
    }
    st.scan.running = true;
    st.scan.current = "/p/next.clap";
    st.scannedAt = "2026-01-01T10:00:00Z";
    st.folders = {"/home/u/.vst3"};
    st.standardFolders = {"/usr/lib/vst3", "/usr/lib/clap"};
    st.blocklist = {{"/p/bad.vst3", "crashed the scan", "2026-01-01T09:00:00Z"}};
    st.scanProblems = {{"/p/x.clap", std::nullopt, "not a plugin"}, {"/p/y.vst3", "Half", "no bus"}};
    bnk::json::Writer w;
    write_plugins_state(w, st);
    const json value = plugins_state_value(st);
    EXPECT_EQ(value, json::parse(w.text()));
    // Equality treats 1 and 1.0 as the same number; the dumped texts differ, so this catches an
    // integer on one side and a float on the other.
    EXPECT_EQ(value.dump(), json::parse(w.text()).dump());
    // The racks alone, which the status object summarises, are the racks of that value.
    EXPECT_EQ(plugins_racks_value(st.racks), (json{{"racks", value["racks"]}}));
}

// A VST3 bundle is judged by the module for this machine inside it: a new module is
// scanned again even when the bundle folder itself did not change.
TEST_F(Scanning, ABundleIsMeasuredByItsModuleForThisMachine) {
    // The bundle is a directory, but the host gets its path, so the name still draws the script's
    // good answer.
    const std::string bundle = file("good.vst3", true);
    const fs::path module = fs::path(bundle) / "Contents" / host::kVst3ArchFolder / "good.so";
    fs::create_directories(module.parent_path());
    std::ofstream(module) << "v1";
    EXPECT_EQ(measured_file(bundle), module);
    scan(false);
    ASSERT_EQ(scanned_log().size(), 1u);
    ASSERT_TRUE(entry(bundle));
    // The size of the module's text "v1", not of the folder.
    EXPECT_EQ(entry(bundle)->size, 2u);
    // The new text has another length, so the change shows in the size even if the two writes fall
    // within one tick of the file clock.
    std::ofstream(module) << "version 2";
    scan(false);
    EXPECT_EQ(scanned_log().size(), 2u);
    EXPECT_EQ(entry(bundle)->size, 9u);
}

TEST_F(Scanning, ARetryRescansOneFileAndKeepsTheOthers) {
    const std::string good = file("good.vst3"), silent = file("silent.vst3");
    scan(false);
    ASSERT_EQ(m->config.blocklist.size(), 1u);
    {
        std::lock_guard g(m->config_m);
        // Blocklisted files are skipped even by a full scan, so the entry must go before a retry
        // can reach the file.
        m->config.blocklist.clear();
    }
    {
        std::lock_guard g(em);
        // start_scan() is called directly here, so the events that scan() would have cleared are
        // cleared by hand.
        events.clear();
    }
    // The list names one file. The good one is not in it and must still keep its cache entry.
    auto s = m->start_scan({silent}, true, true);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->running);
    wait_done();
    EXPECT_TRUE(entry(good));
    // The file fails again and is put back on the blocklist, once.
    EXPECT_EQ(m->config.blocklist.size(), 1u);
}

TEST_F(Scanning, ASecondScanWhileOneRunsAnswersItsStatus) {
    // Holds the first scan open for its one-second timeout, so the second request arrives while it
    // is running.
    file("hang.vst3");
    file("good.vst3");
    // Calls the manager directly, because the fixture's scan() would wait for the end.
    auto first = m->scan(false);
    ASSERT_TRUE(first);
    auto second = m->scan(true);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->running);
    EXPECT_EQ(second->total, 2u);
    wait_done();
    // Two files, two host runs: the full scan asked for meanwhile was neither started nor queued.
    EXPECT_EQ(scanned_log().size(), 2u);
}

TEST_F(Scanning, AnEmptyScanLeavesAnEmptyCacheWithItsTime) {
    const ScanStatus st = scan(false);
    EXPECT_EQ(st.total, 0u);
    EXPECT_EQ(st.done, 0u);
    EXPECT_TRUE(m->cache.entries.empty());
    // The time is set even when nothing was found, which tells an empty result from a scan that
    // never ran.
    EXPECT_TRUE(m->cache.scannedAt);
}

}  // namespace
}  // namespace bnk::plugins
