// Command lookup over every name plus some misses; counts allocations made while
// looking up (there must be none) and reports them as a counter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "alloc_counter.hpp"
#include "lib/commands.hpp"

static void BM_DispatchLookup(benchmark::State& state) {
    // The names are copied into strings before counting starts, so these allocations stay out of
    // the result.
    std::vector<std::string> names;
    for (const auto& e : bnk::lib::command_table()) names.emplace_back(e.name);
    // Misses of different shapes: a capital first letter, cut-off endings, 28 letters in a row and
    // a single character.
    for (const char* miss : {"compare", "Engine_start", "engine_star", "device_restore_last_known_goo",
                             "abcdefghijklmnopqrstuvwxyzab", "x"})
        names.emplace_back(miss);
    // Summing the hits and passing the sum to DoNotOptimize keeps the compiler from dropping the
    // lookups.
    std::size_t found = 0;
    bnk::alloc_count::start_counting();
    for (auto _ : state) {
        for (const auto& n : names) found += bnk::lib::find_command(n) != nullptr;
    }
    bnk::alloc_count::stop_counting();
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<long>(state.iterations() * names.size()));
    state.counters["allocations"] = static_cast<double>(bnk::alloc_count::allocations());
    // The value is in seconds: 1000 iterations over 100 names in 2 ms give 2e-8, shown as 20n.
    state.counters["ns_per_lookup"] = benchmark::Counter(
        static_cast<double>(state.iterations() * names.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (bnk::alloc_count::allocations() != 0) state.SkipWithError("lookup allocated");
}
BENCHMARK(BM_DispatchLookup);

BENCHMARK_MAIN();
