// The program's data files against damage, through the program itself: a put-back that
// no backup brings back, and every data file settled by one bounded warning.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <functional>

#include "anticheat/config.hpp"
#include "assistant/library.hpp"
#include "audiosetup/speakers.hpp"
#include "audiosetup/store.hpp"
#include "automation/obs/rules.hpp"
#include "compare/snapshots.hpp"
#include "defaultmic/defaultmic.hpp"
#include "dmca/guard.hpp"
#include "doctor/journal.hpp"
#include "engine/dsp/karaoke/worker.hpp"
#include "engine/engine.hpp"
#include "engine/output/params.hpp"
#include "engine/params/params_file.hpp"
#include "harness.hpp"
#include "hotkeys/file.hpp"
#include "idle_wait.hpp"
#include "karaoke/commands.hpp"
#include "karaoke/mod.hpp"
#include "karaoke/settings.hpp"
#include "lights/commands.hpp"
#include "lights/module.hpp"
#include "log_capture.hpp"
#include "looper/settings.hpp"
#include "midi/mod.hpp"
#include "mixer/ducking/ducking.hpp"
#include "mixer/files.hpp"
#include "mixer/scenes/restore.hpp"
#include "perf/settings.hpp"
#include "platform/clock.hpp"
#include "plugins/config.hpp"
#include "producer/calibration/base_profile.hpp"
#include "producer/settings.hpp"
#include "replay/settings.hpp"
#include "settings/backups.hpp"
#include "settings/mod.hpp"
#include "settings/updater.hpp"
#include "settings_files/routing_rules.hpp"
#include "shell/app.hpp"
#include "soundboard/library.hpp"
#include "soundboard/mod.hpp"
#include "speak/settings.hpp"
#include "stacked/originals.hpp"
#include "vmics/config.hpp"
#include "watchdog/bindings.hpp"

namespace {

using namespace bnk;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

std::string read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream out;
    out << f.rdbuf();
    return std::move(out).str();
}

void write_text(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

float denoise_strength(test::Backend& be) {
    auto r = be.call("engine_params");
    EXPECT_TRUE(r.ok) << r.text;
    return r.value["denoise"]["strength"].get<float>();
}

std::vector<fs::path> corrupt_copies(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it)
        if (it->path().filename().string().starts_with(name + ".corrupt-")) out.push_back(it->path());
    return out;
}

// A put-back is a moment, not a setting: once put back it never returns, not from a
// backup that an older version made of it, not over what the user set since.
TEST(PutBack, AnOldPutBackNeverComesBackOverWhatTheUserSet) {
    test::TempDir home;
    const fs::path data = home.path() / ".config" / "Brannock";
    const fs::path putback = data / "sing-putback.json";
    const std::string whole = R"({"engine":[{"path":"denoise.strength","value":0.33}]})";
    write_text(putback, whole);
    // A backup that holds the put-back, as an earlier version made them.
    const auto planted = settings::write_backup_manifest(data, {{"sing-putback.json", whole}}, "startup", {},
                                                         platform::clock().system_now() - std::chrono::hours(1));
    ASSERT_TRUE(planted) << planted.error();
    {
        test::Backend be(home.path());
        // Put back at start, and gone.
        EXPECT_TRUE(test::eventually([&] { return !fs::exists(putback); }, 10s));
        EXPECT_FLOAT_EQ(denoise_strength(be), 0.33f);
        ASSERT_TRUE(be.call("engine_set", {{"path", "denoise.strength"}, {"value", 0.6}}).ok);
        // Never backed up by this version.
        for (const auto& b : settings::list_config_backups(data))
            if (b.id != planted->id) {
                for (const auto& f : b.files) EXPECT_NE(f.path, "sing-putback.json") << b.id;
            }
    }
    // The next start meets a put-back that broke off.
    const std::string damaged = R"({"engine":[{"path":"denoise.strength","va)";
    write_text(putback, damaged);
    test::capture_logs();
    {
        test::Backend be(home.path());
        EXPECT_TRUE(test::eventually([&] { return !fs::exists(putback); }, 10s));
        EXPECT_FLOAT_EQ(denoise_strength(be), 0.6f);
        EXPECT_TRUE(test::logged_starting("backups: sing-putback.json").empty());
        const auto said = test::logged_starting("sing: " + putback.string() + " was damaged (it is not whole JSON)");
        ASSERT_EQ(said.size(), 1u);
        const auto kept = corrupt_copies(data, "sing-putback.json");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_text(kept[0]), damaged);
    }
}

