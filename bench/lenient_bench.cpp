// Lenient loading of a large engine.json: a 2 MB file whose long equaliser list ends in
// one entry that does not read. The loader must keep the rest in time proportional to
// the file (the target is well under 50 ms per load).
// And the start of the two loaders that meet a file of bad entries once and set it
// aside: the sound library and karaoke's list of apps left routed, with 20,000 and
// 2,000,000 bad entries, the time of that start and the bytes it logs.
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

// Each start meets the file fresh: it is written again (untimed) before each load.
template <class Load>
void bad_entries_start(benchmark::State& state, const char* name, const std::string& good, const std::string& head,
                       const std::string& tail, Load&& load) {
    const fs::path dir = fs::temp_directory_path() / ("bnk-bad-entries-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string text = head + good;
    for (std::int64_t i = 0; i < state.range(0); ++i) text += ",1";
    text += tail;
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

void BM_HotkeysStartWithBadEntries(benchmark::State& state) {
    bad_entries_start(state, "hotkeys.json", "1", R"({"bindings": [)", "]}", [](const fs::path& dir) {
        auto f = bnk::hotkeys::load_hotkeys_text(bnk::settings::detail::read_module_file(dir / "hotkeys.json").value_or(""), dir / "hotkeys.json");
        benchmark::DoNotOptimize(f);
    });
}
BENCHMARK(BM_HotkeysStartWithBadEntries)->Arg(20'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_LooperStartWithBadEntries(benchmark::State& state) {
    bad_entries_start(state, "looper.json", "{}", R"({"tracks": [)", "]}", [](const fs::path& dir) {
        auto f = bnk::looper::load_looper_settings(dir / "looper.json");
        benchmark::DoNotOptimize(f);
    });
}
BENCHMARK(BM_LooperStartWithBadEntries)->Arg(20'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_OutputStartWithBadEntries(benchmark::State& state) {
    bad_entries_start(state, "output.json", "{}", R"({"autoSwitch": [)", "]}", [](const fs::path& dir) {
        auto f = bnk::engine::output::load_output_params_from(dir / "output.json");
        benchmark::DoNotOptimize(f);
    });
}
BENCHMARK(BM_OutputStartWithBadEntries)->Arg(20'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_VmicsStartWithBadEntries(benchmark::State& state) {
    bad_entries_start(state, "vmics.json", "{}", R"({"outputs": [)", "]}", [](const fs::path& dir) {
        auto f = bnk::vmics::load_vmics_config(dir / "vmics.json");
        benchmark::DoNotOptimize(f);
    });
}
BENCHMARK(BM_VmicsStartWithBadEntries)->Arg(20'000)->Arg(2'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
