// Real plug-ins made by others (DISTRHO's "3 Band EQ" and "Parameters", each as CLAP and as
// VST3, from the shared peers folder) through the real host and the main program's racks:
// the scan lists them as they describe themselves, the mic rack processes a tone through
// the EQ, parameters are set and read back, and settings survive a restart of the host,
// bypass and a kill -9.
#include "plugins/mod.hpp"
#include "plugins/rt.hpp"
#include "plugins/session.hpp"
#include "plugins/state.hpp"
#include "support/idle_wait.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <numbers>
#include <sys/wait.h>
#include <thread>

namespace bnk::plugins {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::eventually;
using namespace std::chrono_literals;

fs::path peer_plugins() { return fs::path(BNK_PEERS_DIR) / "plugins"; }

// The manager on a temporary data folder (and HOME, so only the peers folder holds
// plug-ins), its supervision running, and the mic rack's node fed with a tone at the
// audio clock's pace; the level of every block the host processed is kept.
class Peers : public ::testing::Test {
protected:
    void SetUp() override {
        // The peers are part of the test: missing, the test fails rather than skips.
        ASSERT_TRUE(fs::is_directory(peer_plugins())) << "no shared peers at " << peer_plugins();
        char tmpl[] = "/tmp/bnk-peers-XXXXXX";
        dir = mkdtemp(tmpl);
        setenv("HOME", dir.c_str(), 1);
        unsetenv("CLAP_PATH");
        make_manager();
    }
    void TearDown() override {
        stop_feeding();
        if (m) shutdown_plugin_hosts(*m);
        fs::remove_all(dir);
    }
    void make_manager(std::vector<std::uint64_t> backoff_ms = {}) {
        auto made = init_plugin_racks(dir / "data", BNK_PLUGINHOST_PATH, std::move(backoff_ms));
        ASSERT_TRUE(made) << made.error();
        m = *made;
        m->state_emitter = send_plugins_state;
        {
            std::lock_guard g(m->config_m);
            m->config.folders = {peer_plugins().string()};
            // A loaded machine may be slow to answer; a miss only costs a measured block.
            m->config.racks.micPre.budgetMs = 8.0f;
            apply_rack_settings(*m->rack(0).shared, m->config.racks.micPre);
        }
        m->supervision_started = true;
        std::thread([w = std::weak_ptr<PluginManager>(m)] { PluginManager::supervise(w); }).detach();
    }
    void scan() {
        auto started = m->scan(false);
        ASSERT_TRUE(started) << started.error();
        ASSERT_TRUE(eventually(
            [&] {
                std::lock_guard g(m->scan_m);
                return m->scan_status && !m->scan_status->running && m->scan_status->done == m->scan_status->total;
            },
            60s));
        // The cache is replaced right after the final status.
        ASSERT_TRUE(eventually([&] { return m->snapshot().catalogCount == 4; }, 10s));
    }
    std::uint32_t add(const std::string& file) {
        const std::string uid = uid_of(file);
        EXPECT_FALSE(uid.empty()) << file << " was not scanned";
        auto key = m->add_slot(0, uid, (peer_plugins() / file).string(), std::nullopt);
        EXPECT_TRUE(key) << key.error();
        return key.value_or(0);
    }