// A file holding `n` bad entries after `good` in the list that `head` opens and `tail`
// closes.
std::string bad_list(const std::string& head, const std::string& good, const std::string& bad, const std::string& tail,
                     std::size_t n) {
    std::string out = head + good;
    for (std::size_t i = 0; i < n; ++i) out += (i == 0 && good.empty() ? "" : ",") + bad;
    return out + tail;
}

// What a data file does with a member a newer version wrote.
enum class Newer {
    Kept,       // kept as it is for the saves that follow, and told of once
    ReadPast,   // read past by the file's own reader (and gone at the next save)
    IsAnEntry,  // each member is an entry (a device role): one that does not read is damage
};

// Every data file the program reads meets the rule the settings files meet: the loader
// that meets it damaged says so once, in a line that names a few entries and counts the
// rest, keeps the file as it was beside it and rewrites it with what it kept, so the next
// load reads it whole and says nothing. A key or a name as long as the file (20 MB) is
// quoted a few dozen characters long, and a member whose key no version writes is damage
// too, not an entry kept and named at every start.
TEST(DataFiles, EveryDamagedFileIsSettledByOneShortWarning) {
    constexpr std::size_t kBad = 20000;
    const auto list = [](const std::string& head, const std::string& good, const std::string& tail) {
        return bad_list(head, good, "1", tail, kBad);
    };
    struct Row {
        const char* file;  // in the data folder
        std::string text;
        std::function<void(const fs::path& data)> load;
        // State whose defaults are no state (nothing running, nothing switched, no saved
        // profile): set aside, not rewritten.
        bool aside = false;
        // The most its reader takes, where that is less than any data file may hold.
        std::uint64_t cap = 0;
        // What the file does with a member this version does not know.
        Newer newer = Newer::Kept;
    };
    const std::vector<Row> rows = {
        {"settings.json", list(R"({"listenOverrides":[)", R"("a")", "]}"),
         [](const fs::path& d) { (void)settings::read_settings_file(d / "settings.json"); }},
        {"update-state.json", R"({"previousVersion":1,"updatedTo":[],"channel":{}})",
         [](const fs::path&) { (void)settings::load_update_state(); }},
        {"engine.json", list(R"({"eq":[)", "", "]}"),
         [](const fs::path& d) { (void)engine::load_engine_params_from(d / "engine.json"); }},
        {"output.json", list(R"({"autoSwitch":[)", "", "]}"),
         [](const fs::path& d) { (void)engine::output::load_output_params_from(d / "output.json"); }},
        {"mixer.json", list(R"({"pinned":[)", R"("a")", "]}"),
         [](const fs::path& d) { (void)mixer::lenient_load_output_pins(d / "mixer.json"); }},
        {"channels.json", list(R"({"channels":[)", "", "]}"),
         [](const fs::path& d) { (void)mixer::load_channels_config(d / "channels.json"); }},
        {"ducking.json", list(R"({"rules":[)", "", "]}"),
         [](const fs::path& d) { (void)mixer::load_ducking_config(d / "ducking.json"); }},
        {"ducking-restore.json", list(R"({"entries":[)", "", "]}"),
         [](const fs::path& d) { (void)mixer::load_ducking_restore(d / "ducking-restore.json"); }},
        {"routing.json", list(R"({"apps":[)", "", "]}"),
         [](const fs::path& d) { (void)settings::lenient_load_routing(d / "routing.json"); }},
        {"vmics.json", list(R"({"outputs":[)", "", "]}"),
         [](const fs::path& d) { (void)vmics::load_vmics_config(d / "vmics.json"); }},
        {"system-defaults.json", R"({"originals":7,"chosen":[1]})",
         [](const fs::path& d) { (void)defaultmic::lenient_load_system_defaults(d / "system-defaults.json"); }},
        {"dmca.json", R"({"enabled":"yes","recorder":3,"warn":[]})",
         [](const fs::path& d) { (void)dmca::dmca_load_state(d / "dmca.json"); }},
        {"device-names.json", list(R"({"originals":[)", "", "]}"),
         [](const fs::path& d) { (void)audiosetup::lenient_load_device_names(d / "device-names.json"); }},
        {"speak.json", list(R"({"phrases":[)", "", "]}"),
         [](const fs::path& d) { (void)speak::load_speak_settings(d / "speak.json"); }},
        {"replay.json", R"({"enabled":"no","seconds":"long"})",
         [](const fs::path& d) { (void)replay::load_replay_settings(d / "replay.json"); }},
        {"looper.json", list(R"({"tracks":[)", "{}", "]}"),
         [](const fs::path& d) { (void)looper::load_looper_settings(d / "looper.json"); }},
        {"karaoke.json", R"({"version":"one","source":5,"model":[]})",
         [](const fs::path& d) { (void)karaoke::load_karaoke_settings(d / "karaoke.json"); }},
        {"producer.json", R"({"slowEnabled":"x","slowIntervalS":-1,"targetLufs":"loud"})",
         [](const fs::path& d) { (void)producer::load_producer_settings(d / "producer.json"); }},
        {"references.json", list(R"({"profiles":[)", "", "]}"),
         [](const fs::path&) { (void)assistant::load_assistant_library(); }},
        {"obs.json", list(R"({"sceneRules":[)", "", "]}"),
         [](const fs::path& d) { (void)automation::obs::load_obs_rules_file(d / "obs.json"); }},
        {"midi.json", list(R"({"mappings":[)", "", "]}"),
         [](const fs::path& d) { (void)midi::load_midi_config(d / "midi.json"); }},
        {"hotkeys.json", list(R"({"bindings":[)", "", "]}"), [](const fs::path&) { (void)hotkeys::load_hotkeys_file(); }},
        {"lights.json", R"({"osc":{"rateHz":"fast"},"lights":{"brightness":"max"}})",
         [](const fs::path& d) {
             (void)lights::lights_load_state(d / "lights.json", nullptr);
             lights::clear_lights_module();
         }},
        {"repairs.json", list(R"({"records":[)", "", "]}"), [](const fs::path&) { (void)doctor::Journal::load(); }, false, 0,
         Newer::ReadPast},
        {"device-bindings.json",
         [] {
             std::string t = R"({"input":{"identity":{"id":"X"}})";
             for (std::size_t i = 0; i < kBad; ++i) t += ",\"r" + std::to_string(i) + "\":1";
             return t + "}";
         }(),
         [](const fs::path&) { (void)watchdog::BindingStore::load(); }, false, 0, Newer::IsAnEntry},
        {"anticheat.json", list(R"({"journal":[)", "", "]}"),
         [](const fs::path& d) { (void)anticheat::load_anticheat_file(d / "anticheat.json"); }},
        {"performance.json", R"({"gameModeAuto":"x","idleUnloadMinutes":-3})",
         [](const fs::path& d) { (void)perf::load_perf_settings_file(d / "performance.json"); }},
        {"snapshots.json", list(R"({"version":1,"snapshots":[)", R"({"name":"a","savedAt":"t","chain":{}})", "]}"),
         [](const fs::path&) { (void)compare::load_snapshots(); }, false, 0, Newer::ReadPast},
        {"stacked-originals.json", list(R"({"changes":[)", R"({"target":"ducking","label":"L","changedAt":"t"})", "]}"),
         [](const fs::path&) { (void)stacked::load_stacked_originals(); }, false, 4u << 20, Newer::ReadPast},
        {"plugins.json", R"({"version":"x","nextKey":-1,"folders":[1,2]})",
         [](const fs::path& d) { (void)plugins::load_plugins_config(d); }, false, 0, Newer::ReadPast},
        {"plugin-cache.json", list(R"({"entries":[)", "", "]}"),
         [](const fs::path& d) { (void)plugins::load_scan_cache(d); }, false, 0, Newer::ReadPast},
        {"run-state.json", R"({"mic":"yes","speakers":true})",
         [](const fs::path& d) { (void)engine::read_run_state(d / "run-state.json"); }, true},
        {"speakers-default.json", R"({"switched":true,"speakersId":5,"previousId":"p"})",
         [](const fs::path& d) { (void)audiosetup::read_speakers_journal(d / "speakers-default.json"); }, true},
        {"sounds/library.json", list(R"({"nextId":2,"sounds":[)", "", "]}"),
         [](const fs::path& d) { (void)soundboard::SoundLibrary::load_from(d / "sounds", nullptr); }, false, 0,
         Newer::ReadPast},
        {"karaoke-moved.json", list("[", "", "]"),
         [](const fs::path& d) {
             (void)karaoke::karaoke_load_state({}, d / "karaoke.json",
                                               std::make_shared<engine::dsp::karaoke::WorkerLink>(), {});
         }},
        {"producer-base.json", R"({"savedAt":"t","params":{}})", [](const fs::path&) { (void)producer::read_base_profile(); },
         true},
        {"karaoke-download.json", R"({"url":"https://x/y.tar.bz2",)", [](const fs::path&) { (void)karaoke::download_source(); }, true},
    };
    test::TempDir home;
    test::HomeGuard guard(home.path());
    const fs::path data = home.path() / ".config" / "Brannock";
    // A name as long as a file may be: no line quotes it whole.
    const std::string huge(20u << 20, 'k');
    for (const Row& row : rows) {
        const fs::path path = data / row.file;
        // The row's damage; the same with a member of its own that no version has (its key
        // 20 MB long); a file that holds nothing but a 20 MB name.
        std::vector<std::pair<const char*, std::string>> texts = {{"as damaged", row.text}};
        if (row.text.starts_with("{")) texts.emplace_back("with a 20 MB key", "{\"" + huge + "\":1," + row.text.substr(1));
        texts.emplace_back("a 20 MB name", "\"" + huge + "\"");
        // Larger than its reader takes, by a member no version has: the file is rewritten
        // within what the reader takes.
        if (row.cap) texts.emplace_back("over its reader's size", "{\"note\":\"" + std::string(row.cap + (1u << 20), 'n') + "\"," + row.text.substr(1));
        for (const auto& [what, text] : texts) {
            SCOPED_TRACE(std::string(row.file) + ", " + what);
            fs::remove_all(data);
            write_text(path, text);
            test::capture_logs();
            row.load(data);
            std::vector<std::string> warnings;
            std::size_t bytes = 0;
            for (const auto& l : test::logged()) {
                bytes += l.message.size();
                if (l.level == "WARN") warnings.push_back(l.message.substr(0, 1500));
            }
            EXPECT_EQ(warnings.size(), 1u) << (warnings.size() < 2 ? std::string("no warning") : warnings[1].substr(0, 300));
            if (warnings.empty()) continue;
            EXPECT_NE(warnings[0].find(path.filename().string()), std::string::npos) << warnings[0];
            EXPECT_LT(warnings[0].size(), 1500u) << warnings[0].substr(0, 300);
            EXPECT_LT(bytes, 4000u);
            // The file as it was, beside it.
            const auto copies = corrupt_copies(path.parent_path(), path.filename().string());
            EXPECT_EQ(copies.size(), 1u);
            if (copies.size() != 1) continue;
            EXPECT_TRUE(read_text(copies[0]) == text);
            // What was kept in its place, whole (or nothing at all): the next load says nothing.
            if (row.aside) {
                EXPECT_FALSE(fs::exists(path));
            } else {
                const std::string now = read_text(path);
                EXPECT_TRUE(now != text);
                EXPECT_FALSE(json::parse(now, nullptr, false).is_discarded()) << now.substr(0, 300);
            }
            if (row.cap) {
                EXPECT_LE(fs::file_size(path), row.cap);
            }
            test::capture_logs();
            row.load(data);
            for (const auto& l : test::logged()) EXPECT_NE(l.level, "WARN") << l.message.substr(0, 300);
            EXPECT_EQ(corrupt_copies(path.parent_path(), path.filename().string()).size(), 1u);
        }
        // What the loader settled on, with a member of a newer version: told of once, kept
        // in the file as it is, and nothing set aside.
        if (row.aside || row.newer == Newer::IsAnEntry) continue;
        SCOPED_TRACE(std::string(row.file) + ", with a member this version does not know");
        json newer = json::parse(read_text(path), nullptr, false);
        if (!newer.is_object()) continue;
        newer["futureSetting"] = {{"mode", "wide"}, {"levels", {1, 2}}};
        const std::string text = newer.dump(2);
        fs::remove_all(data);
        write_text(path, text);
        for (int load = 0; load < 2; ++load) {
            test::capture_logs();
            row.load(data);
            std::vector<std::string> warnings;
            for (const auto& l : test::logged())
                if (l.level == "WARN") warnings.push_back(l.message.substr(0, 300));
            const bool told = row.newer == Newer::Kept && load == 0;
            const std::vector<std::string> want =
                told ? std::vector<std::string>{path.string() +
                                                ": kept entries that this version does not know, as they are: "
                                                "futureSetting"}
                     : std::vector<std::string>{};
            EXPECT_EQ(warnings, want);
            EXPECT_EQ(json::parse(read_text(path), nullptr, false)["futureSetting"], newer["futureSetting"]);
            EXPECT_TRUE(corrupt_copies(path.parent_path(), path.filename().string()).empty());
        }
    }
}

// The start tells of each damaged file it reads, once: the start after it reads them whole.
TEST(DataFiles, TheStartTellsOfEachDamagedFileOnce) {
    test::TempDir home;
    const fs::path data = home.path() / ".config" / "Brannock";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"device-names.json", bad_list(R"({"originals":[)", "", "1", "]}", 2000)},
        {"stacked-originals.json", bad_list(R"({"changes":[)", "", "1", "]}", 2000)},
        {"device-bindings.json", R"({"input":7,"elsewhere":1})"},
        {"snapshots.json", bad_list(R"({"version":1,"snapshots":[)", "", "0", "]}", 2000)},
        {"looper.json", bad_list(R"({"tracks":[)", "{}", "1", "]}", 2000)},
        {"hotkeys.json", bad_list(R"({"bindings":[)", "", "1", "]}", 2000)},
        {"output.json", bad_list(R"({"autoSwitch":[)", "", "1", "]}", 2000)},
        {"references.json", bad_list(R"({"profiles":[)", "", "1", "]}", 2000)},
        // A member no version has, its key as long as a file may be.
        {"settings.json", R"({"historyRetentionDays":5,")" + std::string(20u << 20, 'k') + R"(":1})"},
    };
    for (const auto& [name, text] : files) write_text(data / name, text);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the first start" : "the start after");
        test::capture_logs();
        { test::Backend be(home.path()); }
        for (const auto& [name, text] : files) {
            std::size_t said = 0;
            for (const auto& l : test::logged())
                if (l.level == "WARN" && l.message.find((data / name).string()) != std::string::npos) ++said;
            EXPECT_EQ(said, start == 0 ? 1u : 0u) << name;
            EXPECT_EQ(corrupt_copies(data, name).size(), 1u) << name;
        }
        for (const auto& l : test::logged()) EXPECT_LT(l.message.size(), 1500u) << l.message.substr(0, 300);
    }
}

