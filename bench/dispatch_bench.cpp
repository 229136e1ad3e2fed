// Command lookup over every name plus some misses; counts allocations made while
// looking up (there must be none) and reports them as a counter.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "lib/commands.hpp"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
    if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

static void BM_DispatchLookup(benchmark::State& state) {
    std::vector<std::string> names;
    for (const auto& e : bnk::lib::command_table()) names.emplace_back(e.name);
    for (const char* miss : {"compare", "Engine_start", "engine_star", "device_restore_last_known_goo",
                             "abcdefghijklmnopqrstuvwxyzab", "x"})
        names.emplace_back(miss);
    std::size_t found = 0;
    g_allocations = 0;
    g_counting = true;
    for (auto _ : state) {
        for (const auto& n : names) found += bnk::lib::find_command(n) != nullptr;
    }
    g_counting = false;
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(static_cast<long>(state.iterations() * names.size()));
    state.counters["allocations"] = static_cast<double>(g_allocations.load());
    state.counters["ns_per_lookup"] = benchmark::Counter(
        static_cast<double>(state.iterations() * names.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (g_allocations.load() != 0) state.SkipWithError("lookup allocated");
}
BENCHMARK(BM_DispatchLookup);

BENCHMARK_MAIN();