    void start_feeding(double hz) {
        feeding = true;
        feeder = std::thread([this, hz] {
            PluginRackNode node(m->rack(0).mapping, m->rack(0).shared, 1);
            std::vector<float> block(480);
            double phase = 0.0;
            auto next = std::chrono::steady_clock::now();
            while (feeding) {
                for (auto& v : block) {
                    v = static_cast<float>(0.25 * std::sin(phase));
                    phase += 2.0 * std::numbers::pi * hz / 48000.0;
                }
                const std::uint64_t misses = m->rack(0).shared->misses.load();
                const bool engaged = m->rack(0).mapping->u32(host::layout::kRackInUseOff).load() != 0;
                std::span<float> s(block);
                node.process(&s, 1);
                const bool processed = engaged && m->rack(0).shared->misses.load() == misses &&
                                       m->rack(0).shared->loaded.load();
                double sum = 0.0;
                for (float v : block) sum += static_cast<double>(v) * v;
                {
                    std::lock_guard g(levels_m);
                    levels.push_back({processed, sum / 480.0});
                }
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
        });
    }
    void stop_feeding() {
        feeding = false;
        if (feeder.joinable()) feeder.join();
    }
    // The tone's level in dBFS over the next processed blocks, after some settle.
    double level_db(std::size_t blocks = 100) {
        {
            std::lock_guard g(levels_m);
            levels.clear();
        }
        std::vector<double> got;
        EXPECT_TRUE(eventually(
            [&] {
                std::lock_guard g(levels_m);
                got.clear();
                for (std::size_t i = 20; i < levels.size(); ++i)
                    if (levels[i].first) got.push_back(levels[i].second);
                return got.size() >= blocks;
            },
            30s))
            << "the rack processed too few blocks";
        double sum = 0.0;
        for (double v : got) sum += v;
        return 10.0 * std::log10(sum / static_cast<double>(std::max<std::size_t>(got.size(), 1)));
    }

    std::optional<ParamInfo> param(std::uint32_t key, const std::string& name) {
        auto list = m->list_rack_params(0, key);
        EXPECT_TRUE(list) << list.error();
        if (!list) return std::nullopt;
        for (const auto& p : *list)
            if (p.name == name) return p;
        ADD_FAILURE() << "no parameter " << name;
        return std::nullopt;
    }
    std::string status() {
        std::lock_guard g(m->rack(0).state_m);
        return m->rack(0).status;
    }
    // The mic rack holds `file` alone, running.
    std::uint32_t load_alone(const std::string& file) {
        {
            std::lock_guard g(m->config_m);
            m->config.racks.micPre.slots.clear();
        }
        const std::uint32_t key = add(file);
        EXPECT_TRUE(eventually([&] { return status() == "running"; }, 20s));
        return key;
    }
    std::uint32_t host_pid() {
        std::lock_guard g(m->rack(0).session_m);
        return m->rack(0).session ? m->rack(0).session->pid() : 0u;
    }
    // kill -9 of the mic rack's host; true once supervision has another one running.
    bool kill_host() {
        const std::uint32_t pid = host_pid();
        if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGKILL) != 0) return false;
        return eventually([&] { return host_pid() != pid && host_pid() != 0 && status() == "running"; }, 20s);
    }
    std::optional<std::string> stored_state(std::uint32_t key) {
        std::lock_guard g(m->config_m);
        for (const auto& s : m->config.racks.micPre.slots)
            if (s.key == key) return s.state;
        return std::nullopt;
    }

    // A copy of the peer `file` (a file or a bundle) in `folder`, its library cut to what
    // `keep` leaves of its size: what a broken download or an interrupted copy leaves behind.
    fs::path damaged_copy(const std::string& file, const fs::path& folder,
                          const std::function<std::uintmax_t(std::uintmax_t)>& keep) {
        fs::create_directories(folder);
        const fs::path to = folder / file;
        fs::copy(peer_plugins() / file, to, fs::copy_options::recursive);
        // The shared copy is read-only.
        fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
        if (fs::is_directory(to))
            for (const auto& e : fs::recursive_directory_iterator(to))
                fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
        const fs::path library = library_of(to);
        fs::resize_file(library, keep(fs::file_size(library)));
        return to;
    }
    // The library file of a plug-in file or bundle.
    static fs::path library_of(const fs::path& plugin) {
        return fs::is_directory(plugin)
                   ? plugin / "Contents" / "x86_64-linux" / (plugin.stem().string() + ".so")
                   : plugin;
    }
    std::string uid_of(const std::string& file) {
        const std::string path = (peer_plugins() / file).string();
        std::lock_guard g(m->cache_m);
        for (const auto& e : m->cache.entries)
            if (e.path == path && !e.classes.empty()) return e.classes[0].uid;
        return {};
    }

