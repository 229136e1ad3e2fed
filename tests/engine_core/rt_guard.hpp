#pragma once
// Counts mutex locks made on the engine's audio thread while its block cycle runs (this
// test executable interposes pthread_mutex_lock); allocations are counted by
// alloc_counter.hpp with the audio-thread filter.
#include <atomic>
#include <cstdint>

namespace bnk::test {
extern std::atomic<std::uint64_t> g_audio_locks;
}  // namespace bnk::test
