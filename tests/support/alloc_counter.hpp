#pragma once
// Heap allocations counted for tests and benchmarks: an executable that compiles
// alloc_counter.cpp in replaces the global operator new/delete. An allocation counts
// while counting is on and the filter (if any) accepts the allocating thread. Heap bytes
// are reckoned on every thread, as malloc sizes the blocks.
#include <cstdint>

namespace bnk::alloc_count {

using ThreadFilter = bool (*)();

// Starts counting from zero; `filter` null counts every thread.
void start_counting(ThreadFilter filter = nullptr);
// Starts counting from zero what the calling thread allocates, until stop_counting.
void start_counting_this_thread();
// Stops counting; the count stays readable.
void stop_counting();
std::uint64_t allocations();
// Heap bytes held now, and the most held at once since start_counting.
std::uint64_t live_bytes();
std::uint64_t peak_bytes();

}  // namespace bnk::alloc_count
