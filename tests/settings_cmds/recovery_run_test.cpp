// Start-up recovery on the running program: the check of the files before any module
// loads, and what becomes of files that no loader can use. This binary registers nothing
// itself, so the members the check knows are those the program registers as it starts.
#include <gtest/gtest.h>

#include <functional>

#include "harness/harness.hpp"
#include "lib/startup.hpp"
#include "platform/sim/sim_platform.hpp"
#include "settings/backups.hpp"
#include "settings_files/record_members.hpp"
#include "shell/app.hpp"
#include "support.hpp"
#include "support/log_capture.hpp"

namespace fs = std::filesystem;
using bnk::test::read_file;
using bnk::test::write_file;

namespace {

// A back end on the simulated machine over a data folder laid out before it starts.
class SeededRun {
public:
    explicit SeededRun(const std::function<void(const fs::path&)>& seed) : guard_(home_.path()) {
        seed(data_dir());
        bnk::lib::StartOptions o;
        o.platform = std::make_shared<bnk::platform::sim::SimPlatform>(true);
        backend_ = bnk::lib::start_backend(o);
        backend_.app->run_setup_hook();
    }
    ~SeededRun() { stop(); }
    // Ends the run through its shutdown; the data folder stays until the object goes.
    void stop() {
        if (!stopped_) bnk::lib::stop_backend(backend_);
        stopped_ = true;
    }
    fs::path data_dir() const { return home_.path() / ".config" / "Brannock"; }
    bnk::shell::App& app() { return *backend_.app; }

private:
    bnk::test::TempDir home_;
    bnk::test::HomeGuard guard_;
    bnk::lib::Backend backend_;
    bool stopped_ = false;
};

// The start-up check tells files apart by their members before any module loads; every
// record that the running modules load must be known to it.
TEST(Recovery, TheCheckKnowsTheMembersOfEveryLoadedRecord) {
    // The files and their members are the ones a start registers: a first run learns them.
    { SeededRun first([](const fs::path&) {}); }
    const std::vector<std::string> names = bnk::settings::object_record_files();
    ASSERT_FALSE(names.empty());
    {
        SeededRun run([&](const fs::path& d) {
            for (const std::string& name : names) write_file(d / name, "{}");
        });
    }
    const auto unlisted = bnk::settings::unlisted_record_members();
    for (const auto& u : unlisted) ADD_FAILURE() << u;
}

// On the running program: engine.json and output.json that hold settings.json's content
// are set aside with the warning, the engine starts from its defaults, and neither file
// is written back with defaults.
TEST(Recovery, TheRunningProgramSetsAsideFilesHoldingAnotherFilesContent) {
    const std::string settings_text = R"({"hwWritesAllowed": false, "startPage": "mixer", "remotePort": 47100})";
    bnk::test::capture_logs();
    SeededRun run([&](const fs::path& d) {
        write_file(d / "engine.json", settings_text);
        write_file(d / "output.json", settings_text);
        write_file(d / "settings.json", settings_text);
    });
    auto state = run.app().try_state<bnk::settings::BackupsState>();
    ASSERT_TRUE(state);
    std::vector<std::string> fixed;
    for (const auto& f : state->fixes()) fixed.push_back(f.file);
    EXPECT_EQ(fixed, (std::vector<std::string>{"engine.json", "output.json"}));
    for (const char* name : {"engine.json", "output.json"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(bnk::test::logged_starting(std::string("backups: ") + name + " was damaged and no backup").size(), 1u);
        bool kept = false;
        for (const auto& e : fs::directory_iterator(run.data_dir()))
            kept = kept || (e.path().filename().string().starts_with(std::string(name) + ".corrupt-") &&
                            read_file(e.path()) == settings_text);
        EXPECT_TRUE(kept);
        if (fs::exists(run.data_dir() / name)) {
            EXPECT_NE(read_file(run.data_dir() / name), settings_text);
        }
    }
    EXPECT_EQ(read_file(run.data_dir() / "settings.json"), settings_text);
}

// Whatever shape a module file has that its loader cannot use, its bytes outlive the run:
// the start-up check moves it aside, or the loader keeps it beside itself before the
// module's first save writes defaults over it.
TEST(Recovery, FilesNoLoaderCanUseAreKeptWhateverTheirShape) {
    const std::vector<std::string> files = {
        "anticheat.json", "channels.json", "device-bindings.json", "device-names.json", "dmca.json",
        "ducking.json", "engine.json", "hotkeys.json", "karaoke.json", "library.json", "lights.json",
        "looper.json", "midi.json", "mixer.json", "obs.json", "output.json", "performance.json", "plugins.json",
        "producer-base.json", "producer.json", "references.json", "replay.json", "routing.json", "run-state.json",
        "settings.json", "snapshots.json", "speak.json", "speakers-default.json", "stacked-originals.json",
        "system-defaults.json", "update-state.json", "vmics.json", "repairs.json", "ducking-restore.json",
        "last-known-good.json", "plugin-cache.json"};
    std::string huge = "[";
    for (int i = 0; i < 2'000'000; ++i) huge += "0,";
    huge.back() = ']';
    const std::pair<const char*, std::string> shapes[] = {
        {"nested too deep", "{\"x\": " + std::string(200, '[') + std::string(200, ']') + "}"},
        {"a 4 MB array", huge},
        {"a short array of the wrong kind", R"([{"a": 1}, 2, "three"])"},
    };
    for (const auto& [shape, text] : shapes) {
        SCOPED_TRACE(shape);
        SeededRun run([&](const fs::path& d) {
            for (const auto& f : files) write_file(d / f, text);
        });
        run.stop();
        const fs::path data = run.data_dir();
        {
            for (const auto& f : files) {
                SCOPED_TRACE(f);
                bool kept = fs::exists(data / f) && read_file(data / f) == text;
                for (const auto& e : fs::directory_iterator(data))
                    kept = kept || (e.path().filename().string().starts_with(f + ".corrupt-") && read_file(e.path()) == text);
                if (!kept) ADD_FAILURE() << f << " was lost";
            }
        }
    }
}

}  // namespace