    fs::path dir;
    std::shared_ptr<PluginManager> m;
    std::atomic<bool> feeding{false};
    std::thread feeder;
    std::mutex levels_m;
    std::vector<std::pair<bool, double>> levels;
};

TEST_F(Peers, TheScanListsEachPlugInAsItDescribesItself) {
    scan();
    struct Want {
        const char* file;
        const char* kind;
        const char* name;
        const char* version;  // the CLAP builds name no version
        std::uint32_t params;
    } wants[] = {
        {"3BandEQ.clap", "clap", "3 Band EQ", "", 6},
        {"3BandEQ.vst3", "vst3", "3 Band EQ", "1.0.0", 6},
        {"d_parameters.clap", "clap", "Parameters", "", 9},
        {"d_parameters.vst3", "vst3", "Parameters", "1.0.0", 9},
    };
    std::lock_guard g(m->cache_m);
    ASSERT_EQ(m->cache.entries.size(), 4u);
    for (const auto& w : wants) {
        const std::string path = (peer_plugins() / w.file).string();
        auto e = std::find_if(m->cache.entries.begin(), m->cache.entries.end(),
                              [&](const CacheEntry& c) { return c.path == path; });
        ASSERT_NE(e, m->cache.entries.end()) << w.file;
        EXPECT_FALSE(e->error) << *e->error;
        ASSERT_EQ(e->classes.size(), 1u) << w.file;
        const ScannedClass& c = e->classes[0];
        EXPECT_EQ(c.kind, w.kind) << w.file;
        EXPECT_EQ(c.name, w.name) << w.file;
        EXPECT_EQ(c.vendor, "DISTRHO") << w.file;
        EXPECT_EQ(c.version, w.version) << w.file;
        EXPECT_EQ(c.params, w.params) << w.file;
        EXPECT_TRUE(c.stereo_ok) << w.file;
        EXPECT_EQ(c.latency, 0u) << w.file;
    }
}

// Every writable parameter of "Parameters" set through the rack answers the value it
// now has, and reading the list back gives the same value and text.
TEST_F(Peers, ParametersAreSetAndReadBackWithTheirTexts) {
    scan();
    start_feeding(440.0);
    for (const char* file : {"d_parameters.clap", "d_parameters.vst3"}) {
        SCOPED_TRACE(file);
        const std::uint32_t key = load_alone(file);
        ASSERT_NE(key, 0u);
        auto list = m->list_rack_params(0, key);
        ASSERT_TRUE(list) << list.error();
        ASSERT_EQ(list->size(), 9u);
        std::size_t changed = 0;
        for (const ParamInfo& p : *list) {
            if (p.readOnly) continue;
            // The far end of its range from where it is, so the text must change.
            const double want = p.value < 0.5 ? 1.0 : 0.0;
            auto set = m->set_param(0, key, p.id, want);
            ASSERT_TRUE(set) << p.name << ": " << set.error();
            EXPECT_NEAR(set->value, want, 1e-6) << p.name;
            EXPECT_NE(set->text, p.text) << p.name << " answered its old text";
            ASSERT_TRUE(eventually(
                [&] {
                    auto back = param(key, p.name);
                    return back && std::abs(back->value - set->value) < 1e-6 && back->text == set->text;
                },
                5s))
                << p.name << " reads back " << param(key, p.name).value_or(ParamInfo{}).text << ", answered "
                << set->text;
            ++changed;
        }
        EXPECT_GE(changed, 4u);
    }
}

