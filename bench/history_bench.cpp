// history_query over a full day file (86 400 rows): one hour at 15 s steps, the Settings
// page's own question. Target: under 50 ms per query.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "history/history.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bnk::history;

// Local midnight of today, as a Unix second.
std::int64_t local_midnight() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&tm));
}

struct DayFile {
    DayFile() {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("bnk-history-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(dir);
        start = local_midnight();
        const auto date = local_date_of(start, LocalDate{});
        std::ofstream f(dir / day_file_name(date), std::ios::binary);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-40.0f, -10.0f);
        for (std::int64_t t = start; t < start + 86400; ++t) {
            const Row r{t, u(rng), u(rng), u(rng) - 30, u(rng) / 4, (t % 3) ? 1.0f : 0.0f, u(rng) / 5, 0.2f, u(rng)};
            f << row_text(r) << '\n';
        }
    }
    ~DayFile() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    std::int64_t start = 0;
};

void BM_HistoryQueryHourOfFullDay(benchmark::State& state) {
    static DayFile day;
    // An hour in the middle of the day (clear of a daylight-saving change at night).
    const std::int64_t from = day.start + 12 * 3600, to = from + 3600;
    HistoryStore store(day.dir, 7,
                       [] { return bnk::platform::SystemTime(std::chrono::seconds(std::time(nullptr))); });
    std::size_t rows = 0;
    for (auto _ : state) {
        auto r = history_run_query(&store, from, to, 15);
        if (!r) {
            state.SkipWithError(r.error().c_str());
            return;
        }
        rows = r->size();
        benchmark::DoNotOptimize(r->data());
    }
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_HistoryQueryHourOfFullDay)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
