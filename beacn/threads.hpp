#pragma once
// The library's own threads. The program can hand in a function that every such thread
// runs first (its crash-report set-up); the library names the thread itself.
#include <thread>
#include <utility>

namespace beacn {

using ThreadStartHook = void (*)() noexcept;

// Installs the hook (nullptr removes it). Thread-safe; threads started later run it.
void set_thread_start_hook(ThreadStartHook hook) noexcept;

// Runs the hook on the calling thread and names it (at most 15 bytes are kept).
void enter_library_thread(const char* name) noexcept;

template <class F>
std::thread start_library_thread(const char* name, F&& body) {
    return std::thread([name, body = std::forward<F>(body)]() mutable {
        enter_library_thread(name);
        body();
    });
}

}  // namespace beacn
