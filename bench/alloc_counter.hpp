#pragma once
// Heap allocations counted for the benchmarks: every benchmark executable links the
// replaced operator new/delete of alloc_counter.cpp. An allocation counts while
// counting is on and the filter (if any) accepts the allocating thread.
#include <cstdint>

namespace bnk::bench {

using ThreadFilter = bool (*)();

// Starts counting from zero; `filter` null counts every thread.
void start_counting(ThreadFilter filter = nullptr);
// Stops counting; the count stays readable.
void stop_counting();
std::uint64_t allocations();

}  // namespace bnk::bench