// A name or value that a file gives is quoted short wherever the start tells of it: a
// binding's shortcut, a put-back's path and member, an app's key, a sound's file.
TEST(DataFiles, NamesFromFilesAreQuotedShortAtEveryStart) {
    test::TempDir home;
    const fs::path data = home.path() / ".config" / "Brannock";
    const std::string huge(20u << 20, 'n');
    const std::vector<std::pair<std::string, std::string>> files = {
        {"hotkeys.json", R"({"bindings":[{"action":"voiceNext","shortcut":")" + huge + R"("},)"
                         R"({"action":"nope","shortcut":")" + huge + R"("}]})"},
        {"sing-putback.json", R"({"engine":[{"path":")" + huge + R"(","value":1}],")" + huge + R"(":1})"},
        {"mixer.json", R"({"apps":{")" + huge + R"(":{"volume":0.5}}})"},
        {"sounds/library.json", R"({"nextId":2,"sounds":[{"id":1,"name":"a","file":")" + huge + R"("}]})"},
    };
    for (const auto& [name, text] : files) write_text(data / name, text);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the first start" : "the start after");
        test::capture_logs();
        { test::Backend be(home.path()); }
        std::size_t bytes = 0;
        for (const auto& l : test::logged()) {
            bytes += l.message.size();
            EXPECT_LT(l.message.size(), 1500u) << l.message.substr(0, 300);
        }
        EXPECT_LT(bytes, 200'000u);
    }
}