// The EQ in the mic rack: -12 dB on its low band (crossover at the top of its range)
// lowers a 40 Hz tone by 12 dB; bypass gives the tone back unchanged; the setting
// survives a restart of the program's hosts and a kill -9 of the host.
TEST_F(Peers, TheEqProcessesTheMicRackAndKeepsItsSettings) {
    scan();
    start_feeding(40.0);
    const double input_db = 10.0 * std::log10(0.25 * 0.25 / 2.0);
    for (const char* file : {"3BandEQ.clap", "3BandEQ.vst3"}) {
        SCOPED_TRACE(file);
        const std::uint32_t key = load_alone(file);
        ASSERT_NE(key, 0u);
        auto low = param(key, "Low");
        auto crossover = param(key, "Low-Mid Freq");
        ASSERT_TRUE(low && crossover);
        ASSERT_TRUE(m->set_param(0, key, crossover->id, 1.0));
        const double flat = level_db();
        // The range is -24..+24 dB.
        auto cut = m->set_param(0, key, low->id, 0.25);
        ASSERT_TRUE(cut) << cut.error();
        EXPECT_NE(cut->text.find("-12"), std::string::npos) << cut->text;
        const double lowered = level_db();
        EXPECT_NEAR(flat - lowered, 12.0, 0.5) << "flat " << flat << " dB, cut " << lowered << " dB";

        ASSERT_TRUE(m->set_bypass(0, key, BypassRequest::On));
        EXPECT_NEAR(level_db(), input_db, 0.1) << "bypassed";
        // A change made while bypassed is not lost on the way: flat again once back.
        ASSERT_TRUE(m->set_param(0, key, low->id, 0.5));
        std::this_thread::sleep_for(300ms);  // blocks go past the bypassed plug-in meanwhile
        ASSERT_TRUE(m->set_bypass(0, key, BypassRequest::Off));
        EXPECT_NEAR(level_db(), flat, 0.3) << "back from bypass";
        ASSERT_TRUE(m->set_param(0, key, low->id, 0.25));
        EXPECT_NEAR(level_db(), lowered, 0.3) << "cut again";

        // Killed: supervision restarts the host with the state it saved after the change.
        ASSERT_TRUE(eventually([&] { return stored_state(key).has_value(); }, 10s));
        ASSERT_TRUE(m->save_states(0));
        ASSERT_TRUE(kill_host());
        auto again = param(key, "Low");
        ASSERT_TRUE(again);
        EXPECT_NEAR(again->value, 0.25, 1e-3);
        EXPECT_NEAR(level_db(), lowered, 0.3) << "after the kill";
    }

    // The program's exit and a new start: the hosts come back with the saved settings.
    stop_feeding();
    const std::uint32_t key = [&] {
        std::lock_guard g(m->config_m);
        return m->config.racks.micPre.slots.at(0).key;
    }();
    shutdown_plugin_hosts(*m);
    m.reset();
    make_manager();
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 0));
    auto restored = param(key, "Low");
    ASSERT_TRUE(restored);
    EXPECT_NEAR(restored->value, 0.25, 1e-3);
    EXPECT_NE(restored->text.find("-12"), std::string::npos) << restored->text;
}

}  // namespace
}  // namespace bnk::plugins

namespace bnk::plugins {
namespace {

// The host's scan of one file, as the program runs it: its exit code and its line.
std::pair<int, std::string> host_scan(const fs::path& file) {
    const std::string command = std::string(BNK_PLUGINHOST_PATH) + " scan '" + file.string() + "' 2>/dev/null";
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return {-1, {}};
    std::string text;
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, out)) > 0;) text.append(chunk, n);
    const int st = ::pclose(out);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), text};
}

// Where the section table of an ELF library starts (e_shoff of its header).
std::uint64_t section_table_at(const fs::path& library) {
    std::uint64_t at = 0;
    if (std::FILE* in = std::fopen(library.c_str(), "rb")) {
        if (std::fseek(in, 0x28, SEEK_SET) != 0 || std::fread(&at, sizeof at, 1, in) != 1) at = 0;
        std::fclose(in);
    }
    return at;
}

