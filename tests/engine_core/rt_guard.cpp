/*
 * Stands in for pthread_mutex_lock, tallying audio-thread calls before passing every call on.
 */
#include "rt_guard.hpp"

#include <dlfcn.h>
#include <pthread.h>


#include "engine/capture_loop.hpp"

namespace bnk::test {
std::atomic<std::uint64_t> g_audio_locks{0};
}  // namespace bnk::test

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) {
    using Fn = int (*)(pthread_mutex_t*);
    // RTLD_NEXT skips this definition; calling the function by name here would recurse endlessly.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    if (bnk::engine::on_audio_thread()) bnk::test::g_audio_locks.fetch_add(1, std::memory_order_relaxed);
    return real(m);
}