// The program itself on `home`, started and, once it has printed `until`, stopped: what
// it printed.
std::string run_the_program(const fs::path& home, const std::string& until) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    const std::string out = (home / "out.txt").string();
    std::vector<std::string> env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string(), "PATH=/usr/bin:/bin",
                                    "BRANNOCK_PLATFORM=sim", "BRANNOCK_FRONTEND=browser", "BRANNOCK_LOG=info"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = BNK_BRANNOCK_BIN;
    char* argv[] = {program.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (spawned != 0) return "could not start " + program;
    EXPECT_TRUE(test::eventually([&] { return read_text(out).find(until) != std::string::npos; }, 60s)) << until;
    kill(pid, SIGTERM);
    int status = 0;
    if (!test::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60s)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    return read_text(out);
}

// What a start told of a file is not told again by the next start, a process of its
// own: members a newer version wrote are kept in their files; a file too large for its
// reader is set aside once and the rest of it read.
TEST(DataFiles, ARestartDoesNotTellAgainWhatAnEarlierStartTold) {
    test::TempDir home;
    const fs::path data = home.path() / ".config" / "Brannock";
    const json newer = {{"mode", "wide"}};
    const std::vector<std::pair<std::string, json>> kept = {
        {"karaoke.json", {{"version", 1}, {"futureSetting", newer}}},
        {"looper.json", {{"version", 1}, {"futureSetting", newer}}},
        {"midi.json", {{"version", 1}, {"futureSetting", newer}}},
        {"ducking-restore.json", {{"entries", json::array()}, {"futureSetting", newer}}},
        {"settings.json", {{"historyRetentionDays", 5}, {"futureSetting", newer}}},
    };
    for (const auto& [name, value] : kept) write_text(data / name, value.dump(2));
    const fs::path originals = data / "stacked-originals.json";
    write_text(originals, json{{"changes", json::array()}, {"note", std::string(5u << 20, 'x')}}.dump());
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the first start" : "the start after");
        // The double-processing check reads the file of original values a moment after
        // the start.
        const std::string log = run_the_program(home.path(), " finding(s), other suppressors: ");
        const auto lines_naming = [&](const fs::path& p) {
            std::size_t n = 0;
            std::istringstream in(log);
            for (std::string line; std::getline(in, line);)
                if (line.find(" WARN ") != std::string::npos && line.find(p.string() + ":") != std::string::npos) ++n;
            return n;
        };
        for (const auto& [name, value] : kept) {
            EXPECT_EQ(lines_naming(data / name), start == 0 ? 1u : 0u) << name;
            EXPECT_EQ(json::parse(read_text(data / name), nullptr, false)["futureSetting"], newer) << name;
        }
        EXPECT_EQ(lines_naming(originals), start == 0 ? 1u : 0u);
        EXPECT_EQ(corrupt_copies(data, "stacked-originals.json").size(), 1u);
        EXPECT_LT(fs::file_size(originals), 4u << 20);
    }
}