// A plug-in file cut short used to be mapped by the loader and kill the scan with SIGBUS
// (which the program took for a crash and blocked the file); it is refused before it is
// loaded, named as damaged, with the exit code of any scan that could not examine its file.
// A cut at the tail (1 to 1,000 bytes, or all of the section table) leaves the loadable
// segments whole: such a copy used to scan as whole and enter the catalog.
TEST_F(Peers, TheScanNamesAPlugInFileCutShortAsDamaged) {
    struct Cut {
        const char* what;
        std::function<std::uintmax_t(std::uintmax_t)> keep;
    };
    const auto tail = [](std::uintmax_t bytes) { return [bytes](std::uintmax_t n) { return n - bytes; }; };
    std::uint64_t table_at = 0;  // of the file at hand
    const Cut cuts[] = {
        {"inside its headers", [](std::uintmax_t) -> std::uintmax_t { return 100; }},
        {"at half", [](std::uintmax_t n) { return n / 2; }},
        {"without its last 8 KiB", tail(8192)},
        {"by 1 byte", tail(1)},
        {"by 63 bytes", tail(63)},
        {"by 64 bytes", tail(64)},
        {"by 500 bytes", tail(500)},
        {"by 1000 bytes", tail(1000)},
        {"where its section table starts", [&](std::uintmax_t) -> std::uintmax_t { return table_at; }},
    };
    const fs::path folder = dir / "damaged";
    std::vector<fs::path> copies;
    for (const char* file : {"3BandEQ.clap", "3BandEQ.vst3", "d_parameters.clap", "d_parameters.vst3"}) {
        table_at = section_table_at(library_of(peer_plugins() / file));
        ASSERT_GT(table_at, 0u) << file;
        for (std::size_t i = 0; i < std::size(cuts); ++i) {
            SCOPED_TRACE(std::string(file) + " cut " + cuts[i].what);
            const fs::path copy = damaged_copy(file, folder / std::to_string(i), cuts[i].keep);
            copies.push_back(copy);
            const auto [rc, line] = host_scan(copy);
            EXPECT_EQ(rc, 1) << line;
            EXPECT_NE(line.find("\"scanError\""), std::string::npos) << line;
            EXPECT_NE(line.find(" is damaged: the file is cut short ("), std::string::npos) << line;
        }
    }

    // The program's scan keeps them as files with a problem, not as files that crashed it.
    {
        std::lock_guard g(m->config_m);
        m->config.folders = {folder.string()};
    }
    auto started = m->scan(false);
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard g(m->scan_m);
            return m->scan_status && !m->scan_status->running && m->scan_status->done == copies.size();
        },
        60s));
    const PluginsState state = m->snapshot();
    EXPECT_TRUE(state.blocklist.empty());
    EXPECT_EQ(state.catalogCount, 0u);
    ASSERT_EQ(state.scanProblems.size(), copies.size());
    for (const auto& p : state.scanProblems)
        EXPECT_NE(p.reason.find(" is damaged: the file is cut short ("), std::string::npos) << p.path << ": " << p.reason;
}

// A plug-in whose file was damaged after it was added: the rack says so on its slot and
// runs the rest, where the host used to die on each load until the slot was quarantined
// as crashed three times.
TEST_F(Peers, ARackSaysItsPlugInFileIsDamaged) {
    scan();
    const fs::path folder = dir / "installed";
    const auto half = [](std::uintmax_t n) { return n / 2; };
    {
        std::lock_guard g(m->config_m);
        m->config.racks.micPre.slots = {
            Slot{.key = 1, .kind = "clap", .path = damaged_copy("3BandEQ.clap", folder, half).string(),
                 .uid = uid_of("3BandEQ.clap")},
            Slot{.key = 2, .kind = "vst3", .path = damaged_copy("3BandEQ.vst3", folder, half).string(),
                 .uid = uid_of("3BandEQ.vst3")},
            Slot{.key = 3, .kind = "clap", .path = (peer_plugins() / "d_parameters.clap").string(),
                 .uid = uid_of("d_parameters.clap")},
        };
    }
    ASSERT_TRUE(PluginHostSession::start_and_load(*m, 0));
    const PluginsState state = m->snapshot();
    const RackState& rack = state.racks.at(0);
    EXPECT_EQ(rack.status, "running");
    ASSERT_EQ(rack.slots.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
        const SlotState& s = rack.slots[i];
        SCOPED_TRACE(s.path);
        EXPECT_FALSE(s.loaded);
        ASSERT_TRUE(s.error);
        EXPECT_NE(s.error->find(" is damaged: the file is cut short ("), std::string::npos) << *s.error;
        EXPECT_FALSE(s.disabled);
        EXPECT_EQ(s.crashes, 0u);
    }
    EXPECT_TRUE(rack.slots[2].loaded);
    EXPECT_FALSE(rack.slots[2].error) << *rack.slots[2].error;
}

}  // namespace
}  // namespace bnk::plugins

