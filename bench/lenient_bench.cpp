// Lenient loading of a large engine.json: a 2 MB file whose long equaliser list ends in
// one entry that does not read. The loader must keep the rest in time proportional to
// the file (the target is well under 50 ms per load).
#include "engine/params/params_file.hpp"
#include "json/writer.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "log/log.hpp"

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

}  // namespace

BENCHMARK_MAIN();