// A kill in the middle of a save leaves its temporary sibling behind; the next start
// removes those of the program's own saves in its own folders, and nothing else.
TEST(DataFiles, TheStartRemovesWhatSavesCutOffByAKillLeft) {
    test::TempDir home;
    test::TempDir elsewhere;
    const fs::path data = home.path() / ".config" / "Brannock";
    const std::vector<fs::path> leftovers = {
        data / "channels.json.tmp", data / "settings.json.tmp", data / "sounds" / "library.json.tmp",
        data / "mixer.json.restore-tmp", data / "voice-presets" / "Mine.4242-0.json.tmp",
    };
    const std::vector<fs::path> kept = {
        data / "notes.tmp", data / "channels.json", data / "x.json.tmp.txt", elsewhere.path() / "far.json.tmp",
        home.path() / "Music" / "Brannock" / "Song" / "project.json.tmp",
    };
    for (const auto& p : leftovers) write_text(p, "{\"cut");
    for (const auto& p : kept) write_text(p, "{}");
    // Neither a folder of that name nor what a link leads to is a save's sibling.
    fs::create_directories(data / "odd.json.tmp");
    fs::create_directory_symlink(elsewhere.path(), data / "linked");
    { test::Backend be(home.path()); }
    for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    EXPECT_TRUE(fs::is_directory(data / "odd.json.tmp"));
}

}  // namespace