namespace bnk::plugins {
namespace {

// A change followed at once by a bypass, then the states saved as the program saves them and
// the host killed: the restarted host has the new value, trial after trial. The VST3 change
// used to wait for the next processed block, which a bypassed slot never gets, so the state
// read missed it in most trials.
TEST_F(Peers, AChangeFollowedAtOnceByABypassSurvivesAKill) {
    scan();
    // Restarts at once, so that the trials are quick.
    shutdown_plugin_hosts(*m);
    m.reset();
    make_manager({10});
    // Every trial's kill comes right after the last restart: not a host to give up on.
    m->give_up_after = 1000;
    for (const char* file : {"3BandEQ.vst3", "3BandEQ.clap"}) {
        SCOPED_TRACE(file);
        const std::uint32_t key = load_alone(file);
        ASSERT_NE(key, 0u);
        auto low = param(key, "Low");
        ASSERT_TRUE(low);
        for (int trial = 0; trial < 10; ++trial) {
            SCOPED_TRACE(trial);
            // -21.6 dB up to 0 dB, a new value each time.
            const double value = 0.05 * (trial + 1);
            start_feeding(440.0);
            ASSERT_TRUE(m->set_bypass(0, key, BypassRequest::Off));
            auto set = m->set_param(0, key, low->id, value);
            ASSERT_TRUE(set) << set.error();
            ASSERT_TRUE(m->set_bypass(0, key, BypassRequest::On));
            auto saved = m->save_states(0);
            ASSERT_TRUE(saved) << saved.error();
            // Killed between blocks, so that no plug-in is booked for the crash.
            stop_feeding();
            ASSERT_TRUE(eventually(
                [&] { return m->rack(0).mapping->i32(host::layout::kSlotProcessingOff).load() == -1; }, 5s));
            ASSERT_TRUE(kill_host());
            auto again = param(key, "Low");
            ASSERT_TRUE(again);
            EXPECT_NEAR(again->value, value, 1e-3);
        }
    }
}

}  // namespace
}  // namespace bnk::plugins

