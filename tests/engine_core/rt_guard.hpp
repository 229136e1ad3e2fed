#pragma once
// Counts heap allocations and mutex locks made on the engine's audio thread while its
// block cycle runs (this test executable replaces operator new and interposes
// pthread_mutex_lock).
#include <atomic>
#include <cstdint>

namespace bnk::test {
extern std::atomic<std::uint64_t> g_audio_allocs;
extern std::atomic<std::uint64_t> g_audio_locks;
}  // namespace bnk::test
