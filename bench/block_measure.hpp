#pragma once
// Runs one audio block per benchmark iteration and reports, besides the time, the share
// of the 10 ms block budget used (wall time per block) and the heap allocations made
// while processing, which must be none.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstddef>

#include "alloc_counter.hpp"

namespace bnk::bench {

template <class Body>
void measure(benchmark::State& state, Body&& body) {
    bnk::alloc_count::start_counting();
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (auto _ : state) body();
    clock_gettime(CLOCK_MONOTONIC, &t1);
    bnk::alloc_count::stop_counting();
    const std::size_t allocs = bnk::alloc_count::allocations();
    state.counters["allocations"] = static_cast<double>(allocs);
    const double secs = static_cast<double>(t1.tv_sec - t0.tv_sec) + 1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
    const auto blocks = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["budget_pct"] = secs / blocks / 0.01 * 100.0;
    if (allocs != 0) state.SkipWithError("allocated while processing");
}

}  // namespace bnk::bench