namespace bnk::plugins {
namespace {

// Changes acknowledged and the host killed at once, before the states save that follows a
// change: the restarted host has every one, for each plug-in and format, bypassed or not.
// The first change goes over a state saved before it, the second over one saved with the
// first; the host used to come back with the saved state alone.
TEST_F(Peers, AChangeJustAcknowledgedSurvivesAKill) {
    scan();
    // Restarts at once, so that the trials are quick.
    shutdown_plugin_hosts(*m);
    m.reset();
    make_manager({10});
    // Every trial's kill comes right after the last restart: not a host to give up on.
    m->give_up_after = 1000;
    for (const char* file : {"3BandEQ.clap", "3BandEQ.vst3", "d_parameters.clap", "d_parameters.vst3"}) {
        for (const bool bypassed : {false, true}) {
            SCOPED_TRACE(std::string(file) + (bypassed ? ", bypassed" : ""));
            const std::uint32_t key = load_alone(file);
            ASSERT_NE(key, 0u);
            if (bypassed) ASSERT_TRUE(m->set_bypass(0, key, BypassRequest::On));
            ASSERT_TRUE(m->save_states(0));
            auto list = m->list_rack_params(0, key);
            ASSERT_TRUE(list) << list.error();
            std::vector<ParamInfo> writable;
            for (const auto& p : *list)
                if (!p.readOnly && writable.size() < 2) writable.push_back(p);
            ASSERT_EQ(writable.size(), 2u);
            std::vector<std::pair<std::string, double>> made;
            for (const ParamInfo& p : writable) {
                auto set = m->set_param(0, key, p.id, p.value < 0.5 ? 1.0 : 0.0);
                ASSERT_TRUE(set) << p.name << ": " << set.error();
                made.emplace_back(p.name, set->value);
                ASSERT_TRUE(kill_host()) << "after " << p.name;
                // The plug-in takes a change with its next pass of the audio thread.
                for (const auto& [name, value] : made)
                    EXPECT_TRUE(eventually(
                        [&] {
                            auto again = param(key, name);
                            return again && std::abs(again->value - value) < 1e-3;
                        },
                        5s))
                        << name << " reads " << param(key, name).value_or(ParamInfo{}).value << " after the kill that followed "
                        << p.name << ", not " << value;
                ASSERT_TRUE(m->save_states(0));
            }
        }
    }
}

}  // namespace
}  // namespace bnk::plugins

namespace bnk::plugins {
namespace {

// A change acknowledged, then the host killed: the moment the rack says "running" again,
// after the automatic restart or after Retry, and after Retry of a rack supervision gave up
// on, its plug-in holds the change. The change used to be answered once queued for the
// plug-in, and the first read after the restart showed the value from before it.
TEST_F(Peers, ARackRunsAgainOnlyOnceItsPlugInHoldsTheChangesMadeSince) {
    scan();
    // Restarts at once, so that the trials are quick.
    shutdown_plugin_hosts(*m);
    m.reset();
    make_manager({10});
    for (const char* file : {"3BandEQ.clap", "3BandEQ.vst3"}) {
        SCOPED_TRACE(file);
        const std::uint32_t key = load_alone(file);
        ASSERT_NE(key, 0u);
        auto low = param(key, "Low");
        ASSERT_TRUE(low);
        ASSERT_TRUE(m->save_states(0));
        // Kills with no Retry between them, up to the one after which supervision gives up.
        std::uint64_t in_row = 0;
        auto kill_and_wait = [&] {
            const std::uint32_t pid = host_pid();
            ASSERT_NE(pid, 0u);
            ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
            ASSERT_TRUE(eventually([&] { return host_pid() != pid; }, 10s));
            ++in_row;
        };
        auto read_at_once = [&](double want) {
            auto again = param(key, "Low");
            ASSERT_TRUE(again);
            EXPECT_NEAR(again->value, want, 1e-3) << "the first read after the rack said running";
        };
        for (int trial = 0; trial < 6; ++trial) {
            const bool retry = trial % 2 == 1;
            SCOPED_TRACE(retry ? "after Retry" : "after the restart");
            const double value = 0.1 * (trial + 1);
            ASSERT_TRUE(m->set_param(0, key, low->id, value));
            kill_and_wait();
            if (retry) {
                ASSERT_TRUE(m->retry_slot(0, key));
                in_row = 0;
            } else {
                ASSERT_TRUE(eventually([&] { return status() == "running"; }, 20s));
            }
            read_at_once(value);
        }
        // Given up on, then retried.
        ASSERT_TRUE(m->set_param(0, key, low->id, 0.95));
        while (in_row < kGiveUpAfter - 1) {
            kill_and_wait();
            ASSERT_TRUE(eventually([&] { return status() == "running"; }, 20s));
        }
        kill_and_wait();
        ASSERT_TRUE(eventually([&] { return status() == "failed"; }, 5s));
        ASSERT_TRUE(m->retry_slot(0, key));
        EXPECT_EQ(status(), "running");
        read_at_once(0.95);
    }
}

}  // namespace
}  // namespace bnk::plugins
