/*
 * Names the library's threads and first runs the program's hook on them, if one is set.
 */
#include "beacn/threads.hpp"

#include <pthread.h>

#include <atomic>
#include <cstring>

namespace beacn {
namespace {
std::atomic<ThreadStartHook> g_hook{nullptr};
}  // namespace

void set_thread_start_hook(ThreadStartHook hook) noexcept { g_hook.store(hook); }

void enter_library_thread(const char* name) noexcept {
    // Loaded once, so a hook removed meanwhile cannot turn null between test and call.
    if (auto hook = g_hook.load()) hook();
    char text[16]{};
    // The zeroed last byte keeps the name terminated.
    std::strncpy(text, name, sizeof text - 1);
    (void)::pthread_setname_np(::pthread_self(), text);
}

}  // namespace beacn
