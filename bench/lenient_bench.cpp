// Lenient loading of a large engine.json: a 2 MB file whose long equaliser list ends in
// one entry that does not read. The loader must keep the rest in time proportional to
// the file (the target is well under 50 ms per load).
// And the start of the loaders that meet a file of bad entries once and settle it (the
// sound library, karaoke's list of apps left routed and the module files the forgiving
// loader reads), with 20,000 and 2,000,000 bad entries: the time of that start, the bytes
// it logs, and the start after it. The target is well under 2 s for 2,000,000.
#include "engine/params/params_file.hpp"
#include "json/writer.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/dsp/karaoke/worker.hpp"
#include "karaoke/mod.hpp"
#include "log/log.hpp"
#include "log/log_core.hpp"
#include "soundboard/library.hpp"
#include "hotkeys/file.hpp"
#include "settings_files/lenient.hpp"
#include "looper/settings.hpp"
#include "engine/output/params.hpp"
#include "vmics/config.hpp"
#include "automation/obs/rules.hpp"
#include "midi/mod.hpp"
#include "mixer/files.hpp"
#include "mixer/ducking/ducking.hpp"
#include "assistant/library.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Writes the file once; returns its path.
fs::path big_engine_file(std::size_t bands) {
    const fs::path dir = fs::temp_directory_path() / ("bnk-lenient-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path path = dir / "engine.json";
    json v = bnk::engine::EngineParams::defaults().to_value();
    json list = json::array();
    for (std::size_t i = 0; i < bands; ++i)
        list.push_back({{"enabled", i % 2 == 0}, {"kind", "bell"}, {"frequency", 100.0 + static_cast<double>(i % 900)},
                        {"gain", 1.5}, {"q", 0.7}});
    list.back()["gain"] = "loud";  // the one bad entry, at the very end
    v["eq"] = std::move(list);
    std::ofstream(path) << bnk::json::dump(v, bnk::json::Layout::Pretty);
    return path;
}

void BM_LenientLoadBigEngineFile(benchmark::State& state) {
    const fs::path path = big_engine_file(static_cast<std::size_t>(state.range(0)));
    const auto bytes = fs::file_size(path);
    for (auto _ : state) {
        auto loaded = bnk::engine::load_engine_params_from(path);
        benchmark::DoNotOptimize(loaded);
    }
    state.counters["file_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
    std::error_code ec;
    fs::remove_all(path.parent_path(), ec);
}
BENCHMARK(BM_LenientLoadBigEngineFile)->Arg(4000)->Arg(20000)->Unit(benchmark::kMillisecond);

// Counts what the program logs.
class CountingLogger final : public bnk::log::Logger {
public:
    bool enabled(bnk::log::Level, std::string_view) const override { return true; }
    void log(bnk::log::Level, std::string_view, std::string_view message) override {
        lines += 1;
        bytes += message.size() + 1;
    }
    void flush() override {}
    std::uint64_t lines = 0, bytes = 0;
};

CountingLogger& counting_logger() {
    static CountingLogger* logger = [] {
        auto owned = std::make_unique<CountingLogger>();
        CountingLogger* raw = owned.get();
        return bnk::log::install(std::move(owned), bnk::log::Level::Debug) ? raw : nullptr;
    }();
    if (!logger) std::abort();  // another logger came first: nothing would be counted
    return *logger;
}

// A list of one good entry and `bad` that do not read ("1"), between `head` and `tail`.
std::string bad_entries_text(const std::string& head, const std::string& good, const std::string& tail,
                             std::int64_t bad) {
    std::string text = head + good;
    for (std::int64_t i = 0; i < bad; ++i) text += ",1";
    return text + tail;
}

// Each start meets the file fresh: it is written again (untimed) before each load.
template <class Load>
void bad_entries_start(benchmark::State& state, const char* name, const std::string& good, const std::string& head,
                       const std::string& tail, Load&& load) {
    const fs::path dir = fs::temp_directory_path() / ("bnk-bad-entries-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string text = bad_entries_text(head, good, tail, state.range(0));
    CountingLogger& log = counting_logger();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::ofstream(dir / name, std::ios::binary) << text;
        log.lines = log.bytes = 0;
        state.ResumeTiming();
        load(dir);
    }
    state.counters["file_bytes"] = static_cast<double>(text.size());
    state.counters["log_lines"] = static_cast<double>(log.lines);
    state.counters["log_bytes"] = static_cast<double>(log.bytes);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void BM_LibraryStartWithBadEntries(benchmark::State& state) {
    bad_entries_start(state, "library.json", R"({"id": 1, "name": "a", "file": "1-a.wav"})",
                      R"({"nextId": 2, "sounds": [)", "]}", [](const fs::path& dir) {
                          auto board = bnk::soundboard::SoundLibrary::load_from(dir, nullptr);
                          benchmark::DoNotOptimize(board);
                      });
}
BENCHMARK(BM_LibraryStartWithBadEntries)->Arg(20'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_KaraokeStartWithBadEntries(benchmark::State& state) {
    bad_entries_start(state, "karaoke-moved.json", R"({"exe":"a.exe","name":"A","restore":"Speakers","why":"app"})",
                      "[", "]", [](const fs::path& dir) {
                          auto k = bnk::karaoke::karaoke_load_state(
                              {}, dir / "karaoke.json", std::make_shared<bnk::engine::dsp::karaoke::WorkerLink>(), {});
                          benchmark::DoNotOptimize(k);
                      });
}
BENCHMARK(BM_KaraokeStartWithBadEntries)->Arg(20'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// The module files the forgiving loader reads, each with its list of 20,000 or 2,000,000
// bad entries: the start that meets the file damaged (it warns once, keeps the file aside
// and rewrites it with what it kept) and the start after it, which reads what was kept.
struct BadFile {
    const char* name;
    const char* head;
    const char* good;
    const char* tail;
    void (*load)(const fs::path& dir);
};

const BadFile kBadFiles[] = {
    {"looper.json", R"({"tracks": [)", "{}", "]}",
     [](const fs::path& d) { benchmark::DoNotOptimize(bnk::looper::load_looper_settings(d / "looper.json")); }},
    {"output.json", R"({"autoSwitch": [)", "{}", "]}",
     [](const fs::path& d) {
         benchmark::DoNotOptimize(bnk::engine::output::load_output_params_from(d / "output.json"));
     }},
    {"vmics.json", R"({"outputs": [)", "{}", "]}",
     [](const fs::path& d) { benchmark::DoNotOptimize(bnk::vmics::load_vmics_config(d / "vmics.json")); }},
    {"obs.json", R"({"sceneRules": [)", "{}", "]}",
     [](const fs::path& d) { benchmark::DoNotOptimize(bnk::automation::obs::load_obs_rules_file(d / "obs.json")); }},
    {"midi.json", R"({"mappings": [)", "{}", "]}",
     [](const fs::path& d) { benchmark::DoNotOptimize(bnk::midi::load_midi_config(d / "midi.json")); }},
    {"hotkeys.json", R"({"bindings": [)", "1", "]}",
     [](const fs::path& d) {
         const auto path = d / "hotkeys.json";
         auto text = bnk::settings::detail::read_module_file(path);
         if (text) benchmark::DoNotOptimize(bnk::hotkeys::load_hotkeys_text(*text, path));
     }},
    {"channels.json", R"({"channels": [)", "{}", "]}",
     [](const fs::path& d) { benchmark::DoNotOptimize(bnk::mixer::load_channels_config(d / "channels.json")); }},
    {"references.json", R"({"profiles": [)", "{}", "]}",
     [](const fs::path& d) {
         const auto path = d / "references.json";
         auto text = bnk::settings::detail::read_module_file(path);
         if (text) benchmark::DoNotOptimize(bnk::assistant::library_from_text(*text, path));
     }},
    {"mixer.json", R"({"pinned": [)", R"("a")", "]}",
     [](const fs::path& d) { benchmark::DoNotOptimize(bnk::mixer::lenient_load_output_pins(d / "mixer.json")); }},
    {"ducking.json", R"({"rules": [)", "{}", "]}",
     [](const fs::path& d) { benchmark::DoNotOptimize(bnk::mixer::load_ducking_config(d / "ducking.json")); }},
};

void BM_StartWithBadEntries(benchmark::State& state, const BadFile* f) {
    bad_entries_start(state, f->name, f->good, f->head, f->tail, f->load);
}

// The start after: the file holds what the first one kept, and reads at once, silently.
void BM_NextStartAfterBadEntries(benchmark::State& state, const BadFile* f) {
    const fs::path dir = fs::temp_directory_path() / ("bnk-bad-entries-next-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / f->name, std::ios::binary) << bad_entries_text(f->head, f->good, f->tail, state.range(0));
    CountingLogger& log = counting_logger();
    f->load(dir);
    log.lines = log.bytes = 0;
    for (auto _ : state) f->load(dir);
    state.counters["log_lines"] = static_cast<double>(log.lines);
    state.counters["log_bytes"] = static_cast<double>(log.bytes);
    std::error_code ec;
    fs::remove_all(dir, ec);
}

const bool kRegistered = [] {
    for (const BadFile& f : kBadFiles) {
        benchmark::RegisterBenchmark((std::string("BM_StartWithBadEntries/") + f.name).c_str(), BM_StartWithBadEntries, &f)
            ->Arg(20'000)
            ->Arg(2'000'000)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(1);
        benchmark::RegisterBenchmark((std::string("BM_NextStartAfterBadEntries/") + f.name).c_str(),
                                     BM_NextStartAfterBadEntries, &f)
            ->Arg(2'000'000)
            ->Unit(benchmark::kMillisecond)
            ->Iterations(3);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
